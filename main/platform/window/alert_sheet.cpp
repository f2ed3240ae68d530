#include "platform/window/alert_sheet.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "platform/window/sheet_button.h"
#include "platform/window/word_breaking_label.h"

namespace platform {

namespace {

// The sheet's margin at its sides; a little less above and below.
constexpr int kMargin = 20;

QLabel* textView(QWidget* parent, const std::string& text, int pixelSize, QFont::Weight weight)
{
    // Plain text: texts carry bytes from servers, and Qt would guess rich
    // text. A path's long folder name breaks rather than running off the sheet.
    auto* label = new WordBreakingLabel(parent);
    label->setText(QString::fromStdString(text));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

}  // namespace

AlertSheet::AlertSheet(QWidget* parent, const QIcon& icon, const std::string& messageText,
                       const std::string& informativeText, const std::vector<std::string>& buttonTitles,
                       std::function<void(std::size_t index)> pressed)
    : QWidget(parent),
      icon_(new QLabel(this)),
      message_(textView(this, messageText, 13, QFont::Bold)),
      informative_(textView(this, informativeText, 12, QFont::Normal)),
      pressed_(std::move(pressed))
{
    // Opaque: nothing of the content under it shows through.
    setAutoFillBackground(true);
    icon_->setFixedSize(iconSize, iconSize);
    icon_->setPixmap(icon.pixmap(iconSize, iconSize));
    icon_->setAlignment(Qt::AlignCenter);
    informative_->setVisible(!informativeText.empty());

    // The first button at the right edge, each next one to the left of the
    // one before, as the platform's alert and GNOME's dialogs place them.
    // Made from left to right, so Tab moves through them in the order seen.
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(10);
    buttonRow->addStretch(1);
    buttons_.resize(buttonTitles.size());
    for (std::size_t i = buttonTitles.size(); i-- > 0;) {
        auto* button = new SheetButton(QString::fromStdString(buttonTitles[i]), this);
        // Return is the sheet's, not the focused button's (see keyPressEvent).
        button->setAutoDefault(false);
        button->setMinimumWidth(90);
        connect(button, &QPushButton::clicked, this, [this, i] { pressed_(i); });
        buttonRow->addWidget(button);
        buttons_[i] = button;
    }
    if (!buttons_.empty()) buttons_.front()->setDefault(true);

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(kMargin, kMargin - 4, kMargin, kMargin - 4);
    layout->setHorizontalSpacing(16);
    layout->setVerticalSpacing(6);
    layout->addWidget(icon_, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(message_, 0, 1);
    layout->addWidget(informative_, 1, 1);
    layout->setRowStretch(2, 1);
    layout->setRowMinimumHeight(2, 8);
    layout->addLayout(buttonRow, 3, 0, 1, 2);
    layout->setColumnStretch(1, 1);
}

void AlertSheet::keyPressEvent(QKeyEvent* event)
{
    if (buttons_.empty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (event->modifiers() & ~Qt::KeypadModifier) break;
            buttons_.front()->click();
            return;
        case Qt::Key_Escape:
            if (event->modifiers() != Qt::NoModifier) break;
            buttons_.back()->click();
            return;
        default:
            break;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace platform
