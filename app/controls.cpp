#include "controls.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>

TImage::TImage(QWidget *parent, int width, int height)
    : QWidget(parent), picture_(width, height, QImage::Format_RGB32) {
    picture_.fill(Qt::white);
    resize(width, height);
}

void TImage::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.drawImage(0, 0, picture_);
}

TStatusBar::TStatusBar(QWidget *parent) : QStatusBar(parent), panel_(new QLabel(this)) {
    panel_->setMinimumWidth(50);
    // The only panel spans the bar.
    addWidget(panel_, 1);
}

QString TStatusBar::PanelText() const {
    return panel_->text();
}

void TStatusBar::SetPanelText(const QString &text) {
    panel_->setText(text);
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
