/*
 * Measures the text against the contents area on each paint, letting QLabel draw what fits and
 * drawing a shortened copy of what does not.
 */
#include "app/eliding_label.h"

#include <QPainter>
#include <QStyle>

void ElidingLabel::paintEvent(QPaintEvent* event)
{
    const QRect area = contentsRect();
    const QFontMetrics metrics = fontMetrics();
    if (metrics.horizontalAdvance(text()) <= area.width()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}
