#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// A question asked on a window, the stand-in for a sheet: a message box on
// the window whose response is 1000 + the index of the pressed button (Return
// presses the first, Escape the last), or the code the program ends it with.
// The box is not window-modal, because Qt drops a window manager's close
// request while a window-modal box is open; the window's content is disabled
// instead while the question is shown, and the request still reaches the
// window. Every text is shown as plain text. Main thread only.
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

    void setStyle(Style style) { style_ = style; }
    void setMessageText(std::string text) { messageText_ = std::move(text); }
    void setInformativeText(std::string text) { informativeText_ = std::move(text); }
    void addButton(std::string title) { buttons_.push_back(std::move(title)); }

    Style style() const { return style_; }
    const std::string& messageText() const { return messageText_; }
    const std::string& informativeText() const { return informativeText_; }
    const std::vector<std::string>& buttons() const { return buttons_; }

    // Shows the box on `window`, disabling `content` (a child of the window)
    // until the box ends; `completion` runs exactly once on the main thread,
    // with the response, when it ends.
    void beginSheet(QWidget* window, QWidget* content, std::function<void(int)> completion);
    // Ends an open box with `response`; nothing once it has ended.
    void endSheet(int response);
    bool isShown() const { return !completed_ && box_; }
    // The box while it is shown, for tests that press its buttons.
    QMessageBox* box() const { return box_; }

private:
    void complete(int response);

    Style style_ = Style::warning;
    std::string messageText_;
    std::string informativeText_;
    std::vector<std::string> buttons_;
    QPointer<QMessageBox> box_;
    QPointer<QWidget> content_;
    std::function<void(int)> completion_;
    bool completed_ = false;
};

}  // namespace platform
