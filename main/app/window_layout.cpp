/*
 * Positions the views, changes the window's height and fills the views for progress, failure and
 * cancellation. Height changes go through setContentHeight, which lays the views out again at each
 * step. Once the phase is canceling, ordinary status and progress updates are dropped, and the
 * cancellation's own text gets past that guard through showStatus.
 */
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVariantAnimation>
#include <algorithm>

#include "app/installer_delegate.h"
#include "app/installer_window.h"
#include "foundation/error_description.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/window/workspace.h"

namespace {

QString qstring(const std::string& text) { return QString::fromStdString(text); }

// A frame given with its origin at the content's bottom left, as the layout
// is specified, placed in Qt's top-left coordinates.
void place(QWidget* view, int contentHeight, int x, int y, int width, int height)
{
    // For the status line at height 190, y is 140 and the top becomes 190 - 140 - 24 = 26, the
    // same at any height. The buttons keep y at 20 instead, so their top moves from 136 at height
    // 190 to 366 at 420.
    view->setGeometry(x, contentHeight - y - height, width, height);
}

// User-perceived characters (extended grapheme clusters).
qsizetype characterCount(const QString& text)
{
    // Counts what a reader sees as one character: a letter followed by a combining accent is two
    // code units but counts once.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

// Tooltips are rich text when Qt guesses so; error texts carry server bytes.
QString plainToolTip(const std::string& text)
{
    return Qt::convertFromPlainText(qstring(text), Qt::WhiteSpaceNormal);
}

}  // namespace

void InstallerDelegate::layoutControls()
{
    Q_ASSERT(platform::isMainThread());
    if (!window) return;
    const int h = window->contentHeight();
    place(icon, h, 24, h - 69, 44, 44);
    place(status, h, 82, h - 50, 384, 24);
    place(progress, h, 82, h - 61, 384, 8);
    place(metrics, h, 82, h - 83, 384, 18);
    place(detailsButton, h, 24, 20, 112, 34);
    place(logButton, h, 144, 20, 112, 34);
    place(button, h, 331, 20, 135, 34);
    // The pane fills what is left between header and buttons: 248 at height 420 and 18 at 190. At
    // 94 the difference is negative, so it is held at zero.
    place(detailsScroll, h, 24, 66, 442, std::max(0, h - 172));
}

void InstallerDelegate::setContentHeight(int height, bool animated)
{
    Q_ASSERT(platform::isMainThread());
    if (!window) return;
    // The old animation stops before the current height is read, so the next one starts from where
    // the window is now and the two never compete.
    if (heightAnimation_) {
        heightAnimation_->stop();
        heightAnimation_->deleteLater();
        heightAnimation_ = nullptr;
    }
    const int current = window->contentHeight();
    // The views are placed even when the height is already right, so callers can count on a fresh
    // layout.
    if (current == height) {
        layoutControls();
        return;
    }
    if (!animated || timing_.animationDuration.count() <= 0) {
        window->setContentHeight(height);
        layoutControls();
        return;
    }
    // The top edge stays; the window grows or shrinks at the bottom.
    heightAnimation_ = new QVariantAnimation(this);
    heightAnimation_->setStartValue(current);
    heightAnimation_->setEndValue(height);
    heightAnimation_->setDuration(static_cast<int>(timing_.animationDuration.count()));
    // The views are placed again at every step, because Qt measures from the top while the buttons
    // and the pane keep their distance from the bottom edge.
    connect(heightAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        window->setContentHeight(value.toInt());
        layoutControls();
    });
    heightAnimation_->start();
}

void InstallerDelegate::setDetailsVisible(bool visible, bool animated)
{
    Q_ASSERT(platform::isMainThread());
    detailsVisible = visible;
    detailsButton->setText(qstring(L10n::text(visible ? "action.hide_details" : "action.show_details")));
    detailsScroll->setVisible(visible);
    // Hiding the details returns to the height with the button row, not to the compact one.
    setContentHeight(visible ? expandedContentHeight : actionContentHeight, animated);
}

void InstallerDelegate::toggleDetails() { setDetailsVisible(!detailsVisible, true); }

void InstallerDelegate::updateStatus(const std::string& text)
{
    Q_ASSERT(platform::isMainThread());
    // Once a cancellation is decided, only the cancellation's own texts show.
    if (phase == InstallationPhase::canceling) return;
    showStatus(text);
}

void InstallerDelegate::showStatus(const std::string& text)
{
    status->setText(qstring(text));
    // Clears what an earlier failure or download left behind, or its full error text and figures
    // would linger beside the new status.
    status->setToolTip(QString());
    metrics->setText(QString());
    InstallerLog::write("Status: " + text);
}

void InstallerDelegate::updateDownloadProgress(const DownloadProgress& value)
{
    Q_ASSERT(platform::isMainThread());
    // A value that arrives after a cancellation was decided would put the
    // download's texts back over "Canceling…".
    if (phase == InstallationPhase::canceling) return;
    // Truncates to whole percent: 0.999 gives 99, so rounding never shows 100 early.
    progress->setValue(static_cast<int>(value.fraction() * 100));
    // Writes the label directly, since showStatus would add a log line for each progress value.
    status->setText(qstring(L10n::text("status.downloading")));
    metrics->setText(qstring(value.detail()));
    status->setToolTip(QString());
}

void InstallerDelegate::present(const std::exception_ptr& error, bool writeLog)
{
    Q_ASSERT(platform::isMainThread());
    const std::string description = localizedDescription(error);
    if (writeLog) InstallerLog::write("Installation attempt failed: " + description);
    // An open details pane stays open, with its height and the button's title.
    setContentHeight(detailsVisible ? expandedContentHeight : actionContentHeight, true);
    // The label gets a short form; the full description goes to the tooltip and the details pane.
    status->setText(qstring(errorSummary(description)));
    status->setToolTip(plainToolTip(description));
    metrics->setText(qstring(L10n::text("error.retry_metrics")));
    detailsText->setPlainText(
        qstring(description + "\n\n" + L10n::text("error.log_file") + ":\n" + InstallerLog::url().string()));
    progress->setValue(0);
    button->setText(qstring(L10n::text("action.retry")));
    setButtonAction(ButtonAction::beginInstall);
    button->show();
    button->setEnabled(true);
    detailsButton->setText(
        qstring(L10n::text(detailsVisible ? "action.hide_details" : "action.show_details")));
    detailsButton->show();
    logButton->show();
}

std::string InstallerDelegate::errorSummary(const std::string& description) const
{
    std::string prefix = L10n::text("error.verification_installation");
    // Removes the placeholders so that the text can be compared as a prefix: "X: %@" becomes "X:
    // ". An empty text would match every description and always give the generic summary.
    for (std::size_t at; (at = prefix.find("%@")) != std::string::npos;) prefix.erase(at, 2);
    std::string generic = L10n::text("error.generic");
    if (description.find('\n') != std::string::npos) return generic;
    // Exactly 150 characters still pass; 151 give the generic text.
    if (characterCount(qstring(description)) > 150) return generic;
    if (description.starts_with(prefix)) return generic;
    return description;
}

void InstallerDelegate::presentCanceledInstallation()
{
    Q_ASSERT(platform::isMainThread());
    // Not updateStatus, which would drop this text while the phase is still canceling.
    showStatus(L10n::text("status.canceled"));
    setContentHeight(actionContentHeight, true);
    button->setText(qstring(L10n::text("action.close")));
    setButtonAction(ButtonAction::closeWindow);
    button->show();
    button->setEnabled(true);
}

void InstallerDelegate::showLog()
{
    Q_ASSERT(platform::isMainThread());
    logIfHoldingLock("User requested the log in Finder");
    platform::Workspace::revealInFileViewer(InstallerLog::url());
}

void InstallerDelegate::closeWindow()
{
    Q_ASSERT(platform::isMainThread());
    // Ends the whole application and not just the window, subject to the checks in terminate().
    terminate();
}
