/*
 * Sets up the world in which the installer window tests run: a loopback server, a copy of the
 * installer bundle pointed at it, and a private home folder. The fixture builds these in SetUp, a
 * test then publishes a manifest and launches the delegate, and the waiting helpers turn the main
 * loop until the expected state appears. Two further helpers create trouble on demand, one by
 * stopping a file operation midway and one by holding the instance lock from another process. The
 * delegate works on the main loop, so a test has to spin it rather than sleep.
 */
#include "app/window_fixture.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <qpa/qwindowsysteminterface.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QWindow>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "app/installer_window.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/running_applications.h"
#include "support/log_capture.h"
#include "support/patient_timeout.h"
#include "support/spawn_arguments.h"

namespace qb::test {

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& contents)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
}

}  // namespace

// The process id makes it unique among running tests, as in ai.quillbox.test4242, and the static
// keeps it the same for the payload, the bundle and the search for running copies.
const std::string& quillboxBundleId()
{
    static const std::string id = "ai.quillbox.test" + std::to_string(::getpid());
    return id;
}

void makeQuillbox(const fs::path& app, std::vector<std::string> options)
{
    options.insert(options.end(), {"--bundle-id", quillboxBundleId()});
    makeApp(app, options);
}

bool quillboxRuns() { return !platform::runningApplications(quillboxBundleId()).empty(); }

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without
    // turning the loop, and one met during the last turn still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is queued; the pause keeps the wait from
        // using a whole core.
        QThread::msleep(1);
    }
    return true;
}

void spinBriefly()
{
    // At most about 100 ms in all (20 turns of 5 ms), but far less with an empty queue, so this
    // gives no minimum waiting time.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void layOutInstallerBundle(const fs::path& bundle, const HttpsTestServer& server, const std::string& teamId)
{
    // Clears an earlier copy first, so no file of it is left among the new ones. Links inside the
    // bundle are copied as links, not replaced by what they point to.
    fs::remove_all(bundle);
    fs::create_directories(bundle.parent_path());
    fs::copy(fs::path(QB_BUILD_DIR) / "Quillbox Installer.app", bundle,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path infoPlist = bundle / "Contents/Info.plist";
    const std::string bytes = readFile(infoPlist);
    plist_t info = nullptr;
    // The parser reports failure only by leaving `info` null.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &info);
    if (!info) throw std::runtime_error("the built Info.plist does not parse");
    plist_t bases = plist_new_dict();
    for (const char* kind : {"personal", "channel", "enterprise"})
        plist_dict_set_item(bases, kind, plist_new_string(server.url(std::string("/") + kind).c_str()));
    // The dictionary takes over each node put into it, so the single plist_free(info) below frees
    // `bases` and all the strings too.
    plist_dict_set_item(info, "QBManifestBases", bases);
    plist_dict_set_item(info, "QBTelemetryURL", plist_new_string(server.url("/events").c_str()));
    // No test here is about the telemetry time-out; held or late answers must not meet it.
    plist_dict_set_item(info, "QBTelemetryTimeout",
                        plist_new_string(std::to_string(kPatientTimeout.count()).c_str()));
    plist_dict_set_item(info, "QBTeamID", plist_new_string(teamId.c_str()));
    plist_dict_set_item(info, "QBBundleID", plist_new_string(quillboxBundleId().c_str()));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(info, &xml, &length);
    // The text is copied into a string before libplist's own buffer is freed.
    writeFile(infoPlist, std::string(xml, length));
    plist_to_xml_free(xml);
    plist_free(info);
}

const std::pair<fs::path, PayloadDigest>& signedPayload()
{
    // Building and signing an image is slow, so it happens on the first call only. If that call
    // throws, the next one tries again.
    static const auto made = [] {
        const fs::path image = fs::path(std::getenv("HOME")) / "fixtures" / "Quillbox-1.2.3.dmg";
        fs::create_directories(image.parent_path());
        const auto digest = makePayload(image, {"--team", kTeam, "--version", "1.2.3", "--build-version",
                                                "1203", "--bundle-id", quillboxBundleId()});
        return std::make_pair(image, digest);
    }();
    return made;
}

// Owned jointly by the HeldFileOperation and the hook it installs. The mutex guards the plain
// flags; `held` is atomic because waitUntilHeld() polls it without the mutex.
struct HeldFileOperation::State {
    Matches matches;
    std::mutex mutex;
    std::condition_variable released;
    bool reached = false;  // the one operation held has been taken
    bool letGo = false;
    bool fail = false;
    std::atomic<bool> held{false};
};

// The hook blocks the thread that runs the operation, so that must not be the main thread, where
// the test waits and later calls release().
HeldFileOperation::HeldFileOperation(Matches matches) : state_(std::make_shared<State>())
{
    state_->matches = std::move(matches);
    // Captures the shared state and not `this`: a thread that wakes after this object has gone
    // still finds its mutex and flags.
    platform::FileManager::setFaultHook(
        [state = state_](platform::FileManager::Operation operation, const fs::path& item) {
            std::unique_lock lock(state->mutex);
            // Only the first match is held. `reached` stays set, so later matches pass straight
            // through, even while the first is waiting, since the wait gives up the mutex.
            if (state->reached || !state->matches(operation, item)) return;
            state->reached = true;
            state->held = true;
            // The predicate covers a wake-up without cause and a release() that came before the
            // wait began.
            state->released.wait(lock, [&] { return state->letGo; });
            if (state->fail)
                throw fs::filesystem_error("injected", item, std::make_error_code(std::errc::io_error));
        });
}

HeldFileOperation::~HeldFileOperation()
{
    // Let go before unhooking, so a test that ends early leaves no thread blocked in the hook.
    release();
    platform::FileManager::setFaultHook(nullptr);
}

bool HeldFileOperation::waitUntilHeld()
{
    return spinUntil([&] { return state_->held.load(); });
}

void HeldFileOperation::release(bool fail)
{
    {
        std::lock_guard lock(state_->mutex);
        // The first release decides. After release(true) the destructor's plain release() returns
        // here and can't turn the failure into a success.
        if (state_->letGo) return;
        state_->letGo = true;
        state_->fail = fail;
    }
    state_->released.notify_all();
}

LockHolder::LockHolder(const fs::path& home)
{
    const fs::path cache =
        (home.empty() ? fs::path(std::getenv("HOME")) : home) / "Library/Caches/QuillboxInstaller";
    fs::create_directories(cache);
    const std::string lockFile = (cache / "install.lock").string();
    // flock holds the lock until its child, the sleep, is stopped; -o keeps
    // the lock out of the sleep, so the lock is free once flock is reaped.
    std::vector<std::string> args{"/usr/bin/flock", "-o", "-n", lockFile, "/bin/sleep", "600"};
    auto argv = qb::test::argvOf(args);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group named after flock's own process id. The sleep that it starts joins
    // the group, so stop() can end both with one signal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], nullptr, &attributes, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start flock");
    posix_spawnattr_destroy(&attributes);
    lockFile_ = lockFile;
    // The spawn returns before flock has run, so the constructor waits until the lock is seen to
    // be held.
    if (!spinUntil([&] { return isHeld(); })) throw std::runtime_error("flock did not take the lock");
}

bool LockHolder::isHeld() const
{
    // Held when a try of our own would block.
    const int fd = ::open(lockFile_.c_str(), O_RDWR | O_CLOEXEC);
    // No lock file yet counts as not held, so the constructor keeps waiting until flock has
    // created it.
    if (fd < 0) return false;
    // A fresh open has a lock of its own, so this try conflicts with any other holder. If it
    // succeeds, closing the descriptor gives the lock back at once.
    const bool blocked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return blocked;
}

LockHolder::~LockHolder() { stop(); }

void LockHolder::stop()
{
    // Lets the destructor follow an explicit stop(). Without it, a second call would turn the
    // stored -1 into process 1 as the target.
    if (pid_ < 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Reaps flock alone; the sleep is not a child of this process, so its end can only be seen by
    // the lock becoming free.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // The sleep under flock shares the lock and may end a moment later.
    spinUntil([&] { return !isHeld(); });
}

void InstallerWindowTest::SetUp()
{
    // The server comes first because its address is written into the bundle, and the bundle must
    // be the main one before a delegate reads its settings.
    server = std::make_unique<HttpsTestServer>();
    bundle = home() / "installer" / "Quillbox Installer.app";
    layOutInstallerBundle(bundle, *server, kTeam);
    platform::Bundle::setMainBundlePathForTesting(bundle);
    fs::create_directories(home() / "Applications");
    writeFile(home() / ".quillbox/user_config.json", "{\"ProgramPath\":\"" + recordedApp().string() + "\"}");
    server->route("/events", 200, R"({"code":0})");
}

void InstallerWindowTest::TearDown()
{
    // Order matters: the hook goes first, queued events then run while the delegate still exists,
    // and only after that is it destroyed. Copies of the app that a test left running are asked to
    // quit last.
    platform::FileManager::setFaultHook(nullptr);
    // A termination request that a test left queued must not outlive the delegate.
    spinBriefly();
    delegate.reset();
    for (const auto& app : platform::runningApplications(quillboxBundleId())) app.terminate();
}

InstallerTiming InstallerWindowTest::fastTiming()
{
    InstallerTiming timing;
    timing.animationDuration = std::chrono::milliseconds(0);
    // A copy asked to quit may take long on a busy machine: the wait runs out
    // only after minutes, unless a test asks for shortQuitWait().
    timing.quitPollInterval = std::chrono::milliseconds(20);
    // Polls that fill the whole patient time-out: one of 60 s would give 60000 / 20 = 3000.
    timing.quitPollCount = static_cast<int>(qb::test::kPatientTimeout / timing.quitPollInterval);
    timing.quitDelayAfterSuccess = std::chrono::milliseconds(50);
    return timing;
}

InstallerTiming InstallerWindowTest::shortQuitWait()
{
    InstallerTiming timing = fastTiming();
    timing.quitPollCount = 5;
    return timing;
}

InstallerDelegate& InstallerWindowTest::makeDelegate(InstallerTiming timing)
{
    // A granted termination is only counted, so the test process survives it. The callback uses
    // this fixture, which is why TearDown() destroys the delegate.
    delegate = std::make_unique<InstallerDelegate>(timing, [this] { ++exits; });
    return *delegate;
}

InstallerDelegate& InstallerWindowTest::launch(InstallerTiming timing)
{
    makeDelegate(timing).applicationDidFinishLaunching();
    return *delegate;
}

fs::path InstallerWindowTest::home() const { return std::getenv("HOME"); }

void InstallerWindowTest::publishManifestBody(int status, const std::string& body)
{
    // The "personal" base written into the bundle's Info.plist followed by the manifest's file
    // name; both must change together.
    server->route("/personal/latest-installer-mac-personal.json", status, body);
}

namespace {

nlohmann::json manifestFor(const std::string& imageUrl, const PayloadDigest& digest)
{
    return releaseManifest(imageUrl, digest, quillboxBundleId(), kTeam);
}

}  // namespace

void InstallerWindowTest::publishRelease(std::int64_t bytesPerSecond)
{
    // The digest was taken from the very file served below, so a download can pass the size and
    // hash checks.
    const auto& [image, digest] = signedPayload();
    publishManifestBody(200, manifestFor(server->url("/releases/Quillbox-1.2.3.dmg"), digest).dump());
    server->routeFile("/releases/Quillbox-1.2.3.dmg", image, bytesPerSecond);
}

void InstallerWindowTest::publishManifestOnly()
{
    PayloadDigest digest;
    digest.size = 4096;
    // A SHA-512 is 64 bytes, which is 88 characters in base64: 86 and two of padding. The value is
    // well formed but belongs to no image.
    digest.sha512 = std::string(86, 'A') + "==";
    publishManifestBody(200, manifestFor(server->url("/releases/Quillbox-1.2.3.dmg"), digest).dump());
}

void InstallerWindowTest::publishManifest(const std::string& imageUrl, const PayloadDigest& digest)
{
    publishManifestBody(200, manifestFor(imageUrl, digest).dump());
}

std::vector<std::string> InstallerWindowTest::logMessages() const
{
    return qb::test::logMessagesIn(InstallerLog::url());
}

std::vector<nlohmann::json> InstallerWindowTest::telemetryEvents()
{
    std::vector<nlohmann::json> events;
    for (const auto& request : server->requests())
        if (request.method == "POST" && request.path == "/events")
            events.push_back(nlohmann::json::parse(request.body).at(0));
    return events;
}

std::vector<nlohmann::json> InstallerWindowTest::resultEvents()
{
    std::vector<nlohmann::json> results;
    for (auto& event : telemetryEvents())
        if (event.dump().find("quillbox_downloader_result") != std::string::npos) results.push_back(event);
    return results;
}

std::string InstallerWindowTest::text(const std::string& key) { return L10n::text(key); }

std::shared_ptr<platform::Alert> InstallerWindowTest::shownAlert() const
{
    // Null before a delegate exists, without an alert, or while the alert isn't on screen. The
    // shared pointer keeps the alert alive even if the delegate drops it meanwhile.
    if (delegate && delegate->activeAlert && delegate->activeAlert->isShown()) return delegate->activeAlert;
    return nullptr;
}

bool InstallerWindowTest::waitForAlert(const std::string& messageKey)
{
    return spinUntil([&] {
        const auto alert = shownAlert();
        return alert && alert->messageText() == text(messageKey);
    });
}

void InstallerWindowTest::answer(int key)
{
    // A fatal check ends only this function, so the calling test goes on after the failure is
    // recorded.
    ASSERT_TRUE(shownAlert());
    // Through the window system, as a keyboard's press reaches the window's
    // focus: the sheet must hold it.
    QTest::keyClick(delegate->window->windowHandle(), static_cast<Qt::Key>(key));
}

bool InstallerWindowTest::waitForIdle()
{
    // True at once when no attempt has started, so a test must start one before it waits.
    return spinUntil([&] { return !delegate->installationTask.isValid(); });
}

void InstallerWindowTest::requestWindowClose()
{
    QWindow* handle = delegate->window->windowHandle();
    ASSERT_TRUE(handle);
    // Delivered synchronously: the window has handled the request by the time this returns, with
    // no spinning needed.
    QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(handle);
}

}  // namespace qb::test
