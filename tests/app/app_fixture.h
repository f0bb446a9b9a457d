// Shared set-up of the application tests: one QApplication for the whole program, and a
// fixture with a fresh simulated bus, fresh units and the start-up step per test.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "effect_runner.h"
#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

// Texts in failure output as texts, not as bytes; found by lookup in QString's namespace.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

// Names each case of a parameterised test by its `label`.
struct CaseLabel {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        return info.param.label;
    }
};

// A set request a device received: function id, attribute and value as sent.
struct SetRequest {
    std::string function;
    std::string attribute;
    std::string value;
    bool operator==(const SetRequest &other) const = default;
};
std::ostream &operator<<(std::ostream &out, const SetRequest &request);

// The set requests a device received, oldest first; only those of `attribute` unless empty.
std::vector<SetRequest> SetRequests(const std::string &serial, const std::string &attribute = "");
// Both LEDs set to one packed HSL colour, as one send of the window.
std::vector<SetRequest> HslSend(int32_t hsl);
size_t ApiJsonRequests(const std::string &serial);

// Runs the program body with a watchdog; false when it had to be stopped from outside.
bool RunsToItsEnd(int &exitCode);

// Start-up error texts the replaced box was asked to show.
extern std::vector<QString> ShownStartupErrors;
void RecordStartupError(const QString &text);

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts the devices on the bus and runs the units' start steps, the start-up step last.
    void Start(const std::vector<zapisim::DeviceSpec> &bus);
    // Start, then the window as the program body makes it.
    TForm1 *Open(const std::vector<zapisim::DeviceSpec> &bus);
    // What the window's first painted frame brings: the opening's colour goes to the lamp.
    void FirstFrame();
    // Ends the window, then the units in reverse order.
    void Stop();

    // Applies queued bus changes and dispatches the plug events, as the timer does, then
    // lets the event loop run the rebuild they asked for.
    void UpdateDevices();
    // Runs what the event loop would run next: the rebuild a plug callback asked for.
    void Settle();
    // Ticks the window's timer until it has updated the device list once.
    void TickToUpdate();
    // Lets cached attributes and snapshots run out.
    void Expire() { zapisim::advanceClock(10); }
    // Packed HSL colour of a lamp's LED (0 or 1) as the simulated lamp holds it.
    int32_t LampHsl(const std::string &serial, int led);
    // Sets a lamp's LED colours through the library, behind the window's back.
    void SetLampHsl(const std::string &serial, int32_t hsl);
    // Puts the sliders at a colour without notifying, as a previous move would have left them.
    void PlaceSliders(int hue, int saturation, int luminance);

    QStringList Entries() const;

    std::optional<lamps::LampSession> session_;
    std::optional<MainUnit> main_;
    // Set before Start: an effect runner after the session and before the window, ended
    // before the session, as the program keeps one.
    bool withEffects_ = false;
    std::optional<lamps::EffectRunner> runner_;
    std::unique_ptr<TForm1> form_;
};

zapisim::DeviceSpec Lamp(const std::string &serial, const std::string &name = "",
                         const std::string &hub = "");
