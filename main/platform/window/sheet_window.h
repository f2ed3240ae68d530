#pragma once

#include <QPointer>
#include <QWidget>

namespace platform {

// A window whose sheets are drawn inside it: a sheet lies over the whole
// window, and the window grows at the bottom to hold it while it is shown,
// so no part of a question ever hangs outside the window's frame. The content
// view keeps its own height throughout: whoever lays out the content sees
// the content's height, never the sheet's, and when the sheet goes the
// window returns to the content's height of that moment. Main thread only.
class SheetWindow : public QWidget {
    Q_OBJECT
public:
    explicit SheetWindow(Qt::WindowFlags flags);

    QWidget* contentView() const { return content_; }
    int contentHeight() const { return sheet_ ? contentHeight_ : height(); }
    // Resizes the content, keeping the window's top edge where it is.
    void setContentHeight(int height);

    // Lays `sheet` (a child of this window) over the window and grows the
    // window to the sheet's height for the window's width; one at a time.
    void attachSheet(QWidget* sheet);
    // Takes the sheet off again; nothing for a sheet that is not attached.
    void detachSheet(QWidget* sheet);
    QWidget* attachedSheet() const { return sheet_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Sizes the window for the content and the sheet, and frames both.
    void fit();

    QWidget* content_;
    QPointer<QWidget> sheet_;
    // The content's height while a sheet is shown; else the window's.
    int contentHeight_ = 0;
};

}  // namespace platform
