#include "app_fixture.h"

#include "program.h"

#include <QApplication>
#include <QPaintEvent>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace {

// Widgets need one QApplication for the whole test program; gtest_main runs the
// environment around all tests.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The 0 keeps a platform already set in the environment. It must come before QApplication,
        // which picks its platform when constructed.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication keeps referring to argc and argv, so they are members, declared before app_ to
    // outlive it.
    int argc_ = 1;
    char name_[10] = "app_tests";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Registered during static initialisation, before gtest_main runs the tests; gtest then owns and
// deletes the object.
[[maybe_unused]] ::testing::Environment *const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

std::ostream &operator<<(std::ostream &out, const SetRequest &request) {
    return out << request.function << '/' << request.attribute << '=' << request.value;
}

// "GET /api/colorLed1/hslColor?hslColor=0x00FF80 HTTP/1.1" gives colorLed1, hslColor and 0x00FF80.
// The name is taken from the path, not from the query, and requests of another shape are skipped.
std::vector<SetRequest> SetRequests(const std::string &serial, const std::string &attribute) {
    std::vector<SetRequest> found;
    for (const std::string &text : zapisim::requests(serial)) {
        // "GET [/bySerial/S]/api/F/A?A=V HTTP/1.1"
        const size_t api = text.find("/api/");
        if (api == std::string::npos) continue;
        const size_t slash = text.find('/', api + 5);
        const size_t question = text.find('?', api + 5);
        if (slash == std::string::npos || question == std::string::npos || question < slash)
            continue;
        const std::string name = text.substr(slash + 1, question - slash - 1);
        if (!attribute.empty() && name != attribute) continue;
        const size_t equals = text.find('=', question);
        const size_t blank = text.find(' ', question);
        if (equals == std::string::npos || blank == std::string::npos) continue;
        found.push_back({text.substr(api + 5, slash - api - 5), name,
                         text.substr(equals + 1, blank - equals - 1)});
    }
    return found;
}

// Hue 0, saturation 255 and luminance 128 pack to 0x00FF80. The digits are upper case and padded
// to six, since requests are compared as text.
std::vector<SetRequest> HslSend(int32_t hsl) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%06X", static_cast<unsigned>(hsl));
    return {{"colorLed1", "hslColor", value}, {"colorLed2", "hslColor", value}};
}

size_t ApiJsonRequests(const std::string &serial) {
    size_t count = 0;
    // Matching on into the protocol leaves out requests with a query after api.json.
    for (const std::string &text : zapisim::requests(serial))
        if (text.find("api.json HTTP/1.1") != std::string::npos) ++count;
    return count;
}

std::vector<QString> ShownStartupErrors;

void RecordStartupError(const QString &text) {
    ShownStartupErrors.push_back(text);
}

zapisim::DeviceSpec Lamp(const std::string &serial, const std::string &name,
                         const std::string &hub) {
    return {zapisim::DeviceKind::Lamp, serial, name, hub};
}

void AppTest::SetUp() {
    zapisim::reset();
    zapisim::useManualClock(100000);
    // The library's slots outlive its unit; every test starts with none installed.
    mivra::DeviceArrivalCallback = nullptr;
    mivra::DeviceRemovalCallback = nullptr;
    ShownStartupErrors.clear();
    ShowStartupErrorBox = RecordStartupError;
}

void AppTest::TearDown() {
    // Stops before the real box is put back, so an error shown while stopping is recorded instead
    // of opening a modal box.
    Stop();
    ShowStartupErrorBox = ShowModalStartupErrorBox;
    zapisim::reset();
}

void AppTest::Start(const std::vector<zapisim::DeviceSpec> &bus) {
    std::string error;
    ASSERT_TRUE(zapisim::setBus(bus, error)) << error;
    session_.emplace();
    main_.emplace(*session_);
    if (withEffects_) runner_.emplace(*session_);
}

TForm1 *AppTest::Open(const std::vector<zapisim::DeviceSpec> &bus) {
    Start(bus);
    form_.reset(CreateForm1());
    Settle();
    FirstFrame();
    return form_.get();
}

// The paint event is sent directly, so the window need not be shown; calls the painting queued to
// the form are then delivered at once.
void AppTest::FirstFrame() {
    QPaintEvent paint(form_->rect());
    QCoreApplication::sendEvent(form_.get(), &paint);
    QCoreApplication::sendPostedEvents(form_.get(), QEvent::MetaCall);
}

void AppTest::Stop() {
    form_.reset();
    runner_.reset();
    main_.reset();
    session_.reset();
    mivra::DeviceArrivalCallback = nullptr;
    mivra::DeviceRemovalCallback = nullptr;
}

void AppTest::UpdateDevices() {
    std::string ignored;
    mivra::UpdateDeviceList(ignored);
    Settle();
}

void AppTest::Settle() {
    // Each pass may dispatch plug events that ask for another rebuild; a few always do.
    for (int pass = 0; pass < 8 && form_ && form_->RefreshQueued(); ++pass)
        QCoreApplication::sendPostedEvents(form_.get(), QEvent::MetaCall);
}

void AppTest::TickToUpdate() {
    const size_t before = zapisim::callCount("zapiUpdateDeviceList");
    // Stops at the first tick that updates the list, and gives up after 11 so that a dead timer
    // fails the test below.
    for (int tick = 0; tick < 11 && zapisim::callCount("zapiUpdateDeviceList") == before; ++tick)
        form_->Timer1Timer(form_->Timer1);
    Settle();
    ASSERT_GT(zapisim::callCount("zapiUpdateDeviceList"), before) << "the timer never updated";
}

int32_t AppTest::LampHsl(const std::string &serial, int led) {
    std::optional<zapisim::LampState> state = zapisim::lampState(serial);
    // -1 marks a lamp without state and cannot be mistaken for a packed colour.
    return state ? state->led[led].hslColor : -1;
}

void AppTest::SetLampHsl(const std::string &serial, int32_t hsl) {
    mivra::FindColorLed(serial + ".colorLed1")->SetHslColor(hsl);
    mivra::FindColorLed(serial + ".colorLed2")->SetHslColor(hsl);
    // Lets cached values run out, so the window's next read finds the new colour.
    Expire();
}

void AppTest::PlaceSliders(int hue, int saturation, int luminance) {
    for (auto [bar, value] :
         {std::pair{form_->HTrackBar, hue}, std::pair{form_->STrackBar, saturation},
          std::pair{form_->LTrackBar, luminance}}) {
        // Blocks one slider for one pass only, so its signals work again afterwards.
        const QSignalBlocker quiet(bar);
        bar->setValue(value);
    }
}

QStringList AppTest::Entries() const {
    QStringList entries;
    for (int i = 0; i < form_->ComboBox1->count(); ++i)
        entries << form_->ComboBox1->itemText(i);
    return entries;
}

// The flag decides the result, not exit code 99. The timer is started first but can fire only once
// RunProgram runs an event loop, 10 seconds later at the earliest.
bool RunsToItsEnd(int &exitCode) {
    bool stoppedByWatchdog = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        stoppedByWatchdog = true;
        QCoreApplication::exit(99);
    });
    watchdog.start(10000);
    int argc = 1;
    char name[] = "glimberry";
    char *argv[] = {name, nullptr};
    exitCode = RunProgram(argc, argv);
    return !stoppedByWatchdog;
}
