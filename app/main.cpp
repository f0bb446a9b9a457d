#include "main.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <vector>

#include "mivra_colorled.h"

using mivra::TZColorLed;
using mivra::TZModule;

// ---------------------------------------------------------------- start-up

std::string InitErrorMessage;

std::unique_ptr<QMessageBox> MakeStartupErrorBox(const QString &text) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon,
                                             QCoreApplication::translate("MainUnit", "Error"), text,
                                             QMessageBox::Ok);
    box->setModal(true);
    return box;
}

void ShowModalStartupErrorBox(const QString &text) {
    MakeStartupErrorBox(text)->exec();
}

TStartupErrorBox ShowStartupErrorBox = ShowModalStartupErrorBox;

MainUnit::MainUnit() {
    // Any non-zero result is a failure, not only negative ones.
    if (mivra::RegisterHub("usb", InitErrorMessage) != 0) {
        const QString text = QCoreApplication::translate("MainUnit", "Mivra-api init failed: ") +
                             QString::fromLatin1(InitErrorMessage.data(),
                                                 static_cast<qsizetype>(InitErrorMessage.size()));
        if (ShowStartupErrorBox != nullptr) ShowStartupErrorBox(text);
        // Queued: the window is still created and shown, and the loop ends when it gets here.
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    mivra::DisableExceptions();
}

// ---------------------------------------------------------------- colour conversion

int32_t HueToChannel(int32_t m1, int32_t m2, int32_t h) {
    if (h >= 170) return (m1 + 127) / 255;
    if (h >= 43 && h <= 127) return (m2 + 127) / 255;
    if (h >= 128) h = 170 - h;
    return (h * 6 * (m2 - m1) + 255 * m1 + 32512) / 65025;
}

TColor HslToRgb(uint32_t hsl) {
    const int32_t H = static_cast<int32_t>((hsl >> 16) & 0xFF);
    const int32_t S = static_cast<int32_t>((hsl >> 8) & 0xFF);
    const int32_t L = static_cast<int32_t>(hsl & 0xFF);
    if (S == 0) return static_cast<TColor>(L * 65793);
    const int32_t m2 = L <= 127 ? (S + 255) * L : (S + L) * 255 - L * S;
    const int32_t m1 = 510 * L - m2;
    int32_t redHue = H + 85;
    if (redHue > 255) redHue -= 255; // the hue circle has 255 steps, not 256
    const int32_t blueHue = H < 85 ? H + 170 : H - 85;
    int32_t R = HueToChannel(m1, m2, redHue);
    int32_t G = HueToChannel(m1, m2, H);
    int32_t B = HueToChannel(m1, m2, blueHue);
    if (R > 255) R = 255;
    if (G > 255) G = 255;
    if (B > 255) B = 255;
    return static_cast<TColor>(R + 256 * G + 65536 * B);
}

QColor ToQColor(TColor color) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

// ---------------------------------------------------------------- controls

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

// ---------------------------------------------------------------- the control window

TForm1 *Form1 = nullptr;

namespace {

const std::string kLampPrefix = "ZHUELMP1";

QString FromBytes(const std::string &text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

TTrackBar *MakeTrackBar(QWidget *parent) {
    auto *bar = new TTrackBar(parent);
    bar->setRange(0, 255);
    bar->setValue(0);
    bar->setPageStep(8);
    bar->setSingleStep(1);
    bar->setTickPosition(QSlider::TicksBelow);
    bar->setTickInterval(32);
    return bar;
}

QLabel *MakeLabel(QWidget *parent, const QString &caption, int x, int y) {
    auto *label = new QLabel(caption, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// A filled rectangle with a 1-pixel outline over corners (0, 0) and (width, height): the
// outline lies on the outermost pixels.
void FramedBox(QImage &picture, const QColor &fill, const QColor &outline) {
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(outline, 1, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.setBrush(QBrush(fill, Qt::SolidPattern));
    painter.drawRect(0, 0, picture.width() - 1, picture.height() - 1);
}

// A colour a lamp can have; anything else read from a lamp is no colour at all.
bool IsColor(int32_t color) {
    return color >= 0 && color <= 0xFFFFFF;
}

// One of the lamp's two LEDs (1 or 2), named by the module's serial; nullptr when the serial
// or the LED cannot be had.
TZColorLed *LampLed(TZModule *module, int led) {
    const std::string serial = module->GetSerialNumber();
    if (serial == mivra::kInvalidText) return nullptr;
    return mivra::FindColorLed(serial + (led == 1 ? ".colorLed1" : ".colorLed2"));
}

// The icon rendered at several sizes, built into the program.
QIcon ProgramIcon() {
    QIcon icon;
    const QDir icons(QStringLiteral(":/glimberry"));
    for (const QString &file : icons.entryList({QStringLiteral("glimberry-*.png")}, QDir::Files))
        icon.addFile(icons.filePath(file));
    return icon;
}

} // namespace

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

TForm1::TForm1(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(tr("Glimberry control"));
    setWindowIcon(ProgramIcon());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QFont font = QApplication::font();
    font.setPointSize(8);
    setFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);

    // Create.
    Label1 = MakeLabel(this, tr("Use device"), 8, 10);
    ComboBox1 = new QComboBox(this);
    ComboBox1->setEditable(false);
    ComboBox1->setToolTip(tr("Choose device in the list"));
    Label2 = MakeLabel(this, tr("Hue"), 8, 56);
    Label3 = MakeLabel(this, tr("Saturation"), 8, 88);
    Label4 = MakeLabel(this, tr("Luminance"), 8, 128);
    HTrackBar = MakeTrackBar(this);
    STrackBar = MakeTrackBar(this);
    LTrackBar = MakeTrackBar(this);
    Image1 = new TImage(this, 97, 75);
    Image1->setToolTip(tr("Device color"));
    saveBtn = new QPushButton(tr("use at  startup"), this);
    saveBtn->setToolTip(
        tr("Makes sure the device will use this color as default at startup time. "));
    StatusBar1 = new TStatusBar(this);
    Timer1 = new QTimer(this);
    Timer1->setInterval(250);

    const std::pair<QWidget *, const char *> names[] = {
        {ComboBox1, "ComboBox1"}, {Label1, "Label1"},       {StatusBar1, "StatusBar1"},
        {Image1, "Image1"},       {saveBtn, "saveBtn"},     {HTrackBar, "HTrackBar"},
        {Label2, "Label2"},       {STrackBar, "STrackBar"}, {LTrackBar, "LTrackBar"},
        {Label3, "Label3"},       {Label4, "Label4"}};
    for (const auto &[widget, name] : names)
        widget->setObjectName(QString::fromLatin1(name));
    Timer1->setObjectName(QStringLiteral("Timer1"));

    // Tab order 0, 2, 3, 4, 5; nothing else takes the focus.
    setTabOrder(ComboBox1, saveBtn);
    setTabOrder(saveBtn, HTrackBar);
    setTabOrder(HTrackBar, STrackBar);
    setTabOrder(STrackBar, LTrackBar);

    // Connect.
    for (TTrackBar *bar : {HTrackBar, STrackBar, LTrackBar})
        bar->OnChange = [this, bar] { HTrackBarChange(bar); };
    connect(saveBtn, &QPushButton::clicked, this, [this] { saveBtnClick(saveBtn); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });

    // Initial values.
    resize(kClientWidth, kClientHeight);
    PlaceControls();
    // Smaller than this, the sliders (which follow the right edge) slide over the captions
    // (which stay), or the status bar rises over the sliders; the layout's own size stays.
    int captions = 0;
    for (const QLabel *label : {Label2, Label3, Label4})
        captions = std::max(captions, label->geometry().right() + 1);
    const int spareWidth = std::max(0, HTrackBar->x() - captions);
    const int spareHeight = std::max(0, StatusBar1->y() - (LTrackBar->geometry().bottom() + 1));
    setMinimumSize(kClientWidth - spareWidth, kClientHeight - spareHeight);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(457 / 2, 222 / 2));
    }
}

TForm1::~TForm1() {
    // The library keeps calling the plug callback; it must not find a dead window.
    if (Form1 == this) Form1 = nullptr;
}

TForm1 *CreateForm1() {
    auto *form = new TForm1;
    Form1 = form;
    form->FormCreate(form);
    return form;
}

void TForm1::PlaceControls() {
    const int dx = width() - kClientWidth;
    const int dy = height() - kClientHeight;
    ComboBox1->setGeometry(74, 7, 359 + dx, 21);
    HTrackBar->setGeometry(72 + dx, 48, 256, 30);
    STrackBar->setGeometry(72 + dx, 88, 256, 30);
    LTrackBar->setGeometry(72 + dx, 128, 256, 30);
    Image1->move(336 + dx, 53 + dy);
    saveBtn->setGeometry(336 + dx, 133 + dy, 99, 25);
    StatusBar1->setGeometry(0, height() - 19, width(), 19);
}

void TForm1::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    PlaceControls();
}

bool TForm1::ListEnabled() const {
    return ComboBox1->isEnabledTo(this);
}

TZModule *TForm1::ChosenModule() const {
    const int index = ComboBox1->currentIndex();
    if (index < 0) return nullptr;
    return static_cast<TZModule *>(ComboBox1->itemData(index).value<void *>());
}

void TForm1::FormCreate(QObject *) {
    TickCounter = 0;
    RefreshDeviceList();
    mivra::RegisterDeviceArrivalCallback(&TForm1::DeviceListChanged);
    mivra::RegisterDeviceRemovalCallback(&TForm1::DeviceListChanged);
    Timer1->start();
}

void TForm1::DeviceListChanged(TZModule *) {
    if (Form1 != nullptr) Form1->RefreshDeviceList();
}

void TForm1::RefreshDeviceList() {
    const uint32_t generation = ++refreshGeneration_;
    // A rebuild that ran inside one of our library calls has finished the job; the values
    // this one still holds are stale.
    const auto superseded = [&] { return refreshGeneration_ != generation; };
    healPending_ = false;
    // The list stays as it is until the new one is complete, so a nested rebuild sees the
    // user's choice, and a failed walk changes nothing.
    TZModule *previous = ChosenModule();

    std::vector<TZModule *> modules;
    std::string message;
    const mivra::ResultCode walked = mivra::ListModules(modules, message);
    if (superseded()) return;
    if (mivra::IsError(walked)) {
        healPending_ = true;
        return;
    }

    // A lamp that cannot be read this time keeps the entry it has.
    const auto listedLabel = [this](TZModule *module) -> std::optional<QString> {
        for (int i = 0; i < ComboBox1->count(); ++i)
            if (ComboBox1->itemData(i).value<void *>() == module) return ComboBox1->itemText(i);
        return std::nullopt;
    };
    std::vector<std::pair<QString, TZModule *>> entries;
    bool failed = false;
    for (TZModule *module : modules) {
        const std::string serial = module->GetSerialNumber();
        if (superseded()) return;
        if (serial == mivra::kInvalidText) {
            failed = true;
            if (const auto label = listedLabel(module)) entries.emplace_back(*label, module);
            continue;
        }
        if (serial.compare(0, kLampPrefix.size(), kLampPrefix) != 0) continue;
        const std::string name = module->GetLogicalName();
        if (superseded()) return;
        std::optional<QString> label;
        if (name == mivra::kInvalidText) {
            failed = true;
            label = listedLabel(module);
        }
        if (!label) label = FromBytes(name.empty() ? serial : serial + " (" + name + ")");
        entries.emplace_back(*label, module);
    }

    ComboBox1->clear();
    for (const auto &[label, module] : entries)
        ComboBox1->addItem(label, QVariant::fromValue(static_cast<void *>(module)));
    const int count = ComboBox1->count();
    if (count == 0) {
        ComboBox1->setEnabled(false);
    } else {
        ComboBox1->setEnabled(true);
        int k = 0;
        for (int i = 0; i < count; ++i)
            if (ComboBox1->itemData(i).value<void *>() == previous) k = i;
        ComboBox1->setCurrentIndex(k);
    }
    const bool enabled = ListEnabled();
    for (QWidget *control : std::initializer_list<QWidget *>{
             Label2, Label3, Label4, Image1, saveBtn, HTrackBar, STrackBar, LTrackBar})
        control->setEnabled(enabled);

    if (count == 0)
        StatusBar1->SetPanelText(tr("No Mivra-Color connected"));
    else if (count == 1)
        StatusBar1->SetPanelText(tr("One device connected"));
    else
        //: Follows the number of lamps, as in "3 devices connected".
        StatusBar1->SetPanelText(QString::number(count) + tr(" devices connected"));

    healPending_ = failed;
    if (!enabled) {
        DrawNoDevice();
        return;
    }
    const int32_t color = ReadDeviceColor();
    if (superseded()) return;
    if (color == kUnknownColor) {
        // Leave the sliders alone, so that nothing overwrites the lamp's real colour; read
        // it again after the next update.
        healPending_ = true;
        DrawNoDevice();
        return;
    }
    DrawColor(static_cast<uint32_t>(color));
    HTrackBar->setValue((color >> 16) & 0xFF);
    if (superseded()) return;
    STrackBar->setValue((color >> 8) & 0xFF);
    if (superseded()) return;
    LTrackBar->setValue(color & 0xFF);
}

int32_t TForm1::ReadDeviceColor() {
    if (!ListEnabled()) return 0;
    // An unreachable lamp's colour is unknown, not black.
    TZModule *module = ChosenModule();
    if (module == nullptr || !module->IsOnline()) return kUnknownColor;
    TZColorLed *led = LampLed(module, 1);
    if (led == nullptr) return kUnknownColor;
    const int32_t color = led->GetHslColor();
    return IsColor(color) ? color : kUnknownColor;
}

void TForm1::SendColor(int32_t color) {
    if (!ListEnabled() || !IsColor(color)) return;
    // A send nested in this one carries a newer colour; this one must not follow it.
    const uint32_t send = ++sendGeneration_;
    const auto overtaken = [&] { return sendGeneration_ != send; };
    TZModule *module = ChosenModule();
    if (module == nullptr || !module->IsOnline() || overtaken()) return;
    for (int n : {1, 2}) {
        TZColorLed *led = LampLed(module, n);
        if (overtaken()) return;
        if (led != nullptr) led->SetHslColor(color);
        if (overtaken()) return;
    }
}

void TForm1::HTrackBarChange(QObject *) {
    // The position, not the value: a user action is announced before its value is applied.
    const int32_t color = HTrackBar->sliderPosition() * 65536 + STrackBar->sliderPosition() * 256 +
                          LTrackBar->sliderPosition();
    DrawColor(static_cast<uint32_t>(color));
    SendColor(color);
}

void TForm1::saveBtnClick(QObject *) {
    if (!ListEnabled()) return;
    TZModule *module = ChosenModule();
    if (module == nullptr || !module->IsOnline()) return;
    TZColorLed *led = LampLed(module, 1);
    if (led == nullptr) return;
    const int32_t rgb = led->GetRgbColor();
    // A failed read (-1) or an answer no lamp can give must never become the colour the
    // lamp starts with.
    if (!IsColor(rgb)) return;
    if (mivra::IsError(led->SetRgbColorAtPowerOn(rgb))) return;
    module->SavePersistentSettings();
}

void TForm1::Timer1Timer(QObject *) {
    Timer1->stop();
    ++TickCounter;
    if (TickCounter > 10) {
        std::string ignored;
        mivra::UpdateDeviceList(ignored);
        TickCounter = 0;
        // Heals what a failure left wrong (a lost plug event, an unreadable lamp) without
        // waiting for another plug.
        if (healPending_) RefreshDeviceList();
    }
    Timer1->start();
}

void TForm1::DrawColor(uint32_t hsl) {
    FramedBox(Image1->Picture(), ToQColor(HslToRgb(hsl)), Qt::black);
    Image1->update();
}

void TForm1::DrawNoDevice() {
    QImage &picture = Image1->Picture();
    const int w = picture.width();
    const int h = picture.height();
    FramedBox(picture, QColor(192, 192, 192), QColor(128, 128, 128));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Wide strokes with round ends, so the cross reaches into the corners.
    painter.setPen(QPen(QColor(160, 160, 160), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(0, h, w, 0);
    painter.setPen(QPen(QColor(96, 96, 96), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(0, h, w, 0);
    painter.end();
    Image1->update();
}
