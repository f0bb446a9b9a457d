// The window's own controls: the colour picture and how a screen reader reads it, the
// one-panel status bar, and the slider's one notification per action.
#include "controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QSizeGrip>

#include "color_preview.h"

namespace {

// A plain widget is an unnamed filler to the accessibility layer; the picture is an image
// that describes what it shows.
class PictureAccessible : public QAccessibleWidget {
public:
    explicit PictureAccessible(TImage *picture)
        : QAccessibleWidget(picture, QAccessible::Graphic) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) {
            const QString description = static_cast<const TImage *>(object())->Description();
            if (!description.isEmpty()) return description;
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *MakePictureAccessible(const QString &className, QObject *object) {
    if (className != QLatin1String("TImage")) return nullptr;
    auto *picture = qobject_cast<TImage *>(object);
    return picture != nullptr ? new PictureAccessible(picture) : nullptr;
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
        QAccessible::installFactory(MakePictureAccessible);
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
    Show(Shows::Color, hsl & 0xFFFFFF);
}

void TImage::DescribeNoColor(Missing what) {
    Show(what == Missing::Lamp ? Shows::NoLamp : Shows::UnknownColor, 0);
}

void TImage::Show(Shows shows, uint32_t hsl) {
    // A repaint of the same colour tells nothing new.
    if (shows == shows_ && hsl == hsl_) return;
    shows_ = shows;
    hsl_ = hsl;
    // Without a reader listening this returns at once.
    QAccessibleEvent descriptionChanged(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&descriptionChanged);
}

QString TImage::Description() const {
    switch (shows_) {
    case Shows::Nothing:
        return QString();
    case Shows::NoLamp:
        return noLampWords_;
    case Shows::UnknownColor:
        return unknownColorWords_;
    case Shows::Color:
        break;
    }
    // The rule the preview is painted with, so the text names the very colour shown.
    const TColor rgb = HslToRgb(hsl_);
    const QString hex =
        QString::asprintf("#%02X%02X%02X", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
    const Hsl parts = UnpackHsl(hsl_);
    return colorWords_.arg(hex).arg(parts.h).arg(parts.s).arg(parts.l);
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
        emit changed();
        awaitingValue_ = true;
        awaitedPosition_ = sliderPosition();
    });
    connect(this, &QAbstractSlider::valueChanged, this, [this](int value) {
        if (awaitingValue_) {
            awaitingValue_ = false;
            if (value == awaitedPosition_) return;
        }
        emit changed();
    });
}
