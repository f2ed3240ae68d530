#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/installer_delegate.h"
#include "fixtures/fixture_tools.h"
#include "platform/file_manager.h"
#include "support/https_test_server.h"
#include "support/patient_timeout.h"

namespace qb::test {

inline constexpr char kTeam[] = "QBTEST0001";

// The desktop app's bundle identifier in this test process: its own, so the
// running copies of parallel tests never meet.
const std::string& quillboxBundleId();
// Makes a signed sample Quillbox app with this process's bundle identifier.
void makeQuillbox(const std::filesystem::path& app, std::vector<std::string> options = {});
bool quillboxRuns();

// Spins the main loop until `done` holds or `limit` has passed; returns `done()`.
// The limit only ends a hang: a whole attempt under the sanitizers on a busy
// machine takes tens of seconds.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatientTimeout);
// Spins the main loop for a few turns, so queued work and deferred tasks run.
void spinBriefly();

// Copies the built installer bundle to `bundle` and points its manifest bases
// and telemetry at `server`, with `teamId` as the signing team.
void layOutInstallerBundle(const std::filesystem::path& bundle, const HttpsTestServer& server,
                           const std::string& teamId);

// A signed payload image of version 1.2.3 (build 1203), made once per process.
const std::pair<std::filesystem::path, PayloadDigest>& signedPayload();

// Holds the first file operation of this process that `matches` (on whatever
// thread runs it, through the file manager's fault hook) until released; it
// then goes on, or fails with an I/O error. Let go and unhooked on destruction.
class HeldFileOperation {
public:
    using Matches = std::function<bool(platform::FileManager::Operation, const std::filesystem::path&)>;
    explicit HeldFileOperation(Matches matches);
    ~HeldFileOperation();
    HeldFileOperation(const HeldFileOperation&) = delete;
    HeldFileOperation& operator=(const HeldFileOperation&) = delete;

    // Spins the main loop until the operation has been reached.
    bool waitUntilHeld();
    void release(bool fail = false);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Another process holding the installer's instance lock (flock) until stopped.
class LockHolder {
public:
    // The lock of the user whose home is `home` (default: this process's HOME).
    explicit LockHolder(const std::filesystem::path& home = {});
    ~LockHolder();
    void stop();

private:
    bool isHeld() const;

    pid_t pid_ = -1;
    std::string lockFile_;
};

// The real delegate in the process's private HOME, with a laid-out installer
// bundle as the main bundle, the loopback release server, and the desktop
// app's recorded location at ~/Applications/Quillbox.app.
class InstallerWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static InstallerTiming fastTiming();
    // fastTiming() with a quit wait of 20 ms x 5, for a copy that ignores the
    // request: nothing a test expects to succeed may have to happen within it.
    static InstallerTiming shortQuitWait();
    // Makes the delegate; `launch` also runs its start-up.
    InstallerDelegate& makeDelegate(InstallerTiming timing = fastTiming());
    InstallerDelegate& launch(InstallerTiming timing = fastTiming());

    std::filesystem::path home() const;
    std::filesystem::path recordedApp() const { return home() / "Applications" / "Quillbox.app"; }
    std::filesystem::path cacheDirectory() const { return home() / "Library/Caches/QuillboxInstaller"; }

    // Serves a manifest for version 1.2.3 whose image is the signed payload
    // (at most `bytesPerSecond` a second when that is not 0);
    // or one whose image is never served; or one with this image address.
    void publishRelease(std::int64_t bytesPerSecond = 0);
    void publishManifestOnly();
    void publishManifest(const std::string& imageUrl, const PayloadDigest& digest);
    void publishManifestBody(int status, const std::string& body);

    // The log's messages without timestamps, from the start of the file.
    std::vector<std::string> logMessages() const;
    std::vector<nlohmann::json> telemetryEvents();
    std::vector<nlohmann::json> resultEvents();
    static std::string text(const std::string& key);

    // The sheet shown now, if any.
    std::shared_ptr<platform::Alert> shownAlert() const;
    bool waitForAlert(const std::string& messageKey);
    void answer(int key);  // a key press on the shown sheet (Qt::Key_Return, Qt::Key_Escape)
    bool waitForIdle();
    // A real close request from the window system on the installer window.
    void requestWindowClose();

    std::unique_ptr<HttpsTestServer> server;
    std::filesystem::path bundle;
    std::unique_ptr<InstallerDelegate> delegate;
    int exits = 0;  // granted terminations
};

}  // namespace qb::test
