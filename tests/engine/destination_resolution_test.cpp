/*
 * Checks how InstallerEngine chooses an install location from the ProgramPath values recorded
 * under HOME/.quillbox. The tests put configuration files and small bundles on disk, then run the
 * resolution. Most compare a single text that joins the evidence, the path and the captured log
 * lines, so a wrong log line fails a test just as a wrong path does. The configuration directory
 * is shared by the whole process through HOME, so the fixture removes it around each test. Cases
 * that need a read-only mount or an ordinary user run in a child process and hand their result
 * back as text.
 */
#include "engine/destination_resolution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bundle_fixture.h"
#include "engine_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;
using qb::test::plistString;

namespace {

Entry entryFor(std::string region, std::string bundleId = "ai.quillbox.desktop")
{
    // The values are given by position, so they must keep the order of Entry's fields. Only the
    // region and the bundle identifier vary between tests.
    return Entry{
        std::move(region),   "personal",   std::nullopt,  std::nullopt, "https://releases.example.com/m.json",
        std::move(bundleId), "TEAM123456", "Quillbox.app"};
}

Release release()
{
    Release release;
    release.appName = "Quillbox.app";
    return release;
}

// HOME is read again at each call, so a changed HOME takes effect at once. It must be set, because
// a null pointer cannot become a path.
fs::path configDirectory() { return fs::path(std::getenv("HOME")) / ".quillbox"; }

// Records `value` (a JSON text) as the ProgramPath of one region's file.
void recordRaw(const std::string& region, const std::string& document)
{
    // Only "cn" has a file of its own; any other region, "eu" included, would write to
    // user_config.json.
    qb::test::writeFile(configDirectory() / (region == "cn" ? "user_config_cn.json" : "user_config.json"),
                        document);
}

void record(const std::string& region, const fs::path& path)
{
    // The path goes into the JSON text unescaped, so it must hold no quote or backslash. The Theme
    // member makes the file look like one that carries other settings too.
    recordRaw(region, R"({"Theme":"dark","ProgramPath":")" + path.string() + R"("})");
}

// The identifier is what the cases vary: it decides whether the resolution accepts the app found
// at a recorded path.
void makeApp(const fs::path& app, const std::string& bundleId = "ai.quillbox.desktop")
{
    qb::test::writeBundle(app, plistString("CFBundleIdentifier", bundleId) +
                                   plistString("CFBundleShortVersionString", "2.3.0"));
}

std::string describe(const InstallationDestination& destination)
{
    const auto& evidence = destination.evidence.value();
    // This value stands unless one of the two alternatives below is held, so any other kind of
    // evidence is described as "default".
    std::string kind = "default";
    if (const auto* app = std::get_if<InstallationDestinationEvidence::ExistingApp>(&evidence))
        kind = "existing " + app->bundleId;
    else if (const auto* vacant =
                 std::get_if<InstallationDestinationEvidence::PersistedVacantPath>(&evidence))
        kind = "vacant " + vacant->region;
    return kind + " at " + destination.url.string();
}

// The outcome of destination(for:release:) as one comparable text: the
// evidence and path, or the text of the failure; then the log lines.
std::string resolve(const Entry& entry)
{
    // Capturing starts before the call, so lines logged on the way to a failure are collected as
    // well.
    const qb::test::LogCapture log;
    std::string outcome;
    try {
        // Only InstallFailure is turned into text. An exception of another type leaves this
        // function and fails the test.
        outcome = describe(InstallerEngine::destination(entry, release()));
    } catch (const InstallFailure& failure) {
        outcome = "failure " + failure.errorDescription();
    }
    // Lines follow in the order they were logged, each after a line break. An outcome of a single
    // line therefore also shows that nothing was logged.
    for (const auto& line : log.messages()) outcome += "\n" + line;
    return outcome;
}

// The text is looked up by key, so the expectations follow the strings table of the bundle set in
// SetUpTestSuite and not a fixed wording.
std::string failure(const char* key) { return "failure " + L10n::text(key); }

class DestinationResolution : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The main bundle is state of the whole process, so preparing it once before the first
        // test is enough for the suite.
        qb::test::useInstallerBundle(qb::test::freshDirectory("destination") / "Installer.app",
                                     qb::test::standardInstallerInfo(), R"({"kind":"personal"})");
    }
    void SetUp() override
    {
        // The directory is removed here as well as in TearDown, so that files left under the same
        // HOME by another suite cannot change an outcome.
        fs::remove_all(configDirectory());
        dir_ = qb::test::freshDirectory("destination");
    }
    void TearDown() override { fs::remove_all(configDirectory()); }

    fs::path dir_;
};

TEST_F(DestinationResolution, SupportedIdentifiersIncludeTheEntrysOwn)
{
    // Two identifiers are supported for any entry, and the entry's own joins them. Since the
    // result is a set, an entry that uses one of the two gives 2 members, and one with a third
    // identifier gives 3.
    EXPECT_EQ(InstallerEngine::supportedBundleIds(entryFor("global")),
              (std::set<std::string>{"ai.quillbox.desktop", "zi.duvirarado.devavev"}));
    EXPECT_EQ(InstallerEngine::supportedBundleIds(entryFor("global", "com.example.other")).size(), 3u);
}

TEST_F(DestinationResolution, NormalisesRecordedPathsToTheirBundle)
{
    // Three shapes are accepted: the bundle itself, one name directly under Contents/MacOS, and
    // exactly Contents/Resources/app.asar. Dots and doubled slashes are resolved first: the
    // /Users/a row becomes /Users/a/Apps/Quillbox.app/Contents/MacOS/Quillbox and then loses its
    // last three parts. With two .app folders in a path, the one that directly holds Contents
    // counts. The suffix is case-sensitive, and relative paths and "~" are refused.
    const struct {
        const char* recorded;
        const char* bundle;  // nullptr: invalid
    } cases[] = {
        {"/Applications/Quillbox.app", "/Applications/Quillbox.app"},
        {"/Applications/Quillbox.app/", "/Applications/Quillbox.app"},
        {"/Applications/Quillbox.app/Contents/MacOS/Quillbox", "/Applications/Quillbox.app"},
        {"/Applications/Quillbox.app/Contents/Resources/app.asar", "/Applications/Quillbox.app"},
        {"/Users/a/./Apps//x/../Quillbox.app/Contents/MacOS/../MacOS/Quillbox", "/Users/a/Apps/Quillbox.app"},
        {"/Volumes/Old.app/Quillbox.app/Contents/MacOS/Quillbox", "/Volumes/Old.app/Quillbox.app"},
        {"/.app", "/.app"},
        {"/Applications/Quillbox.app/Contents/MacOS", nullptr},
        {"/Applications/Quillbox.app/Contents/Info.plist", nullptr},
        {"/Applications/Quillbox.app/Contents/Resources/app.asar/x", nullptr},
        {"/Applications/Quillbox.app/Contents/Resources/en.lproj/app.asar", nullptr},
        {"/Applications/Quillbox.app/Contents/MacOS/Quillbox/extra", nullptr},
        {"/Applications/Quillbox.APP", nullptr},
        {"/Applications/Quillbox", nullptr},
        {"Applications/Quillbox.app", nullptr},
        {"~/Applications/Quillbox.app", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        const auto normalized = InstallerEngine::normalizedProgramPath(c.recorded);
        // A null bundle marks a path that must be refused. The dereference in the message is
        // reached only when the check fails, which is when a value is present.
        if (c.bundle)
            EXPECT_EQ(normalized, std::optional<fs::path>(c.bundle));
        else
            EXPECT_FALSE(normalized) << *normalized;
    }
    // The explicit length of 18 (4 for /tmp, 1 for the zero byte, 13 for the rest) keeps the zero
    // byte inside the string; without it the string would end after /tmp. A path with such a byte
    // must be refused, since system calls would stop reading at it.
    EXPECT_FALSE(InstallerEngine::normalizedProgramPath(std::string("/tmp\0/Quillbox.app", 18)));
}

TEST_F(DestinationResolution, ReadsTheRegionsOwnFileFirstAndDropsRepeats)
{
    // Both records normalise to /Apps/Quillbox.app, so one candidate remains. It carries the
    // region of the file read first, which is cn for a cn entry and global for a global one.
    record("cn", "/Apps/Quillbox.app/Contents/MacOS/Quillbox");
    record("global", "/Apps/./Quillbox.app");
    EXPECT_EQ(InstallerEngine::configuredProgramPaths(entryFor("cn")),
              (std::vector<ProgramPathCandidate>{{"cn", "/Apps/Quillbox.app"}}));
    EXPECT_EQ(InstallerEngine::configuredProgramPaths(entryFor("global")),
              (std::vector<ProgramPathCandidate>{{"global", "/Apps/Quillbox.app"}}));

    // With different paths both candidates stay. The eu entry has no file of its own and gets the
    // global record before the cn one.
    record("cn", "/Other/Quillbox.app");
    EXPECT_EQ(
        InstallerEngine::configuredProgramPaths(entryFor("eu")),
        (std::vector<ProgramPathCandidate>{{"global", "/Apps/Quillbox.app"}, {"cn", "/Other/Quillbox.app"}}));
}

TEST_F(DestinationResolution, SkipsUnusableFilesSilently)
{
    // The texts cover broken JSON, a top-level array, a ProgramPath that is a number or null, a
    // key in the wrong case and an empty file. Expecting the bare default line also proves that
    // none of them is logged, unlike a ProgramPath string that is not a valid path.
    for (const char* document : {"not json", "[\"/Apps/Quillbox.app\"]", R"({"ProgramPath":7})",
                                 R"({"ProgramPath":null})", R"({"programPath":"/Apps/Quillbox.app"})", ""}) {
        SCOPED_TRACE(document);
        recordRaw("global", document);
        EXPECT_EQ(resolve(entryFor("global")), "default at /Applications/Quillbox.app");
    }
    // The loop left a regular file named user_config.json, which has to go before a directory can
    // take its name.
    fs::remove_all(configDirectory());
    fs::create_directories(configDirectory() / "user_config.json");  // a directory in the file's place
    EXPECT_EQ(resolve(entryFor("global")), "default at /Applications/Quillbox.app");
}

TEST_F(DestinationResolution, ChoosesByTheRulesOfEachCase)
{
    const struct {
        const char* name;
        // Each arrange sets up the disk and also builds the expected text, because the paths in it
        // are known only once the case has its directory.
        std::function<std::string(const fs::path& dir)> arrange;  // returns the expected outcome
        const char* region = "global";
    } cases[] = {
        {"no configuration",
         [](const fs::path&) { return std::string("default at /Applications/Quillbox.app"); }},
        {"recorded executable of a supported app",
         [](const fs::path& dir) {
             makeApp(dir / "Apps" / "Quillbox.app");
             // The record names the executable inside the bundle, while the outcome and the log
             // must name the bundle.
             record("global", dir / "Apps" / "Quillbox.app" / "Contents" / "MacOS" / "Quillbox");
             const std::string app = (dir / "Apps" / "Quillbox.app").string();
             return "existing ai.quillbox.desktop at " + app + "\nUsing verified global ProgramPath: " + app;
         }},
        {"app of the other region",
         [](const fs::path& dir) {
             // The identifier and the region of the record are independent. A global entry accepts
             // this app through the cn file, the evidence carries the identifier found on disk,
             // and the log names the file's region.
             makeApp(dir / "Quillbox.app", "zi.duvirarado.devavev");
             record("cn", dir / "Quillbox.app");
             const std::string app = (dir / "Quillbox.app").string();
             return "existing zi.duvirarado.devavev at " + app + "\nUsing verified cn ProgramPath: " + app;
         }},
        {"invalid record is logged with its raw text",
         [](const fs::path&) {
             // The tilde is not expanded, so the path is not absolute and is refused. There is no
             // normalised form to show, which is why the log carries the recorded text.
             recordRaw("cn", R"({"ProgramPath":"~/Applications/Quillbox.app"})");
             return std::string(
                 "default at /Applications/Quillbox.app\n"
                 "Ignoring invalid cn ProgramPath: ~/Applications/Quillbox.app");
         }},
        {"vacant record in a writable folder",
         [](const fs::path& dir) {
             // Nothing exists at the path but its folder does and can be written to, so the
             // location is kept although the app is gone.
             record("cn", dir / "Quillbox.app");
             const std::string app = (dir / "Quillbox.app").string();
             return "vacant cn at " + app + "\nUsing vacant persisted cn ProgramPath: " + app;
         }},
        {"vacant record in a missing folder",
         [](const fs::path& dir) {
             // The parent folder must already exist for a vacant path to count; otherwise the
             // default is used and a line is logged.
             record("global", dir / "missing" / "Quillbox.app");
             return "default at /Applications/Quillbox.app\nIgnoring unavailable global ProgramPath: " +
                    (dir / "missing" / "Quillbox.app").string();
         }},
        {"vacant record behind a symbolic link",
         [](const fs::path& dir) {
             // The target folder exists and is writable, so the link in the parent's place is the
             // only ground for refusal.
             fs::create_directory(dir / "real");
             fs::create_directory_symlink(dir / "real", dir / "link");
             record("global", dir / "link" / "Quillbox.app");
             return "default at /Applications/Quillbox.app\nIgnoring unavailable global ProgramPath: " +
                    (dir / "link" / "Quillbox.app").string();
         }},
        {"vacant record inside a plain file",
         [](const fs::path& dir) {
             // A path below a plain file can hold nothing. It counts as unavailable and falls back
             // to the default, unlike a plain file at the path itself, which is a failure.
             qb::test::writeFile(dir / "file", "x");
             record("global", dir / "file" / "Quillbox.app");
             return "default at /Applications/Quillbox.app\nIgnoring unavailable global ProgramPath: " +
                    (dir / "file" / "Quillbox.app").string();
         }},
        {"vacant record in a folder reached through a symbolic link",
         [](const fs::path& dir) {
             // Here the direct parent is a real folder and the link sits one level higher, so
             // checking the last folder alone would not be enough.
             fs::create_directories(dir / "real" / "sub");
             fs::create_directory_symlink(dir / "real", dir / "link");
             record("global", dir / "link" / "sub" / "Quillbox.app");
             return "default at /Applications/Quillbox.app\nIgnoring unavailable global ProgramPath: " +
                    (dir / "link" / "sub" / "Quillbox.app").string();
         }},
        {"a plain file",
         [](const fs::path& dir) {
             // Something that is not a supported app occupies the recorded path. This stops the
             // resolution with an error instead of falling back to the default.
             qb::test::writeFile(dir / "Quillbox.app", "x");
             record("global", dir / "Quillbox.app");
             return failure("error.recorded_location");
         }},
        {"a symbolic link to a supported app",
         [](const fs::path& dir) {
             // The link's target would pass the identifier check, so this shows that a link at the
             // recorded path is refused for being a link.
             makeApp(dir / "Real.app");
             fs::create_directory_symlink(dir / "Real.app", dir / "Quillbox.app");
             record("global", dir / "Quillbox.app");
             return failure("error.recorded_location");
         }},
        {"a dangling symbolic link",
         [](const fs::path& dir) {
             // A check that follows links would find nothing here and take the path for vacant.
             fs::create_directory_symlink(dir / "gone.app", dir / "Quillbox.app");
             record("global", dir / "Quillbox.app");
             return failure("error.recorded_location");
         }},
        {"a folder that is no bundle",
         [](const fs::path& dir) {
             // Contents exists but holds no Info.plist, so there is no identifier to compare.
             fs::create_directories(dir / "Quillbox.app" / "Contents");
             record("global", dir / "Quillbox.app");
             return failure("error.recorded_location");
         }},
        {"an app of another vendor",
         [](const fs::path& dir) {
             makeApp(dir / "Quillbox.app", "com.example.editor");
             record("global", dir / "Quillbox.app");
             return failure("error.recorded_location");
         }},
        {"two supported apps",
         [](const fs::path& dir) {
             // Neither the entry's region nor the order of reading breaks the tie: two supported
             // apps at different paths are an error.
             makeApp(dir / "a" / "Quillbox.app");
             makeApp(dir / "b" / "Quillbox.app", "zi.duvirarado.devavev");
             record("global", dir / "a" / "Quillbox.app");
             record("cn", dir / "b" / "Quillbox.app");
             return failure("error.multiple_installations");
         }},
        {"an app wins over a vacant record",
         [](const fs::path& dir) {
             makeApp(dir / "a" / "Quillbox.app");
             // This path would be accepted as vacant on its own. Next to an existing app it is
             // passed over without a log line.
             record("cn", dir / "Quillbox.app");
             record("global", dir / "a" / "Quillbox.app");
             const std::string app = (dir / "a" / "Quillbox.app").string();
             return "existing ai.quillbox.desktop at " + app + "\nUsing verified global ProgramPath: " + app;
         }},
        {"two vacant records",
         [](const fs::path& dir) {
             // Both parent folders exist, so both paths are usable and neither is preferred.
             fs::create_directory(dir / "a");
             record("global", dir / "a" / "Quillbox.app");
             record("cn", dir / "Quillbox.app");
             return failure("error.multiple_previous_locations");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may write only one of the two files, so the other one from an earlier case would
        // otherwise still be read.
        fs::remove_all(configDirectory());
        // The expected text is built in a statement of its own because arrange must have finished
        // before resolve runs, and the order in which function arguments are evaluated is not
        // fixed.
        const std::string expected = c.arrange(qb::test::freshDirectory("case"));
        EXPECT_EQ(resolve(entryFor(c.region)), expected);
    }
}

TEST_F(DestinationResolution, TheEntrysOwnIdentifierIsSupported)
{
    // This identifier is not one of the two that are always supported; it is accepted only because
    // the entry below names it.
    makeApp(dir_ / "Quillbox.app", "com.example.private-build");
    record("global", dir_ / "Quillbox.app");
    EXPECT_EQ(resolve(entryFor("global", "com.example.private-build")),
              "existing com.example.private-build at " + (dir_ / "Quillbox.app").string() +
                  "\nUsing verified global ProgramPath: " + (dir_ / "Quillbox.app").string());
}

TEST_F(DestinationResolution, ReadOnlyVolumesHoldNoDestination)
{
    // The app has to be written before the child remounts its folder read-only.
    makeApp(dir_ / "image" / "Quillbox.app");
    record("global", dir_ / "image" / "Quillbox.app");
    // The remount happens in a child so that the folder stays writable for this process and later
    // tests.
    const auto report = qb::test::runInChild([&]() -> std::string {
        // A skip cannot be raised from inside the child, so it returns this word and the parent
        // does the skipping.
        if (!qb::test::remountReadOnlyInPrivateNamespace(dir_ / "image")) return "unsupported";
        std::string outcome = resolve(entryFor("global"));
        // The second record names a path where nothing exists. An app on a read-only volume is
        // logged as transient, whereas a vacant path there is logged as unavailable, and both end
        // at the default.
        record("global", dir_ / "image" / "Vacant.app");  // the configuration stays writable
        return outcome + "\n---\n" + resolve(entryFor("global"));
    });
    ASSERT_TRUE(report.completed) << report.text;
    if (report.text == "unsupported") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(report.text,
              "default at /Applications/Quillbox.app\n"
              "Ignoring transient global ProgramPath on a read-only volume: " +
                  (dir_ / "image" / "Quillbox.app").string() +
                  "\n---\ndefault at /Applications/Quillbox.app\n"
                  "Ignoring unavailable global ProgramPath: " +
                  (dir_ / "image" / "Vacant.app").string());
}

TEST_F(DestinationResolution, AVacantPathNeedsAFolderTheUserMayWrite)
{
    qb::test::UnprivilegedArea area;
    const fs::path home = area.path() / "home";
    const fs::path closed = area.path() / "closed";  // root's (or the user's own, made read-only)
    fs::create_directories(closed);
    // Mode 0555 takes the write bit from the owner too, so the folder is closed to the child
    // whether or not it owns it.
    fs::permissions(closed, fs::perms(0555));
    // Written directly because record() would use this process's HOME, while the child gets a
    // different one.
    qb::test::writeFile(home / ".quillbox" / "user_config.json",
                        R"({"ProgramPath":")" + (closed / "Quillbox.app").string() + R"("})");
    // The modes are set explicitly so that another user can enter the folders and read the file
    // whatever the umask was.
    fs::permissions(home, fs::perms(0755));
    fs::permissions(home / ".quillbox", fs::perms(0755));
    fs::permissions(home / ".quillbox" / "user_config.json", fs::perms(0644));

    const auto report = qb::test::runAsUnprivilegedUser([&] {
        // This changes HOME in the child only.
        setenv("HOME", home.c_str(), 1);
        const ProgramPathCandidate inClosed{"global", closed / "Quillbox.app"};
        const ProgramPathCandidate inWritable{"global", area.writable() / "Quillbox.app"};
        // The two flags print as digits: "01" means the closed folder was refused and the writable
        // one accepted. The record names the closed folder, so the destination after it is the
        // default.
        return std::to_string(InstallerEngine::safeVacantProgramPath(inClosed)) +
               std::to_string(InstallerEngine::safeVacantProgramPath(inWritable)) + " " +
               describe(InstallerEngine::destination(entryFor("global"), release()));
    });
    ASSERT_TRUE(report.completed) << report.text;
    EXPECT_EQ(report.text, "01 default at /Applications/Quillbox.app");
}

TEST_F(DestinationResolution, ExistenceDoesNotFollowAFinalLink)
{
    fs::create_directory_symlink(dir_ / "nowhere", dir_ / "dangling");
    // The link itself counts as an entry although its target is missing. The vacancy rule relies
    // on this to keep a dangling link from looking like a free path.
    EXPECT_TRUE(InstallerEngine::pathEntryExists(dir_ / "dangling"));
    EXPECT_TRUE(InstallerEngine::pathEntryExists(dir_));
    EXPECT_FALSE(InstallerEngine::pathEntryExists(dir_ / "nowhere"));
    EXPECT_FALSE(InstallerEngine::isOnReadOnlyVolume(dir_));
    // A path with nothing at it is reported as not read-only rather than as an error.
    EXPECT_FALSE(InstallerEngine::isOnReadOnlyVolume(dir_ / "nowhere"));
}

}  // namespace
