#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/alert_sheet.h"
#include "platform/window/sheet_window.h"

namespace platform {

// A question asked on a window, the stand-in for a sheet: drawn inside the
// window over its content (the window grows to hold it while it is shown),
// with the application's icon; its response is 1000 + the index of the
// pressed button (Return presses the first, Escape the last), or the code
// the program ends it with. Nothing is modal: the window's content is
// disabled while the question is shown, and a window manager's close request
// still reaches the window. Every text is shown as plain text. Main thread
// only.
class Alert {
public:
    enum class Style { warning, informational };
    static constexpr int firstButtonReturn = 1000;
    static constexpr int secondButtonReturn = 1001;
    static constexpr int abortResponse = -1001;

    Alert() = default;
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    // The style changes nothing shown: the sheet shows the application's
    // icon either way, as the platform does for an alert without an icon.
    void setStyle(Style style) { style_ = style; }
    void setMessageText(std::string text) { messageText_ = std::move(text); }
    void setInformativeText(std::string text) { informativeText_ = std::move(text); }
    void addButton(std::string title) { buttons_.push_back(std::move(title)); }

    Style style() const { return style_; }
    const std::string& messageText() const { return messageText_; }
    const std::string& informativeText() const { return informativeText_; }
    const std::vector<std::string>& buttons() const { return buttons_; }

    // Shows the sheet on `window` with the keyboard focus, disabling
    // `content` (a child of the window) until it ends; `completion` runs
    // exactly once on the main thread, with the response, when it ends.
    void beginSheet(SheetWindow* window, QWidget* content, std::function<void(int)> completion);
    // Ends an open sheet with `response`; nothing once it has ended.
    void endSheet(int response);
    bool isShown() const { return !completed_ && sheet_; }
    // The sheet while it is shown.
    AlertSheet* sheet() const { return sheet_; }

private:
    void complete(int response);
    // Takes the sheet off its window and gives the content back.
    void dismiss();

    Style style_ = Style::warning;
    std::string messageText_;
    std::string informativeText_;
    std::vector<std::string> buttons_;
    QPointer<SheetWindow> window_;
    QPointer<AlertSheet> sheet_;
    QPointer<QWidget> content_;
    std::function<void(int)> completion_;
    bool completed_ = false;
};

}  // namespace platform
