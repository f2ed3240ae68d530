/*
 * Sets up the window's frame and turns a close event into a question to the shouldClose callback;
 * didClose runs only after a granted close.
 */
#include "app/installer_window.h"

#include <QCloseEvent>
#include <QWindow>

#include "platform/main_thread.h"

InstallerWindow::InstallerWindow(std::function<bool()> shouldClose, std::function<void()> didClose)
    : SheetWindow(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                  Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint),
      shouldClose_(std::move(shouldClose)),
      didClose_(std::move(didClose))
{
}

void InstallerWindow::setCloseButtonEnabled(bool enabled)
{
    Q_ASSERT(platform::isMainThread());
    if (closeButtonEnabled_ == enabled) return;
    closeButtonEnabled_ = enabled;
    // Through the platform window, which changes the frame's hints without
    // hiding the window as QWidget::setWindowFlag would.
    if (QWindow* handle = windowHandle()) handle->setFlag(Qt::WindowCloseButtonHint, enabled);
}

void InstallerWindow::closeEvent(QCloseEvent* event)
{
    // Needs a callable, since calling an empty std::function throws. The didClose callback may be
    // empty and is tested first.
    if (!shouldClose_()) {
        event->ignore();
        return;
    }
    event->accept();
    if (didClose_) didClose_();
}
