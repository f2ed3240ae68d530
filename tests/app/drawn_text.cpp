/*
 * Finds where a widget puts its text by painting it onto a device without pixels. drawnText
 * renders the widget into the device, which answers QPainter's questions about size and resolution
 * from that widget and supplies the recording engine. The engine turns each text item into a box
 * and appends it to its list. Device and list live for one call, so calls share no state.
 */
#include "app/drawn_text.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QWidget>

namespace qb::test {
namespace {

// Keeps each text item QPainter hands over; draws nothing. Claiming every
// feature keeps QPainter from turning text into paths for it.
class TextRecordingEngine : public QPaintEngine {
public:
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

    // Must be true: QPainter stays inactive when its engine fails to begin.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath&) override {}
    Type type() const override { return QPaintEngine::User; }

    // The origin lies on the baseline and y grows downwards: with origin y 20, ascent 12 and
    // descent 3, the box runs from 8 to 23. An item of spaces alone is still recorded, with zero
    // width.
    void drawTextItem(const QPointF& origin, const QTextItem& item) override
    {
        // A space that hangs past the line's end is not ink.
        QString visible = item.text();
        while (!visible.isEmpty() && visible.back().isSpace()) visible.chop(1);
        const qreal width = QFontMetricsF(item.font()).horizontalAdvance(visible);
        const QRectF box(origin.x(), origin.y() - item.ascent(), width, item.ascent() + item.descent());
        drawn.push_back({item.text(), painter()->combinedTransform().mapRect(box)});
    }

    std::vector<DrawnText> drawn;
};

class TextRecordingDevice : public QPaintDevice {
public:
    explicit TextRecordingDevice(const QWidget& like) : like_(like) {}
    QPaintEngine* paintEngine() const override { return &engine; }

    // Mutable because paintEngine() is const yet has to hand out an engine that records.
    mutable TextRecordingEngine engine;

protected:
    // The widget's own resolution keeps fonts sized in points at the same pixel size here, and a
    // pixel ratio of 1 keeps boxes in logical coordinates.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
            case PdmWidth:
                return like_.width();
            case PdmHeight:
                return like_.height();
            case PdmWidthMM:
                return like_.widthMM();
            case PdmHeightMM:
                return like_.heightMM();
            case PdmDpiX:
            case PdmPhysicalDpiX:
                return like_.logicalDpiX();
            case PdmDpiY:
            case PdmPhysicalDpiY:
                return like_.logicalDpiY();
            case PdmDepth:
                return 32;
            case PdmNumColors:
                return 0;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return static_cast<int>(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    const QWidget& like_;
};

}  // namespace

std::vector<DrawnText> drawnText(QWidget& widget)
{
    TextRecordingDevice device(widget);
    // The zero offset makes device coordinates the widget's own, and the empty region means the
    // whole widget.
    widget.render(&device, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    return device.engine.drawn;
}

}  // namespace qb::test
