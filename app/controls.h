// The window's own controls: a picture, a one-panel status bar and a slider that notifies
// at every user action.
#pragma once

#include <QImage>
#include <QSlider>
#include <QStatusBar>
#include <QString>
#include <QWidget>
#include <cstdint>

class QLabel;

// A picture of the control's own size, changed only by drawing on it and shown as it is.
// The desktop's accessibility layer reads it as an image whose description says what the
// colour preview drawn on it shows; each change of it is announced.
class TImage : public QWidget {
    Q_OBJECT

public:
    TImage(QWidget *parent, int width, int height);
    QImage &Picture() { return picture_; }
    const QImage &Picture() const { return picture_; }

    // The preview of a packed HSL colour: "#RRGGBB" of the colour the lamp's rule paints
    // for it, then its hue, saturation and luminance.
    void DescribeColor(uint32_t hsl);
    // The crossed-out look: no lamp listed, or the colour of the listed lamp unknown.
    enum class Missing { Lamp, Color };
    void DescribeNoColor(Missing what);
    // The description as the accessibility layer reads it; empty before the first preview.
    QString Description() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    enum class Shows { Nothing, Color, NoLamp, UnknownColor };
    void Show(Shows shows, uint32_t hsl);

    QImage picture_;
    // The text is made only when a reader asks: a slider step costs no more than this.
    Shows shows_ = Shows::Nothing;
    uint32_t hsl_ = 0;
    // Translated once, as the other texts of the window are.
    QString colorWords_;
    QString noLampWords_;
    QString unknownColorWords_;
};

// A status bar in panel mode with one panel spanning the bar. The accessibility layer reads
// the panel's text as the bar's own; the size grip is named.
class TStatusBar : public QStatusBar {
    Q_OBJECT

public:
    explicit TStatusBar(QWidget *parent);
    QString PanelText() const;
    void SetPanelText(const QString &text);

private:
    QLabel *panel_;
};

// A slider that notifies at every user action (key, click, each drag step), also when the
// thumb already sits at its end, and at a move by the program only when the position
// changes: once per action, never twice.
class TTrackBar : public QSlider {
    Q_OBJECT

public:
    explicit TTrackBar(QWidget *parent);

signals:
    // Once per user action, and at a move by the program that changes the position.
    void changed();

private:
    // The value change that ends a user action belongs to that action.
    bool awaitingValue_ = false;
    int awaitedPosition_ = 0;
};
