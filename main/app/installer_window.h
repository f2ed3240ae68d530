#pragma once

#include <functional>

#include "platform/window/sheet_window.h"

// The installer's one window: fixed width, a content view that holds the
// eight views, sheets drawn inside it, and a close request that the delegate
// decides on.
class InstallerWindow : public platform::SheetWindow {
    Q_OBJECT
public:
    explicit InstallerWindow(std::function<bool()> shouldClose, std::function<void()> didClose);

    bool isCloseButtonEnabled() const { return closeButtonEnabled_; }
    void setCloseButtonEnabled(bool enabled);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<bool()> shouldClose_;
    std::function<void()> didClose_;
    bool closeButtonEnabled_ = true;
};
