// The lamp's integer HSL rule, and the painting of the colour preview and of the crossed-out one.
#include "color_preview.h"

#include <QPainter>
#include <algorithm>

#include "lamp_colour_rule.h"

int32_t HueToChannel(int32_t m1, int32_t m2, int32_t h) {
    return lampcolour::HueToChannel(m1, m2, h);
}

TColor HslToRgb(uint32_t hsl) {
    const int32_t rgb = lampcolour::HslToRgb(static_cast<int32_t>(hsl & 0xFFFFFFu));
    // TColor keeps red in its low byte.
    return static_cast<TColor>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
}

QColor ToQColor(TColor color) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

namespace {

// A filled rectangle with a 1-pixel outline on the outermost pixels. Written straight into
// the picture: a painter costs more than the whole slider step it serves.
void FramedBox(QImage &picture, QRgb fill, QRgb outline) {
    const int w = picture.width();
    const int h = picture.height();
    if (w <= 0 || h <= 0) return;
    if (picture.format() != QImage::Format_RGB32)
        picture = picture.convertToFormat(QImage::Format_RGB32);
    picture.fill(fill);
    auto line = [&picture](int y) { return reinterpret_cast<QRgb *>(picture.scanLine(y)); };
    std::fill_n(line(0), w, outline);
    std::fill_n(line(h - 1), w, outline);
    for (int y = 1; y < h - 1; ++y) {
        QRgb *pixels = line(y);
        pixels[0] = outline;
        pixels[w - 1] = outline;
    }
}

} // namespace

void PaintColorPreview(QImage &picture, TColor color) {
    FramedBox(picture, ToQColor(color).rgb(), qRgb(0, 0, 0));
}

void PaintNoDevicePreview(QImage &picture) {
    FramedBox(picture, qRgb(192, 192, 192), qRgb(128, 128, 128));
    const int w = picture.width();
    const int h = picture.height();
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Wide strokes with round ends, so the cross reaches into the corners.
    painter.setPen(QPen(QColor(160, 160, 160), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(0, h, w, 0);
    painter.setPen(QPen(QColor(96, 96, 96), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(0, h, w, 0);
}
