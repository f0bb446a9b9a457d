// The program-run host: the control channel and the state file, hooked into the bus when the
// shared library is loaded.
#include "parts.h"

namespace zapisim::detail {

namespace {

// Forwards the bus's host callbacks to the control channel and the saved-state functions, keeping
// no state of its own. Configure picks and reads the state file, so Restore and KeptColours find
// entries only after it has run.
class ProgramHost final : public Host {
public:
    void Configure(bool programRun) override { StateConfigure(programRun); }
    std::optional<SavedSettings> Restore(const std::string &serial,
                                         DeviceKind kind) const override {
        return StateFor(serial, kind);
    }
    std::optional<LitColours> KeptColours(const std::string &serial,
                                          DeviceKind kind) const override {
        return StateKeptColours(serial, kind);
    }
    // True also when no state file is in use, so success does not prove that anything reached the
    // disk.
    bool Store(const SimDevice &device, std::string &error) override {
        return StateRecord(device, error);
    }
    void Lit(const SimDevice &device) override { StateLit(device); }
    bool KeepLit(const SimDevice &device, std::string &error) override {
        return StateKeepLit(device, error);
    }
    void Started(bool programRun) override {
        if (programRun) ControlAutoStart();
    }
    void Serve() override {
        // Polled first, so that colours noted during the poll can join a write due in this same
        // pass.
        ControlPoll();
        StateServe();
    }
    void Updated() override { ControlAfterUpdate(); }
    void Changed(Change change, const SimDevice &device, size_t function) override {
        ControlChanged(change, device, function);
    }
    void Reset() override {
        // Colours noted but not yet written are dropped here, not flushed.
        ControlStop();
        StateReset();
    }
};

// Initialised for its side effect at load; the host is static because InstallHost is given its
// address.
[[maybe_unused]] const bool kInstalled = [] {
    static ProgramHost host;
    InstallHost(&host);
    return true;
}();

} // namespace

} // namespace zapisim::detail
