// Start-up of the windowed installer under Xvfb, from the exec of the built
// installer to its window being mapped and its first status line drawn, in
// two kinds of runs:
// - lock failure: another holder of the user's single-instance lock stops
//   each installer at its lock failure screen (no network, no attempt);
// - normal: the installer takes the lock, reports the attempt's start to
//   telemetry (a loopback listener that refuses the exchange at once, so no
//   TLS or server time is counted) and starts the manifest request (a
//   loopback listener that takes its first bytes and answers nothing); the
//   run ends once the status is drawn and the manifest request has begun.
// Median of 20 runs of each; the goal is under 300 ms.
// Usage: bench/startup_time [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_manager.h"

// The process's own environment, a null-terminated array. Xvfb gets all of it, the installer a
// filtered copy.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tells the installer's main window from other windows of the same process, so it must match the
// width the installer really uses.
constexpr int kWindowWidth = 490;
// The status line and the lines under it start at x 82 and are 384 wide.
constexpr int kTextLeft = 82;
// The column ends at x 466, inside the 490-wide window. The X server refuses an image request that
// reaches outside the window.
constexpr int kTextWidth = 384;
// A pixel of drawn text: every channel this dark; of the window's light grey
// background: every channel this light. A window Qt has not painted yet may
// show black, so text counts only on a painted background.
constexpr std::uint8_t kTextDarkness = 0x50;
// Channels between the two limits, such as the softened edges of letters, count as neither text
// nor background.
constexpr std::uint8_t kBackgroundLightness = 0xc0;
constexpr int kTextPixels = 20;
// Counted for each run from its start. The message in `measure` spells out the same 20 seconds.
constexpr auto kGiveUp = 20s;

// Ends the whole benchmark, so callers need no error path of their own and no median is printed
// from an incomplete series.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "startup_time: %s\n", what.c_str());
    std::exit(1);
}

// Starts a program by its path, without a search of PATH, in a session of its own. The caller must
// reap the returned process and destroy `actions`.
pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
            posix_spawn_file_actions_t* actions)
{
    // posix_spawn wants arrays of writable C strings that end in a null pointer. The pointers lead
    // into these local copies, which must stay unchanged until the call returns.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment;
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) fail("cannot start " + command[0] + ": " + std::strerror(error));
    return pid;
}

// Xvfb on a display number of its own choosing.
struct Xvfb {
    pid_t pid = -1;
    std::string display;

    Xvfb()
    {
        int fds[2];
        // Close-on-exec keeps both ends out of the child, while the copy made as descriptor 3
        // below stays open there for Xvfb to write its display number to.
        if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        pid = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
                     "1024x768x24"},
                    environment, &actions);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, the read below sees the end of the pipe if Xvfb dies
        // early. Left open, it would block forever.
        close(fds[1]);
        // Xvfb writes the number and a newline once it is ready for clients, so this also waits
        // for the server. "99" and a newline give the display ":99".
        char c = 0;
        std::string number;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) fail("Xvfb did not start");
        display = ":" + number;
    }
    ~Xvfb()
    {
        // The wait reaps the server, so it has ended before `main` removes the work folder.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// The zero argument creates the atom if no client has named it yet, as can happen on a fresh
// server. XCB replies are allocated with malloc and belong to the caller, hence the `free` here
// and in the functions below.
xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (!reply) fail(std::string("no atom ") + name);
    const xcb_atom_t result = reply->atom;
    std::free(reply);
    return result;
}

std::optional<std::uint32_t> windowPid(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t pidAtom)
{
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::uint32_t> pid;
    // One 32-bit item was asked for. A window without the property answers with length 0 and
    // yields no pid, which compares unequal to every process.
    if (xcb_get_property_value_length(reply) == 4)
        pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return pid;
}

std::optional<xcb_get_geometry_reply_t> geometry(xcb_connection_t* connection, xcb_window_t window)
{
    auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    // A window can be gone by the time its map event is handled; that is an empty result, not a
    // failure of the benchmark.
    if (!reply) return std::nullopt;
    xcb_get_geometry_reply_t copy = *reply;
    std::free(reply);
    return copy;
}

// Whether the text column of the window shows text on its painted background.
bool showsText(xcb_connection_t* connection, xcb_window_t window, int height)
{
    auto* reply = xcb_get_image_reply(connection,
                                      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, kTextLeft,
                                                    0, kTextWidth, static_cast<std::uint16_t>(height), ~0u),
                                      nullptr);
    // The server gives no image for a window that is gone or not viewable. That counts as not
    // drawn yet, and the caller asks again.
    if (!reply) return false;
    const auto* data = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    int dark = 0, light = 0;
    // The 24-bit screen sends four bytes per pixel, three channels and a filler. Taking the
    // largest and smallest channel makes their order irrelevant: 20 30 40 in hex is dark because
    // 40 is below 50.
    for (int i = 0; i + 3 < length; i += 4) {
        const auto darkest = std::max({data[i], data[i + 1], data[i + 2]});
        const auto lightest = std::min({data[i], data[i + 1], data[i + 2]});
        dark += darkest < kTextDarkness;
        light += lightest > kBackgroundLightness;
    }
    std::free(reply);
    // Length over 4 is the number of pixels, so more than half must be background. For a height of
    // 300 that means more than 57,600 of 115,200.
    return dark >= kTextPixels && light > length / 4 / 2;
}

// Sorts its own copy. The list must not be empty. An even count averages the middle two, so 20
// runs use the 10th and 11th values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A non-blocking TCP listener on a loopback port of its own.
struct Listener {
    int fd = -1;
    int port = 0;

    Listener()
    {
        // No port is set, so bind picks a free one and getsockname reads it back. The kernel
        // completes connections from `listen` on, even before `accepted` is called.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("cannot listen on loopback");
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    // A copy would close the same descriptor twice.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Returns -1 when nobody is waiting. On Linux an accepted socket does not inherit the
    // non-blocking flag, so it is set again here; without it the peek in `measure` would stall the
    // polling loop.
    int accepted() const { return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
};

// The built bundle copied to `work`, its manifest bases and telemetry address
// pointed at the listeners.
fs::path bundlePointingAt(const fs::path& built, const fs::path& work, int manifestPort, int telemetryPort)
{
    fs::path bundle = work / "Quillbox Installer.app";
    // Only the copy is edited, so the build stays as it was.
    platform::FileManager::copyItem(built, bundle);
    const fs::path info = bundle / "Contents/Info.plist";
    std::ifstream in(info, std::ios::binary);
    const std::string xml{std::istreambuf_iterator<char>(in), {}};
    // Stays null if the text cannot be parsed as an XML property list, which the check below
    // relies on.
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    if (!root) fail("cannot read " + info.string());
    const std::string manifestBase = "https://127.0.0.1:" + std::to_string(manifestPort) + "/";
    // Setting an item hands it over to its dictionary, so freeing `root` at the end frees
    // everything added here.
    plist_t bases = plist_new_dict();
    for (const char* kind : {"personal", "channel", "enterprise"})
        plist_dict_set_item(bases, kind, plist_new_string((manifestBase + kind).c_str()));
    plist_dict_set_item(root, "QBManifestBases", bases);
    plist_dict_set_item(
        root, "QBTelemetryURL",
        plist_new_string(("https://127.0.0.1:" + std::to_string(telemetryPort) + "/events").c_str()));
    char* written = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &written, &length);
    // The stream is a temporary, flushed and closed at the end of this statement, before the
    // installer can read the file. Truncating removes the tail of a longer old text.
    std::ofstream(info, std::ios::binary | std::ios::trunc).write(written, length);
    plist_to_xml_free(written);
    plist_free(root);
    return bundle;
}

// Milliseconds since the start, one entry per run. `requested` stays empty for runs without a
// manifest listener.
struct Figures {
    std::vector<double> mapped, drawn, requested;
};

// Runs the installer `runs` times; with listeners, a run also waits for the
// manifest request's first bytes.
Figures measure(const fs::path& installer, const std::vector<std::string>& environment,
                xcb_connection_t* connection, xcb_atom_t pidAtom, int runs, const Listener* manifest,
                const Listener* telemetry, const char* kind)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Taken before the spawn, so creating the process is part of every figure.
        const auto started = Clock::now();
        const pid_t pid = spawn({installer.string()}, environment, &actions);
        posix_spawn_file_actions_destroy(&actions);

        std::optional<xcb_window_t> window;
        int height = 0;
        std::optional<Clock::time_point> mapTime, drawTime, requestTime;
        // Kept open until the installer has ended: closing one early would answer the request with
        // an error and change what the run measures.
        std::vector<int> manifestConnections;
        // Everything is polled in one thread, and the loop ends once the status is drawn and, with
        // a manifest listener, the request has begun.
        while (!drawTime || (manifest && !requestTime)) {
            if (Clock::now() - started > kGiveUp)
                fail(std::string(kind) + ": no status or request within 20 s");
            // Closing at once is the refusal. The inner loop empties the queue, as several
            // connections may be waiting.
            if (telemetry)
                for (int fd = telemetry->accepted(); fd >= 0; fd = telemetry->accepted()) close(fd);
            if (manifest && !requestTime) {
                for (int fd = manifest->accepted(); fd >= 0; fd = manifest->accepted())
                    manifestConnections.push_back(fd);
                for (const int fd : manifestConnections) {
                    char byte = 0;
                    // A connection alone does not count; the client must have sent something.
                    // Peeking leaves the byte in place, and a result of 0 or -1 means the peer has
                    // closed or nothing has arrived.
                    if (recv(fd, &byte, 1, MSG_PEEK) > 0 && !requestTime) requestTime = Clock::now();
                }
            }
            // The map of the installer's 490-wide window.
            while (!window) {
                // Returns null at once when no event is queued, so drawing and requests are still
                // checked while the window is awaited.
                xcb_generic_event_t* event = xcb_poll_for_event(connection);
                if (!event) break;
                // The top bit only marks events sent by another client and is masked off to
                // compare the type.
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    const auto g = geometry(connection, map->window);
                    // The pid rules out windows of other processes and the width rules out helper
                    // windows of the installer itself.
                    if (windowPid(connection, map->window, pidAtom) == static_cast<std::uint32_t>(pid) && g &&
                        g->width == kWindowWidth) {
                        window = map->window;
                        height = g->height;
                        mapTime = Clock::now();
                    }
                }
                std::free(event);
            }
            if (window && !drawTime && showsText(connection, *window, height)) drawTime = Clock::now();
            // Limits how finely times are resolved, but leaves the processor to the installer
            // instead of spinning.
            std::this_thread::sleep_for(100us);
        }
        // Both times hold a value here: `drawTime` is set only after `window`, and `mapTime` is
        // set together with it.
        figures.mapped.push_back(millisecondsBetween(started, *mapTime));
        figures.drawn.push_back(millisecondsBetween(started, *drawTime));
        std::printf("%s run %2d: window mapped %.1f ms, status drawn %.1f ms", kind, run + 1,
                    figures.mapped.back(), figures.drawn.back());
        if (requestTime) {
            figures.requested.push_back(millisecondsBetween(started, *requestTime));
            std::printf(", manifest request begun %.1f ms", figures.requested.back());
        }
        std::printf("\n");

        // The lock failure screen quits at once on the system quit event; an
        // attempt under way would ask first, so that one is killed.
        kill(pid, manifest ? SIGKILL : SIGTERM);
        int status = 0;
        const auto stopAsked = Clock::now();
        // Zero means still running. The process is reaped before the next run starts, so a dead
        // installer no longer holds the lock that a normal run has to take.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() - stopAsked > 10s) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                fail("the installer did not quit on SIGTERM");
            }
            std::this_thread::sleep_for(1ms);
        }
        for (const int fd : manifestConnections) close(fd);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    // atoi gives 0 for text that is no number, so that ends here too, and `median` never sees an
    // empty list.
    if (runs <= 0) fail("usage: startup_time [runs]");
    // Two levels up from the program itself: build/bench/startup_time gives build, whatever the
    // current directory is.
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path builtBundle = build / "Quillbox Installer.app";
    const fs::path executable = "Contents/MacOS/Quillbox Installer";
    if (!fs::exists(builtBundle / executable)) fail("build the installer first: " + builtBundle.string());

    std::string pattern = (fs::temp_directory_path() / "qb-startup-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in `pattern`, so `work` can be set only
    // afterwards.
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    const fs::path work = pattern;
    const fs::path home = work / "home";
    const fs::path cache = home / "Library/Caches/QuillboxInstaller";
    fs::create_directories(cache);
    fs::create_directories(home / "Applications");
    fs::create_directories(work / "tmp");
    fs::create_directories(work / "runtime");
    fs::permissions(cache, fs::perms::owner_all);
    // The XDG rules require the runtime folder to be accessible to its owner alone.
    fs::permissions(work / "runtime", fs::perms::owner_all);
    // Both listeners must exist before the bundle is prepared, because their ports are written
    // into it, and they stay open through all runs.
    const Listener manifest;
    const Listener telemetry;
    const fs::path bundle = bundlePointingAt(builtBundle, work, manifest.port, telemetry.port);

    {
        // The inner scope stops the server before the work folder is removed.
        const Xvfb xvfb;
        xcb_connection_t* connection = xcb_connect(xvfb.display.c_str(), nullptr);
        // xcb_connect returns an object even on failure, so only this check shows it.
        if (xcb_connection_has_error(connection)) fail("cannot connect to " + xvfb.display);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        // Asks for map events of the root window's children. It must be selected before the first
        // installer starts, or its map could be missed.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        const xcb_atom_t pidAtom = atom(connection, "_NET_WM_PID");
        xcb_flush(connection);

        std::vector<std::string> environment;
        // The variables set below are left out first, since a lookup would find an earlier
        // duplicate. XAUTHORITY and WAYLAND_DISPLAY are dropped for good, so the user's own
        // desktop session plays no part.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            for (const char* name : {"HOME=", "TMPDIR=", "XDG_RUNTIME_DIR=", "DISPLAY=", "QT_QPA_PLATFORM=",
                                     "XAUTHORITY=", "WAYLAND_DISPLAY="})
                if (entry.starts_with(name)) goto skip;
            environment.push_back(entry);
        skip:;
        }
        environment.push_back("HOME=" + home.string());
        environment.push_back("TMPDIR=" + (work / "tmp").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (work / "runtime").string());
        environment.push_back("DISPLAY=" + xvfb.display);
        environment.push_back("QT_QPA_PLATFORM=xcb");

        // Another installer holds the lock, as far as each of these runs can tell.
        const int lock = open((cache / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The lock lasts as long as this descriptor is open. Close-on-exec keeps it from the
        // installers, which must find it held by someone else.
        if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) fail("cannot take the installer lock");
        const Figures locked = measure(bundle / executable, environment, connection, pidAtom, runs, nullptr,
                                       nullptr, "lock failure");
        // Closing releases the lock; the normal runs would otherwise stop at the lock failure
        // screen too.
        close(lock);
        const Figures normal = measure(bundle / executable, environment, connection, pidAtom, runs, &manifest,
                                       &telemetry, "normal");
        // Done while Xvfb still runs, as its destructor comes at the end of this scope.
        xcb_disconnect(connection);
        std::printf(
            "median of %d runs, lock failure: window mapped %.1f ms, status drawn %.1f ms (goal < 300 ms)\n",
            runs, median(locked.mapped), median(locked.drawn));
        std::printf(
            "median of %d runs, normal: window mapped %.1f ms, status drawn %.1f ms, manifest request "
            "begun %.1f ms (goal < 300 ms)\n",
            runs, median(normal.mapped), median(normal.drawn), median(normal.requested));
    }
    fs::remove_all(work);
    return 0;
}
