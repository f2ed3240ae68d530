/*
 * Holds a window at a fixed size that grows while an attached sheet needs more height. The
 * content's height is kept apart from the window's, and fit derives the geometry of window,
 * content and sheet from it. Attaching, detaching and changing the content's height all go through
 * fit.
 */
#include "platform/window/sheet_window.h"

#include <algorithm>

#include "platform/main_thread.h"

namespace platform {

SheetWindow::SheetWindow(Qt::WindowFlags flags) : QWidget(nullptr, flags), content_(new QWidget(this)) {}

void SheetWindow::setContentHeight(int height)
{
    Q_ASSERT(isMainThread());
    contentHeight_ = height;
    fit();
}

void SheetWindow::attachSheet(QWidget* sheet)
{
    Q_ASSERT(isMainThread());
    Q_ASSERT(sheet && sheet->parentWidget() == this && !sheet_);
    // Taken before fit runs, while the window is still exactly as high as its content.
    contentHeight_ = height();
    sheet_ = sheet;
    sheet->ensurePolished();
    sheet->raise();
    fit();
    sheet->show();
}

void SheetWindow::detachSheet(QWidget* sheet)
{
    Q_ASSERT(isMainThread());
    if (!sheet_ || sheet_ != sheet) return;
    // Cleared before fit, so that the window is sized for the content alone.
    sheet_ = nullptr;
    sheet->hide();
    fit();
}

void SheetWindow::fit()
{
    int height = contentHeight_;
    if (sheet_) {
        const int sheetHeight =
            sheet_->hasHeightForWidth() ? sheet_->heightForWidth(width()) : sheet_->sizeHint().height();
        height = std::max(height, sheetHeight);
    }
    // The top edge stays; the window grows or shrinks at the bottom. A fixed
    // size: the user does not resize this window.
    setFixedSize(width(), height);
    content_->setGeometry(0, 0, width(), contentHeight_);
    if (sheet_) sheet_->setGeometry(rect());
}

void SheetWindow::resizeEvent(QResizeEvent* event)
{
    content_->setGeometry(0, 0, width(), contentHeight());
    if (sheet_) sheet_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

}  // namespace platform
