// How each prompt reads on the installer's window: the sheet lies inside the
// window, shows the installer's icon, keeps its texts short at the window's
// width, takes the keyboard, and leaves the window as the content wants it.
// A picture of each sheet is left in <build>/test-output/app.
#include <gmock/gmock.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWindow>
#include <cmath>
#include <optional>

#include "app/drawn_text.h"
#include "app/installer_window.h"
#include "app/sheet_buttons.h"
#include "app/window_fixture.h"
#include "foundation/l10n.h"
#include "platform/window/workspace.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;

struct Prompt {
    const char* name;
    const char* titleKey;
    std::string informativeText;
    std::vector<std::string> buttonKeys;
    bool allowsCancellation;
    InstallationPhase phase;
};

// Every prompt the installer asks, with its texts from the bundle's strings
// table; the region question names a usual install location.
std::vector<Prompt> prompts()
{
    const std::string usualDestination = "/home/alexandra/Applications/Quillbox.app";
    return {
        {"replace",
         "prompt.replace_title",
         L10n::text("prompt.replace_existing"),
         {"action.continue", "action.cancel"},
         true,
         InstallationPhase::checking},
        {"switch-region",
         "prompt.switch_region_title",
         L10n::format("prompt.region_restore_previous", usualDestination),
         {"action.continue", "action.cancel"},
         true,
         InstallationPhase::checking},
        {"quit",
         "prompt.ready_title",
         L10n::text("prompt.ready_body"),
         {"action.quit_and_install", "action.cancel"},
         true,
         InstallationPhase::waitingForQuit},
        {"quit-again",
         "prompt.running_title",
         L10n::text("prompt.running_body"),
         {"action.retry", "action.cancel"},
         true,
         InstallationPhase::waitingForQuit},
        {"cancel",
         "prompt.cancel_title",
         L10n::text("prompt.cancel_body"),
         {"action.cancel_install", "action.continue_install"},
         true,
         InstallationPhase::downloading},
        {"cancel-ready",
         "prompt.cancel_title",
         L10n::text("prompt.cancel_ready_body"),
         {"action.cancel_install", "action.continue_install"},
         true,
         InstallationPhase::waitingForQuit},
        {"installing",
         "prompt.installing_title",
         L10n::text("prompt.installing_body"),
         {"action.ok"},
         false,
         InstallationPhase::installing},
    };
}

// The space `label`'s text needs at the label's width.
QRect neededFor(const QLabel* label)
{
    return QFontMetrics(label->font())
        .boundingRect(QRect(0, 0, label->contentsRect().width(), 100000), Qt::TextWordWrap | Qt::AlignLeft,
                      label->text());
}

// `label`'s text as drawn, one string a line: the pieces drawn on a line
// joined in order.
std::vector<QString> drawnLines(QLabel& label)
{
    const qreal lineSpacing = QFontMetricsF(label.font()).lineSpacing();
    std::vector<std::pair<qreal, QString>> lines;
    for (const DrawnText& piece : drawnText(label)) {
        if (lines.empty() || std::abs(piece.box.top() - lines.back().first) > lineSpacing / 2)
            lines.emplace_back(piece.box.top(), QString());
        lines.back().second += piece.text;
    }
    std::vector<QString> texts;
    texts.reserve(lines.size());
    for (const auto& line : lines) texts.push_back(line.second);
    return texts;
}

// The words of `text` that a line ends inside, words lying between white
// space and the slashes of a path; none when the lines are not the text in
// order, with only white space left out where one ends.
std::optional<std::vector<std::string>> wordsBrokenBetween(const std::vector<QString>& lines,
                                                           const QString& text)
{
    const auto inWord = [&](qsizetype i) { return !text[i].isSpace() && text[i] != '/'; };
    std::vector<std::string> broken;
    qsizetype at = 0;
    for (const QString& line : lines) {
        if (line.isEmpty() || text.mid(at, line.size()) != line) return std::nullopt;
        at += line.size();
        if (at < text.size() && inWord(at - 1) && inWord(at)) {
            qsizetype start = at;
            while (start > 0 && inWord(start - 1)) --start;
            qsizetype end = at;
            while (end < text.size() && inWord(end)) ++end;
            broken.push_back(text.mid(start, end - start).toStdString());
        }
        while (at < text.size() && text[at].isSpace()) ++at;
    }
    if (at != text.size()) return std::nullopt;
    return broken;
}

class PromptSheetTest : public InstallerWindowTest {
protected:
    // Shows the prompt through the delegate, as its builder does, in the
    // prompt's phase on the compact window; the response lands in `response`.
    std::shared_ptr<platform::Alert> show(const Prompt& prompt)
    {
        response_.reset();
        delegate->setPhase(prompt.phase);
        auto alert = std::make_shared<platform::Alert>();
        alert->setStyle(platform::Alert::Style::informational);
        alert->setMessageText(text(prompt.titleKey));
        alert->setInformativeText(prompt.informativeText);
        for (const auto& key : prompt.buttonKeys) alert->addButton(text(key));
        task_ = platform::MainTask::start(
            [this, alert, prompt](platform::CancellationToken) -> QCoro::Task<void> {
                response_ = co_await delegate->presentAlert(alert, prompt.allowsCancellation);
            });
        EXPECT_TRUE(shownAlert() == alert);
        spinBriefly();
        return alert;
    }
    bool waitForResponse()
    {
        return spinUntil([&] { return response_.has_value() && !shownAlert(); });
    }
    // The window back in its own state: the content's height, the content
    // usable again, no sheet.
    void expectWindowAsItsContentWants(int contentHeight)
    {
        const auto& window = *delegate->window;
        EXPECT_EQ(window.contentHeight(), contentHeight);
        EXPECT_EQ(window.height(), contentHeight);
        EXPECT_EQ(window.contentView()->geometry(), window.rect());
        EXPECT_TRUE(window.contentView()->isEnabled());
        EXPECT_FALSE(window.attachedSheet());
        // The views sit where the layout puts them for that height.
        EXPECT_EQ(delegate->button->geometry(), QRect(331, contentHeight - 20 - 34, 135, 34));
    }

    std::optional<int> response_;
    platform::MainTask task_;
};

TEST_F(PromptSheetTest, EachPromptLiesInsideTheWindowWithTheInstallersIconAndShortTexts)
{
    auto& d = makeDelegate();
    d.buildWindow();
    ASSERT_EQ(d.window->contentHeight(), d.compactContentHeight);
    const QImage installerIcon =
        platform::Workspace::iconForBundle(bundle).pixmap(platform::AlertSheet::iconSize).toImage();
    ASSERT_FALSE(installerIcon.isNull());
    const fs::path pictures = fs::path(QB_BUILD_DIR) / "test-output" / "app";
    fs::create_directories(pictures);

    for (const Prompt& prompt : prompts()) {
        SCOPED_TRACE(prompt.name);
        const auto alert = show(prompt);
        platform::AlertSheet* sheet = alert->sheet();
        ASSERT_TRUE(sheet);
        const InstallerWindow& window = *d.window;
        ASSERT_TRUE(sheet->isVisible());
        d.window->grab().save(
            QString::fromStdString((pictures / ("sheet-" + std::string(prompt.name) + ".png")).string()));

        // Over the whole window, which has grown to hold it; the content
        // keeps its own height underneath.
        EXPECT_EQ(sheet->geometry(), window.rect());
        EXPECT_GE(window.height(), sheet->heightForWidth(window.width()));
        EXPECT_EQ(window.width(), 490);
        EXPECT_EQ(window.contentHeight(), d.compactContentHeight);
        for (const QWidget* view : sheet->findChildren<QWidget*>()) {
            if (!view->isVisible()) continue;
            const QRect inWindow(view->mapTo(&window, QPoint(0, 0)), view->size());
            EXPECT_TRUE(window.rect().contains(inWindow)) << view->metaObject()->className();
        }

        // The texts as given, plain, whole, and at most three lines each.
        for (const auto& [label, expected] :
             {std::pair{sheet->messageView(), alert->messageText()},
              std::pair{sheet->informativeView(), alert->informativeText()}}) {
            EXPECT_EQ(label->text().toStdString(), expected);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            const QRect needed = neededFor(label);
            const int lineSpacing = QFontMetrics(label->font()).lineSpacing();
            EXPECT_LE((needed.height() + lineSpacing / 2) / lineSpacing, 3) << expected;
            EXPECT_LE(needed.width(), label->contentsRect().width()) << expected;
            EXPECT_LE(needed.height(), label->contentsRect().height()) << expected;
        }

        // The installer's icon, no stock warning or information sign.
        EXPECT_EQ(sheet->iconView()->pixmap().toImage().convertToFormat(installerIcon.format()),
                  installerIcon);

        // The buttons in order from the right edge, the first one focused;
        // Return answers it and Escape the last.
        ASSERT_EQ(sheet->buttons().size(), prompt.buttonKeys.size());
        for (std::size_t i = 0; i < prompt.buttonKeys.size(); ++i)
            EXPECT_EQ(sheet->buttons()[i]->text().toStdString(), text(prompt.buttonKeys[i]));
        expectButtonsFromTheRightEdge(*sheet);
        EXPECT_EQ(sheet->windowHandle()->title().toStdString(), alert->messageText());

        answer(Qt::Key_Return);
        ASSERT_TRUE(waitForResponse());
        EXPECT_EQ(response_, 1000);
        expectWindowAsItsContentWants(d.compactContentHeight);

        show(prompt);
        answer(Qt::Key_Escape);
        ASSERT_TRUE(waitForResponse());
        EXPECT_EQ(response_, 1000 + static_cast<int>(prompt.buttonKeys.size()) - 1);
        expectWindowAsItsContentWants(d.compactContentHeight);
    }
}

// A location whose folder name alone is wider than the sheet's text column:
// the name breaks inside, and every character of the question shows.
TEST_F(PromptSheetTest, ALongFolderNameBreaksAndShowsWhole)
{
    auto& d = makeDelegate();
    d.buildWindow();
    Prompt prompt = prompts()[1];
    ASSERT_STREQ(prompt.name, "switch-region");
    const std::string folder(90, 'w');
    prompt.informativeText =
        L10n::format("prompt.region_restore_previous", "/home/alexandra/" + folder + "/Quillbox.app");
    const auto alert = show(prompt);
    platform::AlertSheet* sheet = alert->sheet();
    ASSERT_TRUE(sheet);
    const fs::path pictures = fs::path(QB_BUILD_DIR) / "test-output" / "app";
    fs::create_directories(pictures);
    d.window->grab().save(QString::fromStdString((pictures / "sheet-long-folder-name.png").string()));

    for (QLabel* label : {sheet->messageView(), sheet->informativeView()}) {
        const std::vector<DrawnText> drawn = drawnText(*label);
        QString shown;
        for (const DrawnText& piece : drawn) {
            EXPECT_TRUE(QRectF(label->rect()).contains(piece.box))
                << piece.text.toStdString() << " drawn outside " << label->width() << "x" << label->height();
            shown += piece.text;
        }
        EXPECT_EQ(shown.simplified().remove(' '), label->text().simplified().remove(' '))
            << "nothing left out";
    }
    EXPECT_TRUE(d.window->rect().contains(
        QRect(sheet->informativeView()->mapTo(d.window.get(), QPoint()), sheet->informativeView()->size())));
    answer(Qt::Key_Escape);
    ASSERT_TRUE(waitForResponse());
}

// A sheet's text of ordinary words wraps onto lines that end between words;
// of a location whose folder name is wider than the text column, only that
// name breaks inside (a path may also break at its slashes).
TEST_F(PromptSheetTest, TextsWrapBetweenWordsAndBreakInsideOnlyAWordTooWide)
{
    auto& d = makeDelegate();
    d.buildWindow();
    const std::string folder(90, 'w');
    Prompt longName = prompts()[1];
    ASSERT_STREQ(longName.name, "switch-region");
    longName.informativeText =
        L10n::format("prompt.region_restore_previous", "/home/alexandra/" + folder + "/Quillbox.app");
    for (const auto& [prompt, tooWide] :
         {std::pair{prompts()[0], std::string()}, std::pair{longName, folder}}) {
        SCOPED_TRACE(prompt.name);
        const auto alert = show(prompt);
        ASSERT_TRUE(alert->sheet());
        QLabel& label = *alert->sheet()->informativeView();
        const std::vector<QString> lines = drawnLines(label);
        EXPECT_GE(lines.size(), 2u);
        const auto brokenWords = wordsBrokenBetween(lines, label.text());
        ASSERT_TRUE(brokenWords) << "drawn whole, in order";
        const std::vector<std::string>& broken = *brokenWords;
        if (tooWide.empty()) {
            EXPECT_THAT(broken, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(broken, ::testing::Not(::testing::IsEmpty()));
            EXPECT_THAT(broken, ::testing::Each(tooWide));
        }
        answer(Qt::Key_Escape);
        ASSERT_TRUE(waitForResponse());
    }
}

// The window manager's close request reaches the window's ladder while a
// sheet covers it: a prompt that allows it is ended and the installer quits;
// the notice stays and the close is refused while installing.
TEST_F(PromptSheetTest, ACloseRequestStillReachesTheLadderUnderEachPrompt)
{
    for (const Prompt& prompt : prompts()) {
        SCOPED_TRACE(prompt.name);
        exits = 0;
        auto& d = makeDelegate();
        d.buildWindow();
        const auto alert = show(prompt);
        const std::size_t before = logMessages().size();

        requestWindowClose();
        spinBriefly();
        const auto log = logMessages();
        const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
        EXPECT_TRUE(d.window->isVisible());
        if (prompt.allowsCancellation) {
            ASSERT_TRUE(waitForResponse());
            EXPECT_EQ(response_, -1001);
            EXPECT_THAT(after,
                        ::testing::Contains("Termination requested while an installer prompt was open"));
            EXPECT_TRUE(spinUntil([&] { return exits == 1; }));
            expectWindowAsItsContentWants(d.compactContentHeight);
        } else {
            // Installing: refused, and the open notice is not shown twice.
            EXPECT_EQ(shownAlert(), alert);
            EXPECT_EQ(exits, 0);
            d.setPhase(InstallationPhase::idle);
            requestWindowClose();
            EXPECT_EQ(exits, 1);
        }
        task_ = {};
        delegate.reset();
    }
}

// A sheet shown while the window grows or shrinks, and ended by the program
// before the animation is over: the window holds the sheet throughout and
// ends at the content's height with the views laid out for it.
TEST_F(PromptSheetTest, ASheetEndedDuringAHeightAnimationLeavesTheLayoutOfTheNewHeight)
{
    struct Case {
        int from;
        int to;
    };
    // The animation runs only in the short steps below, about a second of its
    // twenty: a busy machine cannot make it end in them.
    InstallerTiming slow = fastTiming();
    slow.animationDuration = std::chrono::seconds(20);
    for (const Case c : {Case{94, 190}, Case{190, 94}, Case{420, 94}}) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        auto& d = makeDelegate(slow);
        d.buildWindow();
        d.setContentHeight(c.from, false);
        d.setContentHeight(c.to, true);
        auto* animation = d.findChild<QVariantAnimation*>();
        ASSERT_TRUE(animation);
        // Held between its steps, so each check sees it under way.
        const auto stepOnce = [&] {
            const QVariant before = animation->currentValue();
            animation->resume();
            const bool moved = spinUntil([&] { return animation->currentValue() != before; });
            animation->pause();
            return moved;
        };
        animation->pause();
        ASSERT_TRUE(stepOnce());

        const auto alert = show(prompts()[0]);
        const QWidget* sheet = alert->sheet();
        const int needed = sheet->heightForWidth(d.window->width());
        for (int step = 0; step < 3; ++step) {
            ASSERT_TRUE(stepOnce());
            // The content follows the animation, whatever the sheet needs.
            EXPECT_EQ(d.window->contentHeight(), animation->currentValue().toInt());
            EXPECT_EQ(sheet->geometry(), d.window->rect());
            EXPECT_EQ(d.window->height(), std::max(needed, d.window->contentHeight()));
            EXPECT_EQ(d.window->contentView()->geometry(), QRect(0, 0, 490, d.window->contentHeight()));
        }
        ASSERT_NE(d.window->contentHeight(), c.to) << "the animation is still under way";

        d.activeAlert->endSheet(platform::Alert::secondButtonReturn);
        ASSERT_TRUE(waitForResponse());
        EXPECT_EQ(response_, 1001);
        EXPECT_EQ(d.window->height(), d.window->contentHeight());
        animation->setCurrentTime(animation->duration());  // the rest of it at once
        animation->resume();
        ASSERT_TRUE(spinUntil([&] { return d.window->contentHeight() == c.to; }));
        spinBriefly();
        expectWindowAsItsContentWants(c.to);
        task_ = {};
        delegate.reset();
    }
}

}  // namespace
}  // namespace qb::test
