// Start-up of the windowed installer under Xvfb: the time from the exec of
// the built installer to its window being mapped, and to its first status
// line being drawn. This benchmark holds the user's single-instance lock, so
// each installer stops at the lock failure screen (no network, no attempt)
// and is then sent the system quit event. Median of 20 runs; the goal is
// under 300 ms.
// Usage: bench/startup_time [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWindowWidth = 490;
// The status line and the lines under it start at x 82 and are 384 wide.
constexpr int kTextLeft = 82;
constexpr int kTextWidth = 384;
// A pixel of drawn text: every channel this dark; of the window's light grey
// background: every channel this light. A window Qt has not painted yet may
// show black, so text counts only on a painted background.
constexpr std::uint8_t kTextDarkness = 0x50;
constexpr std::uint8_t kBackgroundLightness = 0xc0;
constexpr int kTextPixels = 20;
constexpr auto kGiveUp = 20s;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "startup_time: %s\n", what.c_str());
    std::exit(1);
}

pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
            posix_spawn_file_actions_t* actions)
{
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
        close(fds[1]);
        char c = 0;
        std::string number;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) fail("Xvfb did not start");
        display = ":" + number;
    }
    ~Xvfb()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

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
    if (xcb_get_property_value_length(reply) == 4)
        pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return pid;
}

std::optional<xcb_get_geometry_reply_t> geometry(xcb_connection_t* connection, xcb_window_t window)
{
    auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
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
    if (!reply) return false;
    const auto* data = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    int dark = 0, light = 0;
    for (int i = 0; i + 3 < length; i += 4) {
        const auto darkest = std::max({data[i], data[i + 1], data[i + 2]});
        const auto lightest = std::min({data[i], data[i + 1], data[i + 2]});
        dark += darkest < kTextDarkness;
        light += lightest > kBackgroundLightness;
    }
    std::free(reply);
    return dark >= kTextPixels && light > length / 4 / 2;
}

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

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs <= 0) fail("usage: startup_time [runs]");
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path installer = build / "Quillbox Installer.app/Contents/MacOS/Quillbox Installer";
    if (!fs::exists(installer)) fail("build the installer first: " + installer.string());

    std::string pattern = (fs::temp_directory_path() / "qb-startup-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    const fs::path work = pattern;
    const fs::path home = work / "home";
    const fs::path cache = home / "Library/Caches/QuillboxInstaller";
    fs::create_directories(cache);
    fs::create_directories(work / "tmp");
    fs::create_directories(work / "runtime");
    fs::permissions(cache, fs::perms::owner_all);
    fs::permissions(work / "runtime", fs::perms::owner_all);
    // Another installer holds the lock, as far as each run can tell.
    const int lock = open((cache / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) fail("cannot take the installer lock");

    {
        const Xvfb xvfb;
        xcb_connection_t* connection = xcb_connect(xvfb.display.c_str(), nullptr);
        if (xcb_connection_has_error(connection)) fail("cannot connect to " + xvfb.display);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        const xcb_atom_t pidAtom = atom(connection, "_NET_WM_PID");
        xcb_flush(connection);

        std::vector<std::string> environment;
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

        std::vector<double> mapped, drawn;
        for (int run = 0; run < runs; ++run) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            const auto started = Clock::now();
            const pid_t pid = spawn({installer.string()}, environment, &actions);
            posix_spawn_file_actions_destroy(&actions);

            // The map of the installer's 490-wide window.
            std::optional<xcb_window_t> window;
            int height = 0;
            while (!window) {
                xcb_generic_event_t* event = xcb_poll_for_event(connection);
                if (!event) {
                    if (Clock::now() - started > kGiveUp) fail("no window within 20 s");
                    std::this_thread::sleep_for(100us);
                    continue;
                }
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    const auto g = geometry(connection, map->window);
                    if (windowPid(connection, map->window, pidAtom) == static_cast<std::uint32_t>(pid) && g &&
                        g->width == kWindowWidth) {
                        window = map->window;
                        height = g->height;
                    }
                }
                std::free(event);
            }
            const auto mapTime = Clock::now();
            while (!showsText(connection, *window, height)) {
                if (Clock::now() - started > kGiveUp) fail("no status drawn within 20 s");
                std::this_thread::sleep_for(100us);
            }
            const auto drawTime = Clock::now();
            mapped.push_back(millisecondsBetween(started, mapTime));
            drawn.push_back(millisecondsBetween(started, drawTime));
            std::printf("run %2d: window mapped %.1f ms, status drawn %.1f ms\n", run + 1, mapped.back(),
                        drawn.back());

            kill(pid, SIGTERM);  // the system quit event: the lock failure screen quits at once
            int status = 0;
            const auto stopAsked = Clock::now();
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (Clock::now() - stopAsked > 10s) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    fail("the installer did not quit on SIGTERM");
                }
                std::this_thread::sleep_for(1ms);
            }
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
        }
        xcb_disconnect(connection);
        std::printf("median of %d runs: window mapped %.1f ms, status drawn %.1f ms (goal < 300 ms)\n", runs,
                    median(mapped), median(drawn));
    }
    close(lock);
    fs::remove_all(work);
    return 0;
}
