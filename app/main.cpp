// The control window: the list of lamps, the sliders that colour the chosen one, and the
// button that keeps its colour for the next power-on.
#include "main.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QResource>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lamp_ops.h"
#include "mivra_colorled.h"

using mivra::TZColorLed;
using mivra::TZModule;

// ---------------------------------------------------------------- the control window

TForm1 *Form1 = nullptr;

namespace {

// The packed HSL a lamp holds after an RGB write, worked out here: asking the lamp would wait
// for its answer. Near the nearest HSL lies one the lamp's own rule turns back into exactly
// that RGB; the nearest one is taken when none does.
int32_t LampHslOfRgb(int32_t rgb) {
    const int32_t nearest = lamps::NearestLampHsl(rgb);
    auto distance = [rgb](int32_t hsl) {
        const int32_t shown = lamps::LampHslToRgb(hsl);
        int d = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const int x = ((shown >> shift) & 0xFF) - ((rgb >> shift) & 0xFF);
            d += x * x;
        }
        return d;
    };
    int32_t best = nearest;
    int bestDistance = distance(nearest);
    const int h = nearest >> 16 & 0xFF, s = nearest >> 8 & 0xFF, l = nearest & 0xFF;
    for (int dl = -3; dl <= 3 && bestDistance != 0; ++dl)
        for (int ds = -4; ds <= 4 && bestDistance != 0; ++ds)
            for (int dh = -4; dh <= 4 && bestDistance != 0; ++dh) {
                const int hh = ((h + dh) % 255 + 255) % 255, ss = s + ds, ll = l + dl;
                if (ss < 0 || ss > 255 || ll < 0 || ll > 255) continue;
                const int32_t candidate = hh << 16 | ss << 8 | ll;
                if (const int d = distance(candidate); d < bestDistance)
                    best = candidate, bestDistance = d;
            }
    return best;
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

// The icon rendered at several sizes, built into the program as the pixels themselves
// ("glimberry-SIZE.argb", premultiplied ARGB32): decoding pictures would cost more than the
// rest of the window's making.
QIcon ProgramIcon() {
    QIcon icon;
    const QDir icons(QStringLiteral(":/glimberry"));
    const QString prefix = QStringLiteral("glimberry-"), suffix = QStringLiteral(".argb");
    for (const QString &file : icons.entryList({prefix + "*" + suffix}, QDir::Files)) {
        const int size =
            file.mid(prefix.size(), file.size() - prefix.size() - suffix.size()).toInt();
        const QResource pixels(icons.filePath(file));
        if (size <= 0 || size > 1024 || pixels.compressionAlgorithm() != QResource::NoCompression ||
            pixels.size() != qint64{size} * size * 4)
            continue;
        const QImage image(pixels.data(), size, size, size * 4,
                           QImage::Format_ARGB32_Premultiplied);
        // A copy: the picture must not point into the program's data.
        icon.addPixmap(QPixmap::fromImage(image.copy()));
    }
    return icon;
}

} // namespace

TForm1::TForm1(QWidget *parent) : QWidget(parent) {
    // A plain widget is a filler to the accessibility layer; this one is the program's frame,
    // named by its caption. Installed before anything asks for the window's interface.
    static const bool frameRole = [] {
        QAccessible::installFactory(
            [](const QString &className, QObject *object) -> QAccessibleInterface * {
                if (className != QLatin1String("TForm1") || object == nullptr ||
                    !object->isWidgetType())
                    return nullptr;
                return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
            });
        return true;
    }();
    (void)frameRole;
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
    Image1->setAccessibleName(tr("Device color"));
    saveBtn = new QPushButton(tr("use at  startup"), this);
    saveBtn->setToolTip(
        tr("Makes sure the device will use this color as default at startup time. "));
    StatusBar1 = new TStatusBar(this);
    Timer1 = new QTimer(this);
    Timer1->setInterval(250);
    followTimer_ = new QTimer(this);
    followTimer_->setSingleShot(true);

    const std::pair<QWidget *, const char *> names[] = {
        {ComboBox1, "ComboBox1"}, {Label1, "Label1"},       {StatusBar1, "StatusBar1"},
        {Image1, "Image1"},       {saveBtn, "saveBtn"},     {HTrackBar, "HTrackBar"},
        {Label2, "Label2"},       {STrackBar, "STrackBar"}, {LTrackBar, "LTrackBar"},
        {Label3, "Label3"},       {Label4, "Label4"}};
    for (const auto &[widget, name] : names)
        widget->setObjectName(QString::fromLatin1(name));
    Timer1->setObjectName(QStringLiteral("Timer1"));

    // Screen readers name each slider by its caption and the list by its label; no shortcut
    // letter comes with it.
    Label1->setBuddy(ComboBox1);
    Label2->setBuddy(HTrackBar);
    Label3->setBuddy(STrackBar);
    Label4->setBuddy(LTrackBar);

    // Tab order 0, 2, 3, 4, 5; nothing else takes the focus.
    setTabOrder(ComboBox1, saveBtn);
    setTabOrder(saveBtn, HTrackBar);
    setTabOrder(HTrackBar, STrackBar);
    setTabOrder(STrackBar, LTrackBar);

    // Connect.
    for (TTrackBar *bar : {HTrackBar, STrackBar, LTrackBar})
        connect(bar, &TTrackBar::changed, this, [this, bar] { HTrackBarChange(bar); });
    // Only a user's choice: a rebuild's own choice reads the colour itself.
    connect(ComboBox1, &QComboBox::activated, this, [this] { ComboBox1Change(ComboBox1); });
    connect(saveBtn, &QPushButton::clicked, this, [this] { saveBtnClick(saveBtn); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });
    connect(followTimer_, &QTimer::timeout, this, [this] { ShowFollowed(); });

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

bool TForm1::event(QEvent *event) {
    const bool handled = QWidget::event(event);
    // Once the first frame is painted (queued: after the whole of it).
    if (event->type() == QEvent::Paint && openingSend_)
        QMetaObject::invokeMethod(this, &TForm1::SendOpeningColor, Qt::QueuedConnection);
    return handled;
}

void TForm1::SendOpeningColor() {
    if (!openingSend_) return;
    const OpeningSend send = *openingSend_;
    openingSend_.reset();
    // Only while the window still shows that lamp in that colour, and no effect took it.
    if (ChosenModule() == send.module && SliderColor() == send.color && !EffectRunsOn(send.module))
        SendColor(send.color);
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
    // The arrivals queued since the hub was registered name the devices already there: taken
    // in while nobody listens, they make every device's identity known without a request and
    // are not told again.
    std::string ignored;
    mivra::UpdateDeviceList(ignored);
    // Listening first, so that no plug event can fall between the list's reading and the
    // registrations. The registration's walk asks for a rebuild, which the one below does.
    if (lamps::LampSession *session = lamps::LampSession::Running())
        plugs_ = session->Subscribe(
            {.plug = &TForm1::DeviceListChanged, .pull = &TForm1::DeviceListChanged, .value = {}});
    FollowEffects();
    // The colour read goes back to the lamp once the first frame is up (or at the first tick):
    // its second LED's write waits for the first's answer, which the frame need not wait for.
    opening_ = true;
    RefreshDeviceList();
    opening_ = false;
    Timer1->start();
}

void TForm1::DeviceListChanged(TZModule *) {
    if (Form1 != nullptr) Form1->QueueRefresh();
}

void TForm1::QueueRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    if (!healQueued_) PostQueuedRefresh();
}

void TForm1::QueueHeal() {
    if (healQueued_ || refreshQueued_) return;
    healQueued_ = true;
    PostQueuedRefresh();
}

void TForm1::PostQueuedRefresh() {
    // Dropped by Qt with the window, should it go first.
    QMetaObject::invokeMethod(this, &TForm1::RunQueuedRefresh, Qt::QueuedConnection);
}

void TForm1::RunQueuedRefresh() {
    // A rebuild that ran since the request has done the job.
    if (refreshQueued_) {
        Rebuild(Pass::Full);
        // New plug events met a failure: one more try at once of what failed, so that a
        // passing fault does not show until the next update.
        if (HealPending()) Rebuild(Pass::Retry);
    } else if (healQueued_) {
        Rebuild(Pass::Heal);
    }
}

void TForm1::RefreshDeviceList() {
    Rebuild(Pass::Full);
}

// A heal and a retry take the same steps; what differs is which lamps they read.
void TForm1::Rebuild(Pass pass) {
    if (pass == Pass::Full) refreshQueued_ = false;
    // A rebuild sends what it reads itself.
    if (pass != Pass::Heal) openingSend_.reset();
    healQueued_ = false;
    TZModule *previous = ChosenModule();
    std::vector<TZModule *> modules;
    if (!WalkModules(modules)) return;
    // Every lamp the pass reads is asked at once, and what each said (or failed to say)
    // serves the whole rebuild: the entries, the chosen lamp's colour.
    mivra::TZSnapshotRead read;
    // A cache current when the read began may run out while it waits: those lamps go in a
    // next round, still all at once, rather than one by one afterwards.
    std::unordered_set<const mivra::TZFunction *> asked;
    for (std::vector<mivra::TZFunction *> round = LampsToRead(modules, pass, previous, asked);
         !round.empty(); round = LampsToRead(modules, pass, previous, asked)) {
        const mivra::TickCount began = mivra::ApiTickCount();
        read.Read(round);
        if (mivra::ApiTickCount() == began) break; // nothing can have run out
        asked.insert(round.begin(), round.end());
    }
    Reads reads;
    SetControls(BuildEntries(modules, pass, reads), previous);
    ReadChosenColor(pass, previous, reads);
    TrackFailures(modules, pass, reads);
}

bool TForm1::WalkModules(std::vector<TZModule *> &modules) {
    // The list stays as it is until the new one is complete, so a failed walk changes
    // nothing.
    std::string message;
    const bool fine = !mivra::IsError(mivra::ListModules(modules, message));
    heal_.ListWalked(fine);
    return fine;
}

std::vector<mivra::TZFunction *>
TForm1::LampsToRead(const std::vector<TZModule *> &modules, Pass pass, TZModule *previous,
                    const std::unordered_set<const mivra::TZFunction *> &asked) const {
    // A full pass reads every lamp, listed or not.
    std::unordered_set<const void *> listed;
    if (pass != Pass::Full)
        for (int i = 0; i < ComboBox1->count(); ++i)
            listed.insert(ComboBox1->itemData(i).value<void *>());
    std::vector<mivra::TZFunction *> functions;
    for (TZModule *module : modules) {
        if (!heal_.PassReads(module, pass, listed.contains(module))) continue;
        // A hub is known by its serial from its arrival and is never asked; a module whose
        // serial is not known yet is read to learn it, as a single read would.
        if (module->productId != mivra::kInvalidInt && !mivra::IsLampSerial(module->serialNumber))
            continue;
        // What is still cached asks no lamp (as a single read would not).
        const auto stale = [&asked](const mivra::TZFunction *f) {
            return f != nullptr && !asked.contains(f) &&
                   mivra::ApiTickCount() >= f->CacheExpiration;
        };
        if (stale(module)) {
            functions.push_back(module);
        } else if (module == previous && module->productId != mivra::kInvalidInt) {
            // The chosen lamp's colour comes from its module's answer; with the module still
            // cached, its first LED may not be.
            if (TZColorLed *led = lamps::LampLed(module->serialNumber, 1); stale(led))
                functions.push_back(led);
        }
    }
    return functions;
}

std::vector<TForm1::Entry> TForm1::BuildEntries(const std::vector<TZModule *> &modules, Pass pass,
                                                Reads &reads) {
    std::unordered_map<const void *, QString> listed;
    for (int i = 0; i < ComboBox1->count(); ++i)
        listed.emplace(ComboBox1->itemData(i).value<void *>(), ComboBox1->itemText(i));
    std::vector<Entry> entries;
    for (TZModule *module : modules) {
        std::optional<QString> label;
        if (const auto found = listed.find(module); found != listed.end()) label = found->second;
        if (!heal_.PassReads(module, pass, label.has_value())) {
            if (label) entries.push_back({*label, module});
            continue;
        }
        const std::string serial = module->GetSerialNumber();
        if (serial == mivra::kInvalidText) {
            reads[module] = false;
            if (label) entries.push_back({*label, module});
            continue;
        }
        reads[module] = true;
        if (!mivra::IsLampSerial(serial)) continue;
        const std::string name = module->GetLogicalName();
        if (name == mivra::kInvalidText)
            reads[module] = false;
        else
            label.reset();
        if (!label) label = FromBytes(lamps::LampLabel(serial, name));
        entries.push_back({*label, module});
    }
    return entries;
}

void TForm1::SetControls(const std::vector<Entry> &entries, TZModule *previous) {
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
}

void TForm1::ReadChosenColor(Pass pass, TZModule *previous, Reads &reads) {
    TZModule *chosen = ChosenModule();
    if (!ListEnabled()) {
        chosenColorUnknown_ = false;
        DrawNoDevice();
        return;
    }
    if (pass != Pass::Full && chosen == previous &&
        !(chosenColorUnknown_ && reads.contains(chosen)))
        return;
    const int32_t color = ReadDeviceColor();
    chosenColorUnknown_ = color == kUnknownColor;
    if (chosenColorUnknown_) {
        // Leave the sliders alone, so that nothing overwrites the lamp's real colour.
        reads[chosen] = false;
        DrawNoDevice();
        return;
    }
    DrawColor(static_cast<uint32_t>(color));
    // One move to the colour read, then one send of it: the lamp never gets a colour half way
    // there, and LED 2 follows LED 1.
    if (color == SliderColor()) return;
    ShowColor(color);
    // The effect's steps are the lamp's colour now: LED 1's read must not go to both LEDs.
    if (EffectRunsOn(chosen)) return;
    if (opening_)
        openingSend_ = OpeningSend{chosen, color};
    else
        SendColor(color);
}

void TForm1::TrackFailures(const std::vector<TZModule *> &modules, Pass pass, const Reads &reads) {
    // A device gone from the bus is not tried again.
    heal_.Track(std::vector<const void *>(modules.begin(), modules.end()), pass, reads);
}

int32_t TForm1::ReadDeviceColor() {
    if (!ListEnabled()) return 0;
    // An unreachable lamp's colour is unknown, not black.
    TZModule *module = ChosenModule();
    if (module == nullptr || !module->IsOnline()) return kUnknownColor;
    TZColorLed *led = lamps::LampLed(module, 1);
    if (led == nullptr) return kUnknownColor;
    const int32_t color = led->GetHslColor();
    return lamps::IsColour(color) ? color : kUnknownColor;
}

void TForm1::SendColor(int32_t color) {
    if (!ListEnabled() || !lamps::IsColour(color)) return;
    TZModule *module = ChosenModule();
    if (module == nullptr || !module->IsOnline()) return;
    for (int n = 1; n <= mivra::kLampLedCount; ++n)
        if (TZColorLed *led = lamps::LampLed(module, n)) led->SetHslColor(color);
}

int32_t TForm1::SliderColor() const {
    // The position, not the value: a user action is announced before its value is applied.
    return PackHsl(
        {HTrackBar->sliderPosition(), STrackBar->sliderPosition(), LTrackBar->sliderPosition()});
}

void TForm1::ShowColor(int32_t hsl) {
    if (!lamps::IsColour(hsl)) return;
    const Hsl parts = UnpackHsl(static_cast<uint32_t>(hsl));
    for (auto [bar, position] : {std::pair{HTrackBar, parts.h}, std::pair{STrackBar, parts.s},
                                 std::pair{LTrackBar, parts.l}}) {
        const QSignalBlocker quiet(bar);
        bar->setValue(position);
    }
    DrawColor(static_cast<uint32_t>(hsl));
}

void TForm1::HTrackBarChange(QObject *) {
    openingSend_.reset(); // the user's colour wins
    EndEffectForUser();
    const int32_t color = SliderColor();
    DrawColor(static_cast<uint32_t>(color));
    SendColor(color);
}

void TForm1::ComboBox1Change(QObject *) {
    // The opening's colour belonged to the lamp chosen before.
    openingSend_.reset();
    if (!ListEnabled()) return;
    const int32_t color = ReadDeviceColor();
    chosenColorUnknown_ = color == kUnknownColor;
    if (chosenColorUnknown_) {
        // The sliders keep what they had; the next move sends from there.
        DrawNoDevice();
        return;
    }
    ShowColor(color);
}

void TForm1::saveBtnClick(QObject *) {
    if (!ListEnabled()) return;
    TZModule *module = ChosenModule();
    if (module == nullptr || !module->IsOnline()) return;
    const std::string serial = module->GetSerialNumber();
    if (serial == mivra::kInvalidText) return;
    lamps::SaveStartColour(module, serial);
}

void TForm1::Timer1Timer(QObject *) {
    Timer1->stop();
    FollowEffects(); // a runner made after the window
    // A window that has not been painted yet (hidden, minimised) sends it now.
    SendOpeningColor();
    ++TickCounter;
    if (TickCounter > 10) {
        std::string ignored;
        mivra::UpdateDeviceList(ignored);
        TickCounter = 0;
        heal_.Updated();
        // Heals what a failure left wrong (a lost plug event, an unreadable lamp) without
        // waiting for another plug; a rebuild of plug events just handed over does it too.
        if (heal_.Due()) QueueHeal();
    } else {
        // Between updates the access library still gets its turn, so that what it serves
        // besides the devices (the stand-in's control channel) is answered promptly.
        std::string ignored;
        mivra::HandleEvents(ignored);
    }
    Timer1->start();
}

void TForm1::DrawColor(uint32_t hsl) {
    PaintColorPreview(Image1->Picture(), HslToRgb(hsl));
    Image1->DescribeColor(hsl);
    Image1->update();
}

void TForm1::DrawNoDevice() {
    PaintNoDevicePreview(Image1->Picture());
    Image1->DescribeNoColor(ComboBox1->count() == 0 ? TImage::Missing::Lamp
                                                    : TImage::Missing::Color);
    Image1->update();
}

// ---------------------------------------------------------------- an effect on the chosen lamp

void TForm1::FollowEffects() {
    lamps::EffectRunner *runner = lamps::EffectRunner::Current();
    if (runner == nullptr || effects_.Active()) return;
    effects_ = runner->Subscribe(
        {.stepped = [this](const std::string &serial, int led,
                           const lamps::LedWrite &write) { FollowStep(serial, led, write); },
         .started = {},
         .ledEnded = [this](const lamps::LedEffectEnded &ended) { FollowEnd(ended); },
         .over = {}});
}

std::string TForm1::ChosenSerial() const {
    if (!ListEnabled()) return {};
    TZModule *module = ChosenModule();
    return module == nullptr ? std::string() : lamps::ReferenceSerial(module->FunctionReference);
}

bool TForm1::EffectRunsOn(TZModule *module) const {
    const lamps::EffectRunner *runner = lamps::EffectRunner::Current();
    if (runner == nullptr || module == nullptr) return false;
    const std::string serial = lamps::ReferenceSerial(module->FunctionReference);
    return runner->Running(serial, 1) || runner->Running(serial, 2);
}

void TForm1::FollowStep(const std::string &serial, int led, const lamps::LedWrite &write) {
    // The sliders stand for LED 1, as a read of the lamp gives it.
    if (led != 1 || serial.empty() || serial != ChosenSerial()) return;
    const int32_t hsl = write.attribute == lamps::LedWrite::Attribute::Hsl
                            ? write.value
                            : LampHslOfRgb(write.value);
    if (!lamps::IsColour(hsl)) return;
    followed_ = Followed{serial, hsl};
    // At most one colour a step: one that comes sooner waits for the step's time.
    const int64_t now = lamps::EffectRunner::Now();
    const int64_t since = followShown_ ? now - *followShown_ : lamps::kEffectStepMs;
    if (since >= 0 && since < lamps::kEffectStepMs) {
        if (!followTimer_->isActive()) followTimer_->start(int(lamps::kEffectStepMs - since));
        return;
    }
    ShowFollowed();
}

void TForm1::FollowEnd(const lamps::LedEffectEnded &ended) {
    if (ended.led != 1 || !followed_ || followed_->serial != ended.serial) return;
    switch (ended.end) {
    case lamps::EffectEnd::Finished:
    case lamps::EffectEnd::Stopped:
    case lamps::EffectEnd::Replaced:
        // The last write, a restore's colour before among them, is what the LED ends on.
        ShowFollowed();
        break;
    case lamps::EffectEnd::UserMoved: // the user's colour is in the sliders already
    case lamps::EffectEnd::LampGone:  // the list's rebuild tells
    case lamps::EffectEnd::Failed:    // the lamp did not take the step kept back
        DropFollowed();
        break;
    }
}

void TForm1::ShowFollowed() {
    followTimer_->stop();
    if (!followed_) return;
    const Followed followed = *followed_;
    followed_.reset();
    if (followed.serial != ChosenSerial()) return;
    followShown_ = lamps::EffectRunner::Now();
    ShowColor(followed.hsl);
}

void TForm1::DropFollowed() {
    followTimer_->stop();
    followed_.reset();
}

void TForm1::EndEffectForUser() {
    lamps::EffectRunner *runner = lamps::EffectRunner::Current();
    if (runner == nullptr) return;
    const std::string serial = ChosenSerial();
    if (serial.empty()) return;
    DropFollowed();
    runner->Release(serial, 0, lamps::EffectEnd::UserMoved);
}
