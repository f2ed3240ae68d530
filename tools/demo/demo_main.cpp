// qb-demo: runs one install attempt without a window, as the installer does
// once it has started: it takes the single-instance lock, starts a new log,
// runs the pipeline on the Qt main loop and prints the outcome. Run it from
// Contents/MacOS of an installer bundle: the bundle's Info.plist and
// entry.json are its configuration, and HOME says whose home it installs for.
#include <QCoreApplication>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "engine/machine_hardware_name.h"
#include "foundation/installer_instance_lock.h"
#include "foundation/installer_log.h"
#include "install_attempt.h"
#include "platform/main_task.h"

namespace {

constexpr char kUsage[] =
    "Usage: qb-demo [--keep-cache]\n"
    "  --keep-cache  leave the verified payload in the cache for the next run\n";

// The lines the installer writes when it holds the lock at start-up.
void startLog()
{
    InstallerLog::reset();
    InstallerLog::write("Build mode: release");
    InstallerLog::write("Installer architecture: " + ProcessInfo::machineHardwareName());
    InstallerLog::write("Installer instance lock acquired");
}

}  // namespace

int main(int argc, char** argv)
{
    InstallAttemptOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--keep-cache") {
            options.keepVerifiedCache = true;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    QCoreApplication application(argc, argv);

    std::optional<InstallerInstanceLock> lock;
    try {
        lock.emplace();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qb-demo: %s\n", error.what());
        return 1;
    }
    startLog();

    int status = 1;
    const auto attempt =
        platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                const InstallAttemptResult result = co_await runInstallAttempt(options, token);
                std::printf("Installed Quillbox %s at %s\n", result.version.c_str(),
                            result.installedApp.c_str());
                std::printf("payload=%s installation=%s location=%s\n", result.payloadSource.c_str(),
                            result.installationType.c_str(), result.locationType.c_str());
                status = 0;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "qb-demo: installation failed: %s\n", error.what());
            }
        });
    attempt.onFinished([] { QCoreApplication::quit(); });
    if (attempt.isRunning()) QCoreApplication::exec();

    InstallerLog::write("Installer session ended");
    return status;
}
