#include "controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QSizeGrip>

#include "color_preview.h"

namespace {

// A plain widget is an unnamed filler to the accessibility layer; the picture is an image.
QAccessibleInterface *PictureAccessible(const QString &className, QObject *object) {
    if (className == QLatin1String("TImage") && object != nullptr && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Graphic);
    return nullptr;
}

} // namespace

TImage::TImage(QWidget *parent, int width, int height)
    : QWidget(parent), picture_(width, height, QImage::Format_RGB32),
      //: What a screen reader says of the colour preview: the colour as #RRGGBB (%1), then
      //: the hue (%2), saturation (%3) and luminance (%4) of the sliders, each 0-255.
      colorWords_(tr("%1, hue %2, saturation %3, luminance %4")),
      //: What a screen reader says of the crossed-out preview when no lamp is listed.
      noLampWords_(tr("no lamp")),
      //: What a screen reader says of the crossed-out preview when the lamp could not be
      //: read.
      unknownColorWords_(tr("colour unknown")) {
    // Before the first query of any picture: Qt keeps the interface it made first.
    static const bool installed = [] {
        QAccessible::installFactory(PictureAccessible);
        return true;
    }();
    (void)installed;
    picture_.fill(Qt::white);
    resize(width, height);
}

void TImage::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.drawImage(0, 0, picture_);
}

void TImage::DescribeColor(uint32_t hsl) {
    // The rule the preview is painted with, so the text names the very colour shown.
    const TColor rgb = HslToRgb(hsl);
    const QString hex =
        QString::asprintf("#%02X%02X%02X", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
    SetDescription(
        colorWords_.arg(hex).arg((hsl >> 16) & 0xFF).arg((hsl >> 8) & 0xFF).arg(hsl & 0xFF));
}

void TImage::DescribeNoColor(Missing what) {
    SetDescription(what == Missing::Lamp ? noLampWords_ : unknownColorWords_);
}

void TImage::SetDescription(const QString &text) {
    // Qt announces the change (DescriptionChanged); a repaint of the same colour tells
    // nothing new.
    if (text != accessibleDescription()) setAccessibleDescription(text);
}

TStatusBar::TStatusBar(QWidget *parent) : QStatusBar(parent), panel_(new QLabel(this)) {
    panel_->setMinimumWidth(50);
    // The only panel spans the bar.
    addWidget(panel_, 1);
    if (auto *grip = findChild<QSizeGrip *>())
        //: What a screen reader calls the grip in the corner of the status bar.
        grip->setAccessibleName(tr("Resize window"));
}

QString TStatusBar::PanelText() const {
    return panel_->text();
}

void TStatusBar::SetPanelText(const QString &text) {
    panel_->setText(text);
    // A status bar's name is its passing message, which this one never shows.
    setAccessibleName(text);
}

TTrackBar::TTrackBar(QWidget *parent) : QSlider(Qt::Horizontal, parent) {
    // A user action is announced before its value is applied, also when the value stays.
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int) {
        awaitingValue_ = false;
        if (OnChange) OnChange();
        awaitingValue_ = true;
        awaitedPosition_ = sliderPosition();
    });
    connect(this, &QAbstractSlider::valueChanged, this, [this](int value) {
        if (awaitingValue_) {
            awaitingValue_ = false;
            if (value == awaitedPosition_) return;
        }
        if (OnChange) OnChange();
    });
}
