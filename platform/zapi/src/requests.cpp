// The serving of requests: the way to the answering device, the latency model and the faults.
#include "requests.h"

#include <algorithm>
#include <cstring>

#include "controls.h"
#include "text.h"

namespace zapisim::detail {

namespace {

// Carries a request from opening to its last answer byte, without ever waiting. Open files it
// under a new id, Write collects text until an empty line completes it, and Handle then picks the
// answering device and composes the whole answer at once. Read only works out how much of that
// stored answer has arrived by the clock, so callers poll it and ask Eof whether the end is
// reached. The calls that take an id look it up in open_ first and give ZAPI_INVALID_HANDLE when
// it is missing.
CallResult BadHandle() {
    return {ZAPI_INVALID_HANDLE, "the request handle is not open"};
}

} // namespace

// next_ keeps its value, so the numbering goes on and does not start again at 1.
void BusRequests::Reset() {
    open_.clear();
}

CallResult BusRequests::Open(const std::string &root, uint32_t &id) {
    const Known *k = topology_.PresentBySerial(root);
    if (k == nullptr) return {ZAPI_DEVICE_NOT_FOUND, "no plugged device " + Quote(root)};
    if (!k->hub.empty())
        return {ZAPI_DEVICE_NOT_FOUND,
                root + " sits behind hub " + k->hub + ": open its requests on the hub"};
    if (topology_.Device(root)->vanished)
        return {ZAPI_DEVICE_NOT_FOUND, "device " + root + " has vanished"};
    Request r;
    r.root = root;
    r.start = Controls::Get().Now();
    r.target = k->descriptor;
    // Read compares this with the device then found under the serial: one that came back with
    // another generation counts as gone.
    r.targetGeneration = k->generation;
    r.targetSerial = root;
    id = next_++;
    // When the 32-bit counter wraps, 0 is skipped, so no request gets the id 0.
    if (next_ == 0) next_ = 1;
    open_[id] = std::move(r);
    return {};
}

// Needs the empty line to be in r.written, which Write checks. Runs once per request, since Write
// appends nothing more after `complete` is set.
void BusRequests::Handle(Request &r) {
    const size_t end = r.written.find("\r\n\r\n");
    // The 4 keeps the empty line itself: for "GET / HTTP/1.1\r\n\r\n" end is 14 and the text has
    // 18 characters. Anything written behind it is dropped.
    const std::string text = r.written.substr(0, end + 4);
    r.complete = true;
    // Latency and timeout count from here on, no longer from Open.
    r.start = Controls::Get().Now();
    // Request line: METHOD TARGET VERSION
    const std::string line = text.substr(0, text.find("\r\n"));
    // A line with too few spaces leaves path or version empty; the version test below then turns
    // it into a 404.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    std::string path =
        sp1 == std::string::npos
            ? ""
            : line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    const std::string version = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);

    std::string answering = r.root;
    const Known *rootKnown = topology_.PresentBySerial(r.root);
    if (rootKnown != nullptr && topology_.Device(r.root)->kind == DeviceKind::Hub &&
        path.rfind("/bySerial/", 0) == 0) {
        // "/bySerial/" has 10 characters: "/bySerial/ABC/x" has its next slash at 13, giving
        // serial "ABC" and path "/x". Without that slash the path becomes "/".
        const size_t slash = path.find('/', 10);
        const std::string serial =
            path.substr(10, slash == std::string::npos ? std::string::npos : slash - 10);
        const Known *child = topology_.PresentBySerial(serial);
        // Only a device behind this very hub is handed the request; otherwise the hub answers the
        // unshortened path itself.
        if (child != nullptr && child->hub == r.root) {
            answering = serial;
            path = slash == std::string::npos ? "/" : path.substr(slash);
            r.target = child->descriptor;
            r.targetGeneration = child->generation;
        }
    }
    r.targetSerial = answering;
    const RequestSettings settings = Controls::Get().TakeRequest(answering, text);
    r.firstByteMs = settings.firstByteMs;
    r.bytesPerMs = settings.bytesPerMs;
    r.fault = settings.fault;
    // The answer stays empty, and Read reports nothing until the timeout.
    if (r.fault && r.fault->first == RequestFault::Stall) return; // never answers
    if (settings.raw) {
        r.answer = *settings.raw;
        return;
    }
    SimDevice *sim = topology_.Device(answering);
    if (sim == nullptr || method != "GET" || version.rfind("HTTP/", 0) != 0)
        r.answer = "HTTP/1.1 404 Not Found\r\n\r\n";
    else
        r.answer = DeviceAnswer(*sim, path, topology_, events_);
}

CallResult BusRequests::Write(uint32_t id, const char *data, size_t length) {
    auto it = open_.find(id);
    if (it == open_.end()) return BadHandle();
    Request &r = it->second;
    const Known *k = topology_.PresentBySerial(r.root);
    if (k == nullptr || topology_.Device(r.root)->vanished)
        return {ZAPI_IO_ERROR, "device " + r.root + " is gone"};
    if (r.complete) return {}; // the device reads no more after the empty line
    r.written.append(data, length);
    // The whole collected text is searched, so the empty line may be split over several writes.
    if (r.written.find("\r\n\r\n") != std::string::npos) Handle(r);
    return {};
}

// Success with a count of 0 means nothing new yet, or that all was read.
CallResult BusRequests::Read(uint32_t id, char *buffer, size_t max, int32_t &count) {
    count = 0;
    auto it = open_.find(id);
    if (it == open_.end()) return BadHandle();
    Request &r = it->second;
    const uint64_t now = Controls::Get().Now();
    const uint64_t elapsed = now >= r.start ? now - r.start : 0;
    const std::string timeoutText =
        "no answer from " + r.targetSerial + " within " + std::to_string(kRequestTimeoutMs) + " ms";
    if (!r.complete) {
        if (elapsed >= kRequestTimeoutMs) return {ZAPI_TIMEOUT, timeoutText};
        return {};
    }
    // Bytes arrived so far by the latency model.
    size_t arrived = r.answer.size();
    if (r.firstByteMs > 0 || r.bytesPerMs > 0) {
        // With firstByteMs 20 and bytesPerMs 10, nothing has arrived at 19 ms, 10 bytes at 20 ms
        // and 30 at 22 ms. A bytesPerMs of 0 brings the whole answer with the first byte.
        if (elapsed < r.firstByteMs)
            arrived = 0;
        else if (r.bytesPerMs > 0)
            arrived = size_t(
                std::min<uint64_t>(r.answer.size(), (elapsed - r.firstByteMs + 1) * r.bytesPerMs));
    }
    size_t limit = r.answer.size();
    if (r.fault)
        limit = r.fault->first == RequestFault::Stall ? 0 : std::min(limit, r.fault->second);
    const size_t available = std::min(arrived, limit);

    const Known *target = topology_.PresentBySerial(r.targetSerial);
    const bool gone = target == nullptr || target->generation != r.targetGeneration;
    // An answer that had arrived in full stays readable after the device is gone.
    if (gone && arrived < r.answer.size())
        return {ZAPI_IO_ERROR, "device " + r.targetSerial + " was unplugged during the request"};

    if (r.readPos < available) {
        const size_t n = std::min(max, available - r.readPos);
        std::memcpy(buffer, r.answer.data() + r.readPos, n);
        r.readPos += n;
        count = int32_t(n);
        return {};
    }
    // Reached only when the bytes before the cut have been handed out, so the caller gets those
    // first and the error after.
    if (r.fault && r.fault->first != RequestFault::Stall && arrived >= limit) {
        if (r.fault->first == RequestFault::Vanish) {
            // Later reads repeat the error but must not make the device vanish again; nor is a
            // newer device under the same serial touched.
            if (!r.vanishQueued) {
                r.vanishQueued = true;
                if (SimDevice *sim = topology_.Device(r.targetSerial); sim != nullptr && !gone)
                    topology_.Vanish(*sim);
            }
            return {ZAPI_IO_ERROR, "device " + r.targetSerial + " vanished after " +
                                       std::to_string(limit) + " bytes"};
        }
        return {ZAPI_IO_ERROR,
                "device " + r.targetSerial + " failed after " + std::to_string(limit) + " bytes"};
    }
    if (r.readPos >= r.answer.size() && !r.fault) return {}; // all read: EOF says 1
    if (elapsed >= kRequestTimeoutMs) return {ZAPI_TIMEOUT, timeoutText};
    return {};
}

CallResult BusRequests::Eof(uint32_t id, int32_t &eof) {
    eof = 0;
    auto it = open_.find(id);
    if (it == open_.end()) return BadHandle();
    const Request &r = it->second;
    eof = r.complete && !r.fault && r.readPos >= r.answer.size() ? 1 : 0;
    return {};
}

CallResult BusRequests::Close(uint32_t id) {
    if (open_.erase(id) == 0) return BadHandle();
    return {};
}

} // namespace zapisim::detail
