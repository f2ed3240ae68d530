#include "platform/window/alert.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "platform/main_thread.h"

namespace platform {

Alert::~Alert()
{
    if (!box_) return;
    box_->disconnect();
    box_->hide();
    box_->deleteLater();
    if (content_) content_->setEnabled(true);
}

void Alert::beginSheet(QWidget* window, QWidget* content, std::function<void(int)> completion)
{
    Q_ASSERT(isMainThread());
    Q_ASSERT(!box_ && !completed_);
    completion_ = std::move(completion);
    content_ = content;

    auto* box = new QMessageBox(window);
    box_ = box;
    box->setWindowModality(Qt::NonModal);
    box->setIcon(style_ == Style::warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    // The box is a window of its own here: its title says which question it
    // is, for the window list and for tools that find it by name.
    box->setWindowTitle(QString::fromStdString(messageText_));
    box->setText(QString::fromStdString(messageText_));
    box->setInformativeText(QString::fromStdString(informativeText_));
    // The informative text's label takes its format on its own.
    for (auto* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);

    std::vector<QAbstractButton*> buttons;
    for (const auto& title : buttons_) {
        auto* button = box->addButton(QString::fromStdString(title), QMessageBox::AcceptRole);
        buttons.push_back(button);
    }
    if (buttons.empty()) buttons.push_back(box->addButton(QMessageBox::Ok));
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box->setEscapeButton(buttons.back());

    QObject::connect(box, &QMessageBox::buttonClicked, box, [this, buttons](QAbstractButton* clicked) {
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == clicked) complete(firstButtonReturn + static_cast<int>(i));
    });
    // A box closed some other way counts as its last button.
    QObject::connect(box, &QDialog::finished, box,
                     [this, buttons] { complete(firstButtonReturn + static_cast<int>(buttons.size()) - 1); });
    if (content_) content_->setEnabled(false);
    // Dropped from the top of the window's content and centred on it, as a
    // sheet is; a window manager may still place it its own way.
    box->adjustSize();
    const QPoint contentTop = window->mapToGlobal(QPoint(0, 0));
    box->move(contentTop.x() + (window->width() - box->width()) / 2, contentTop.y());
    box->show();
}

void Alert::endSheet(int response)
{
    Q_ASSERT(isMainThread());
    complete(response);
}

void Alert::complete(int response)
{
    if (completed_ || !box_) return;
    completed_ = true;
    if (content_) content_->setEnabled(true);
    QMessageBox* box = box_;
    box->disconnect();
    box->hide();
    box->deleteLater();
    box_ = nullptr;
    auto completion = std::move(completion_);
    if (completion) completion(response);
}

}  // namespace platform
