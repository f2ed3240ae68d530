// The whole program, run as a user runs it: the built installer executable in
// a copy of its bundle, on an X server of the test's own (Xvfb), against a
// loopback HTTPS release server with a private CA, for a private home. The
// sheets are answered with the keyboard, Retry is clicked, the system quit
// event is a real SIGTERM. Each scenario leaves one screenshot in
// <build>/test-output/e2e.
#include <fnmatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/installer_run.h"
#include "platform/bundle.h"
#include "platform/file_contents.h"
#include "support/binary_property_list.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kTeam[] = "QBTEST0001";
constexpr char kWindowTitle[] = "Quillbox Installer";
constexpr auto kExitTimeout = 60s;
// The success screen stays this long before the installer quits.
constexpr auto kSuccessLinger = 1500ms;
// The Retry button's centre on the 490 x 190 failure screen: its frame is
// x 331, 20 above the bottom, 135 x 34.
constexpr int kRetryX = 331 + 135 / 2;
constexpr int kRetryY = 190 - 20 - 34 / 2;

MATCHER_P(MatchesPattern, pattern, "matches " + std::string(pattern))
{
    return fnmatch(std::string(pattern).c_str(), std::string(arg).c_str(), 0) == 0;
}

// The origin record for an install at `path`, as the installer writes it.
std::string originRecord(const std::string& bundleId, const fs::path& path)
{
    std::string escaped;
    for (const char c : path.string()) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return R"({"schemaVersion":1,"region":"global","bundleId":")" + bundleId +
           R"(","appVersion":"1.2.3","installPath":")" + escaped + R"(","kind":"personal"})";
}

// The app inside a payload image, described as describeTree does.
std::map<std::string, std::string> describeImageApp(const InstallerRun& run, const fs::path& image,
                                                    const fs::path& scratch)
{
    const fs::path mountPoint = scratch / "image";
    fs::create_directories(mountPoint);
    const auto attach =
        runProcess(run.helper("hdiutil"), {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint",
                                           mountPoint.string(), image.string()});
    if (attach.status != 0) throw std::runtime_error("hdiutil attach: " + attach.output);
    auto items = describeTree(mountPoint / "Quillbox.app");
    runProcess(run.helper("hdiutil"), {"detach", mountPoint.string()});
    return items;
}

class InstallerWindowTest : public ::testing::Test {
protected:
    // A signed payload image of the run's app, version 1.2.3, made with
    // options of qb-make-fixture's payload command, once per name.
    const PayloadDigest& image(const std::string& name, const std::vector<std::string>& options = {})
    {
        auto it = images_.find(name);
        if (it == images_.end()) {
            std::vector<std::string> all{"--team",    kTeam,   "--bundle-id",     run_.bundleId(),
                                         "--version", "1.2.3", "--build-version", "1203"};
            all.insert(all.end(), options.begin(), options.end());
            it = images_.emplace(name, makePayload(imagePath(name), all)).first;
        }
        return it->second;
    }
    fs::path imagePath(const std::string& name) const { return run_.root() / (name + ".dmg"); }

    // Publishes the image `name` (made with `options`) as release 1.2.3.
    void publish(const std::string& name = "good", const std::vector<std::string>& options = {},
                 std::int64_t bytesPerSecond = 0)
    {
        const PayloadDigest& digest = image(name, options);
        release_ = publishRelease(server_, run_, imagePath(name), digest, kTeam, bytesPerSecond);
    }

    std::string text(const std::string& key) const { return run_.localizedText(key); }
    fs::path screenshotPath() const
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (auto& c : name)
            if (c == '/') c = '_';
        return testOutputDirectory("e2e") / (name + ".png");
    }

    // Waits for the installer's window, or for its sheet whose message (and
    // so its title) is `titleKey`'s text, and returns that title.
    void waitForMainWindow(RunningProgram& installer) const { waitForWindow(installer, kWindowTitle); }
    std::string waitForSheet(RunningProgram& installer, const std::string& titleKey) const
    {
        std::string title = text(titleKey);
        waitForWindow(installer, title);
        return title;
    }
    // Says what the installer wrote when its window does not come.
    void waitForWindow(RunningProgram& installer, const std::string& title) const
    {
        try {
            display_.waitForWindow(installer.pid(), title);
        } catch (const std::exception& error) {
            const auto status = installer.waitForExit(std::chrono::milliseconds(0));
            throw std::runtime_error(
                std::string(error.what()) + "; the installer " +
                (status ? "exited with " + std::to_string(*status) : "runs") + "; its output:\n" +
                platform::readFileContents(run_.outputFile()) +
                "\nits log's end: " + (run_.logMessages().empty() ? "none" : run_.logMessages().back()));
        }
    }

    // Quillbox 1.0.0 at the recorded location, running.
    std::unique_ptr<RunningProgram> startOlderCopy()
    {
        makeApp(run_.recordedApp(), {"--team", kTeam, "--bundle-id", run_.bundleId(), "--version", "1.0.0",
                                     "--build-version", "1000"});
        auto copy = std::make_unique<RunningProgram>(run_.installedExecutable(), std::vector<std::string>{},
                                                     EnvironmentChanges{}, run_.outputFile());
        for (int i = 0; i < 500 && processesRunning(run_.installedExecutable()).empty(); ++i)
            std::this_thread::sleep_for(10ms);
        return copy;
    }

    // Nothing of the run is left outside the app and the cache: no staged
    // copy or backup beside the app, nothing mounted or downloaded.
    void expectNoLeftovers() const
    {
        EXPECT_THAT(treeOf(run_.home() / "Applications"), Each(StartsWith("Quillbox.app")));
        ASSERT_THAT(treeOf(run_.temporaryRoot()), Not(IsEmpty()));
        EXPECT_THAT(leftoversIn(run_.temporaryRoot()), IsEmpty());
    }

    // Waits for the success line and returns when the installer wrote it: the
    // log's time while that line is still its last. None when the installer
    // had written on before this test looked, as a busy machine may make it.
    std::optional<fs::file_time_type> waitForSuccess(RunningProgram& installer) const
    {
        const std::string success = "Installation attempt completed successfully";
        run_.waitForLog(success, installer);
        const auto written = run_.logWriteTime();
        const auto messages = run_.logMessages();  // read after the time: nothing came between
        if (messages.empty() || messages.back() != success) return std::nullopt;
        return written;
    }

    // The success screen shows only 1.5 s: its picture is taken if it is
    // still there when this test gets to it, which a busy machine may not let
    // happen. Nothing is asserted on it.
    void screenshotOfTheSuccessScreen(RunningProgram& installer) const
    {
        try {
            display_.screenshot(installer.pid(), {kWindowTitle}, screenshotPath());
        } catch (const std::exception&) {
            if (processAlive(installer.pid())) throw;
        }
    }

    // The installer has quit on its own after its success line, as it does:
    // 1.5 s later, measured between the writes of the two lines, so that when
    // this test notices them does not count.
    void expectQuitAfterSuccess(RunningProgram& installer, std::optional<fs::file_time_type> successWritten)
    {
        const auto status = installer.waitForExit(kExitTimeout);
        ASSERT_TRUE(status.has_value()) << "the installer did not quit after its success";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(run_.logMessages().back(), "Installer session ended");
        if (!successWritten) return;
        const auto linger = run_.logWriteTime() - *successWritten;
        EXPECT_GE(linger, kSuccessLinger - 100ms);
        EXPECT_LT(linger, kSuccessLinger + 30s);
    }

    // The one Quillbox now running from the destination; stops it.
    void expectInstalledAppRunsAndStopIt(pid_t notThisOne = -1)
    {
        const auto running = processesRunning(run_.installedExecutable());
        ASSERT_EQ(running.size(), 1u) << "expected the installed Quillbox to run once";
        EXPECT_NE(running.front(), notThisOne);
        ::kill(running.front(), SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kExitTimeout;
        while (processAlive(running.front()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(processAlive(running.front()));
    }

    std::string destination() const { return run_.recordedApp().string(); }

    XvfbDisplay display_;
    HttpsTestServer server_;
    InstallerRun run_{server_, kTeam};
    PublishedRelease release_;
    std::map<std::string, PayloadDigest> images_;
};

TEST_F(InstallerWindowTest, FreshInstallShowsEachStepInstallsTheImagesAppAndOpensIt)
{
    publish();
    auto installer = run_.launch(display_);
    waitForMainWindow(*installer);
    const auto successWritten = waitForSuccess(*installer);
    screenshotOfTheSuccessScreen(*installer);
    expectQuitAfterSuccess(*installer, successWritten);

    EXPECT_THAT(run_.statusTexts(),
                ElementsAre(text("status.checking"), text("status.downloading"), text("status.verifying"),
                            text("status.ready"), text("status.installing"), text("status.complete")));
    const auto messages = run_.logMessages();
    EXPECT_THAT(messages,
                Contains("Installing Quillbox: destination=" + destination() + ", replacing=false"));
    EXPECT_THAT(messages, Not(Contains(MatchesPattern("Requesting Quillbox to quit*"))));

    // The app from the image, whole, signed and recorded.
    EXPECT_EQ(describeTree(run_.recordedApp()), describeImageApp(run_, imagePath("good"), run_.root()));
    const auto verify =
        runProcess(run_.helper("codesign"), {"--verify", "--deep", "--strict", destination()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(platform::readFileContents(run_.originFile()),
              originRecord(run_.bundleId(), run_.recordedApp()));
    EXPECT_EQ(modeOf(run_.originFile()), 0600u);

    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    expectNoLeftovers();

    const auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["#event_name"], "quillbox_downloader_start");
    EXPECT_EQ(events[1]["#event_name"], "quillbox_downloader_result");
    EXPECT_EQ(events[1]["properties"]["result"], "success");
    EXPECT_EQ(events[1]["properties"]["installation_type"], "fresh");

    expectInstalledAppRunsAndStopIt();
}

// A home and a temporary directory named with bytes that are not UTF-8 text:
// the paths of the download, the mount point and the cache hold them, and
// the install goes on as for any user.
TEST_F(InstallerWindowTest, AHomeAndTemporaryDirectoryThatAreNotUtf8TextInstallAsAnyOther)
{
    const InstallerRun run(server_, kTeam, {"home-\xff\xfe", "tmp-\xe9", "Applications"});
    const fs::path image = run.root() / "good.dmg";
    const PayloadDigest digest = makePayload(image, {"--team", kTeam, "--bundle-id", run.bundleId(),
                                                     "--version", "1.2.3", "--build-version", "1203"});
    publishRelease(server_, run, image, digest, kTeam);
    auto installer = run.launch(display_);
    run.waitForLog("Installation attempt completed successfully", *installer);
    const auto status = installer->waitForExit(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the installer did not quit after its success";
    EXPECT_EQ(*status, 0);

    EXPECT_THAT(run.logMessages(), Contains("App signature and Team ID verified"));
    EXPECT_EQ(platform::readFileContents(run.originFile()), originRecord(run.bundleId(), run.recordedApp()));
    EXPECT_THAT(treeOf(run.cacheDirectory()), ElementsAre("install.lock"));
    const auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "success");
    EXPECT_EQ(processesRunning(run.installedExecutable()).size(), 1u);
}

TEST_F(InstallerWindowTest, UpdateOverARunningOlderCopyAsksBothQuestionsAndQuitsTheOldCopy)
{
    publish();
    const auto oldCopy = startOlderCopy();

    auto installer = run_.launch(display_);
    waitForMainWindow(*installer);
    display_.pressKey(installer->pid(), waitForSheet(*installer, "prompt.replace_title"), "Return");
    const std::string quitSheet = waitForSheet(*installer, "prompt.ready_title");
    display_.screenshot(installer->pid(), {kWindowTitle, quitSheet}, screenshotPath());
    EXPECT_TRUE(oldCopy->isRunning()) << "the old copy quit before it was asked to";
    display_.pressKey(installer->pid(), quitSheet, "Return");

    const auto successWritten = waitForSuccess(*installer);
    expectQuitAfterSuccess(*installer, successWritten);
    // The old copy got the quit request and ended by it (the sample app
    // exits 0 only on a quit signal).
    EXPECT_EQ(oldCopy->waitForExit(10s), 0);

    const auto messages = run_.logMessages();
    EXPECT_THAT(messages, Contains("Requesting Quillbox to quit before installation: processes=1"));
    EXPECT_THAT(messages,
                Contains("Quit request sent: pid=" + std::to_string(oldCopy->pid()) + ", accepted=true"));
    EXPECT_THAT(messages, Contains("Quillbox quit successfully; installation can continue"));
    EXPECT_THAT(messages, Contains("Installing Quillbox: destination=" + destination() + ", replacing=true"));
    EXPECT_THAT(run_.statusTexts(),
                ElementsAre(text("status.checking"), text("status.downloading"), text("status.verifying"),
                            text("status.ready"), text("status.waiting_quit"), text("status.installing"),
                            text("status.complete")));
    EXPECT_EQ(platform::Bundle(run_.recordedApp()).shortVersion(), "1.2.3");
    expectNoLeftovers();
    const auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "success");
    EXPECT_EQ(events[1]["properties"]["installed_version"], "1.0.0");

    expectInstalledAppRunsAndStopIt(oldCopy->pid());
}

TEST_F(InstallerWindowTest, DecliningTheQuitQuestionQuitsAndTheNextRunReusesTheVerifiedPayload)
{
    publish();
    const auto oldCopy = startOlderCopy();

    // Escape takes a sheet's last button: Cancel.
    auto first = run_.launch(display_);
    waitForMainWindow(*first);
    display_.pressKey(first->pid(), waitForSheet(*first, "prompt.replace_title"), "Return");
    const std::string quitSheet = waitForSheet(*first, "prompt.ready_title");
    display_.screenshot(first->pid(), {kWindowTitle, quitSheet}, screenshotPath());
    display_.pressKey(first->pid(), quitSheet, "Escape");
    ASSERT_EQ(first->waitForExit(kExitTimeout), 0);
    EXPECT_THAT(run_.logMessages(), Contains("Installation canceled while waiting for Quillbox to quit"));
    EXPECT_TRUE(oldCopy->isRunning());
    EXPECT_EQ(platform::Bundle(run_.recordedApp()).shortVersion(), "1.0.0");
    EXPECT_THAT(treeOf(run_.cacheDirectory()),
                ElementsAre("install.lock", "payload-verified.json", "payload.dmg"));
    expectNoLeftovers();
    auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "cancelled");
    EXPECT_EQ(events[1]["properties"]["stage"], "install_state_check");

    // The next run installs from the verified cache, without a download.
    server_.clearRequests();
    auto second = run_.launch(display_);
    waitForMainWindow(*second);
    display_.pressKey(second->pid(), waitForSheet(*second, "prompt.replace_title"), "Return");
    display_.pressKey(second->pid(), waitForSheet(*second, "prompt.ready_title"), "Return");
    const auto successWritten = waitForSuccess(*second);
    expectQuitAfterSuccess(*second, successWritten);
    EXPECT_EQ(oldCopy->waitForExit(10s), 0);
    EXPECT_EQ(requestCount(server_, release_.imagePath), 0);
    EXPECT_THAT(run_.logMessages(),
                Contains("Reusing verified cached payload after size and SHA-512 verification: build=1203"));
    EXPECT_EQ(platform::Bundle(run_.recordedApp()).shortVersion(), "1.2.3");
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "success");
    EXPECT_EQ(events[1]["properties"]["payload_source"], "verified_cache");
    expectInstalledAppRunsAndStopIt(oldCopy->pid());
}

// A payload that fails verification installs nothing and shows the failure
// screen; once the server offers a good one, Retry installs it in the same
// process.
struct RefusedPayload {
    std::string name;
    std::vector<std::string> fixtureOptions;
    bool wrongDigest;
    std::string failureKey;  // the text's start: up to a "%@" in it
    std::string stage;
};

void PrintTo(const RefusedPayload& row, std::ostream* out) { *out << row.name; }

class RefusedPayloadTest : public InstallerWindowTest,
                           public ::testing::WithParamInterface<RefusedPayload> {};

TEST_P(RefusedPayloadTest, ShowsTheFailureAndRetryInstallsOnceTheServerIsFixed)
{
    const auto& row = GetParam();
    if (row.wrongDigest) {
        auto digest = image("good");
        digest.sha512[0] = digest.sha512[0] == 'A' ? 'B' : 'A';
        release_ = publishRelease(server_, run_, imagePath("good"), digest, kTeam);
    } else {
        publish(row.name, row.fixtureOptions);
    }

    auto installer = run_.launch(display_);
    waitForMainWindow(*installer);
    run_.waitForLog("Installation attempt failed: ", *installer);
    display_.waitForHeight(installer->pid(), kWindowTitle, 190);
    display_.screenshot(installer->pid(), {kWindowTitle}, screenshotPath());

    const std::string failureText = text(row.failureKey);
    auto messages = run_.logMessages();
    EXPECT_THAT(messages, Contains(StartsWith("Installation attempt failed: " +
                                              failureText.substr(0, failureText.find("%@")))));
    EXPECT_THAT(messages, Not(Contains(MatchesPattern("Installing Quillbox: *"))));
    EXPECT_FALSE(fs::exists(run_.recordedApp()));
    EXPECT_FALSE(fs::exists(run_.originFile()));
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    expectNoLeftovers();
    auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "failed");
    EXPECT_EQ(events[1]["properties"]["stage"], row.stage);

    // The server is fixed; the same installer installs on Retry.
    ASSERT_TRUE(installer->isRunning());
    publish();
    display_.click(installer->pid(), kWindowTitle, kRetryX, kRetryY);
    const auto successWritten = waitForSuccess(*installer);
    expectQuitAfterSuccess(*installer, successWritten);
    messages = run_.logMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Installer session started"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Installation attempt started"), 2);
    EXPECT_EQ(platform::Bundle(run_.recordedApp()).shortVersion(), "1.2.3");
    events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3]["properties"]["result"], "success");
    expectInstalledAppRunsAndStopIt();
}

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
                                            "payload_verify_signature"}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (auto& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// An Info.plist shaped to make libplist recurse past the stack or build
// millions of nodes. Each holds the expected identity beside the hostile
// part, so only a refusal of the whole document reads as another app.
struct HostileInfoPlist {
    std::string name;
    std::string (*document)(const std::string& bundleId);
};

void PrintTo(const HostileInfoPlist& row, std::ostream* out) { *out << row.name; }

// The peak resident memory allowed to the installer (and the helpers it ran)
// on such an attempt; a sanitized build's shadow memory and quarantine take
// more. Either is far below the gigabytes of 10^7 nodes.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kPeakMemoryBound = std::int64_t{512} << 20;
#else
constexpr std::int64_t kPeakMemoryBound = std::int64_t{100} << 20;
#endif

std::vector<std::pair<std::string, std::string>> identityEntries(const std::string& bundleId)
{
    return {{"CFBundleExecutable", "Quillbox"},
            {"CFBundleIdentifier", bundleId},
            {"CFBundleName", "Quillbox"},
            {"CFBundlePackageType", "APPL"},
            {"CFBundleShortVersionString", "1.2.3"},
            {"CFBundleVersion", "1203"}};
}

// The identity and `nested` (an element's XML) under the key "QBLayers".
std::string xmlInfoPlist(const std::string& bundleId, const std::string& nested)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : identityEntries(bundleId))
        xml.append("\t<key>").append(key).append("</key>\n\t<string>").append(value).append("</string>\n");
    return xml + "\t<key>QBLayers</key>\n" + nested + "\n</dict>\n</plist>\n";
}

// The identity and object `nested` of `plist` under "QBLayers", as the root.
std::string binaryInfoPlist(BinaryPropertyList& plist, std::size_t nested, const std::string& bundleId)
{
    std::vector<std::pair<std::size_t, std::size_t>> members;
    for (const auto& [key, value] : identityEntries(bundleId))
        members.emplace_back(plist.ascii(key), plist.ascii(value));
    members.emplace_back(plist.ascii("QBLayers"), nested);
    return plist.document(plist.dictionary(members));
}

// 3 MB, inside the size bound: only its depth is past the bounds.
std::string xmlNestedArrays(const std::string& bundleId)
{
    constexpr int kDepth = 200'000;
    std::string nested;
    for (int i = 0; i < kDepth; ++i) nested += "<array>";
    for (int i = 0; i < kDepth; ++i) nested += "</array>";
    return xmlInfoPlist(bundleId, nested);
}

std::string binaryNestedArrays(const std::string& bundleId)
{
    constexpr int kDepth = 90'000;
    BinaryPropertyList plist({.offsetSize = 4, .refSize = 4, .countWidth = 0});
    std::size_t inner = plist.array({});
    for (int i = 1; i < kDepth; ++i) inner = plist.array({inner});
    return binaryInfoPlist(plist, inner, bundleId);
}

// A few hundred bytes: 7 levels of arrays, each listing the one below 10
// times, over one string; libplist builds a node each time an object is
// listed, 10^7 strings in all.
std::string binarySharedLevels(const std::string& bundleId)
{
    BinaryPropertyList plist({.offsetSize = 2, .refSize = 1, .countWidth = 0});
    std::size_t level = plist.ascii("Quillbox");
    for (int i = 0; i < 7; ++i) level = plist.array(std::vector<std::size_t>(10, level));
    return binaryInfoPlist(plist, level, bundleId);
}

class HostileInfoPlistTest : public InstallerWindowTest,
                             public ::testing::WithParamInterface<HostileInfoPlist> {
protected:
    // Publishes, as release 1.2.3, an image holding the app with the row's
    // Info.plist, signed by the team as it is.
    void publishHostileApp()
    {
        const fs::path keys = run_.root() / "keys";
        makeFixture(
            {"cert", "--issuer", testCaDirectory().string(), "--team", kTeam, "--out", keys.string()});
        const fs::path source = run_.root() / "hostile";
        const fs::path app = source / "Quillbox.app";
        makeApp(app, {"--variant", "unsigned", "--team", kTeam, "--bundle-id", run_.bundleId(), "--version",
                      "1.2.3", "--build-version", "1203"});
        if (!(std::ofstream(app / "Contents/Info.plist", std::ios::binary | std::ios::trunc)
              << GetParam().document(run_.bundleId()) << std::flush))
            throw std::runtime_error("cannot write the app's Info.plist");
        makeFixture({"sign", "--key", (keys / "team.key").string(), "--cert", (keys / "team.pem").string(),
                     app.string()});
        const fs::path image = imagePath("hostile");
        const auto created =
            runProcess(run_.helper("hdiutil"), {"create", "-srcfolder", source.string(), image.string()});
        if (created.status != 0) throw std::runtime_error("hdiutil create: " + created.output);
        release_ = publishRelease(server_, run_, image, imageDigest(image), kTeam);
    }
};

TEST_P(HostileInfoPlistTest, ReadsAsAnotherAppInBoundedMemoryAndLeavesTheInstalledAppAndNoMount)
{
    publishHostileApp();
    makeApp(run_.recordedApp(), {"--team", kTeam, "--bundle-id", run_.bundleId(), "--version", "1.0.0",
                                 "--build-version", "1000"});
    const auto installedBefore = describeTree(run_.recordedApp());

    auto installer = run_.launch(display_);
    waitForMainWindow(*installer);
    display_.pressKey(installer->pid(), waitForSheet(*installer, "prompt.replace_title"), "Return");
    // An installer that dies reading the app never logs its failure; what it
    // leaves is checked all the same.
    try {
        run_.waitForLog("Installation attempt failed: ", *installer);
        display_.waitForHeight(installer->pid(), kWindowTitle, 190);
        display_.screenshot(installer->pid(), {kWindowTitle}, screenshotPath());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    // The system quit event ends it on the failure screen, by its own exit.
    installer->signal(SIGTERM);
    const auto status = installer->waitForExit(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the installer did not quit";
    EXPECT_EQ(*status, 0) << "128 + the signal that ended it";

    const auto messages = run_.logMessages();
    EXPECT_THAT(messages, Contains("Installation attempt failed: " + text("error.app_identity")));
    EXPECT_THAT(messages, Not(Contains("App identity, version, and architecture verified")));
    EXPECT_THAT(messages, Not(Contains(MatchesPattern("Installing Quillbox: *"))));
    EXPECT_EQ(describeTree(run_.recordedApp()), installedBefore);
    EXPECT_FALSE(fs::exists(run_.originFile()));

    // Neither the unpacked image nor the record that marks it attached, nor
    // the downloaded image.
    EXPECT_THAT(treeOf(run_.temporaryRoot()),
                Not(Contains(AnyOf(MatchesPattern("*quillbox-dmg-*"), MatchesPattern("*.hdiutil-attached"),
                                   MatchesPattern("*.dmg")))));
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    expectNoLeftovers();
    const auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "failed");
    EXPECT_EQ(events[1]["properties"]["stage"], "payload_verify_signature");

    ASSERT_TRUE(installer->peakResidentBytes().has_value());
    RecordProperty("peakResidentBytes", std::to_string(*installer->peakResidentBytes()));
    EXPECT_LT(*installer->peakResidentBytes(), kPeakMemoryBound)
        << "peak resident bytes of the installer and its helpers";
}

INSTANTIATE_TEST_SUITE_P(Documents, HostileInfoPlistTest,
                         ::testing::Values(HostileInfoPlist{"xml_200000_nested_arrays", xmlNestedArrays},
                                           HostileInfoPlist{"binary_90000_nested_arrays", binaryNestedArrays},
                                           HostileInfoPlist{"binary_7_levels_of_10_shared_arrays",
                                                            binarySharedLevels}),
                         [](const auto& info) { return info.param.name; });

TEST_F(InstallerWindowTest, SystemQuitDuringTheDownloadAsksThenCancelsAndQuits)
{
    // Slow enough that the download is still running when the question is
    // answered.
    publish("good", {}, std::max<std::int64_t>(1, image("good").size / 120));
    auto installer = run_.launch(display_);
    waitForMainWindow(*installer);
    run_.waitForLog("Status: " + text("status.downloading"), *installer);

    ASSERT_TRUE(installer->signal(SIGTERM));
    const std::string confirmation = waitForSheet(*installer, "prompt.cancel_title");
    display_.screenshot(installer->pid(), {kWindowTitle, confirmation}, screenshotPath());
    display_.pressKey(installer->pid(), confirmation, "Return");

    const auto status = installer->waitForExit(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the installer did not quit after the cancellation";
    EXPECT_EQ(*status, 0);
    const auto messages = run_.logMessages();
    EXPECT_THAT(messages, Contains("System Quit event received"));
    EXPECT_THAT(messages, Contains("User requested installation cancellation during downloading"));
    EXPECT_THAT(messages, Contains("Installation canceled and temporary resources cleaned up"));
    EXPECT_EQ(run_.statusTexts().back(), text("status.canceled"));
    EXPECT_EQ(messages.back(), "Installer session ended");

    // No partial download anywhere, nothing installed.
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ElementsAre("install.lock"));
    expectNoLeftovers();
    EXPECT_FALSE(fs::exists(run_.recordedApp()));
    EXPECT_THAT(processesRunningFrom(run_.bundle()), IsEmpty());
    const auto events = telemetryEvents(server_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"]["result"], "cancelled");
    EXPECT_EQ(events[1]["properties"]["stage"], "payload_download");
}

// A burst of quit signals on the idle failure screen: the first one quits,
// and those that arrive while the installer winds down are caught too, so it
// ends by its own exit, with its last line written.
TEST_F(InstallerWindowTest, BurstOfQuitSignalsOnTheFailureScreenEndsTheInstallerCleanly)
{
    server_.route("/personal/latest-installer-mac-personal.json", 404, "missing");
    server_.route("/events", 200, R"({"code":0})");
    auto installer = run_.launch(display_);
    waitForMainWindow(*installer);
    run_.waitForLog("Installation attempt failed: ", *installer);

    // Signals without pause until the process has gone.
    const auto deadline = std::chrono::steady_clock::now() + kExitTimeout;
    int sent = 0;
    while (installer->isRunning() && std::chrono::steady_clock::now() < deadline)
        if (installer->signal(SIGTERM)) ++sent;
    const auto status = installer->waitForExit(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the installer did not quit";
    EXPECT_EQ(*status, 0) << "after " << sent << " signals";
    const auto messages = run_.logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Installer session ended");
    EXPECT_THAT(messages, Contains("System Quit event received"));
}

}  // namespace
}  // namespace qb::test
