// A user's HOME and TMPDIR may hold bytes that are not UTF-8 text. The whole
// pipeline runs in them through the real stand-in tools: the download, the
// cache, the mount point, the signing display, the staged copy, the origin
// record and the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/installer_engine.h"
#include "engine_fixture.h"
#include "platform/bundle.h"
#include "platform/file_attributes.h"
#include "platform/file_manager.h"
#include "platform/json_writer.h"
#include "platform/utf8.h"
#include "signed_payloads.h"
#include "support/https_test_server.h"
#include "support/run_to_end.h"

namespace fs = std::filesystem;
using qb::test::LogCapture;
using testing::Contains;
using testing::HasSubstr;

namespace {

// The empty braces make the end-of-stream iterator. A file that cannot be opened yields an empty
// string, so the caller's comparison fails rather than the read.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string versionAt(const fs::path& app) { return platform::Bundle(app).shortVersion().value_or("<none>"); }

// Serves a signed image over HTTPS, then points the process's HOME and TMPDIR at directories whose
// names are not UTF-8, so that code reading them afterwards builds its paths from such bytes.
class NonUtf8HomeTest : public testing::Test {
protected:
    void SetUp() override
    {
        qb::test::useBuiltInstallerBundle();
        // Made while HOME is still the test's own: a location of UTF-8 text,
        // as /Applications is, and the image the server hands out.
        applications_ = qb::test::freshDirectory("Applications");
        payload_ = qb::test::makeSignedPayload();
        server_.routeFile("/Quillbox-1.2.3.dmg", payload_.image);
        release_ = qb::test::releaseFor(payload_.digest);
        release_.url = server_.url("/Quillbox-1.2.3.dmg");
        entry_ = qb::test::standardEntry();

        previousHome_ = std::getenv("HOME");
        previousTemporary_ = std::getenv("TMPDIR");
        // The bytes 0xff and 0xfe never occur in UTF-8. In home_, 0xe9 would open a three-byte
        // sequence, but 't' (0x74) follows instead of a continuation byte between 0x80 and 0xbf,
        // so each name is invalid by itself.
        const fs::path root = previousHome_ / "user-\xff\xfe";
        home_ = root / "home-\xe9t\xe9";  // Latin-1
        fs::create_directories(home_);
        fs::create_directories(root / "tmp-\xff");
        setenv("HOME", home_.c_str(), 1);
        // setenv copies the value, so the temporary path may end with this statement.
        setenv("TMPDIR", (root / "tmp-\xff").c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process: left changed, the next SetUp would save
        // the odd HOME as the previous one and nest its own directories inside it.
        setenv("HOME", previousHome_.c_str(), 1);
        setenv("TMPDIR", previousTemporary_.c_str(), 1);
    }

    // Fetches release_ through the engine's coroutine and hands the file to synchronous code. An
    // exception is carried out of the coroutine by pointer and rethrown here, so it fails the
    // calling test; past that line, file holds a value.
    fs::path download()
    {
        std::optional<fs::path> file;
        std::exception_ptr error;
        qb::test::runToEnd([&](platform::CancellationToken) -> QCoro::Task<void> {
            try {
                file = co_await InstallerEngine::download(release_, std::make_shared<DownloadCancellation>(),
                                                          [](const DownloadProgress&) {});
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
        return *file;
    }

    qb::test::HttpsTestServer server_;
    qb::test::SignedPayload payload_;
    Release release_;
    Entry entry_;
    fs::path applications_;
    fs::path previousHome_;
    fs::path previousTemporary_;
    fs::path home_;
};

TEST_F(NonUtf8HomeTest, AValidReleaseInstalls)
{
    const fs::path destination = applications_ / "Quillbox.app";
    LogCapture log;
    InstallerEngine::checkInstallCapacity(release_, destination, true);
    const fs::path archive = InstallerEngine::cacheDownloadedArchive(download());
    VerificationCancellation cancellation;
    InstallerEngine::verifyArchive(archive, release_, cancellation);
    const PreparedPayload prepared =
        InstallerEngine::verifyAndMount(archive, release_, entry_, true, cancellation);
    // Guards the test itself: if the mount point were valid UTF-8, the steps after it would pass
    // without having met a difficult path.
    EXPECT_FALSE(platform::isValidUtf8(prepared.mountPoint.string()));
    InstallerEngine::markCachedArchiveVerified(release_, entry_);
    EXPECT_EQ(InstallerEngine::cachedArchive(release_, entry_, &cancellation), archive);

    EXPECT_EQ(InstallerEngine::install(prepared.appURL, destination, release_, entry_, std::nullopt, false),
              destination);
    InstallerEngine::cleanup(prepared);
    InstallerEngine::discardCachedArchive();

    EXPECT_EQ(versionAt(destination), "1.2.3");
    // The record lies under the new HOME, while the path inside it is the UTF-8 destination and
    // can be compared as text. parse would throw on ill-formed UTF-8.
    const auto origin = nlohmann::json::parse(readFile(home_ / ".quillbox/installer-origin-mac.json"));
    EXPECT_EQ(origin.at("installPath"), destination.string());
    const auto messages = log.messages();
    EXPECT_THAT(messages, Contains("App signature and Team ID verified"));
    EXPECT_THAT(messages, Contains("Installation transaction completed"));
    for (const auto& message : messages) EXPECT_TRUE(platform::isValidUtf8(message)) << message;
    EXPECT_TRUE(qb::test::mountPointsLeft().empty());
    EXPECT_FALSE(platform::itemExists(archive));
}

// The origin record is UTF-8 JSON: a destination whose path is not UTF-8 text
// cannot be recorded. The install says which path, and undoes what it did.
TEST_F(NonUtf8HomeTest, ADestinationThatCannotBeRecordedFailsByItsPathAndIsRolledBack)
{
    const fs::path newApp = qb::test::makeSignedApp();
    const fs::path oldApp = qb::test::makeSignedApp({"--version", "1.0.0", "--build-version", "1000"});
    const fs::path originFile = home_ / ".quillbox/installer-origin-mac.json";
    // The fresh round comes first because the replacing round leaves its origin file behind, which
    // would fail the fresh round's check that none exists.
    for (const bool hadApp : {false, true}) {
        SCOPED_TRACE(hadApp ? "replacing" : "fresh");
        const fs::path applications = home_ / (hadApp ? "Replacing" : "Fresh");
        const fs::path destination = applications / "Quillbox.app";
        fs::create_directories(applications);
        if (hadApp) {
            platform::FileManager::copyItem(oldApp, destination);
            fs::create_directories(originFile.parent_path());
            std::ofstream(originFile, std::ios::binary) << R"({"schemaVersion":1})";
        }
        try {
            InstallerEngine::install(newApp, destination, release_, entry_, std::nullopt, hadApp);
            ADD_FAILURE() << "a path that is not UTF-8 cannot be recorded";
        } catch (const platform::JsonEncodingError& error) {
            // The raw bytes cannot appear in a message that is valid UTF-8, so the path is looked
            // for in its replaced form.
            EXPECT_THAT(error.what(), HasSubstr(platform::replacingInvalidUtf8(destination.string())));
            EXPECT_TRUE(platform::isValidUtf8(error.what()));
        }
        if (hadApp) {
            // Version 1.0.0 identifies the old app, and the earlier record must still be there
            // byte for byte.
            EXPECT_EQ(versionAt(destination), "1.0.0");
            EXPECT_EQ(readFile(originFile), R"({"schemaVersion":1})");
        } else {
            EXPECT_FALSE(platform::itemExists(destination));
            EXPECT_FALSE(platform::itemExists(originFile));
        }
        // A staged or set-aside copy left beside the destination would raise the count: one entry
        // is the old app, none is a fresh install undone.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(applications)) left.push_back(entry.path().string());
        EXPECT_EQ(left.size(), hadApp ? 1u : 0u);
    }
}

}  // namespace
