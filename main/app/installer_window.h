#pragma once

#include <QWidget>
#include <functional>

// The installer's one window: fixed width, a content view that holds the
// eight views, and a close request that the delegate decides on.
class InstallerWindow : public QWidget {
    Q_OBJECT
public:
    explicit InstallerWindow(std::function<bool()> shouldClose, std::function<void()> didClose);

    QWidget* contentView() const { return content_; }
    int contentHeight() const { return height(); }
    // Resizes the content, keeping the window's top edge where it is.
    void setContentHeight(int height);

    bool isCloseButtonEnabled() const { return closeButtonEnabled_; }
    void setCloseButtonEnabled(bool enabled);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::function<bool()> shouldClose_;
    std::function<void()> didClose_;
    QWidget* content_;
    bool closeButtonEnabled_ = true;
};
