// The host the bus calls, and the bus's ways of telling it.
#include "host.h"

namespace zapisim::detail {

namespace {
Host *installedHost = nullptr;
} // namespace

Host *InstalledHost() {
    return installedHost;
}

void InstallHost(Host *host) {
    installedHost = host;
}

void TellHost(Change change, const SimDevice &device, size_t function) {
    if (Host *host = InstalledHost()) host->Changed(change, device, function);
}

void TellHostLit(const SimDevice &device) {
    if (device.kind != DeviceKind::Lamp) return;
    if (Host *host = InstalledHost()) host->Lit(device);
}

void RestoreFromHost(SimDevice &device) {
    if (Host *host = InstalledHost())
        if (auto saved = host->Restore(device.serial, device.kind)) device.Restore(*saved);
}

} // namespace zapisim::detail
