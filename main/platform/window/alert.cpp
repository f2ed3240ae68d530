#include "platform/window/alert.h"

#include <QPushButton>
#include <QWindow>

#include "platform/bundle.h"
#include "platform/main_thread.h"
#include "platform/window/workspace.h"

namespace platform {

namespace {

// The icon the platform gives an alert that sets none: the application's,
// from the main bundle; none when the bundle names none.
QIcon applicationIcon()
{
    try {
        return Workspace::iconForBundle(Bundle::main().bundlePath());
    } catch (...) {
        return {};
    }
}

}  // namespace

Alert::~Alert() { dismiss(); }

void Alert::beginSheet(SheetWindow* window, QWidget* content, std::function<void(int)> completion)
{
    Q_ASSERT(isMainThread());
    Q_ASSERT(window && !sheet_ && !completed_);
    completion_ = std::move(completion);
    window_ = window;
    content_ = content;

    std::vector<std::string> titles = buttons_;
    if (titles.empty()) titles.push_back("OK");
    auto* sheet =
        new AlertSheet(window, applicationIcon(), messageText_, informativeText_, titles,
                       [this](std::size_t index) { complete(firstButtonReturn + static_cast<int>(index)); });
    sheet_ = sheet;
    // A window of its own inside the installer's window, named after its
    // question, as a sheet is the alert's own window: the window list and
    // tools that find windows by name find it.
    sheet->setAttribute(Qt::WA_NativeWindow);
    sheet->winId();
    if (QWindow* handle = sheet->windowHandle()) handle->setTitle(QString::fromStdString(messageText_));

    if (content_) content_->setEnabled(false);
    window->attachSheet(sheet);
    sheet->buttons().front()->setFocus(Qt::OtherFocusReason);
}

void Alert::endSheet(int response)
{
    Q_ASSERT(isMainThread());
    complete(response);
}

void Alert::complete(int response)
{
    if (completed_ || !sheet_) return;
    completed_ = true;
    dismiss();
    auto completion = std::move(completion_);
    if (completion) completion(response);
}

void Alert::dismiss()
{
    if (!sheet_) return;
    AlertSheet* sheet = sheet_;
    sheet_ = nullptr;
    if (window_) window_->detachSheet(sheet);
    if (content_) content_->setEnabled(true);
    // Not at once: a button's click is what may have ended it.
    sheet->deleteLater();
}

}  // namespace platform
