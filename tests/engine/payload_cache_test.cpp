/*
 * Exercises the cache of a downloaded image, which is two files at fixed paths: the image and a
 * JSON record of the release and entry it was verified for. Caching a download drops the old
 * record, marking writes a new one, and a lookup returns the image only if the record matches and
 * the size and SHA-512 still agree; a refused cache is removed. The tests share those paths, so
 * SetUp empties them first. Where log messages are compared, the capture is made after the
 * preparation, so that the list holds only the steps under test.
 */
#include "engine/payload_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/archive_integrity.h"
#include "engine/verification_cancellation.h"
#include "engine_fixture.h"
#include "foundation/cached_payload_state.h"
#include "foundation/install_failure.h"
#include "foundation/installer_storage.h"
#include "foundation/l10n.h"
#include "platform/cancellation_error.h"
#include "platform/file_attributes.h"
#include "platform/file_manager.h"
#include "platform/sha512.h"

namespace fs = std::filesystem;
using LogLines = qb::test::LogCapture;

namespace {

// The tests compare whole messages, so which of the first two appears tells whether the record or
// the image itself was refused.
constexpr const char* kNoMatchingState = "Cached payload has no matching verified state; deleting it";
constexpr const char* kManifestMismatch = "Cached payload does not match the latest manifest; deleting it";
constexpr const char* kRemoved = "Cached payload and verification state removed";

std::string sha512Base64(const std::string& bytes)
{
    platform::Sha512 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finalBase64();
}

void writeFile(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// lstat describes the item itself, not a link's target. The mask drops the file type and keeps the
// permission and special bits: 0100600 becomes 0600.
mode_t modeOf(const fs::path& item)
{
    struct stat status {};
    EXPECT_EQ(::lstat(item.c_str(), &status), 0) << item;
    return status.st_mode & 07777;
}

class PayloadCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        InstallerStorage::prepare();
        for (const fs::path& file : {image(), state()})
            if (platform::itemExists(file)) fs::remove_all(file);
        // Three whole hashing chunks and 123 bytes over make the last read a partial one.
        payload_ = std::string(3 * InstallerEngine::kArchiveHashChunkBytes + 123, '\0');
        // The cast keeps the low byte: index 0 gives 0, and index 1 gives 7919 >> 3 = 989, stored
        // as 989 - 768 = 221.
        for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 7919) >> 3);
        release_ = Release{"1.2.3",
                           "1203",
                           "https://dl.example/quillbox/Quillbox-1.2.3.dmg",
                           static_cast<std::int64_t>(payload_.size()),
                           400'000'000,
                           sha512Base64(payload_),
                           "dmg",
                           "ai.quillbox.desktop",
                           "TEAM123456",
                           "Quillbox.app"};
        entry_.region = "global";
        entry_.kind = "personal";
    }
    // The hook is set through a static function and would outlive the test, making file operations
    // fail in the next one.
    void TearDown() override { platform::FileManager::setFaultHook(nullptr); }

    static const fs::path& image() { return InstallerEngine::cachedArchiveURL(); }
    static const fs::path& state() { return InstallerEngine::cachedPayloadStateURL(); }

    // A verified cache for release_ and entry_, made the way an attempt makes it.
    void makeVerifiedCache()
    {
        // Caching moves the file away, so each call writes a new one. Marking has to come second
        // because caching removes the record.
        const fs::path download = fs::path(getenv("TMPDIR")) / "download.dmg";
        writeFile(download, payload_);
        InstallerEngine::cacheDownloadedArchive(download);
        InstallerEngine::markCachedArchiveVerified(release_, entry_);
    }

    std::optional<fs::path> lookup(VerificationCancellation* cancellation = nullptr)
    {
        return InstallerEngine::cachedArchive(release_, entry_, cancellation);
    }

    std::string payload_;
    Release release_;
    Entry entry_;
};

TEST_F(PayloadCacheTest, CachedAndMarkedPayloadIsReusedAfterRehashing)
{
    const fs::path download = fs::path(getenv("TMPDIR")) / "download.dmg";
    writeFile(download, payload_);
    LogLines log;
    EXPECT_EQ(InstallerEngine::cacheDownloadedArchive(download), image());
    EXPECT_FALSE(platform::itemExists(download));
    EXPECT_FALSE(platform::itemExists(state())) << "a fresh download has no record";
    EXPECT_EQ(modeOf(image()), 0600u);
    EXPECT_EQ(modeOf(InstallerStorage::directory()), 0700u);

    InstallerEngine::markCachedArchiveVerified(release_, entry_);
    EXPECT_EQ(modeOf(state()), 0600u);
    EXPECT_EQ(readFile(state()), CachedPayloadState(release_, entry_).toJson());

    EXPECT_EQ(lookup(), image());
    EXPECT_EQ(readFile(image()), payload_);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Downloaded payload moved to the protected cache for verification",
                  "Cached payload marked verified: build=1203",
                  "Reusing verified cached payload after size and SHA-512 verification: build=1203",
              }));
}

// Each block starts with an empty cache because the lookup before it removed its remnant. A lone
// record goes without a refusal message, since there was no image to refuse.
TEST_F(PayloadCacheTest, RemnantsAreRemoved)
{
    {
        SCOPED_TRACE("nothing cached");
        LogLines log;
        EXPECT_EQ(lookup(), std::nullopt);
        EXPECT_TRUE(log.messages().empty());
    }
    {
        SCOPED_TRACE("record only");
        writeFile(state(), CachedPayloadState(release_, entry_).toJson());
        LogLines log;
        EXPECT_EQ(lookup(), std::nullopt);
        EXPECT_FALSE(platform::itemExists(state()));
        EXPECT_EQ(log.messages(), std::vector<std::string>{kRemoved});
    }
    {
        SCOPED_TRACE("image only");
        writeFile(image(), payload_);
        LogLines log;
        EXPECT_EQ(lookup(), std::nullopt);
        EXPECT_FALSE(platform::itemExists(image()));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{kNoMatchingState, kRemoved}));
    }
}

TEST_F(PayloadCacheTest, ARecordForAnythingElseDiscardsTheCache)
{
    const auto otherRegion = [](Release&, Entry& entry) { entry.region = "cn"; };
    const auto otherKind = [](Release&, Entry& entry) { entry.kind = "enterprise"; };
    const auto otherBuild = [](Release& release, Entry&) { release.buildVersion = "1204"; };
    const auto otherSize = [](Release& release, Entry&) { release.installedSize += 1; };
    // Only the copies are changed: the cache is made for release_ and entry_, and the image's
    // bytes stay right, so the refusal can come only from the record.
    for (const std::function<void(Release&, Entry&)>& change :
         {std::function<void(Release&, Entry&)>(otherRegion),
          std::function<void(Release&, Entry&)>(otherKind), std::function<void(Release&, Entry&)>(otherBuild),
          std::function<void(Release&, Entry&)>(otherSize)}) {
        Release release = release_;
        Entry entry = entry_;
        change(release, entry);
        makeVerifiedCache();
        LogLines log;
        EXPECT_EQ(InstallerEngine::cachedArchive(release, entry, nullptr), std::nullopt);
        EXPECT_FALSE(platform::itemExists(image()));
        EXPECT_FALSE(platform::itemExists(state()));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{kNoMatchingState, kRemoved}));
    }

    // Schema version 2 decodes but is not the record of this installer.
    makeVerifiedCache();
    std::string record = readFile(state());
    // 17 is the length of the text from the opening quote through the 1. If that text were absent,
    // find would return npos and replace would throw, so the test cannot pass on an unedited
    // record.
    record.replace(record.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
    writeFile(state(), record);
    LogLines log;
    EXPECT_EQ(lookup(), std::nullopt);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{kNoMatchingState, kRemoved}));

    // A channel id or tracking ids of the entry are not part of the record.
    makeVerifiedCache();
    entry_.channelId = "12345";
    EXPECT_EQ(lookup(), image());
}

TEST_F(PayloadCacheTest, AnUnreadableRecordIsLoggedWithItsError)
{
    makeVerifiedCache();
    writeFile(state(), "{not json");
    LogLines log;
    EXPECT_EQ(lookup(), std::nullopt);
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Cached payload could not be verified; deleting it: ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("Cached payload could not be verified; deleting it: ").size());
    EXPECT_EQ(lines[1], kRemoved);
    EXPECT_FALSE(platform::itemExists(image()));
    EXPECT_FALSE(platform::itemExists(state()));
}

TEST_F(PayloadCacheTest, OnlyARegularFileWithTheRightBytesQualifies)
{
    const fs::path elsewhere = fs::path(getenv("HOME")) / "correct-copy.dmg";
    writeFile(elsewhere, payload_);
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // The record stays valid in each case, so the image alone decides. The longer, shorter and
    // empty files differ in size; the changed one keeps the size and has 'y' in place of a first
    // byte of 0, so only the digest can tell.
    const Case cases[] = {
        {"link to a correct copy",
         [&] {
             // create_symlink fails if the name is taken. The link leads to bytes with the right
             // size and digest, so only a check of the file type can refuse it.
             fs::remove(image());
             fs::create_symlink(elsewhere, image());
         }},
        {"directory",
         [&] {
             fs::remove(image());
             // The inner directory makes the outer one non-empty, so the cleanup has to remove a
             // tree; a plain remove would fail.
             fs::create_directories(image() / "inside");
         }},
        {"one byte longer", [&] { writeFile(image(), payload_ + "x"); }},
        {"one byte shorter", [&] { writeFile(image(), payload_.substr(1)); }},
        {"one byte changed", [&] { writeFile(image(), "y" + payload_.substr(1)); }},
        {"empty", [&] { writeFile(image(), ""); }},
    };
    for (const Case& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        makeVerifiedCache();
        spoiled.spoil();
        LogLines log;
        EXPECT_EQ(lookup(), std::nullopt);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{kManifestMismatch, kRemoved}));
        EXPECT_FALSE(platform::itemExists(image()));
        EXPECT_FALSE(platform::itemExists(state()));
    }
    EXPECT_EQ(readFile(elsewhere), payload_) << "a link's target is left alone";
}

TEST_F(PayloadCacheTest, DigestsCompareExactly)
{
    const fs::path file = fs::path(getenv("HOME")) / "archive.dmg";
    writeFile(file, payload_);
    EXPECT_TRUE(InstallerEngine::archiveMatches(file, release_, nullptr));

    Release lowerCased = release_;
    for (char& c : lowerCased.sha512) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Base64 is case-sensitive. If the digest had no capital letter, lower-casing would change
    // nothing and the next check would prove nothing.
    ASSERT_NE(lowerCased.sha512, release_.sha512);
    EXPECT_FALSE(InstallerEngine::archiveMatches(file, lowerCased, nullptr));

    Release otherSize = release_;
    otherSize.size += 1;
    EXPECT_FALSE(InstallerEngine::archiveMatches(file, otherSize, nullptr));

    VerificationCancellation cancellation;
    // For the same mismatch archiveMatches returns false, while verifyArchive throws a failure
    // that carries the telemetry stage and the localized text.
    try {
        InstallerEngine::verifyArchive(file, otherSize, cancellation);
        ADD_FAILURE() << "a mismatch must fail";
    } catch (const InstallFailure& failure) {
        EXPECT_EQ(failure.kind(), InstallFailure::Case::telemetry);
        EXPECT_EQ(failure.telemetryStage(), TelemetryStage::payloadVerifyHash);
        EXPECT_EQ(failure.errorDescription(), L10n::text("error.download_verification"));
    }
    EXPECT_NO_THROW(InstallerEngine::verifyArchive(file, release_, cancellation));
    // A missing file is an error, not a mismatch: false would hide that nothing was compared.
    EXPECT_THROW(InstallerEngine::archiveMatches(fs::path(getenv("HOME")) / "absent.dmg", release_, nullptr),
                 fs::filesystem_error);
}

TEST_F(PayloadCacheTest, CancellationLeavesTheCacheAlone)
{
    makeVerifiedCache();
    VerificationCancellation cancellation;
    // Cancelled before the lookup begins. An aborted check says nothing about the bytes, so the
    // image and its record have to survive for a later attempt.
    cancellation.cancel();
    LogLines log;
    EXPECT_THROW(lookup(&cancellation), platform::CancellationError);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(platform::itemExists(image()));
    EXPECT_TRUE(platform::itemExists(state()));

    // Even an empty file is opened and then refused at the final check.
    const fs::path empty = fs::path(getenv("HOME")) / "empty.dmg";
    writeFile(empty, "");
    EXPECT_THROW(InstallerEngine::archiveMatches(empty, release_, &cancellation),
                 platform::CancellationError);
    // Opening comes before the cancellation check, so a missing file is reported as such even when
    // cancelled.
    EXPECT_THROW(
        InstallerEngine::archiveMatches(fs::path(getenv("HOME")) / "absent.dmg", release_, &cancellation),
        fs::filesystem_error);
}

TEST_F(PayloadCacheTest, DanglingLinksAtTheCacheNamesAreRemoved)
{
    const fs::path nowhere = fs::path(getenv("HOME")) / "nowhere";
    fs::create_symlink(nowhere, image());
    fs::create_symlink(nowhere, state());
    LogLines log;
    InstallerEngine::discardCachedArchive();
    EXPECT_FALSE(platform::itemExists(image()));
    EXPECT_FALSE(platform::itemExists(state()));
    EXPECT_EQ(log.messages(), std::vector<std::string>{kRemoved});

    // A dangling link left at the image's name does not block the next caching.
    fs::create_symlink(nowhere, image());
    EXPECT_EQ(lookup(), std::nullopt);
    makeVerifiedCache();
    EXPECT_EQ(lookup(), image());
    // A write through the old link would have created its target.
    EXPECT_FALSE(platform::itemExists(nowhere));
}

TEST_F(PayloadCacheTest, CachingReplacesTheOldCacheOrLeavesItEmpty)
{
    makeVerifiedCache();
    const fs::path download = fs::path(getenv("TMPDIR")) / "second.dmg";
    writeFile(download, "new image");
    // No marking follows, and the old record must not vouch for these new bytes.
    InstallerEngine::cacheDownloadedArchive(download);
    EXPECT_EQ(readFile(image()), "new image");
    EXPECT_FALSE(platform::itemExists(state()));

    // The downloaded file has vanished: the move's error, and an empty cache.
    InstallerEngine::markCachedArchiveVerified(release_, entry_);
    try {
        InstallerEngine::cacheDownloadedArchive(download);
        ADD_FAILURE() << "caching a missing file must fail";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_FALSE(platform::itemExists(image()));
    EXPECT_FALSE(platform::itemExists(state()));

    // A failed mode change also empties the cache, the download included.
    writeFile(download, payload_);
    // Only the mode change fails, so the move before it succeeds and the removals that empty the
    // cache still work.
    platform::FileManager::setFaultHook([](platform::FileManager::Operation operation, const fs::path&) {
        if (operation == platform::FileManager::Operation::setPermissions)
            throw fs::filesystem_error("injected", std::make_error_code(std::errc::io_error));
    });
    EXPECT_THROW(InstallerEngine::cacheDownloadedArchive(download), fs::filesystem_error);
    EXPECT_FALSE(platform::itemExists(download));
    EXPECT_FALSE(platform::itemExists(image()));
}

TEST_F(PayloadCacheTest, DiscardLogsEachFailedRemoval)
{
    // An empty name makes every removal fail; otherwise only the item with that file name does.
    // The hook keeps a copy of the pointer, not of the text, so callers pass string literals,
    // which last as long as the program.
    const auto failRemovalOf = [](const char* name) {
        platform::FileManager::setFaultHook([name](platform::FileManager::Operation operation,
                                                   const fs::path& item) {
            if (operation == platform::FileManager::Operation::remove && (!*name || item.filename() == name))
                throw fs::filesystem_error("injected", item,
                                           std::make_error_code(std::errc::permission_denied));
        });
    };
    makeVerifiedCache();
    failRemovalOf("payload.dmg");
    LogLines log;
    InstallerEngine::discardCachedArchive();
    std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Cached payload file could not be removed: payload.dmg: ")) << lines[0];
    // One failed removal does not stop the other, and the summary still appears because the record
    // did go. The image left behind has no record, so a later lookup would refuse it.
    EXPECT_EQ(lines[1], kRemoved);
    EXPECT_TRUE(platform::itemExists(image()));
    EXPECT_FALSE(platform::itemExists(state()));

    // Every removal failing: no summary line.
    platform::FileManager::setFaultHook(nullptr);
    makeVerifiedCache();
    failRemovalOf("");
    LogLines second;
    InstallerEngine::discardCachedArchive();
    lines = second.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Cached payload file could not be removed: payload.dmg: "));
    EXPECT_TRUE(lines[1].starts_with("Cached payload file could not be removed: payload-verified.json: "));
}

TEST_F(PayloadCacheTest, MarkingWithoutTheCacheDirectoryFails)
{
    fs::remove_all(InstallerStorage::directory());
    // Marking does not create the directory itself; prepare() then restores it for whatever runs
    // next.
    EXPECT_THROW(InstallerEngine::markCachedArchiveVerified(release_, entry_), fs::filesystem_error);
    InstallerStorage::prepare();
}

}  // namespace
