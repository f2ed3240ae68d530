#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/fixture_tools.h"
#include "support/https_test_server.h"
#include "support/patient_timeout.h"
#include "support/running_program.h"
#include "support/xvfb_display.h"

namespace qb::test {

// Where a run's folders lie below its root; a user's home and temporary
// directory may be named with bytes that are not UTF-8 text.
struct InstallerRunFolders {
    std::string home = "home";
    std::string temporary = "tmp";
    std::string applications = "home/Applications";  // where the app is recorded to be
    // Where the run's folder is made; empty: the test's own temporary directory.
    std::filesystem::path parent;
};

// One user's machine for whole-program runs: a home directory with
// ~/Applications, a temporary directory, and a copy of the built installer
// bundle whose Info.plist sends the manifest request and the telemetry events
// to `server`. The installer is started from that copy as a user starts it,
// with HOME and TMPDIR pointing here. When the object goes, every process
// still running from its folder (the installer, a Quillbox it opened) is
// killed and the folder removed.
class InstallerRun {
public:
    InstallerRun(const HttpsTestServer& server, const std::string& teamId,
                 const InstallerRunFolders& folders = {});
    ~InstallerRun();
    InstallerRun(const InstallerRun&) = delete;
    InstallerRun& operator=(const InstallerRun&) = delete;

    // The app's bundle identifier for this run: its own, so that no other
    // test's running Quillbox counts as this user's running Quillbox.
    const std::string& bundleId() const { return bundleId_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& temporaryRoot() const { return temporaryRoot_; }
    const std::filesystem::path& bundle() const { return bundle_; }
    std::filesystem::path helper(std::string_view tool) const { return bundle_ / "Contents/Helpers" / tool; }
    // ~/Applications/Quillbox.app (by default), recorded as the app's location.
    std::filesystem::path recordedApp() const { return applications_ / "Quillbox.app"; }
    std::filesystem::path cacheDirectory() const { return home_ / "Library/Caches/QuillboxInstaller"; }
    std::filesystem::path originFile() const { return home_ / ".quillbox/installer-origin-mac.json"; }

    std::filesystem::path installedExecutable() const { return recordedApp() / "Contents/MacOS/Quillbox"; }
    // The installer's standard output and error, of every launch.
    std::filesystem::path outputFile() const { return root_ / "installer-output.txt"; }

    // Starts the installer's executable on `display`.
    std::unique_ptr<RunningProgram> launch(const XvfbDisplay& display) const;
    // The same as an ordinary user: as the account runAsUnprivilegedUser
    // switches to when the tests run as root, with a soft limit of
    // `descriptorLimit` open files. The run's folder must lie where that user
    // can enter (folders.parent an UnprivilegedArea's); the bundle and the
    // server's CA are opened to every user, and the home, temporary and
    // runtime folders, with all they hold, become that user's.
    std::unique_ptr<RunningProgram> launchAsOrdinaryUser(const XvfbDisplay& display,
                                                         rlim_t descriptorLimit) const;

    // The installer log's messages without their timestamps, each with its
    // continuation lines joined by line feeds.
    std::vector<std::string> logMessages() const;
    // Waits until the log holds `occurrences` messages that start with
    // `prefix` and returns when that was first seen (polling every few
    // milliseconds). Throws after `timeout`, with the log, or as soon as
    // `installer` has exited without writing them.
    std::chrono::steady_clock::time_point waitForLog(const std::string& prefix, RunningProgram& installer,
                                                     std::chrono::milliseconds timeout = kPatientTimeout,
                                                     int occurrences = 1) const;
    // The "Status: " messages of the log, without that prefix.
    std::vector<std::string> statusTexts() const;
    // When the log was last written: its modification time, which the
    // kernel sets at each write, however late a test looks at it.
    std::filesystem::file_time_type logWriteTime() const;

    // The text of a key in the bundle's English strings table.
    std::string localizedText(const std::string& key) const;

private:
    EnvironmentChanges environmentOn(const XvfbDisplay& display) const;

    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path temporaryRoot_;
    std::filesystem::path applications_;
    std::filesystem::path bundle_;
    std::string bundleId_;
    std::filesystem::path caCertificate_;
};

// A release published on the test server: the manifest for the personal
// edition of region "global" announcing `image` as version 1.2.3 (build
// 1203) of the run's app, and the image itself.
struct PublishedRelease {
    std::string imagePath = "/releases/Quillbox-1.2.3.dmg";
    PayloadDigest digest;
};
// `bytesPerSecond` (0: no limit) slows the image down.
PublishedRelease publishRelease(HttpsTestServer& server, const InstallerRun& run,
                                const std::filesystem::path& image, const PayloadDigest& digest,
                                const std::string& teamId, std::int64_t bytesPerSecond = 0);

// The telemetry events the server received, each the one event of its body.
std::vector<nlohmann::json> telemetryEvents(HttpsTestServer& server);

// How many times the server was asked for `path` (any query).
int requestCount(HttpsTestServer& server, const std::string& path);

// Every entry below `directory`, relative to it, sorted.
std::vector<std::string> treeOf(const std::filesystem::path& directory);

// What installers left in the temporary directory `root` besides their
// private folders there ("quillbox-..."), working folders that are empty and
// those folders' locks: each such entry, relative to `root`. Three levels
// deep at most, so that a tree of any depth left behind is named by its top
// entries.
std::vector<std::string> leftoversIn(const std::filesystem::path& root);

// A file's permission bits (0 when it cannot be read).
mode_t modeOf(const std::filesystem::path& path);

// Every item below `root`: its kind, its read and execute bits (a mounted
// image has no write bits; an installed copy may add them), and a file's
// digest or a link's target.
std::map<std::string, std::string> describeTree(const std::filesystem::path& root);

}  // namespace qb::test
