/*
 * Keeps one disk image with a record of the release and entry it was verified for, and hands it
 * out only after testing both again. Caching a download drops the old record, and marking it
 * verified writes the new one, so an image between those two steps is never reused. A lookup that
 * fails a check discards the pair, but a cancelled one leaves it. The functions share the two
 * files without a lock.
 */
#include "engine/payload_cache.h"

#include <exception>
#include <string>

#include "engine/archive_integrity.h"
#include "engine/verification_cancellation.h"
#include "engine/widgets_prevention.h"
#include "foundation/cached_payload_state.h"
#include "foundation/installer_log.h"
#include "foundation/installer_storage.h"
#include "platform/atomic_file.h"
#include "platform/cancellation_error.h"
#include "platform/file_attributes.h"
#include "platform/file_contents.h"
#include "platform/file_manager.h"

namespace InstallerEngine {

namespace {

constexpr mode_t kCacheFileMode = 0600;

// Shared by a lookup that finds no record and one that finds a record for something else.
void logNoMatchingState()
{
    InstallerLog::write("Cached payload has no matching verified state; deleting it");
}

void logManifestMismatch()
{
    InstallerLog::write("Cached payload does not match the latest manifest; deleting it");
}

// Tests the entry itself: a dangling link at a cache name must go too, or
// it would make every later caching fail.
void removeIfPresent(const std::filesystem::path& item)
{
    if (platform::itemExists(item)) platform::FileManager::removeItem(item);
}

// Drops errors so that the failure handler can go on to the next file and then rethrow the first
// error.
void removeQuietly(const std::filesystem::path& item) noexcept
{
    try {
        removeIfPresent(item);
    } catch (...) {
    }
}

// The lookup's checks after the record was found; false means "discard".
bool cachedImageQualifies(const Release& release, const Entry& entry, VerificationCancellation* cancellation)
{
    const CachedPayloadState expected(release, entry);
    // A record that cannot be read or decoded throws here, and cachedArchive then discards the
    // cache as for any failed check.
    const CachedPayloadState recorded =
        CachedPayloadState::fromJson(platform::readFileContents(cachedPayloadStateURL()));
    // Compared before the image is hashed, so an image kept for another release is dropped without
    // reading it through.
    if (!(recorded == expected)) {
        logNoMatchingState();
        return false;
    }
    // Settles what the item is before its contents are read.
    const platform::FileAttributes image = platform::attributesOfItem(cachedArchiveURL());
    if (!image.isRegularFile || image.isSymbolicLink) {
        logManifestMismatch();
        return false;
    }
    if (!archiveMatches(cachedArchiveURL(), release, cancellation)) {
        logManifestMismatch();
        return false;
    }
    return true;
}

}  // namespace

const std::filesystem::path& cachedArchiveURL()
{
    // Set on the first call and kept from then on, so the returned reference stays valid until the
    // process exits.
    static const std::filesystem::path url = InstallerStorage::directory() / "payload.dmg";
    return url;
}

const std::filesystem::path& cachedPayloadStateURL()
{
    static const std::filesystem::path url = InstallerStorage::directory() / "payload-verified.json";
    return url;
}

std::optional<std::filesystem::path> cachedArchive(const Release& release, const Entry& entry,
                                                   VerificationCancellation* cancellation)
{
    // A record without its image is of no use, so it goes and the lookup is a plain miss.
    if (!platform::FileManager::fileExists(cachedArchiveURL())) {
        if (platform::FileManager::fileExists(cachedPayloadStateURL())) discardCachedArchive();
        return std::nullopt;
    }
    // This is the state left when the installer stops after caching a download but before marking
    // it verified. The image is discarded, not verified afresh.
    if (!platform::FileManager::fileExists(cachedPayloadStateURL())) {
        logNoMatchingState();
        discardCachedArchive();
        return std::nullopt;
    }
    try {
        if (!cachedImageQualifies(release, entry, cancellation)) {
            discardCachedArchive();
            return std::nullopt;
        }
    } catch (const platform::CancellationError&) {
        // Cancelling says nothing about the image, so both files stay and a later lookup can test
        // them again.
        throw;
    } catch (const std::exception& error) {
        // Any other error counts as a failed check: the caller sees a miss and can download again.
        InstallerLog::write(std::string("Cached payload could not be verified; deleting it: ") +
                            error.what());
        discardCachedArchive();
        return std::nullopt;
    }
    InstallerLog::write("Reusing verified cached payload after size and SHA-512 verification: build=" +
                        release.buildVersion);
    return cachedArchiveURL();
}

void discardCachedArchive() noexcept
{
    try {
        // Keeps the log quiet when there was nothing to remove; one removed file is enough for the
        // closing line.
        bool removedAny = false;
        const std::pair<const std::filesystem::path&, const char*> files[] = {
            {cachedArchiveURL(), "payload.dmg"},
            {cachedPayloadStateURL(), "payload-verified.json"},
        };
        for (const auto& [url, name] : files) {
            if (!platform::itemExists(url)) continue;
            // Each file has its own try block, so an image that cannot be removed does not keep
            // the record from going.
            try {
                platform::FileManager::removeItem(url);
                removedAny = true;
            } catch (const std::exception& error) {
                InstallerLog::write(std::string("Cached payload file could not be removed: ") + name + ": " +
                                    error.what());
            }
        }
        if (removedAny) InstallerLog::write("Cached payload and verification state removed");
    } catch (...) {
        // Discarding is best effort and never fails its caller.
    }
}

std::filesystem::path cacheDownloadedArchive(const std::filesystem::path& downloaded)
{
    // Stands outside the try block: if the directory cannot be prepared, the downloaded file stays
    // where it was.
    InstallerStorage::prepare();
    try {
        // Both old files go before the move, so the new image never lies beside a record written
        // for another one.
        removeIfPresent(cachedArchiveURL());
        removeIfPresent(cachedPayloadStateURL());
        platform::FileManager::moveItem(downloaded, cachedArchiveURL());
        platform::FileManager::setPosixPermissions(cachedArchiveURL(), kCacheFileMode);
    } catch (...) {
        // The image may be under either name, depending on whether the move or the permission
        // change failed, so both are cleared.
        removeQuietly(downloaded);
        removeQuietly(cachedArchiveURL());
        removeQuietly(cachedPayloadStateURL());
        throw;
    }
    InstallerLog::write("Downloaded payload moved to the protected cache for verification");
    return cachedArchiveURL();
}

// Looks at neither the image nor its hash, so call it only after the cached image has passed
// verification. From then on a lookup for the same release and entry can reuse it.
void markCachedArchiveVerified(const Release& release, const Entry& entry)
{
    const std::string record = CachedPayloadState(release, entry).toJson();
    // Written atomically, so an interruption cannot leave half a record.
    platform::writeFileAtomically(cachedPayloadStateURL(), record, kCacheFileMode);
    platform::FileManager::setPosixPermissions(cachedPayloadStateURL(), kCacheFileMode);
    InstallerLog::write("Cached payload marked verified: build=" + release.buildVersion);
}

}  // namespace InstallerEngine
