/*
 * Puts a new app in place of the old one, or into an empty place, so that a failure can be undone.
 * The app is copied beside the destination, checked and flushed there, then swapped or moved in,
 * and the origin record is written last. An error from the swap up to that record runs the undo
 * steps in one handler and is rethrown. Once the origin update is committed, only the backup is
 * left to remove. The helpers used for undoing are noexcept, so they cannot replace the first
 * error.
 */
#include "engine/install_transaction.h"

#include <exception>
#include <string>

#include "engine/origin_file_update.h"
#include "engine/run_command.h"
#include "engine/signing_team.h"
#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "foundation/origin.h"
#include "platform/file_attributes.h"
#include "platform/file_manager.h"
#include "platform/home_directory.h"
#include "platform/json_writer.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

namespace InstallerEngine {

namespace {

// Swallows every error because it runs in a destructor and in the roll-back handler, where nothing
// may be thrown over the failure being handled.
void removeQuietly(const std::filesystem::path& item) noexcept
{
    try {
        if (platform::itemExists(item)) platform::FileManager::removeItem(item);
    } catch (...) {
    }
}

// Removes the staged copy on every way out, after everything else.
class StagedCopyCleanup {
public:
    // Keeps a reference, not a copy: the path must outlive this object. In install it does, being
    // declared first and so destroyed later.
    explicit StagedCopyCleanup(const std::filesystem::path& staged) : staged_(staged) {}
    ~StagedCopyCleanup() { removeQuietly(staged_); }
    StagedCopyCleanup(const StagedCopyCleanup&) = delete;
    StagedCopyCleanup& operator=(const StagedCopyCleanup&) = delete;

private:
    const std::filesystem::path& staged_;
};

// The copy beside the destination is what will run, so it is checked again.
void verifyStagedCopy(const std::filesystem::path& staged, const Release& release)
{
    // The output is not used, so a failed check stops the install only through an exception from
    // run.
    run("/usr/bin/codesign", {"--verify", "--deep", "--strict", staged.string()}, nullptr);
    // The check above shows that the signature is intact, not whose it is. The display text names
    // the signing team, which must be the one the release states.
    const std::string signingDisplay =
        run("/usr/bin/codesign", {"-dv", "--verbose=4", staged.string()}, nullptr);
    if (!hasTeamIdentifierLine(signingDisplay, release.teamId))
        throw InstallFailure::message(L10n::text("error.staged_signing_team"));
    run("/usr/sbin/spctl", {"--assess", "--type", "execute", staged.string()}, nullptr);
}

Origin originRecord(const std::filesystem::path& destination, const Release& release, const Entry& entry,
                    const std::optional<Tid>& tid)
{
    Origin origin;
    origin.region = entry.region;
    origin.bundleId = release.bundleId;
    origin.appVersion = release.version;
    origin.installPath = destination.string();
    origin.kind = entry.kind;
    origin.channelId = entry.channelId;
    // A tid passed along with any other kind is left out of the record.
    if (entry.kind == "channel") origin.tid = tid;
    return origin;
}

// The record is UTF-8 text: a destination whose path is not cannot be
// recorded, and the failure names that path rather than the encoding alone.
std::string originJson(const Origin& record)
{
    try {
        return record.toJson();
    } catch (const platform::JsonEncodingError&) {
        // With a valid install path the fault lies in some other field, so the original error goes
        // on unchanged instead of blaming the path.
        if (platform::isValidUtf8(record.installPath)) throw;
        throw platform::JsonEncodingError("The install location " +
                                          platform::replacingInvalidUtf8(record.installPath) +
                                          " cannot be recorded: its path is not UTF-8 text");
    }
}

// Handles both states a failed install can leave: an app at the destination is exchanged for the
// backup, an empty place simply receives it. A failure is logged with the backup's path, so that
// the old app can still be found.
void restorePreviousApp(const std::filesystem::path& backup,
                        const std::filesystem::path& destination) noexcept
{
    try {
        if (platform::itemExists(destination))
            platform::FileManager::replaceItem(destination, backup, std::nullopt);
        else
            platform::FileManager::moveItem(backup, destination);
    } catch (const std::exception& error) {
        InstallerLog::write("Could not restore the previous app from " + backup.string() + ": " +
                            error.what());
    }
}

}  // namespace

std::filesystem::path install(const std::filesystem::path& app, const std::filesystem::path& destination,
                              const Release& release, const Entry& entry, const std::optional<Tid>& tid,
                              bool hadApp)
{
    InstallerLog::write("Installing Quillbox: destination=" + destination.string() +
                        ", replacing=" + (hadApp ? "true" : "false"));
    const std::filesystem::path parent = destination.parent_path();
    // Both names share the destination's folder, so the swap needs no copy across folders, and a
    // new UUID keeps them apart from leftovers of earlier runs. For /Applications/Quillbox.app the
    // copy is a hidden .app item in /Applications.
    const std::filesystem::path staged = parent / (".quillbox-stage-" + platform::uuidString() + ".app");
    const std::filesystem::path backup = parent / (".quillbox-backup-" + platform::uuidString() + ".app");

    // Set up before the copy starts, so that a half-made copy is removed too.
    const StagedCopyCleanup stagedCleanup(staged);
    platform::FileManager::copyItem(app, staged);
    {
        // Once swapped in, the copy is all there is: it must be on disk whole
        // first. The flush waits mostly for the disk, the checks mostly for
        // the processors, so they run side by side; a failed check stops the
        // flush before the copy is removed.
        platform::FileManager::TreeFlush flush(staged);
        verifyStagedCopy(staged, release);
        flush.wait();
    }

    const std::filesystem::path originDirectory = platform::homeDirectory() / ".quillbox";
    // Built before the swap, because it reads the previous record at once, and outside the try
    // block, so that the handler can reach it. An error here leaves the destination untouched.
    OriginFileUpdate origin(originDirectory / "installer-origin-mac.json");
    // These flags tell the handler how far the swap got. Each is set only after its call returned,
    // so if the swap itself throws, the handler leaves the destination alone.
    bool replaced = false;
    bool moved = false;
    try {
        if (hadApp) {
            // The backup is given as a bare file name, not as a path.
            platform::FileManager::replaceItem(destination, staged, backup.filename().string());
            replaced = true;
        } else {
            platform::FileManager::moveItem(staged, destination);
            moved = true;
        }
        // On disk before the origin record that describes it.
        platform::FileManager::synchronize(parent);
        // A destination path that is not UTF-8 fails below, after the swap, so the handler then
        // puts the previous app back.
        const Origin record = originRecord(destination, release, entry, tid);
        platform::FileManager::createDirectory(originDirectory, true);
        origin.write(originJson(record));
    } catch (...) {
        origin.rollBack();
        // If the swap succeeded but no backup is found, neither branch runs: the new app stays,
        // since removing it would leave nothing at the destination.
        if (replaced && platform::itemExists(backup))
            restorePreviousApp(backup, destination);
        else if (moved)
            removeQuietly(destination);
        removeQuietly(staged);
        throw;
    }
    // Must follow the last step that can fail, because it gives up the set-aside record that a
    // roll-back would need.
    origin.commit();

    // The new app and its record are in place by now, so a backup that cannot be removed is logged
    // and the install still succeeds.
    if (replaced) {
        try {
            platform::FileManager::removeItem(backup);
        } catch (const std::exception& error) {
            InstallerLog::write("Installation completed, but the previous app backup could not be removed: " +
                                backup.string() + ": " + error.what());
        }
    }
    InstallerLog::write("Installation transaction completed");
    return destination;
}

}  // namespace InstallerEngine
