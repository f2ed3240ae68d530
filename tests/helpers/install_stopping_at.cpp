// Runs one install transaction, as the installer does, and stops itself
// (SIGSTOP) the moment it reaches the named step, so that a test can kill it
// there with SIGKILL, exactly as a crash would. HOME comes from the
// environment. Exits 0 when the install ran to its end, 1 when it failed.
//
// Usage: qb-install-stopping-at STEP INSTALLER-BUNDLE APP DESTINATION HAD-APP(0|1)
// Steps, in the order the install reaches them:
//   copy            halfway through the staged copy
//   flush           the staged copy made, before its flush and its checks start
//   swap            verified and flushed, before the swap (or the move when
//                   there was no app)
//   backup-name     swapped, the old app not yet under its backup name
//   origin-write    the new origin record flushed, not yet renamed into place
//   origin-written  the new origin record in place, its mode not yet set
//   backup-removal  halfway through removing the backup
//   none            never (a stand-in tool in the bundle may stop it instead)

#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include "engine/install_transaction.h"
#include "platform/bundle.h"
#include "platform/file_manager.h"

namespace fs = std::filesystem;
using Operation = platform::FileManager::Operation;

namespace {

// Entries of the sample app the copy and the backup removal pass before stopping.
constexpr int kHalfOfTheApp = 8;

bool startsWith(const fs::path& item, const char* prefix)
{
    return item.filename().string().starts_with(prefix);
}

// Whether (operation, item) is where `step` stops; `seen` counts the calls of
// steps that stop halfway.
bool reached(const std::string& step, Operation operation, const fs::path& item, const fs::path& destination,
             int& seen)
{
    if (step == "copy") return operation == Operation::copy && ++seen == kHalfOfTheApp;
    if (step == "flush") return operation == Operation::synchronize && startsWith(item, ".quillbox-stage-");
    if (step == "swap")
        return (operation == Operation::replace || operation == Operation::move) && item == destination;
    if (step == "backup-name") return operation == Operation::move && startsWith(item, ".quillbox-backup-");
    if (step == "origin-write")
        return operation == Operation::writeFile && item.filename() == "installer-origin-mac.json";
    if (step == "origin-written")
        return operation == Operation::setPermissions && item.filename() == "installer-origin-mac.json";
    if (step == "backup-removal")
        return operation == Operation::remove &&
               item.string().find("/.quillbox-backup-") != std::string::npos && ++seen == kHalfOfTheApp;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "Usage: %s STEP INSTALLER-BUNDLE APP DESTINATION HAD-APP(0|1)\n", argv[0]);
        return 2;
    }
    const std::string step = argv[1];
    const fs::path app = argv[3];
    const fs::path destination = argv[4];
    const bool hadApp = std::string(argv[5]) == "1";
    platform::Bundle::setMainBundlePathForTesting(argv[2]);

    int seen = 0;
    platform::FileManager::setFaultHook([&](Operation operation, const fs::path& item) {
        if (reached(step, operation, item, destination, seen)) ::raise(SIGSTOP);
    });

    Release release;
    release.version = "1.2.3";
    release.bundleId = "ai.quillbox.desktop";
    release.teamId = "QBTEST0001";
    release.appName = "Quillbox.app";
    Entry entry;
    entry.region = "global";
    entry.kind = "personal";
    try {
        InstallerEngine::install(app, destination, release, entry, std::nullopt, hadApp);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "install failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
