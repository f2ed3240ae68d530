#pragma once

#include <QIcon>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace platform {

// What an alert shows on its window: the application's icon, the message in
// bold over the informative text, and the buttons from the right edge
// leftwards in the order given, the first one marked as the default. Return
// presses the first button and Escape the last, wherever the keyboard focus
// is on the sheet. Every text is plain text.
class AlertSheet : public QWidget {
    Q_OBJECT
public:
    AlertSheet(QWidget* parent, const QIcon& icon, const std::string& messageText,
               const std::string& informativeText, const std::vector<std::string>& buttonTitles,
               std::function<void(std::size_t index)> pressed);

    QLabel* iconView() const { return icon_; }
    QLabel* messageView() const { return message_; }
    QLabel* informativeView() const { return informative_; }
    // In the order given: the first is the rightmost.
    const std::vector<QPushButton*>& buttons() const { return buttons_; }

    // The side of the square icon.
    static constexpr int iconSize = 48;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* icon_;
    QLabel* message_;
    QLabel* informative_;
    std::vector<QPushButton*> buttons_;
    std::function<void(std::size_t)> pressed_;
};

}  // namespace platform
