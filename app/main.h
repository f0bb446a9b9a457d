// The lamp control application: start-up step, the control window and its colour handling.
#pragma once

#include <QImage>
#include <QSlider>
#include <QStatusBar>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mivra_api.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

// ---------------------------------------------------------------- start-up

// Receives the reason of a failed hub registration; lives as long as the process.
extern std::string InitErrorMessage;

// The start-up error box as the program shows it: modal, caption "Error", OK only, no icon.
std::unique_ptr<QMessageBox> MakeStartupErrorBox(const QString &text);

// Shows the start-up error and returns when the user has closed it. Replaceable so that
// tests never block on a modal box.
using TStartupErrorBox = void (*)(const QString &text);
extern TStartupErrorBox ShowStartupErrorBox;
void ShowModalStartupErrorBox(const QString &text);

// Start step of the unit: registers the hub "usb"; on failure shows the error box and
// queues a quit request; switches the library's exceptions off in every case. Needs the
// QApplication and must follow the library's units.
class MainUnit {
public:
    MainUnit();
    MainUnit(const MainUnit &) = delete;
    MainUnit &operator=(const MainUnit &) = delete;
};

// ---------------------------------------------------------------- colour conversion

// Window-system colour: red in bits 0-7, green in 8-15, blue in 16-23.
using TColor = uint32_t;

// The lamp's integer HSL rule; bits 24-31 of the input are ignored.
TColor HslToRgb(uint32_t hsl);
int32_t HueToChannel(int32_t m1, int32_t m2, int32_t h);
QColor ToQColor(TColor color);

// ---------------------------------------------------------------- controls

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

// ---------------------------------------------------------------- the control window

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Client size the layout is drawn for; edge-following controls keep their distance to
    // the right and bottom edges of this size.
    static constexpr int kClientWidth = 449;
    static constexpr int kClientHeight = 188;

    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    QComboBox *ComboBox1;
    QLabel *Label1;
    QTimer *Timer1;
    TStatusBar *StatusBar1;
    TImage *Image1;
    QPushButton *saveBtn;
    TTrackBar *HTrackBar;
    QLabel *Label2;
    TTrackBar *STrackBar;
    TTrackBar *LTrackBar;
    QLabel *Label3;
    QLabel *Label4;
    int32_t TickCounter = 0;

    void FormCreate(QObject *Sender);
    void RefreshDeviceList();
    // The plug callback; reaches the window only through Form1. It asks for one rebuild,
    // run from the event loop once the library call that dispatched it has returned, so
    // that a batch of plug events costs one rebuild, and no rebuild runs inside another.
    static void DeviceListChanged(mivra::TZModule *module);
    // A rebuild has been asked for and not yet run.
    bool RefreshQueued() const { return refreshQueued_; }
    int32_t ReadDeviceColor();
    void SendColor(int32_t color);
    void HTrackBarChange(QObject *Sender);
    void saveBtnClick(QObject *Sender);
    void Timer1Timer(QObject *Sender);
    void DrawColor(uint32_t hsl);
    void DrawNoDevice();

    // The module of the selected entry, or nullptr.
    mivra::TZModule *ChosenModule() const;
    // A rebuild met a failure: the list is rebuilt again after the next device-list update.
    bool HealPending() const { return healPending_; }

    // What ReadDeviceColor gives when the colour could not be read.
    static constexpr int32_t kUnknownColor = -1;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    bool ListEnabled() const;
    void PlaceControls();
    void QueueRefresh();
    void RunQueuedRefresh();

    bool refreshQueued_ = false;
    bool healPending_ = false;
};

// The single control window; nullptr while there is none.
extern TForm1 *Form1;

// Creates the window, stores it in Form1, then runs FormCreate. The caller owns it.
TForm1 *CreateForm1();
