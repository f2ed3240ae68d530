#pragma once

#include <QLabel>

class QTextLayout;

namespace platform {

// A plain-text label that wraps its lines at word boundaries as a word-wrapped
// QLabel does, and breaks a word anywhere inside it when the word alone is
// wider than the line. A path with a long folder name then shows whole,
// over more lines, instead of being cut off at the label's edge.
class WordBreakingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WordBreakingLabel(QWidget* parent = nullptr);

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines of `width`; returns the height they take.
    int layOut(QTextLayout& layout, int width) const;
    QString displayedText() const;
};

}  // namespace platform
