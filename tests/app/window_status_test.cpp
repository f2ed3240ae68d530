// What the window shows: status, progress, failure texts as plain text, the
// details pane, and nothing but the cancellation's texts once it is decided.
#include <gmock/gmock.h>

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <iterator>

#include "app/installer_window.h"
#include "app/window_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"

namespace qb::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

// These tests call the installer delegate's presentation methods directly and read back the
// widgets, the log and the phase, mostly without any attempt running. Failures enter through
// present, which sets the status line, its tooltip and the details text together. Progress and
// status updates go through the same widgets, and the phase decides whether they may still change
// them. A test builds its window once and then works on that one delegate, so the order of its
// calls is part of what it checks.
class WindowStatusTest : public InstallerWindowTest {
protected:
    InstallerDelegate& window()
    {
        auto& d = makeDelegate();
        d.buildWindow();
        return d;
    }
    static std::exception_ptr failure(const std::string& text)
    {
        return std::make_exception_ptr(InstallFailure::message(text));
    }
};

TEST_F(WindowStatusTest, StatusLineSummaryOfAFailure)
{
    auto& d = window();
    std::string prefix = L10n::text("error.verification_installation");
    // Cuts the placeholder out of the localized text. The text must hold "%@": otherwise find
    // gives npos and erase throws, which fails the test.
    prefix.erase(prefix.find("%@"), 2);
    const std::string generic = L10n::text("error.generic");
    // "é" is two bytes and "👍🏽" one user-perceived character of 8 bytes.
    const std::string accented150 = std::string(148, 'a') + "é" + "👍🏽";
    struct Case {
        std::string description;
        std::string shown;
    };
    // The limit is 150 user-perceived characters, not bytes: accented150 is 148 + 1 + 1 = 150
    // characters but 148 + 2 + 8 = 158 bytes, and is still shown whole. Too long a text, a line
    // break or the verification prefix each lead to the generic text instead.
    for (const Case& c :
         {Case{std::string(150, 'x'), std::string(150, 'x')}, Case{std::string(151, 'x'), generic},
          Case{accented150, accented150}, Case{"two\nlines", generic}, Case{prefix + "tool said no", generic},
          Case{"disk full", "disk full"}}) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(d.errorSummary(c.description), c.shown);
    }
}

TEST_F(WindowStatusTest, FailureTextsAreShownAsPlainText)
{
    auto& d = window();
    const std::string hostile = "<b>bold</b> <img src=x> & <a href='h'>link</a>";
    d.present(failure(hostile), false);
    EXPECT_EQ(d.status->textFormat(), Qt::PlainText);
    EXPECT_EQ(d.status->text().toStdString(), hostile);
    // Qt renders a tooltip as rich text when it looks like markup, so here the text has to be
    // escaped, while the label shows it literally through its plain text format.
    EXPECT_TRUE(d.status->toolTip().contains("&lt;b&gt;bold&lt;/b&gt;"));
    EXPECT_FALSE(d.status->toolTip().contains("<b>"));
    EXPECT_TRUE(d.detailsText->toPlainText().toStdString().starts_with(hostile + "\n\n"));
}

TEST_F(WindowStatusTest, PresentWithTheDetailsPaneOpenKeepsItOpenAndConsistent)
{
    auto& d = window();
    d.present(failure("first"), false);
    QTest::mouseClick(d.detailsButton, Qt::LeftButton);
    ASSERT_TRUE(d.detailsVisible);
    EXPECT_EQ(d.window->contentHeight(), 420);

    d.present(failure("second"), false);  // e.g. a Retry whose lock attempt fails again
    // The flag, the pane, the window height and the button's label are separate pieces of state; a
    // second failure must leave all of them in the open position.
    EXPECT_TRUE(d.detailsVisible);
    EXPECT_TRUE(d.detailsScroll->isVisible());
    EXPECT_EQ(d.window->contentHeight(), 420);
    EXPECT_EQ(d.detailsScroll->height(), 248);
    EXPECT_EQ(d.detailsButton->text().toStdString(), text("action.hide_details"));

    // A single click has to close the pane, which it would not do if the second failure had left
    // the flag out of step with the widgets.
    QTest::mouseClick(d.detailsButton, Qt::LeftButton);
    EXPECT_FALSE(d.detailsVisible);
    EXPECT_FALSE(d.detailsScroll->isVisible());
    EXPECT_EQ(d.window->contentHeight(), 190);
    EXPECT_EQ(d.detailsButton->text().toStdString(), text("action.show_details"));
}

TEST_F(WindowStatusTest, DownloadProgressFillsTheBarAndClearsTheTooltipWithoutALogLine)
{
    auto& d = window();
    // A failure gives the status line a tooltip, so the empty tooltip expected below is one that
    // was cleared. The log is counted only after this call, which keeps its own messages out of
    // the comparison.
    d.present(failure("earlier"), false);
    const auto before = logMessages().size();
    d.updateDownloadProgress({500, 1000, 100});
    EXPECT_EQ(d.progress->value(), 50);
    EXPECT_EQ(d.status->text().toStdString(), text("status.downloading"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_EQ(d.metrics->text().toStdString(), (DownloadProgress{500, 1000, 100}.detail()));
    EXPECT_TRUE(d.status->toolTip().isEmpty());
    EXPECT_EQ(logMessages().size(), before);
}

// Once a cancellation is decided, late progress values and later status
// updates must not put "Downloading…" or any earlier text back.
TEST_F(WindowStatusTest, NothingOverwritesTheCancellationTextsWhileCanceling)
{
    auto& d = window();
    d.updateStatus(text("status.downloading"));
    d.cancelActiveAttemptAndExit("User requested installation cancellation during downloading");
    spinBriefly();  // no attempt runs: the installer quits at once
    EXPECT_EQ(exits, 1);
    d.setPhase(InstallationPhase::canceling);  // as while an attempt winds down
    d.updateDownloadProgress({900, 1000, 100});
    d.updateStatus(text("status.ready"));
    EXPECT_EQ(d.status->text().toStdString(), text("status.canceling"));
    EXPECT_TRUE(d.metrics->text().isEmpty());
    // A refused status must stay out of the log as well as off the window.
    EXPECT_THAT(logMessages(), Not(Contains("Status: " + text("status.ready"))));

    d.presentCanceledInstallation();
    EXPECT_EQ(d.status->text().toStdString(), text("status.canceled"));
    EXPECT_EQ(d.button->text().toStdString(), text("action.close"));
}

TEST_F(WindowStatusTest, PhasesDriveTheCloseButton)
{
    // Uses makeDelegate and not window(), because the phase has to be set before the window is
    // built.
    auto& d = makeDelegate();
    d.setPhase(InstallationPhase::installing);  // before the window exists: only stored
    EXPECT_EQ(d.phase, InstallationPhase::installing);
    d.buildWindow();
    for (const auto phase :
         {InstallationPhase::idle, InstallationPhase::checking, InstallationPhase::downloading,
          InstallationPhase::verifying, InstallationPhase::waitingForQuit, InstallationPhase::installing,
          InstallationPhase::canceling}) {
        d.setPhase(phase);
        // Idle is the odd case: the window may be closed, yet there is nothing to cancel.
        // Downloading allows both, installing neither.
        const bool blocked = phase == InstallationPhase::installing || phase == InstallationPhase::canceling;
        EXPECT_EQ(d.window->isCloseButtonEnabled(), !blocked) << phaseName(phase);
        EXPECT_EQ(canCancel(phase), !blocked && phase != InstallationPhase::idle) << phaseName(phase);
    }
}

// Without a session bus the log's folder is opened with xdg-open, found on
// PATH; a process without the lock writes nothing into the log.
TEST_F(WindowStatusTest, ShowLogFallsBackToXdgOpenOnTheLogsFolder)
{
    const std::filesystem::path tools = home() / "fake-tools";
    const std::filesystem::path opened = home() / "opened.txt";
    std::filesystem::create_directories(tools);
    {
        // The inner block closes the file, so the script is complete before it is made executable
        // and run.
        std::ofstream script(tools / "xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    }
    std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms(0755));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    // Only the fake tool can be found now. The script still runs, since its shell is named by an
    // absolute path and printf is normally built into that shell.
    qputenv("PATH", QByteArray::fromStdString(tools.string()));

    auto& d = window();
    d.present(failure("failed"), false);
    const auto before = logMessages();
    QTest::mouseClick(d.logButton, Qt::LeftButton);
    // The shell creates the file before printf writes to it, so existence alone could let the test
    // read an empty file.
    ASSERT_TRUE(
        spinUntil([&] { return std::filesystem::exists(opened) && std::filesystem::file_size(opened) > 0; }));
    std::ifstream in(opened);
    const std::string folder((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(folder, InstallerLog::url().parent_path().string());
    EXPECT_EQ(logMessages(), before);

    // Nothing to open with: nothing happens.
    qputenv("PATH", QByteArray::fromStdString((home() / "empty").string()));
    QTest::mouseClick(d.logButton, Qt::LeftButton);
    spinBriefly();
}

}  // namespace
}  // namespace qb::test
