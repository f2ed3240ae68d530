// The whole non-interactive pipeline, run for real: qb-demo inside a copy of
// the installer bundle fetches the manifest and a signed payload image from a
// loopback HTTPS server (private CA), verifies and mounts it with the stand-in
// tools, and installs for a temporary home.
#include <fnmatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/installer_run.h"
#include "platform/bundle.h"
#include "platform/file_contents.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// Each test publishes a signed image on a loopback server, runs the installer against a temporary
// home, and then compares exit status, output, installed files, cache, log and telemetry with what
// that run should leave. Images are made once per name and shared by the suite, while the server
// and the home are new for each test. A release has to be published before the install, which also
// fills the release record that later expectations read. The refused payloads run through the same
// fixture, one parameter row per kind of bad image or digest.
constexpr char kTeam[] = "QBTEST0001";

// Lets a glob be used inside Contains and Not. With flags 0 a "*" also matches slashes, so one
// star can cover several path components.
MATCHER_P(MatchesPattern, pattern, "matches " + std::string(pattern))
{
    return fnmatch(std::string(pattern).c_str(), std::string(arg).c_str(), 0) == 0;
}

// A canonical upper-case UUID text, as an fnmatch pattern.
std::string uuidPattern()
{
    // A glob has no repeat count, so the class is written out once per digit: hex(4) gives
    // "[0-9A-F]" four times over.
    const auto hex = [](int digits) {
        std::string group;
        for (int i = 0; i < digits; ++i) group += "[0-9A-F]";
        return group;
    };
    return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
}

// Looks at the path itself and does not follow a symbolic link. A missing file gives 0, which then
// fails a comparison with a mode such as 0600.
mode_t modeOf(const fs::path& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return 0;
    // The mask keeps the setuid, setgid and sticky bits, so an expected 0600 also requires those
    // to be clear.
    return status.st_mode & 07777;
}

// The origin record for an install at `path`, as the installer writes it.
std::string originRecord(const fs::path& path)
{
    std::string escaped;
    // Only slashes are escaped: "/a/b" becomes "\/a\/b". A home path with a quote or a backslash
    // in it would need more than this.
    for (const char c : path.string()) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return R"({"schemaVersion":1,"region":"global","bundleId":"ai.quillbox.desktop","appVersion":"1.2.3",)"
           R"("installPath":")" +
           escaped + R"(","kind":"personal"})";
}

// A signed payload image made once for the whole suite, with options of
// qb-make-fixture's payload command.
class PayloadImages {
public:
    // The name alone is the key: options given with a name that is already made are ignored, so
    // one name must always go with the same options. The returned reference stays valid as more
    // images are added, because a std::map does not move its elements.
    static const PayloadDigest& image(const std::string& name, const std::vector<std::string>& options)
    {
        static std::map<std::string, PayloadDigest> made;
        auto it = made.find(name);
        if (it == made.end()) {
            std::vector<std::string> all{"--team", kTeam, "--version", "1.2.3", "--build-version", "1203"};
            all.insert(all.end(), options.begin(), options.end());
            fs::create_directories(directory());
            // The image is made before its entry is stored, so if makePayload throws, the name
            // stays absent and the next request tries again.
            it = made.emplace(name, makePayload(path(name), all)).first;
        }
        return it->second;
    }
    // Depends on the name only and touches no file, so it can be worked out before the image
    // exists.
    static fs::path path(const std::string& name) { return directory() / (name + ".dmg"); }

private:
    static fs::path directory() { return fs::temp_directory_path() / "e2e-images"; }
};

class InstallPipelineTest : public ::testing::Test {
protected:
    // Publishes the image `name` (made with `options`) as release 1.2.3.
    void publish(const std::string& name = "good", const std::vector<std::string>& options = {})
    {
        // The two image arguments may be evaluated in either order, but both are done before
        // publishRelease runs, so the image exists by then.
        release_ =
            publishRelease(server_, PayloadImages::path(name), PayloadImages::image(name, options), kTeam);
    }

    // Every message of the log, in order, each matching its pattern
    // (fnmatch); the engine's "Download progress: " lines are left out.
    void expectLog(const std::vector<std::string>& patterns) const
    {
        std::vector<std::string> messages;
        for (auto& message : run_.logMessages())
            if (!message.starts_with("Download progress: ")) messages.push_back(message);
        for (std::size_t i = 0; i < std::max(messages.size(), patterns.size()); ++i) {
            const std::string message = i < messages.size() ? messages[i] : "<none>";
            const std::string pattern = i < patterns.size() ? patterns[i] : "<none>";
            ASSERT_EQ(fnmatch(pattern.c_str(), message.c_str(), 0), 0)
                << "log message " << i << ":\n  " << message << "\nexpected:\n  " << pattern;
        }
    }

    // Nothing of the run is left outside the app and the cache: no staged
    // copy or backup beside the app, nothing mounted or downloaded.
    void expectNoLeftovers() const
    {
        // Each also holds for an empty list, which lets the runs that install nothing use the same
        // check.
        EXPECT_THAT(treeOf(run_.home() / "Applications"), Each(StartsWith("Quillbox.app")));
        // Only the private temporary directory itself, empty.
        EXPECT_THAT(treeOf(run_.temporaryRoot()), ElementsAre(StartsWith("quillbox-")));
    }

    std::string destination() const { return run_.recordedApp().string(); }

    // Must be declared before run_, whose initializer takes it; the reverse order of destruction
    // then keeps the server alive until the run is gone.
    HttpsTestServer server_;
    InstallerRun run_{server_, kTeam};
    // Empty until a release is published; its digest and image path are what the tests compare
    // against.
    PublishedRelease release_;
};

TEST_F(InstallPipelineTest, FreshInstallAtTheRecordedLocation)
{
    publish();
    const auto result = run_.install();
    ASSERT_EQ(result.status, 0) << result.output;
    // The recorded location is vacant here, hence "fresh" and "persisted"; a run that finds an app
    // there reports "overwrite" and "existing".
    EXPECT_EQ(result.output, "Installed Quillbox 1.2.3 at " + destination() +
                                 "\npayload=fresh_download installation=fresh location=persisted\n");

    // The signed app is in place and verifies where it landed.
    const auto verify =
        runProcess(run_.helper("codesign"), {"--verify", "--deep", "--strict", destination()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(platform::Bundle(run_.recordedApp()).shortVersion(), "1.2.3");
    EXPECT_EQ(platform::readFileContents(run_.originFile()), originRecord(run_.recordedApp()));
    EXPECT_EQ(modeOf(run_.originFile()), 0600u);

    // The star covers the rest of the private folder's name. Log lines are matched one by one, so
    // this checks the form of each mount path but not that the same UUID appears in all of them.
    const std::string mountPoint =
        run_.temporaryRoot().string() + "/quillbox-*/quillbox-dmg-" + uuidPattern();
    const std::string mountedApp = mountPoint + "/Quillbox.app";
    // The staged copy lies in the same folder as the final app, under a hidden name with a UUID of
    // its own.
    const std::string stagedApp =
        run_.home().string() + "/Applications/.quillbox-stage-" + uuidPattern() + ".app";
    // The order matters as much as the texts: size and hash are verified before the image is
    // attached, the mounted app is assessed before anything is installed, and the staged copy goes
    // through codesign and spctl again before the transaction completes. Only then is the image
    // detached and the cache emptied.
    expectLog({
        "Installer session started",
        "Build mode: release",
        "Installer architecture: x64",
        "Installer instance lock acquired",
        "Installation attempt started",
        "Installer configuration loaded: region=global, kind=personal",
        "Telemetry event=quillbox_downloader_start transport=OK code=0",
        "Loading installer manifest",
        "Manifest identity verified",
        "Selected release: arch=x64, version=1.2.3",
        "Using vacant persisted global ProgramPath: " + destination(),
        "Resolved installation destination: " + destination(),
        "Disk capacity verified: temporaryRequired=*, destinationRequired=*",
        "Starting payload download: Quillbox-1.2.3.dmg, expectedBytes=" +
            std::to_string(release_.digest.size),
        "Download completed: " + uuidPattern() + ".dmg",
        "Downloaded payload moved to the protected cache for verification",
        "Payload size and SHA-512 verified",
        "Disk image integrity verified; assessing the contained app after mounting",
        "Running command: /usr/bin/hdiutil attach -readonly -nobrowse -noautoopen -mountpoint " + mountPoint +
            " " + run_.cacheDirectory().string() + "/payload.dmg",
        "Command completed: /usr/bin/hdiutil",
        "Running command: /usr/bin/lipo " + mountedApp + "/Contents/MacOS/Quillbox -verify_arch x86_64",
        "Command completed: /usr/bin/lipo",
        "App identity, version, and architecture verified",
        "Running command: /usr/bin/codesign --verify --deep --strict " + mountedApp,
        "Command completed: /usr/bin/codesign",
        "Running command: /usr/bin/codesign -dv --verbose=4 " + mountedApp,
        "Command completed: /usr/bin/codesign",
        "App signature and Team ID verified",
        "Running command: /usr/sbin/spctl --assess --type execute " + mountedApp,
        "Command completed: /usr/sbin/spctl",
        "App distribution identity and build verified",
        "Cached payload marked verified: build=1203",
        "Installing Quillbox: destination=" + destination() + ", replacing=false",
        "Running command: /usr/bin/codesign --verify --deep --strict " + stagedApp,
        "Command completed: /usr/bin/codesign",
        "Running command: /usr/bin/codesign -dv --verbose=4 " + stagedApp,
        "Command completed: /usr/bin/codesign",
        "Running command: /usr/sbin/spctl --assess --type execute " + stagedApp,
        "Command completed: /usr/sbin/spctl",
        "Installation transaction completed",
        "Running command: /usr/bin/hdiutil detach " + mountPoint,
        "Command completed: /usr/bin/hdiutil",
        "Cached payload and verification state removed",
        "Telemetry event=quillbox_downloader_result transport=OK code=0",
        "Installation attempt completed successfully",
        "Installer session ended",
    });
    // expectLog leaves the progress lines out, so the final one is looked for separately.
    EXPECT_THAT(run_.logMessages(), Contains(MatchesPattern("Download progress: 100% (*)")));

    // The cache is emptied; nothing is left mounted, downloaded or staged.
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    EXPECT_EQ(modeOf(run_.cacheDirectory()), 0700u);
    expectNoLeftovers();

    const auto events = telemetryEvents(server_);
    // Stops the test here on any other count, since the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["#event_name"], "quillbox_downloader_start");
    EXPECT_EQ(events[1]["#event_name"], "quillbox_downloader_result");
    const auto& properties = events[1]["properties"];
    EXPECT_EQ(properties["result"], "success");
    EXPECT_EQ(properties["payload_source"], "fresh_download");
    EXPECT_EQ(properties["installation_type"], "fresh");
    EXPECT_EQ(properties["install_location_type"], "persisted");
}

TEST_F(InstallPipelineTest, AKeptVerifiedCacheIsReusedWithoutADownload)
{
    publish();
    // Keeping the cache leaves the image and its verification state for the second run to find.
    const auto first = run_.install({"--keep-cache"});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_THAT(treeOf(run_.cacheDirectory()),
                ElementsAre("install.lock", "payload-verified.json", "payload.dmg"));
    EXPECT_EQ(modeOf(run_.cacheDirectory() / "payload.dmg"), 0600u);
    EXPECT_EQ(modeOf(run_.cacheDirectory() / "payload-verified.json"), 0600u);
    // Forgets the first run's requests, so the image count of 0 and the two telemetry events below
    // belong to the second run alone.
    server_.clearRequests();

    const auto second = run_.install();
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, "Installed Quillbox 1.2.3 at " + destination() +
                                 "\npayload=verified_cache installation=overwrite location=existing\n");
    EXPECT_EQ(requestCount(server_, release_.imagePath), 0);
    // The first run did download, so the two absence checks below rely on these messages being the
    // second run's only.
    const auto messages = run_.logMessages();
    EXPECT_THAT(messages,
                Contains("Reusing verified cached payload after size and SHA-512 verification: build=1203"));
    EXPECT_THAT(messages, Not(Contains(MatchesPattern("Starting payload download: *"))));
    EXPECT_THAT(messages, Not(Contains(MatchesPattern("Cached payload marked verified: *"))));
    EXPECT_THAT(messages, Contains("Installation attempt completed successfully"));

    // Without --keep-cache the second run empties the cache after installing.
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    expectNoLeftovers();
    const auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["payload_source"], "verified_cache");
}

TEST_F(InstallPipelineTest, AnUpdateReplacesTheOlderInstallWhole)
{
    publish();
    makeApp(run_.recordedApp(), {"--team", kTeam, "--version", "1.0.0", "--build-version", "1000"});
    // A folder that the new payload does not have: it would survive if the new app were merely
    // copied over the old one, so its absence afterwards shows a whole replacement.
    fs::create_directories(run_.recordedApp() / "Contents/Resources/old-only");
    std::ofstream(run_.recordedApp() / "Contents/Resources/old-only/notes.txt") << "from 1.0.0\n";

    const auto result = run_.install();
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "Installed Quillbox 1.2.3 at " + destination() +
                                 "\npayload=fresh_download installation=overwrite location=existing\n");
    EXPECT_EQ(platform::Bundle(run_.recordedApp()).shortVersion(), "1.2.3");
    EXPECT_FALSE(fs::exists(run_.recordedApp() / "Contents/Resources/old-only"));
    const auto verify =
        runProcess(run_.helper("codesign"), {"--verify", "--deep", "--strict", destination()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(platform::readFileContents(run_.originFile()), originRecord(run_.recordedApp()));

    const auto messages = run_.logMessages();
    EXPECT_THAT(messages, Contains("Using verified global ProgramPath: " + destination()));
    EXPECT_THAT(messages, Contains("Installing Quillbox: destination=" + destination() + ", replacing=true"));
    // Contains is needed beside Each, which would also accept an empty folder.
    EXPECT_THAT(treeOf(run_.home() / "Applications"),
                AllOf(Contains("Quillbox.app"), Each(StartsWith("Quillbox.app"))));
    expectNoLeftovers();
    const auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    // The version reported is that of the app found before the install, 1.0.0, and the step from
    // there to 1.2.3 counts as an upgrade.
    EXPECT_EQ(events[1]["properties"]["installed_version"], "1.0.0");
    EXPECT_EQ(events[1]["properties"]["version_relation"], "upgrade");
}

// A payload that fails verification installs nothing, leaves nothing mounted
// and empties the cache; the failure is logged and reported with its stage.
struct RefusedPayload {
    // Serves as the test's name and, unless wrongDigest is set, as the image's key and file name,
    // so it must not repeat a name used with other options.
    std::string name;
    std::vector<std::string> fixtureOptions;
    // When true, the good image is served under a false digest, and name and fixtureOptions play
    // no part in making the payload.
    bool wrongDigest;
    std::string failureKey;  // the text's start: up to a "%@" in it
    std::string stage;
};

// GoogleTest finds this overload by its argument's type and prints the row's name in place of its
// raw bytes.
void PrintTo(const RefusedPayload& row, std::ostream* out) { *out << row.name; }

// Inherits the whole pipeline fixture and adds only the parameter, so publish and the leftover
// checks work here unchanged.
class RefusedPayloadTest : public InstallPipelineTest,
                           public ::testing::WithParamInterface<RefusedPayload> {};

TEST_P(RefusedPayloadTest, InstallsNothingAndLeavesNothingBehind)
{
    const auto& row = GetParam();
    if (row.wrongDigest) {
        // Takes a copy, so the change below does not reach the digest shared with the other tests.
        // The call also makes sure that the image exists.
        auto digest = PayloadImages::image("good", {});
        // Always yields a different first character: "A" becomes "B" and anything else becomes
        // "A". The length and the recorded size stay as they were, so only the hash comparison can
        // fail.
        digest.sha512[0] = digest.sha512[0] == 'A' ? 'B' : 'A';
        release_ = publishRelease(server_, PayloadImages::path("good"), digest, kTeam);
    } else {
        publish(row.name, row.fixtureOptions);
    }

    const auto result = run_.install();
    EXPECT_NE(result.status, 0);
    EXPECT_THAT(result.output, StartsWith("qb-demo: installation failed: "));
    const std::string text = run_.localizedText(row.failureKey);
    // Without a "%@" in the text, find gives npos and substr returns the whole text, so both kinds
    // of message work.
    const std::string fixedPart = text.substr(0, text.find("%@"));
    const auto messages = run_.logMessages();
    EXPECT_THAT(messages, Contains(StartsWith("Installation attempt failed: " + fixedPart)));
    EXPECT_THAT(messages, Contains("Cached payload and verification state removed"));
    // This message comes just before the app is staged, so its absence shows that the refusal came
    // before any installing.
    EXPECT_THAT(messages, Not(Contains(MatchesPattern("Installing Quillbox: *"))));
    EXPECT_EQ(messages.back(), "Installer session ended");

    EXPECT_FALSE(fs::exists(run_.recordedApp()));
    EXPECT_FALSE(fs::exists(run_.originFile()));
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    expectNoLeftovers();

    const auto events = telemetryEvents(server_);
    // A failed attempt also sends both events, the start and the result.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "failed");
    EXPECT_EQ(events[1]["properties"]["stage"], row.stage);
}

// Only the first row fails on its hash. The others are published with their own correct digests,
// so they pass that check and are refused at the signature stage, each with its own text. In
// "old-build" the build information says 1100 while the app's build version is 1203.
INSTANTIATE_TEST_SUITE_P(Payloads, RefusedPayloadTest,
                         ::testing::Values(
                             RefusedPayload{
                                 "digest", {}, true, "error.download_verification", "payload_verify_hash"},
                             RefusedPayload{"wrong-team",
                                            {"--variant", "wrong-team"},
                                            false,
                                            "error.signing_team",
                                            "payload_verify_signature"},
                             RefusedPayload{"tampered",
                                            {"--variant", "tampered"},
                                            false,
                                            "error.verification_installation",
                                            "payload_verify_signature"},
                             RefusedPayload{"old-build",
                                            {"--build-info-build-version", "1100"},
                                            false,
                                            "error.distribution_identity",
                                            "payload_verify_signature"}),
                         [](const auto& info) {
                             // GoogleTest allows no hyphens in test names, so "wrong-team" runs as
                             // "wrong_team". Only this copy changes; the image keeps its
                             // hyphenated name.
                             std::string name = info.param.name;
                             for (auto& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace qb::test
