/*
 * Mounts a payload image and takes the app inside through a chain of checks, cheapest identity
 * tests first and the build information last. Each external tool goes through run, which throws on
 * a non-zero exit, so a check that returns has passed. MountRollBack undoes the mount if any step
 * throws. On success the mount passes to the caller, who ends it with cleanup.
 */
#include "engine/verify_and_mount.h"

#include <exception>
#include <optional>
#include <string>

#include "engine/archive_integrity.h"
#include "engine/machine_hardware_name.h"
#include "engine/run_command.h"
#include "engine/signing_team.h"
#include "engine/verification_cancellation.h"
#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "foundation/payload_build_info.h"
#include "platform/bundle.h"
#include "platform/file_attributes.h"
#include "platform/file_contents.h"
#include "platform/file_manager.h"
#include "platform/system_tools.h"
#include "platform/temporary_directory.h"
#include "platform/uuid.h"

namespace InstallerEngine {

namespace {

void detach(const std::filesystem::path& mountPoint)
{
    // No cancellation handle is passed: run checks the handle first, so a cancelled attempt would
    // throw here and leave its image mounted.
    run(platform::systemToolPath("/usr/bin/hdiutil"), {"detach", mountPoint.string()}, nullptr);
}

void removeMountPoint(const std::filesystem::path& mountPoint) noexcept
{
    try {
        // Called after the detach, because a directory cannot be removed while a volume is mounted
        // on it.
        platform::FileManager::removeItem(mountPoint);
    } catch (...) {
        // A leftover empty directory in our private temporary directory is harmless.
    }
}

// Undoes a half-done mount on every way out unless the payload was handed over.
class MountRollBack {
public:
    explicit MountRollBack(std::filesystem::path mountPoint) : mountPoint_(std::move(mountPoint)) {}
    ~MountRollBack()
    {
        // After a hand-over the mount belongs to the caller, so the destructor must leave it
        // alone.
        if (prepared) return;
        if (attachAttempted) {
            try {
                detach(mountPoint_);
            } catch (...) {
                // The runner logged it; the original failure is what the caller sees.
            }
        }
        removeMountPoint(mountPoint_);
    }
    // A copy would detach and remove the same mount point a second time.
    MountRollBack(const MountRollBack&) = delete;
    MountRollBack& operator=(const MountRollBack&) = delete;

    bool attachAttempted = false;
    bool prepared = false;

private:
    std::filesystem::path mountPoint_;
};

// Being noreturn, it can close a catch block: the code after that block runs only when the try
// succeeded.
[[noreturn]] void fail(const char* key) { throw InstallFailure::message(L10n::text(key)); }

// The app must be a real directory: a link could be verified through its
// target and then be installed as a link.
bool isRealDirectory(const std::filesystem::path& item)
{
    try {
        // Both flags are tested, so a link is refused even if it is also reported as a directory.
        // An item whose attributes cannot be read counts as no directory.
        const platform::FileAttributes attributes = platform::attributesOfItem(item);
        return attributes.isDirectory && !attributes.isSymbolicLink;
    } catch (const std::exception&) {
        return false;
    }
}

void verifyBuildInformation(const std::filesystem::path& app, const Release& release, const Entry& entry)
{
    std::optional<PayloadBuildInfo> info;
    try {
        // A missing file and malformed JSON end in the same error, since both surface as
        // exceptions.
        info = PayloadBuildInfo::fromJson(
            platform::readFileContents(app / "Contents/Resources/build-info.json"));
    } catch (const std::exception&) {
        fail("error.distribution_info");
    }
    // An empty id counts as absent. An entry of kind "channel" therefore accepts "" or no id at
    // all, while "enterprise" needs exactly the id "enterprise".
    const std::optional<std::string> foundOemId =
        info->oemId && !info->oemId->empty() ? info->oemId : std::nullopt;
    const std::optional<std::string> expectedOemId =
        entry.kind == "enterprise" ? std::optional<std::string>("enterprise") : std::nullopt;
    if (info->productVersion != release.version || info->buildVersion != release.buildVersion ||
        info->region != entry.region || info->distributionKind != entry.kind || foundOemId != expectedOemId)
        fail("error.distribution_identity");
}

}  // namespace

PreparedPayload verifyAndMount(const std::filesystem::path& archive, const Release& release,
                               const Entry& entry, bool integrityAlreadyVerified,
                               VerificationCancellation& cancellation)
{
    cancellation.check();
    // The caller may have verified the archive already; the two log lines below are written in
    // either case.
    if (!integrityAlreadyVerified) verifyArchive(archive, release, cancellation);
    InstallerLog::write("Payload size and SHA-512 verified");
    InstallerLog::write("Disk image integrity verified; assessing the contained app after mounting");

    const std::filesystem::path mountPoint =
        platform::temporaryDirectory() / ("quillbox-dmg-" + platform::uuidString());
    platform::FileManager::createDirectory(mountPoint, true);
    // Created once the directory exists and before anything is mounted, so each later throw passes
    // through its destructor.
    MountRollBack rollBack(mountPoint);

    // Set before the command, not after: hdiutil may have mounted the image when run throws, for
    // instance when a cancellation is noticed after the tool's exit. A detach with nothing mounted
    // merely fails, and the destructor swallows that.
    rollBack.attachAttempted = true;
    run(platform::systemToolPath("/usr/bin/hdiutil"),
        {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mountPoint.string(),
         archive.string()},
        &cancellation);
    cancellation.check();

    const std::filesystem::path app = mountPoint / release.appName;
    // Tested before the bundle is read, so that no property is taken through a link.
    if (!isRealDirectory(app)) fail("error.app_identity");
    const platform::Bundle bundle(app);
    if (bundle.bundleIdentifier() != release.bundleId || bundle.shortVersion() != release.version)
        fail("error.app_identity");
    const std::optional<std::filesystem::path> executable = bundle.executablePath();
    if (!executable || !platform::FileManager::fileExists(*executable)) fail("error.no_executable");

    // Any hardware name other than "arm64" is checked as "x86_64". lipo reports a missing
    // architecture through its exit status, so its output is not needed.
    const std::string architecture = ProcessInfo::machineHardwareName() == "arm64" ? "arm64" : "x86_64";
    run(platform::systemToolPath("/usr/bin/lipo"), {executable->string(), "-verify_arch", architecture},
        &cancellation);
    InstallerLog::write("App identity, version, and architecture verified");

    // The signature is proved valid before its details are read below; a valid signature alone
    // does not tell whose it is.
    run(platform::systemToolPath("/usr/bin/codesign"), {"--verify", "--deep", "--strict", app.string()},
        &cancellation);
    // codesign prints these details to standard error, which run returns together with standard
    // output.
    const std::string signingDisplay = run(platform::systemToolPath("/usr/bin/codesign"),
                                           {"-dv", "--verbose=4", app.string()}, &cancellation);
    // If the output was not UTF-8, run returned an empty text, and no line can match.
    if (!hasTeamIdentifierLine(signingDisplay, release.teamId)) fail("error.signing_team");
    InstallerLog::write("App signature and Team ID verified");

    run(platform::systemToolPath("/usr/sbin/spctl"), {"--assess", "--type", "execute", app.string()},
        &cancellation);
    cancellation.check();

    verifyBuildInformation(app, release, entry);
    InstallerLog::write("App distribution identity and build verified");
    // Set only after the last check; from here on the caller has to pass the result to cleanup.
    rollBack.prepared = true;
    return PreparedPayload{app, mountPoint};
}

void cleanup(const PreparedPayload& payload) noexcept
{
    try {
        detach(payload.mountPoint);
    } catch (const std::exception& error) {
        InstallerLog::write(std::string("DMG detach failed: ") + error.what());
    } catch (...) {
        InstallerLog::write("DMG detach failed");
    }
    // Reached after a failed detach too, since both handlers only log.
    removeMountPoint(payload.mountPoint);
}

}  // namespace InstallerEngine
