// Lookups and enumeration of a busy bus against a plain walk over it: the bus keeps indexes so
// that a full bus stays cheap, and they must answer exactly what walking every device answers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <set>
#include <tuple>

#include "zapi_test_util.h"

using namespace zapitest;
using zapisim::DeviceKind;

namespace {

// Random plugs, unplugs, moves, power cycles and renames drive a simulated bus, and after each
// batch the API's lookups and enumerations are compared with answers worked out the slow way. The
// fixture records what it plugged and where; Look reads the bus back into a snapshot, Walk derives
// the expected lookup from it, and the two Check methods compare. A snapshot holds until the next
// change, so Look has to run after the last Update. Descriptors gathered by Look pile up over the
// whole test, so a changed or reused one shows even many rounds later.
struct FunctionDef {
    const char *id;
    const char *cls;
};

// The order of the entries is relied on: module has to stay first, because Walk and Queries take a
// device's logical name from entry 0, and CheckEnumeration expects a device's descriptors in this
// order.
std::vector<FunctionDef> FunctionsOf(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::Lamp:
        return {{"module", "Module"}, {"colorLed1", "ColorLed"}, {"colorLed2", "ColorLed"}};
    case DeviceKind::Hub:
        return {{"module", "Module"}};
    case DeviceKind::Sensor:
        return {{"module", "Module"}, {"temperature", "Temperature"}};
    }
    return {};
}

const char *const kClasses[] = {"Module", "ColorLed", "Temperature", "Nothing"};

// Names that collide on purpose: shared, differing in case only, equal to a function id or
// to another device's serial.
const char *const kNames[] = {"desk",          "DESK",          "shelf", "module", "colorLed1",
                              "ZHUELMP1-0002", "zhuelmp1-0003", "",      "hall",   "Hall"};

std::string Fold(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool Same(const std::string &a, const std::string &b, bool noCase) {
    return noCase ? Fold(a) == Fold(b) : a == b;
}

std::string Quoted(const std::string &s) {
    return "'" + s + "'"; // the queries here are short and plain
}

// What the bus looks like from outside, read through the plain calls.
struct SeenFunction {
    std::string id, cls, name;
    int32_t descriptor = 0;
};
struct SeenDevice {
    std::string serial, hub;
    std::vector<SeenFunction> functions;
};

class ZapiIndex : public ZapiTest {
protected:
    // A fixed seed repeats the same run of changes with the same standard library, so a failing
    // round can be reproduced.
    std::mt19937 random_{20261222};
    // Entries stay after an unplug: Step finds the devices it can plug back by looking for serials
    // listed here that are not on the bus.
    std::map<std::string, DeviceKind> kinds_;
    std::map<std::string, std::string> hubs_; // where each serial is (or was last) plugged
    // Descriptors ever handed out, by place: (serial, hub, function id).
    std::map<std::tuple<std::string, std::string, std::string>, int32_t> places_;
    std::map<int32_t, std::tuple<std::string, std::string, std::string>> owners_;
    int serialCounter_ = 0;

    // Gives an index from 0 to n - 1. n must be at least 1, since for 0 the upper bound would wrap
    // to the largest size_t; callers whose list may be empty check that first.
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

    void Update() {
        ErrBuf err;
        ASSERT_RESULT(zapiUpdateDeviceList(err.text), ZAPI_SUCCESS) << err.str();
    }

    std::vector<std::string> Hubs() const {
        std::vector<std::string> out;
        for (const std::string &s : zapisim::pluggedSerials())
            if (kinds_.at(s) == DeviceKind::Hub) out.push_back(s);
        return out;
    }

    // The records change once the plug has been accepted, so a refused one leaves them matching
    // the bus. PlugNew and Step ignore the result: on refusal that step simply changes nothing.
    bool PlugAt(DeviceKind kind, const std::string &serial, const std::string &hub) {
        std::string error;
        if (!zapisim::plug({kind, serial, "", hub}, error)) return false;
        kinds_[serial] = kind;
        hubs_[serial] = hub;
        return true;
    }

    void PlugNew() {
        const DeviceKind kind = std::array{DeviceKind::Lamp, DeviceKind::Lamp, DeviceKind::Sensor,
                                           DeviceKind::Hub}[Pick(4)];
        char serial[32];
        // The counter runs over all kinds. When draw 10 is a lamp it becomes "zhuelmp1-0009", a
        // twin of "ZHUELMP1-0009" if draw 9 was a lamp too.
        const int n = ++serialCounter_;
        // Every fifth lamp differs from an earlier one in letter case only.
        if (kind == DeviceKind::Lamp && n % 5 == 0)
            std::snprintf(serial, sizeof serial, "zhuelmp1-%04d", n - 1);
        else
            std::snprintf(serial, sizeof serial, "%s-%04d",
                          kind == DeviceKind::Hub      ? "ZHUBHUB1"
                          : kind == DeviceKind::Sensor ? "ZTEMPSN1"
                                                       : "ZHUELMP1",
                          n);
        const auto hubs = Hubs();
        // A hub goes directly on the bus; another device goes behind a random hub half the time.
        // The emptiness test has to come before Pick(hubs.size()), which needs at least one hub.
        const std::string hub =
            kind != DeviceKind::Hub && !hubs.empty() && Pick(2) == 0 ? hubs[Pick(hubs.size())] : "";
        PlugAt(kind, serial, hub);
    }

    // The name goes into the request unescaped, which works because kNames holds just letters,
    // digits and hyphens. When the function drawn is module, the device's own name changes. The
    // new name is not recorded, since Look reads names back from the bus.
    void Rename(const std::string &serial) {
        const auto functions = FunctionsOf(kinds_.at(serial));
        const std::string id = functions[Pick(functions.size())].id;
        std::string answer;
        EXPECT_EQ(RoundTrip(serial,
                            "GET /api/" + id + "/logicalName?logicalName=" +
                                kNames[Pick(std::size(kNames))] + " HTTP/1.1\r\n\r\n",
                            answer),
                  0);
    }

    void Settings(const std::string &serial, int value) {
        std::string answer;
        EXPECT_EQ(RoundTrip(serial,
                            "GET /api/module/persistentSettings?persistentSettings=" +
                                std::to_string(value) + " HTTP/1.1\r\n\r\n",
                            answer),
                  0);
    }

    // One random change of the bus, taking effect at once.
    void Step() {
        const auto plugged = zapisim::pluggedSerials();
        std::string error;
        // Below 8 devices a plug is forced, so the bus cannot run empty and the picks from plugged
        // have something to choose. Otherwise, out of ten, three draws plug, three rename and one
        // each goes to unplug, plug back, power cycle and settings.
        const size_t what = plugged.size() < 8 ? 0 : Pick(10);
        // On a full bus a draw of 0 to 2 fails this test, matches none of the middle branches and
        // ends up as a rename.
        if (what <= 2 && plugged.size() < zapisim::kMaxBusDevices) {
            PlugNew();
        } else if (what == 3) {
            ASSERT_TRUE(zapisim::unplug(plugged[Pick(plugged.size())], error)) << error;
        } else if (what == 4) {
            // Back where it was, or (when it is no hub) behind another hub or on the bus.
            std::vector<std::string> away;
            for (const auto &[serial, kind] : kinds_)
                if (std::find(plugged.begin(), plugged.end(), serial) == plugged.end())
                    away.push_back(serial);
            if (away.empty()) return;
            const std::string serial = away[Pick(away.size())];
            std::string hub = hubs_[serial];
            const auto hubs = Hubs();
            if (kinds_[serial] != DeviceKind::Hub && Pick(3) == 0)
                hub = hubs.empty() || Pick(2) == 0 ? "" : hubs[Pick(hubs.size())];
            if (!hub.empty() && std::find(hubs.begin(), hubs.end(), hub) == hubs.end()) hub = "";
            PlugAt(kinds_[serial], serial, hub);
        } else if (what == 5) {
            ASSERT_TRUE(zapisim::powerCycle(plugged[Pick(plugged.size())], error)) << error;
        } else if (what == 6) {
            Settings(plugged[Pick(plugged.size())], int(Pick(2)));
        } else {
            Rename(plugged[Pick(plugged.size())]);
        }
        Update();
    }

    // The bus as the plain calls show it: devices in enumeration order, each function with its
    // class, logical name and descriptor. Descriptors are checked against every one seen
    // before: the same place keeps its descriptor, no two places share one.
    std::vector<SeenDevice> Look() {
        std::vector<SeenDevice> bus;
        for (const std::string &serial : zapisim::pluggedSerials()) {
            SeenDevice d;
            d.serial = serial;
            d.hub = hubs_.at(serial);
            for (const FunctionDef &f : FunctionsOf(kinds_.at(serial))) {
                SeenFunction seen{f.id, f.cls, "", 0};
                // The serial and function id in exact spelling come first in the search order, so
                // a logical name equal to this serial on another device cannot take the answer.
                seen.descriptor = Fn(f.cls, (serial + "." + f.id).c_str());
                EXPECT_GT(seen.descriptor, 0) << serial << "." << f.id;
                char ser[ZAPI_SERIAL_SIZE], id[ZAPI_FUNCID_SIZE], name[ZAPI_FUNCNAME_SIZE];
                zapiDeviceDescriptor dev = 0;
                ErrBuf err;
                EXPECT_RESULT(
                    zapiGetFunctionInfo(seen.descriptor, &dev, ser, id, name, nullptr, err.text),
                    ZAPI_SUCCESS)
                    << err.str();
                EXPECT_EQ(std::string(ser) + "." + id, serial + "." + f.id);
                seen.name = name;
                // The hub is part of the place. A lamp moved from a hub to the bus itself has to
                // get another descriptor, and its first one again when it returns behind that hub.
                const auto place = std::make_tuple(serial, d.hub, std::string(f.id));
                const auto [known, added] = places_.try_emplace(place, seen.descriptor);
                EXPECT_EQ(known->second, seen.descriptor)
                    << serial << "." << f.id << " behind '" << d.hub << "' changed descriptor";
                const auto [owner, fresh] = owners_.try_emplace(seen.descriptor, place);
                EXPECT_EQ(owner->second, place) << "descriptor " << seen.descriptor << " reused";
                d.functions.push_back(seen);
            }
            bus.push_back(d);
        }
        return bus;
    }

    // zapiGetFunction as a walk over every device: exact spelling first, then ignoring case;
    // by serial, by a function's own logical name, by the device's logical name.
    static std::pair<int32_t, std::string> Walk(const std::vector<SeenDevice> &bus,
                                                const std::string &cls, const std::string &name) {
        const size_t dot = name.find('.');
        // Holds the first match that had the wrong class, over all passes and both spellings,
        // because the error message has to speak of that one.
        std::string wrongClass;
        // Exact spelling goes through all three passes before case is ignored. Asked for "DESK", a
        // later device named exactly that wins over an earlier one named "desk".
        for (bool noCase : {false, true}) {
            for (int pass = 0; pass < 3; ++pass) {
                for (const SeenDevice &d : bus) {
                    const auto &fs = d.functions;
                    const std::string &deviceName = fs[0].name;
                    // On a wrong class the search goes on. Take a lamp whose module is named
                    // "desk", with nothing else named so: asked for ColorLed "desk", pass 1
                    // matches the module and turns it down, then pass 2 matches the device name
                    // and gives colorLed1.
                    auto take = [&](const SeenFunction &f) {
                        if (cls == f.cls) return true;
                        if (wrongClass.empty())
                            wrongClass = d.serial + "." + f.id + " is of class " + f.cls +
                                         ", not " + Quoted(cls);
                        return false;
                    };
                    if (dot != std::string::npos) {
                        if (pass == 1) continue;
                        const std::string dev = name.substr(0, dot), fn = name.substr(dot + 1);
                        if (pass == 0 ? !Same(d.serial, dev, noCase)
                                      : deviceName.empty() || !Same(deviceName, dev, noCase))
                            continue;
                        // take runs after the name has matched, so functions not asked for leave
                        // no message. With a module named "colorLed1", asking ColorLed for
                        // serial.colorLed1 matches the module first, is turned down and reaches
                        // the real colorLed1.
                        for (const SeenFunction &f : fs)
                            if ((Same(f.id, fn, noCase) ||
                                 (!f.name.empty() && Same(f.name, fn, noCase))) &&
                                take(f))
                                return {f.descriptor, ""};
                    } else if (pass == 1) {
                        for (const SeenFunction &f : fs)
                            if (!f.name.empty() && Same(f.name, name, noCase) && take(f))
                                return {f.descriptor, ""};
                    } else {
                        if (pass == 0 ? !Same(d.serial, name, noCase)
                                      : deviceName.empty() || !Same(deviceName, name, noCase))
                            continue;
                        // A device named as a whole gives its first function of the class: for
                        // ColorLed on a lamp that is colorLed1, not colorLed2.
                        for (const SeenFunction &f : fs)
                            if (cls == f.cls) return {f.descriptor, ""};
                        if (wrongClass.empty())
                            wrongClass = d.serial + " has no function of class " + Quoted(cls);
                    }
                }
            }
        }
        if (!wrongClass.empty()) return {ZAPI_FUNCTION_NOT_FOUND, wrongClass};
        return {ZAPI_FUNCTION_NOT_FOUND,
                "no plugged function of class " + Quoted(cls) + " is named " + Quoted(name)};
    }

    // Every name a caller could use for the bus's functions, in both spellings, and a few
    // that name nothing.
    static std::set<std::string> Queries(const std::vector<SeenDevice> &bus) {
        std::set<std::string> q = {"nowhere", "nowhere.module", "ZHUELMP1-9999.colorLed1",
                                   "desk.nothing", "DESK"};
        // "colorLed1" also goes in as "COLORlED1". For a lamp with a twin serial, the swapped
        // spelling is the twin's exact one, so exact matches have to win.
        auto both = [&](const std::string &s) {
            q.insert(s);
            std::string swapped = s;
            for (char &c : swapped)
                c = c >= 'a' && c <= 'z'   ? char(c - 'a' + 'A')
                    : c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a')
                                           : c;
            q.insert(swapped);
        };
        for (const SeenDevice &d : bus) {
            both(d.serial);
            if (!d.functions[0].name.empty()) both(d.functions[0].name);
            for (const SeenFunction &f : d.functions) {
                both(d.serial + "." + f.id);
                if (!f.name.empty()) {
                    both(f.name);
                    both(d.serial + "." + f.name);
                }
                if (!d.functions[0].name.empty()) {
                    both(d.functions[0].name + "." + f.id);
                    if (!f.name.empty()) both(d.functions[0].name + "." + f.name);
                }
            }
        }
        return q;
    }

    void CheckLookups(const std::vector<SeenDevice> &bus) {
        for (const std::string &name : Queries(bus))
            for (const char *cls : kClasses) {
                const auto [expected, message] = Walk(bus, cls, name);
                ErrBuf err;
                const int32_t got = zapiGetFunction(cls, name.c_str(), err.text);
                EXPECT_RESULT(got, expected) << cls << " " << name << ": " << err.str();
                if (expected < 0) {
                    EXPECT_EQ(err.str(), message) << cls << " " << name;
                }
            }
    }

    void CheckEnumeration(const std::vector<SeenDevice> &bus) {
        for (const char *cls : kClasses) {
            std::vector<int32_t> expected;
            for (const SeenDevice &d : bus)
                for (const SeenFunction &f : d.functions)
                    if (f.cls == std::string(cls)) expected.push_back(f.descriptor);
            ErrBuf err;
            int32_t needed = -1;
            // Two spare slots leave room for descriptors too many. With 3 expected, 20 bytes are
            // offered and needed has to come back as 12.
            std::vector<int32_t> all(expected.size() + 2, -1);
            ASSERT_RESULT(zapiGetFunctionsByClass(cls, 0, all.data(), int32_t(all.size() * 4),
                                                  &needed, err.text),
                          ZAPI_SUCCESS)
                << err.str();
            ASSERT_EQ(needed, int32_t(expected.size() * 4)) << cls;
            all.resize(expected.size());
            EXPECT_EQ(all, expected) << cls;
            // One at a time, as the API library walks them: each step tells what is left.
            int32_t previous = 0;
            // Runs one step past the last descriptor: with 3 expected, needed is 12, 8, 4 and then
            // 0, when there is nothing left to compare.
            for (size_t i = 0; i <= expected.size(); ++i) {
                int32_t one = -1;
                ASSERT_RESULT(zapiGetFunctionsByClass(cls, previous, &one, 4, &needed, err.text),
                              ZAPI_SUCCESS)
                    << cls << " after " << previous << ": " << err.str();
                ASSERT_EQ(needed, int32_t((expected.size() - i) * 4)) << cls << " step " << i;
                if (i == expected.size()) break;
                EXPECT_EQ(one, expected[i]) << cls << " step " << i;
                // Goes on from the expected descriptor, not from the returned one, so one wrong
                // answer does not throw off the steps after it.
                previous = expected[i];
            }
        }
        // A descriptor of another class, or of a device no longer plugged, is no starting point.
        for (const auto &[descriptor, place] : owners_) {
            bool plugged = false;
            std::string cls;
            for (const SeenDevice &d : bus)
                for (const SeenFunction &f : d.functions)
                    if (f.descriptor == descriptor) plugged = true, cls = f.cls;
            for (const char *other : kClasses) {
                // The one valid pair is skipped. A plugged function is still tried with the three
                // other classes, a departed one with all four.
                if (plugged && cls == other) continue;
                ErrBuf err;
                int32_t needed = -1, one = 0;
                EXPECT_RESULT(
                    zapiGetFunctionsByClass(other, descriptor, &one, 4, &needed, err.text),
                    ZAPI_FUNCTION_NOT_FOUND)
                    << other << " after " << descriptor;
                EXPECT_EQ(err.str(), "descriptor " + std::to_string(descriptor) +
                                         " is no plugged function of class " + Quoted(other));
            }
        }
    }
};

TEST_F(ZapiIndex, LookupsAndEnumerationMatchAWalkThroughAChangingBus) {
    Start({});
    Update();
    for (int i = 0; i < 60; ++i)
        PlugNew();
    Update();
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 25; ++i) {
            Step();
            // An ASSERT inside Step or Update leaves just that helper, so the test has to stop
            // here itself.
            if (HasFatalFailure()) return;
        }
        const auto bus = Look();
        CheckEnumeration(bus);
        CheckLookups(bus);
        if (HasFailure()) return; // one round's report says enough
    }
    // The scenario has to have reached what it means to test.
    size_t named = 0;
    for (const SeenDevice &d : Look())
        for (const SeenFunction &f : d.functions)
            named += !f.name.empty();
    EXPECT_GT(named, 10u);
    EXPECT_GT(places_.size(), zapisim::pluggedSerials().size() * 2);
}

TEST_F(ZapiIndex, AFullBusEnumeratesInArrivalOrder) {
    std::vector<zapisim::DeviceSpec> devices;
    // Each of the 7 hubs brings itself and 17 devices, 126 in all, so the loop after this one adds
    // a single lamp to reach 127.
    for (int h = 0; h < 7; ++h) {
        const std::string hub = "ZHUBHUB1-" + std::to_string(h);
        devices.push_back({DeviceKind::Hub, hub, "", ""});
        for (int l = 0; l < 17; ++l)
            devices.push_back({l % 4 == 3 ? DeviceKind::Sensor : DeviceKind::Lamp,
                               "ZHUELMP1-" + std::to_string(h) + "-" + std::to_string(l), "", hub});
    }
    for (int l = 0; devices.size() < zapisim::kMaxBusDevices; ++l)
        devices.push_back({DeviceKind::Lamp, "ZHUELMP1-D" + std::to_string(l), "", ""});
    // Start takes this bus without PlugAt, so the records that Hubs and Look read with at(), which
    // throws for an unknown serial, are filled in here.
    for (const auto &d : devices) {
        kinds_[d.serial] = d.kind;
        hubs_[d.serial] = d.hub;
    }
    Start(devices);
    std::vector<std::string> order;
    for (const auto &d : devices)
        order.push_back(d.serial);
    EXPECT_EQ(zapisim::pluggedSerials(), order);
    auto bus = Look();
    CheckEnumeration(bus);

    // A hub's replug brings it back last, its lamps after it in their old order, with the
    // descriptors they had.
    std::string error;
    ASSERT_TRUE(zapisim::powerCycle("ZHUBHUB1-2", error)) << error;
    Update();
    auto moved = std::find(order.begin(), order.end(), "ZHUBHUB1-2");
    // The hub and its 17 devices are 18 entries in a row, at 36 to 53. The rotation moves them to
    // 109 to 126 and closes the gap.
    std::rotate(moved, moved + 18, order.end());
    EXPECT_EQ(zapisim::pluggedSerials(), order);
    bus = Look();
    CheckEnumeration(bus);
    CheckLookups(bus);
}

} // namespace
