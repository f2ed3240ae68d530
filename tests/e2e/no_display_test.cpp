// The real installer started where it cannot show a window: one line on
// standard error and exit status 1, never an abort; Qt's offscreen platform,
// named in QT_QPA_PLATFORM, still runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "e2e/installer_run.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTeam[] = "QBTEST0001";

// An X display number that no server listens on.
std::string unservedDisplay()
{
    // Counts up from 900 past each number whose socket file exists: with X900 and X901 present,
    // the result is ":902".
    int number = 900;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    return ":" + std::to_string(number);
}

class NoDisplayTest : public testing::Test {
protected:
    // The user's session as `display` leaves it, in the run's home.
    EnvironmentChanges session(EnvironmentChanges display) const
    {
        // These entries are added to every row, so the program keeps its files within the run's
        // own home and temporary folder.
        display.emplace_back("HOME", run_.home().string());
        display.emplace_back("TMPDIR", run_.temporaryRoot().string());
        // Without a runtime directory or an X authority file, the desktop session of whoever runs
        // the test does not reach the program.
        display.emplace_back("XDG_RUNTIME_DIR", std::nullopt);
        display.emplace_back("XAUTHORITY", std::nullopt);
        return display;
    }
    fs::path executable() const { return run_.bundle() / "Contents/MacOS/Quillbox Installer"; }

    HttpsTestServer server_;  // serves no manifest
    // Built from server_, which therefore has to be declared first: members are constructed in
    // declaration order and destroyed in reverse.
    InstallerRun run_{server_, kTeam};
};

TEST_F(NoDisplayTest, SaysSoInOneLineAndExitsWithStatus1)
{
    const std::string display = unservedDisplay();
    const struct {
        const char* what;
        EnvironmentChanges environment;
        // The text expected between the message's parentheses: a setting with its quoted value, or
        // a sentence when no variable is set.
        std::string named;
    } rows[] = {
        {"nothing set",
         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}},
         "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"a display nobody serves",
         {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}},
         "DISPLAY=\"" + display + "\""},
        {"X11 asked for, no display",
         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}},
         "QT_QPA_PLATFORM=\"xcb\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto result = runProgram(executable(), {}, session(row.environment));
        EXPECT_EQ(result.status, 1);
        // The ".*" in the pattern below can match line breaks too, so this count is what holds the
        // output to one line.
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        EXPECT_THAT(result.output,
                    testing::MatchesRegex("Quillbox Installer\\[[0-9]+\\]: cannot show the installer window: "
                                          "no display could be opened \\(.*\\)\n"));
        // Including both parentheses makes `named` the whole reason, with no second variable
        // beside it.
        EXPECT_NE(result.output.find("(" + row.named + ")"), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(run_.home() / "Library")) << "it stopped before doing anything";
    }
}

TEST_F(NoDisplayTest, QtsOffscreenPlatformStillRunsIt)
{
    RunningProgram installer(
        executable(), {},
        session(
            {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "offscreen"}}),
        run_.outputFile());
    // With no manifest to fetch the attempt has to fail, and this log line shows that the program
    // got past opening its window and into its work.
    run_.waitForLog("Installation attempt failed: ", installer);
    ASSERT_TRUE(installer.signal(SIGTERM));
    // A process killed by the signal would not exit with 0, so this asks for an orderly quit.
    EXPECT_EQ(installer.waitForExit(60s), 0);
}

}  // namespace
}  // namespace qb::test
