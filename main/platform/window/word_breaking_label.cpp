#include "platform/window/word_breaking_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <QtMath>
#include <algorithm>

namespace platform {

WordBreakingLabel::WordBreakingLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

QString WordBreakingLabel::displayedText() const
{
    // A line feed in plain text ends the line, as QPainter::drawText takes it.
    QString text = this->text();
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

int WordBreakingLabel::layOut(QTextLayout& layout, int width) const
{
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setText(displayedText());
    layout.setFont(font());
    layout.setTextOption(option);
    // Lines are spaced and set on whole pixels as a word-wrapped QLabel sets
    // them, so a text that needs no break keeps its height.
    const qreal leading = QFontMetricsF(font()).leading();
    qreal height = -leading;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(0, width));
        height = qCeil(height + leading);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return qCeil(std::max<qreal>(0, height));
}

int WordBreakingLabel::heightForWidth(int width) const
{
    if (text().isEmpty()) return QLabel::heightForWidth(width);
    const QMargins margins = contentsMargins();
    QTextLayout layout;
    return layOut(layout, width - margins.left() - margins.right()) + margins.top() + margins.bottom();
}

QSize WordBreakingLabel::sizeHint() const
{
    const int width = QLabel::sizeHint().width();
    return {width, heightForWidth(width)};
}

QSize WordBreakingLabel::minimumSizeHint() const
{
    // Any word can break, so one character is as narrow as the label gets.
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    return {metrics.maxWidth() + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

void WordBreakingLabel::paintEvent(QPaintEvent*)
{
    const QRect area = contentsRect();
    QTextLayout layout;
    layOut(layout, area.width());
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    layout.draw(&painter, area.topLeft());
}

}  // namespace platform
