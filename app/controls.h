// The window's own controls: a picture, a one-panel status bar and a slider that notifies
// at every user action.
#pragma once

#include <QImage>
#include <QSlider>
#include <QStatusBar>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;

// A picture of the control's own size, changed only by drawing on it and shown as it is.
class TImage : public QWidget {
public:
    TImage(QWidget *parent, int width, int height);
    QImage &Picture() { return picture_; }
    const QImage &Picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage picture_;
};

// A status bar in panel mode with one panel spanning the bar.
class TStatusBar : public QStatusBar {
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
public:
    explicit TTrackBar(QWidget *parent);
    std::function<void()> OnChange;

private:
    // The value change that ends a user action belongs to that action.
    bool awaitingValue_ = false;
    int awaitedPosition_ = 0;
};
