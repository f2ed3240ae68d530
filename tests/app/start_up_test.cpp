// Start-up of the real delegate: the lock, the log, the window and its frames.
#include <gmock/gmock.h>
#include <signal.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "app/installer_window.h"
#include "app/window_fixture.h"
#include "foundation/installer_log.h"

namespace qb::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file that can't be opened gives an empty string, not an error.
std::string contentsOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame in the content's bottom-left coordinates: x, y, width, height.
std::array<int, 4> bottomLeftFrame(const QWidget* view, int contentHeight)
{
    // Qt counts y downwards from the top, so the view's bottom edge is subtracted from the content
    // height. The icon at y 25 and 44 high gives 94 - 25 - 44 = 25 in the small window and 190 -
    // 25 - 44 = 121 in the larger one.
    const QRect g = view->geometry();
    return {g.x(), contentHeight - g.y() - g.height(), g.width(), g.height()};
}

using StartUpTest = InstallerWindowTest;

TEST_F(StartUpTest, SecondInstanceShowsTheLockFailureLeavesTheHoldersLogAloneAndRetryTakesTheLock)
{
    // The attempt that starts once the lock is free gets this answer, so it ends without a release
    // to download.
    publishManifestBody(404, "missing");
    // Taken before launch(), so the delegate's first try for the lock already fails.
    LockHolder holder;
    const std::string holdersLog = "2026-01-01T00:00:00Z Installer session started\n";
    std::filesystem::create_directories(InstallerLog::url().parent_path());
    std::ofstream(InstallerLog::url()) << holdersLog;

    auto& d = launch();
    ASSERT_TRUE(spinUntil([&] { return d.window->contentHeight() == 190; }));
    EXPECT_FALSE(d.instanceLock);
    EXPECT_EQ(d.phase, InstallationPhase::idle);
    EXPECT_EQ(d.status->text().toStdString(), text("error.another_installer"));
    EXPECT_EQ(d.status->toolTip(),
              Qt::convertFromPlainText(QString::fromStdString(text("error.another_installer")),
                                       Qt::WhiteSpaceNormal));
    EXPECT_EQ(d.metrics->text().toStdString(), text("error.retry_metrics"));
    EXPECT_EQ(d.detailsText->toPlainText().toStdString(), text("error.another_installer") + "\n\n" +
                                                              text("error.log_file") + ":\n" +
                                                              InstallerLog::url().string());
    EXPECT_TRUE(d.button->isVisible());
    EXPECT_TRUE(d.button->isEnabled());
    EXPECT_EQ(d.button->text().toStdString(), text("action.retry"));
    EXPECT_TRUE(d.detailsButton->isVisible());
    EXPECT_TRUE(d.logButton->isVisible());
    EXPECT_FALSE(d.detailsScroll->isVisible());

    // Neither the start-up nor the log button writes into the holder's log,
    // nor the end of the process; a system quit event adds its line after the
    // holder's.
    EXPECT_EQ(contentsOf(InstallerLog::url()), holdersLog);
    ::raise(SIGHUP);
    QTest::mouseClick(d.logButton, Qt::LeftButton);
    // The exit callback only counts, so the delegate stays alive after the quit is granted and the
    // test can go on with Retry.
    EXPECT_TRUE(spinUntil([&] { return exits == 1; }));
    const std::string withQuitEvent = contentsOf(InstallerLog::url());
    EXPECT_TRUE(withQuitEvent.starts_with(holdersLog));
    EXPECT_THAT(logMessages(), ElementsAre("Installer session started", "System Quit event received"));

    // A Retry while the lock is still held shows the failure again, silently.
    QTest::mouseClick(d.button, Qt::LeftButton);
    // Checked right after the click with no spinning in between: the try for the lock has to be
    // over when the click returns.
    EXPECT_FALSE(d.instanceLock);
    EXPECT_EQ(contentsOf(InstallerLog::url()), withQuitEvent);

    // stop() returns after waiting for the lock to be free, so the next Retry doesn't race with
    // the dying holder.
    holder.stop();
    QTest::mouseClick(d.button, Qt::LeftButton);
    EXPECT_TRUE(d.instanceLock);
    EXPECT_EQ(d.phase, InstallationPhase::checking);
    ASSERT_TRUE(waitForIdle());
    const auto log = logMessages();
    // Fatal, because the range below would run past the end of a shorter log. Only the first six
    // messages are compared, as the failing attempt adds its own after them.
    ASSERT_GE(log.size(), 6u);
    // The quit event's message no longer comes second: with the lock taken, the log starts afresh
    // and the former holder's lines are gone.
    EXPECT_THAT(std::vector(log.begin(), log.begin() + 6),
                ElementsAre("Installer session started", "Build mode: release", "Installer architecture: x64",
                            "Installer instance lock acquired", "Status: " + text("status.checking"),
                            "Installation attempt started"));
}

TEST_F(StartUpTest, EightViewsInTheirOrderWithTheirFramesAtTheThreeHeights)
{
    // Only the window is built. launch() would also run the start-up, which takes the lock and
    // changes the height on failure.
    auto& d = makeDelegate();
    d.buildWindow();
    ASSERT_EQ(d.window->contentView()->children().size(), 8u);
    // children() lists objects in the order they were added, and the count of 8 also rules out any
    // helper object beside the views.
    const std::vector<QObject*> order{d.icon,   d.status,        d.metrics,   d.progress,
                                      d.button, d.detailsButton, d.logButton, d.detailsScroll};
    EXPECT_EQ(std::vector<QObject*>(d.window->contentView()->children().begin(),
                                    d.window->contentView()->children().end()),
              order);
    EXPECT_EQ(d.window->width(), 490);
    EXPECT_EQ(d.window->contentHeight(), 94);
    EXPECT_FALSE(d.button->isVisible());
    EXPECT_FALSE(d.detailsButton->isVisible());
    EXPECT_FALSE(d.logButton->isVisible());
    EXPECT_FALSE(d.icon->pixmap().isNull());  // the installer bundle's own icon

    struct Case {
        int height;
        int iconY, statusY, progressY, metricsY, detailsHeight;
    };
    // The upper four views keep their distance from the top, so their y grows with the height:
    // from 94 to 190 the icon goes from 25 to 25 + 96 = 121. The buttons stay 20 above the bottom.
    // The details area is the height less 172, so 18 at 190 and 248 at 420, and 0 where that would
    // be negative.
    for (const Case c : {Case{94, 25, 44, 33, 11, 0}, Case{190, 121, 140, 129, 107, 18},
                         Case{420, 351, 370, 359, 337, 248}}) {
        SCOPED_TRACE(c.height);
        d.setContentHeight(c.height, false);
        const int h = d.window->contentHeight();
        ASSERT_EQ(h, c.height);
        using F = std::array<int, 4>;
        EXPECT_EQ(bottomLeftFrame(d.icon, h), (F{24, c.iconY, 44, 44}));
        EXPECT_EQ(bottomLeftFrame(d.status, h), (F{82, c.statusY, 384, 24}));
        EXPECT_EQ(bottomLeftFrame(d.progress, h), (F{82, c.progressY, 384, 8}));
        EXPECT_EQ(bottomLeftFrame(d.metrics, h), (F{82, c.metricsY, 384, 18}));
        EXPECT_EQ(bottomLeftFrame(d.detailsButton, h), (F{24, 20, 112, 34}));
        EXPECT_EQ(bottomLeftFrame(d.logButton, h), (F{144, 20, 112, 34}));
        EXPECT_EQ(bottomLeftFrame(d.button, h), (F{331, 20, 135, 34}));
        EXPECT_EQ(bottomLeftFrame(d.detailsScroll, h), (F{24, 66, 442, c.detailsHeight}));
    }
}

TEST_F(StartUpTest, GrowingKeepsTheTopEdge)
{
    auto& d = makeDelegate();
    d.buildWindow();
    // geometry() leaves out the window frame and is in screen coordinates, so an equal top means
    // that the added 96 pixels all went below.
    const int top = d.window->geometry().top();
    d.setContentHeight(190, false);
    EXPECT_EQ(d.window->geometry().top(), top);
    EXPECT_EQ(d.window->geometry().height(), 190);
}

}  // namespace
}  // namespace qb::test
