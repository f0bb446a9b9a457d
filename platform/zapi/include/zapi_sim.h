// Control interface of the simulated USB bus behind zapi.h, for tests and tools.
//
// Everything here runs on the thread that uses zapi. Changes to the bus (plug, unplug,
// power cycle) are queued and take effect inside the next zapiUpdateDeviceList, like real
// plug events. Devices present when the hub is registered are known at once.
//
// Errors: a control that can refuse what it is given says so in its result (false or
// nullopt) and gives the reason in its `std::string &error`; it changes nothing then. Nothing here
// throws, except the forms of failNextCalls and beforeNextCall without `error`, which turn that
// reason into std::invalid_argument so that a test cannot misspell a function name unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zapi.h"

namespace zapisim {

enum class DeviceKind {
    Lamp,   // Mivra-Color: functions module, colorLed1, colorLed2
    Hub,    // a USB hub: function module; other devices may sit behind it
    Sensor, // another kind of module: functions module, temperature
};

// Each kind once: the name a bus description (ZAPI_SIM_DEVICES), the control channel, zapi-sim
// and the state file give it, what the serials of its devices begin with, and what its
// module says it is.
struct DeviceKindInfo {
    DeviceKind kind;
    const char *name;
    const char *serialPrefix;
    const char *productName;
    uint16_t productId;
};
inline constexpr DeviceKindInfo kDeviceKinds[] = {
    {DeviceKind::Lamp, "lamp", "ZHUELMP1", "Mivra-Color", 0x0053},
    {DeviceKind::Hub, "hub", "ZHUBHUB1", "Mivra-Hub", 0x0054},
    {DeviceKind::Sensor, "sensor", "ZTMPSEN1", "Mivra-Temp", 0x0055},
};
ZAPI_EXPORT const DeviceKindInfo &kindInfo(DeviceKind kind);
// The kind of that name; nullopt for any other text.
ZAPI_EXPORT std::optional<DeviceKind> kindNamed(const std::string &name);
// The kind a new device of this serial is: by its prefix; a lamp for a serial of no kind's.
ZAPI_EXPORT DeviceKind kindOfSerial(const std::string &serial);
// The kinds' names as a message offers them: "lamp, hub or sensor".
ZAPI_EXPORT std::string kindChoices();

struct DeviceSpec {
    DeviceKind kind = DeviceKind::Lamp;
    std::string serial;      // 1..19 characters of A-Z a-z 0-9 -
    std::string logicalName; // 0..19 characters of A-Z a-z 0-9 _ -
    std::string hub;         // serial of the hub it sits behind; empty: directly on the bus
};

// One colour LED of a lamp. Colours: hsl packed as hue<<16 | sat<<8 | lum; rgb as 0xRRGGBB.
struct LedState {
    int32_t hslColor = 0;
    int32_t rgbColor = 0;
    int32_t rgbColorAtPowerOn = 0;
    std::string logicalName;
};

struct LampState {
    std::string serial;
    std::string logicalName;
    bool plugged = false;
    LedState led[2];
    // What persistentSettings=1 stored last: survives unplugging and power cycles.
    int32_t savedRgbColorAtPowerOn[2] = {0, 0};
    std::string savedLogicalName;
    int saveCount = 0; // how many times the settings were saved
};

// The most devices a USB bus holds, hubs and the devices behind them included: plug and setBus
// refuse more, parseBus refuses a description with more entries.
constexpr size_t kMaxBusDevices = 127;

// Unplugged devices the bus remembers (their settings, their descriptors): past this many, the
// one unplugged longest ago is forgotten, so a long run of ever new serials stays bounded.
constexpr size_t kMaxRememberedUnplugged = 1024;

// The 25 functions of zapi.h by their C names, in the header's order: the names the controls
// below take (failNextCalls, beforeNextCall) and the traces give.
inline constexpr const char *kZapiFunctions[] = {
    "zapiInitAPI",
    "zapiRegisterHub",
    "zapiRegisterLogFunction",
    "zapiRegisterDeviceArrivalCallback",
    "zapiRegisterDeviceRemovalCallback",
    "zapiRegisterDeviceChangeCallback",
    "zapiRegisterFunctionUpdateCallback",
    "zapiUpdateDeviceList",
    "zapiHandleEvents",
    "zapiSleep",
    "zapiGetTickCount",
    "zapiLockDeviceCallBack",
    "zapiUnlockDeviceCallBack",
    "zapiLockFunctionCallBack",
    "zapiUnlockFunctionCallBack",
    "zapiGetDeviceInfo",
    "zapiGetFunction",
    "zapiGetFunctionsByClass",
    "zapiGetFunctionInfo",
    "zapiGetDevicePath",
    "zapiRequestOpen",
    "zapiRequestWrite",
    "zapiRequestReadNonBlock",
    "zapiRequestEOF",
    "zapiRequestClose",
};
static_assert(sizeof kZapiFunctions / sizeof kZapiFunctions[0] == 25);

// Resets everything: no devices, library not initialised, no hub, callbacks cleared, locks
// released, real clock, no latency, bus model off, no faults, empty traces, tracing on, no
// control channel, no state file. Descriptors already handed out keep their meaning (a device at
// the same place gets the same descriptor again, for the whole process), so a stale descriptor from
// an earlier test never names another device.
ZAPI_EXPORT void reset();

// The embedded default bus used when ZAPI_SIM_DEVICES is unset: a lamp directly on the bus
// with a logical name, a hub, and a second lamp (no logical name) behind that hub.
ZAPI_EXPORT std::vector<DeviceSpec> defaultBus();

// Parses a bus description, the format of ZAPI_SIM_DEVICES:
//   entries separated by ';', each KIND:SERIAL[:LOGICALNAME][@HUBSERIAL]
//   KIND is lamp, hub or sensor; the empty text is a bus with no devices.
// Returns nullopt with a clear reason in `error` when malformed.
ZAPI_EXPORT std::optional<std::vector<DeviceSpec>> parseBus(const std::string &text,
                                                            std::string &error);

// Sets the devices present at hub registration (replaces the bus; use before
// zapiRegisterHub). Without a call, zapiInitAPI reads ZAPI_SIM_DEVICES or uses defaultBus().
ZAPI_EXPORT bool setBus(const std::vector<DeviceSpec> &devices, std::string &error);

// Queued changes, applied by the next zapiUpdateDeviceList. Return false with a reason for an
// invalid spec, an unknown serial, a serial already plugged, or (plug) a full bus.
// Checked against the bus as it will be once the queue is applied. plug: the hub named in
// the spec must be (or be queued to be) plugged and be a hub. Plugging a serial seen before
// brings back that device with its saved settings (a non-empty logicalName in the spec
// replaces its saved name), unless kMaxRememberedUnplugged others were unplugged after it:
// then it comes back as a new device (with what the state file kept for it, if any) and new
// descriptors; its old ones never name anything again. Every plug boots the device: LEDs at their
// saved power-on colour. Unplugging a hub removes the devices behind it first (their removals come
// first).
ZAPI_EXPORT bool plug(const DeviceSpec &device, std::string &error);
ZAPI_EXPORT bool unplug(const std::string &serial, std::string &error);
// Unplug and replug at once: LEDs restart at their saved power-on colour, unsaved
// settings are lost; a removal and an arrival callback follow.
ZAPI_EXPORT bool powerCycle(const std::string &serial, std::string &error);

// Clock.
ZAPI_EXPORT void useManualClock(uint64_t start);
ZAPI_EXPORT void advanceClock(uint64_t ms);
ZAPI_EXPORT void useRealClock();

// Time spent inside the 25 functions on this thread, for benchmarks that tell the stand-in's
// cost from their caller's: off at start; while on, calls add their wall time (nested calls
// once), callbacks they run included.
ZAPI_EXPORT void timeCalls(bool on);
ZAPI_EXPORT uint64_t nanosecondsInCalls();

// Latency of a device's answers (0, 0: everything at once, the default). A program run (a bus
// not set by setBus) takes ZAPI_SIM_LATENCY_MS, whole milliseconds from 0 to 60000, as every
// device's time to its (whole) answer; zapiInitAPI refuses a malformed value with
// ZAPI_CONFIG_ERROR, as a malformed ZAPI_SIM_DEVICES. A device's own setLatency wins.
ZAPI_EXPORT void setLatency(const std::string &serial, uint32_t firstByteMs, uint32_t bytesPerMs);

// The bus as a real full-speed USB bus carries answers (off by default: then only the latency
// above shapes them). A program run takes ZAPI_SIM_BUS: "usb-full-speed" turns it on, "off" or
// empty leaves it off; zapiInitAPI refuses any other text with ZAPI_CONFIG_ERROR. On:
//  - a device that answers (a lamp, also behind a hub; a hub forwards without serialising)
//    answers one request at a time, in the order they were written: a second answer begins only
//    once the first has been sent (or its request closed);
//  - an answer begins after the device's first-byte delay, then goes as packets of at most
//    kBusPacketBytes, at most one per device per frame of kBusFrameMs; a packet sent in frame
//    [t, t+1) can be read from tick t+1;
//  - the whole bus carries at most kBusPacketsPerFrame packets per frame, shared by every
//    device in turn; the rest wait for the next frame;
//  - a device's byte rate (setLatency), when set, limits it further.
// The bytes go to the host whether or not anyone reads them. reset() turns the model off.
enum class BusModel { Off, UsbFullSpeed };
constexpr uint32_t kBusFrameMs = 1;
constexpr uint32_t kBusPacketBytes = 64;
constexpr uint32_t kBusPacketsPerFrame = 19;
ZAPI_EXPORT void setBusModel(BusModel model);
ZAPI_EXPORT BusModel busModel();

// The least time a set of answers can take by the bus model in force, for benches to report
// against: the larger of the slowest device's own time (its answers one after another, each its
// first-byte delay and then its packets, or its bytes at its byte rate) and, with the model
// on, every packet on the bus at kBusPacketsPerFrame per frame. In whole milliseconds from
// the moment every request was written to the moment its last byte can be read.
struct BusLoad {
    std::string serial;        // the device that answers
    std::vector<size_t> bytes; // the sizes of its answers, in order
};
ZAPI_EXPORT uint64_t busBoundMs(const std::vector<BusLoad> &loads);
// The same for one GET of /api.json to each of these devices, at their answers' present size;
// a serial that is not plugged counts nothing.
ZAPI_EXPORT uint64_t apiJsonBoundMs(const std::vector<std::string> &serials);

// The next `count` calls of zapi function `function` (its C name, e.g. "zapiRequestOpen")
// fail with `code` and `message`, before doing anything else (the call is still traced,
// and works before zapiInitAPI too). count <= 0 clears. Refused for a name that is not one of
// the 25, and for zapiGetTickCount, which has no way to fail.
ZAPI_EXPORT bool failNextCalls(const std::string &function, int count, int32_t code,
                               const std::string &message, std::string &error);
// The same; a refusal throws std::invalid_argument.
ZAPI_EXPORT void failNextCalls(const std::string &function, int count, int32_t code,
                               const std::string &message);

// Runs `action` once, just before the next call of `function` does its work (after the
// call is traced). The action may change the bus or call zapi itself. When it throws, the
// call does nothing more and returns ZAPI_INTERNAL_ERROR with the exception's text (the
// other actions queued for that call are dropped). Refused for a name that is not one of
// the 25.
ZAPI_EXPORT bool beforeNextCall(const std::string &function, std::function<void()> action,
                                std::string &error);
// The same; a refusal throws std::invalid_argument.
ZAPI_EXPORT void beforeNextCall(const std::string &function, std::function<void()> action);

// Faults of the next request a device receives (then normal again). `serial` names the
// device that answers (the lamp, not the hub it is behind).
enum class RequestFault {
    Stall,          // never answers; reads time out 5000 ms after the request
    FailAfterBytes, // sends `bytes` bytes, then reads fail with ZAPI_IO_ERROR (also when the
                    // answer is shorter: then the whole answer, and the read after it fails)
    Vanish,         // sends `bytes` bytes, then the device is unplugged (queued removal)
                    // and reads fail with ZAPI_IO_ERROR
};
ZAPI_EXPORT void injectRequestFault(const std::string &serial, RequestFault fault,
                                    size_t bytes = 0);

// The next `count` requests the device receives are answered with exactly these bytes
// (may hold NULs, be cut short, huge, not HTTP at all). count < 0: until cleared by
// clearRawAnswers. The request itself is traced but not handled (no state change).
ZAPI_EXPORT void answerRaw(const std::string &serial, const std::string &bytes, int count = 1);
ZAPI_EXPORT void clearRawAnswers(const std::string &serial);

// Queues a value notification of a function ("SERIAL.functionId"); value nullopt: a
// notification without a value. Delivered by zapiHandleEvents or zapiSleep.
ZAPI_EXPORT bool notifyValue(const std::string &hardwareId, std::optional<std::string> value,
                             std::string &error);

// Traces of calls and requests: off in a program run; reset() turns it on for tests.
// Off, nothing is recorded (calls, callCount and requests show what was recorded before), so a
// program's memory stays flat over any run.
ZAPI_EXPORT void setTracing(bool on);
struct CallRecord {
    std::string function; // C name, e.g. "zapiGetFunction"
    std::string detail;   // the text arguments, e.g. "Module ZHUELMP1-00001.module"
};
ZAPI_EXPORT std::vector<CallRecord> calls();
ZAPI_EXPORT size_t callCount(const std::string &function);
// Complete request texts a device received, oldest first; the text as written to the root
// device (so behind a hub it still holds "/bySerial/SERIAL/").
ZAPI_EXPORT std::vector<std::string> requests(const std::string &serial);
ZAPI_EXPORT void clearTraces();

// Depth of the callback locks (tests check callbacks run under them).
ZAPI_EXPORT int deviceCallbackLockDepth();
ZAPI_EXPORT int functionCallbackLockDepth();

// State of a lamp, plugged or not. nullopt for an unknown serial or a device that is no lamp.
ZAPI_EXPORT std::optional<LampState> lampState(const std::string &serial);
// Serials of the devices currently plugged (known to zapi), in enumeration order.
ZAPI_EXPORT std::vector<std::string> pluggedSerials();

// The rules the bus applies to serials and logical names (see DeviceSpec).
ZAPI_EXPORT bool validSerial(const std::string &serial);
inline constexpr char kSerialRule[] = "1 to 19 characters of A-Z a-z 0-9 -";
ZAPI_EXPORT bool validLogicalName(const std::string &name);

// A colour as the channel's list and the state file write it: exactly six hex digits RRGGBB
// (either case); nullopt for anything else.
ZAPI_EXPORT std::optional<int32_t> parseHexColour(const std::string &text);

// The name of a zapi result code, for messages: "ZAPI_DEVICE_NOT_FOUND"; "success (N)" for a
// positive result, "unknown result N" for a negative code zapi.h does not list.
ZAPI_EXPORT std::string resultName(int32_t code);

// ---- Control channel: a second process drives the bus of a running program ----
// A Unix stream socket, reachable only by the same user: its directory must be owned by the
// user and closed to group and others (created 0700 when missing), the socket is 0600, and
// every peer's uid is checked. The server never blocks: it is served from inside
// zapiUpdateDeviceList, zapiHandleEvents and zapiSleep, so answers come within the program's
// next such call. One command per line, at most 1024 bytes:
//   list                          "device serial=S kind=K plugged=0|1 name=N hub=H
//                                  [led1=RRGGBB led2=RRGGBB saved1=RRGGBB saved2=RRGGBB]"
//                                  per device (plugged ones in enumeration order), then "ok"
//   plug SERIAL [name=N] [hub=H] [kind=lamp|hub|sensor]
//   unplug SERIAL
//   power-cycle SERIAL             answered once the next zapiUpdateDeviceList has applied it
//   watch                          "ok watching", then one "event ..." line per change
// Every answer ends with a line "ok ..." or "error REASON". A line that does not parse gets
// an error and changes nothing. A connection the channel itself turns away or closes gets a
// last line "error refused: REASON" or "error closed: REASON" instead of an answer.
//
// zapiInitAPI starts the channel on its own for a program run (a bus not set by setBus), at
// controlSocketPath(); when another program already serves that socket, this one runs
// without a channel and says so on stderr.

// Connections are bounded by the rules every per-user socket server of the project keeps (the
// program's own socket too): at most kControlMaxConnections at once, of which at most
// kControlMaxWatchers watch (one more "watch" is refused, and its connection closed), so that
// commands always find a place. When all are taken, a newcomer takes the place of the one idle
// longest: never a watcher, nor one with a command under way (a whole line sent, read or still
// in its socket, or its answer owed); it is turned away when none is idle. A connection that
// completes no message and takes none of its answers for
// kControlIdleMs of the bus's clock is closed (a watcher with nothing to take stays). One
// serving call handles at most 16 lines of a connection and 64 (or about 256 KiB of answers)
// in all; it reads nothing more of a connection until it has taken its answers, and handles
// none of its lines while 64 KiB of them wait, so a client that never reads costs the
// program nothing more.

// The longest line the channel takes, and the longest answer line it sends.
constexpr size_t kControlMaxLine = 1024;
constexpr size_t kControlMaxConnections = 16;
constexpr size_t kControlMaxWatchers = 12;
constexpr uint64_t kControlIdleMs = 5000;
constexpr int kControlLinesPerConnection = 16; // handled by one serving call
constexpr int kControlLinesPerCall = 64;

// ZAPI_SIM_CONTROL when set ("none": no channel, gives ""), else
// $XDG_RUNTIME_DIR/glimberry/zapi-sim.sock, else /tmp/glimberry-UID/zapi-sim.sock.
ZAPI_EXPORT std::string controlSocketPath();
// Serves the channel at `socketPath` (replacing a channel already served by this process).
// Returns false with a reason when the place is not private, the path is too long, or
// another process serves it.
ZAPI_EXPORT bool startControl(const std::string &socketPath, std::string &error);
// Closes the channel and its connections and removes the socket. reset() does this too.
ZAPI_EXPORT void stopControl();
// The socket served now; empty when there is no channel.
ZAPI_EXPORT std::string controlPath();

// ---- Saved settings across restarts ----
// What persistentSettings=1 stores (logical names, luminosity, power-on colours) is kept in a
// per-user state file, read at zapiInitAPI and rewritten atomically (0600) at every save. For
// the devices listed at start-up the file wins over their description's names; a plug with a
// logical name replaces the saved one.
//
// The file also keeps the colours the lamps' LEDs show, as a lamp left powered between two
// programs keeps them: a lamp on the bus at zapiInitAPI comes up in the colours kept for it
// (else at its power-on colours); a lamp plugged or power-cycled later boots at its power-on
// colours, and an unplugged one loses them. Colours are not written at each change (save the
// first, see above): a write carries those changed since the last one, at most every
// kKeptColoursEveryMs of the bus's clock from inside zapiUpdateDeviceList, zapiHandleEvents
// and zapiSleep, with every save, and when the process ends normally (exit, or the return from
// main). A process killed outright loses only the colours of its last few seconds, never a saved
// setting. Only the colours that changed in this process are written; the others stay as the file
// has them. A file without colours (from before they were kept) is read as it is: its lamps start
// at their power-on colours, and its entries are all kept.
//
// Several programs may share the file, so a save never writes only what it read at start: it
// takes an advisory lock (flock on FILE.lock beside it; the file itself is replaced by rename,
// so a lock on it would not hold), re-reads the file and writes back every entry as it is on
// disk except those of the devices this process saved since zapiInitAPI, which are its own.
// The newest disk version of the others is also what a later plug of such a device gets.
//
// Nothing on disk is lost. A file that is corrupt, unreadable or larger than
// kMaxStateFileSize is reported at start (the devices start from factory settings) and, at
// the save that would replace it, first moved aside in its directory to
// FILE.corrupt-YYYYMMDD-HHMMSS (or .unreadable-, .too-large-; never over an earlier one),
// which stderr names; when it cannot be moved, the save fails and leaves it. Anything but a
// regular file at the path (a FIFO, a directory, a symbolic link, a device) is refused
// without opening it and never replaced; a folder on the way that is no directory is said at
// start (saving is then off: every save fails). A save that would grow the file past
// kMaxStateFileSize, which the next start would refuse, fails and leaves the file as it is.
// A write waits at most 200 ms for the lock, then fails. It writes FILE.tmp-XXXXXX and renames
// it over the file; such temporaries found under the lock were left by a writer that died,
// and are removed.
//
// A save that fails is reported on stderr and fails in the device too, as a failed flash
// write: the set request is answered "500 Internal Server Error" with the reason as its body,
// and the device's saved settings, its persistentSettings and this process's entry for it
// are as before the save. Without a state file a save succeeds in the device alone; but a
// program run with nowhere for the default file (no XDG_STATE_HOME, no HOME, no home in the
// user database) fails every save so, and every colour set as below.
//
// A colour set that cannot be kept for the next program fails the same way: answered 500 with
// the reason, the LED as before, nothing of it noted for a later write. The run's first colour
// set, and each one after a write that failed, is written at once so that this is known at
// the set; after a write that went well, colours wait for their turn as below.
//
// Which file zapiInitAPI uses: the one named by setStateFile; else ZAPI_SIM_STATE ("none": no
// file; empty: no file, said on stderr); else, for a program run (a bus not set by setBus),
// defaultStateFile().
constexpr size_t kMaxStateFileSize = size_t(1) << 20; // what a start reads and a save writes
constexpr uint64_t kKeptColoursEveryMs = 5000;
ZAPI_EXPORT void setStateFile(const std::string &path); // "": no file. reset() forgets it.
// $XDG_STATE_HOME/glimberry/lamps, else ~/.local/state/glimberry/lamps; "" without a home.
ZAPI_EXPORT std::string defaultStateFile();
// The file in use since zapiInitAPI; "" for none.
ZAPI_EXPORT std::string stateFilePath();
// The reading zapiInitAPI applies to the file's text, for tests and fuzzers: the text the next
// save writes for what it holds (its entries in the file's own order and spelling), or
// nullopt with the reason zapiInitAPI reports for a corrupt file.
ZAPI_EXPORT std::optional<std::string> parseStateText(const std::string &text, std::string &error);

} // namespace zapisim
