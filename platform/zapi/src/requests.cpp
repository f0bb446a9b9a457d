// The serving of requests: the way to the answering device, the latency model and the faults.
#include "requests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "controls.h"
#include "text.h"

namespace zapisim::detail {

namespace {

CallResult BadHandle() {
    return {ZAPI_INVALID_HANDLE, "the request handle is not open"};
}

} // namespace

// `next_` keeps counting across a reset, so a handle from before it gets ZAPI_INVALID_HANDLE
// instead of reaching a request opened later.
void BusRequests::Reset() {
    open_.clear();
    sending_.clear();
    sentUpTo_ = 0;
    lastServed_.clear();
}

bool BusRequests::Stalled(const Request &r) {
    return r.fault && r.fault->first == RequestFault::Stall;
}

// A cut beyond the answer is capped: a fault after 500 bytes on a 200-byte answer gives 200, and
// strikes once all 200 are read.
size_t BusRequests::SendLimit(const Request &r) {
    if (!r.fault) return r.answer.size();
    if (Stalled(r)) return 0;
    return std::min(r.answer.size(), r.fault->second);
}

// Catches up lazily, one frame per clock tick, from `sentUpTo_` up to but not including `now`,
// with the queues as they stand. Write and Close therefore call it before they change a queue, or
// past frames would be sent with the wrong requests in it.
void BusRequests::SendFrames(uint64_t now) {
    if (sending_.empty() || now < sentUpTo_) { // nothing to send, or a manual clock set back
        sentUpTo_ = now;
        return;
    }
    std::vector<std::pair<std::string, uint32_t>> done;
    for (uint64_t frame = sentUpTo_; frame < now && !sending_.empty(); ++frame) {
        // Nothing can go before the earliest head is ready: skip the idle frames at once.
        uint64_t first = UINT64_MAX;
        for (auto &[serial, queue] : sending_) {
            const Request &head = open_.at(queue.front());
            if (head.readyFrame && !Stalled(head)) first = std::min(first, *head.readyFrame);
        }
        if (first >= now) break;
        frame = std::max(frame, first);
        // Round the bus: this frame starts after the device served last.
        uint32_t budget = kBusPacketsPerFrame;
        // The device served last may have no queue any more; upper_bound still finds its
        // successor. With queues A, B and C and B served last, the order is C, A, B.
        auto start = sending_.upper_bound(lastServed_);
        const size_t n = sending_.size();
        auto it = start == sending_.end() ? sending_.begin() : start;
        for (size_t k = 0; k < n;
             ++k, it = std::next(it) == sending_.end() ? sending_.begin() : std::next(it)) {
            const uint32_t id = it->second.front();
            Request &head = open_.at(id);
            if (!head.readyFrame || *head.readyFrame > frame) continue;
            if (Stalled(head)) continue;
            const size_t limit = SendLimit(head);
            size_t allowed = std::min<size_t>(kBusPacketBytes, limit - head.sent);
            if (head.bytesPerMs > 0) {
                // The allowance is cumulative: at 20 bytes per ms and ready in frame 10, frame 12
                // allows 60 bytes in all, less those sent. After a clock set back `sent` may
                // exceed `byRate`, hence the test before the subtraction.
                const uint64_t byRate = (frame - *head.readyFrame + 1) * head.bytesPerMs;
                allowed = std::min<size_t>(allowed, byRate > head.sent ? byRate - head.sent : 0);
            }
            if (allowed > 0) {
                if (budget == 0) break;
                --budget;
                head.sent += allowed;
                lastServed_ = it->first;
            }
            if (head.sent >= limit) done.emplace_back(it->first, id);
        }
        // Dequeue may erase a device's map entry, which would upset the round's iterator and
        // count, so finished answers leave only after it.
        for (const auto &[serial, id] : done)
            Dequeue(serial, id, frame + 1);
        done.clear();
    }
    sentUpTo_ = now;
}

// When the head leaves, its successor gets its `readyFrame` here: written at tick 100 with a
// first-byte delay of 5 and allowed from frame 121, it is ready in frame 126. An answer sent in
// full has left already, so the later call from Close changes nothing.
void BusRequests::Dequeue(const std::string &serial, uint32_t id, uint64_t frame) {
    auto found = sending_.find(serial);
    if (found == sending_.end()) return;
    std::deque<uint32_t> &queue = found->second;
    const bool wasHead = !queue.empty() && queue.front() == id;
    std::erase(queue, id);
    // SendFrames takes the front of each queue unchecked, so an empty one must not stay.
    if (queue.empty()) {
        sending_.erase(found);
        return;
    }
    if (!wasHead) return;
    Request &next = open_.at(queue.front());
    next.readyFrame = std::max(frame, next.start) + next.firstByteMs;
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
    r.targetGeneration = k->generation;
    r.targetSerial = root;
    id = next_++;
    // 0 is skipped when the counter wraps, so it is never a handle.
    if (next_ == 0) next_ = 1;
    open_[id] = std::move(r);
    return {};
}

// Expects the empty line to be in `written`; what follows it is dropped. The answer is composed
// whole at this moment, so a set request takes effect when written, however late its bytes are
// read.
void BusRequests::Handle(Request &r) {
    const size_t end = r.written.find("\r\n\r\n");
    const std::string text = r.written.substr(0, end + 4);
    r.complete = true;
    r.start = Controls::Get().Now();
    // Request line: METHOD TARGET VERSION
    const std::string line = text.substr(0, text.find("\r\n"));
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
        // 10 is the length of "/bySerial/": "/bySerial/S1/api.json" has its next slash at 12,
        // giving serial S1 and path /api.json. A serial not plugged into this hub leaves the hub
        // answering, with the path unchanged.
        const size_t slash = path.find('/', 10);
        const std::string serial =
            path.substr(10, slash == std::string::npos ? std::string::npos : slash - 10);
        const Known *child = topology_.PresentBySerial(serial);
        if (child != nullptr && child->hub == r.root) {
            answering = serial;
            path = slash == std::string::npos ? "/" : path.substr(slash);
            r.target = child->descriptor;
            r.targetGeneration = child->generation;
        }
    }
    r.targetSerial = answering;
    // Looked up under the answering device, so a child's latency and faults apply, not its hub's.
    // A stall or raw answer returns before DeviceAnswer, so such a request changes nothing in the
    // device.
    const RequestSettings settings = Controls::Get().TakeRequest(answering, text);
    r.firstByteMs = settings.firstByteMs;
    r.bytesPerMs = settings.bytesPerMs;
    r.fault = settings.fault;
    if (Stalled(r)) return; // never answers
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
    // Searches all that was written, since the empty line may be split between two calls.
    if (r.written.find("\r\n\r\n") == std::string::npos) return {};
    const bool modelled = Controls::Get().Model() == BusModel::UsbFullSpeed;
    if (modelled) SendFrames(Controls::Get().Now());
    Handle(r);
    if (modelled) {
        r.modelled = true;
        // Comes after Handle, which settles `targetSerial`. A request behind others gets no
        // `readyFrame` yet; Dequeue sets it when its turn comes.
        std::deque<uint32_t> &queue = sending_[r.targetSerial];
        queue.push_back(id);
        if (queue.size() == 1) r.readyFrame = r.start + r.firstByteMs;
    }
    return {};
}

// Success with a count of 0 means nothing new has arrived yet. Arrived bytes go out before a fault
// or timeout is reported, but an unplugged device fails at once unless its whole answer had
// arrived.
CallResult BusRequests::Read(uint32_t id, char *buffer, size_t max, int32_t &count) {
    count = 0;
    auto it = open_.find(id);
    if (it == open_.end()) return BadHandle();
    Request &r = it->second;
    const uint64_t now = Controls::Get().Now();
    if (r.modelled) SendFrames(now);
    const uint64_t elapsed = now >= r.start ? now - r.start : 0;
    const std::string timeoutText =
        "no answer from " + r.targetSerial + " within " + std::to_string(kRequestTimeoutMs) + " ms";
    if (!r.complete) {
        if (elapsed >= kRequestTimeoutMs) return {ZAPI_TIMEOUT, timeoutText};
        return {};
    }
    // Bytes arrived so far by the latency model.
    size_t arrived = r.answer.size();
    if (r.modelled) {
        arrived = r.sent;
    } else if (r.firstByteMs > 0 || r.bytesPerMs > 0) {
        // With a first-byte delay of 10 and 4 bytes per ms, elapsed 9 gives nothing, 10 gives 4
        // bytes and 12 gives 12.
        if (elapsed < r.firstByteMs)
            arrived = 0;
        else if (r.bytesPerMs > 0)
            arrived = size_t(
                std::min<uint64_t>(r.answer.size(), (elapsed - r.firstByteMs + 1) * r.bytesPerMs));
    }
    const size_t limit = SendLimit(r);
    const size_t available = std::min(arrived, limit);

    const Known *target = topology_.PresentBySerial(r.targetSerial);
    // A device unplugged and plugged in again has a new generation, so it counts as gone for a
    // request made before.
    const bool gone = target == nullptr || target->generation != r.targetGeneration;
    if (gone && arrived < r.answer.size())
        return {ZAPI_IO_ERROR, "device " + r.targetSerial + " was unplugged during the request"};

    if (r.readPos < available) {
        const size_t n = std::min(max, available - r.readPos);
        std::memcpy(buffer, r.answer.data() + r.readPos, n);
        r.readPos += n;
        count = int32_t(n);
        return {};
    }
    if (r.fault && !Stalled(r) && arrived >= limit) {
        if (r.fault->first == RequestFault::Vanish) {
            // The removal is queued once; later reads repeat the error. `gone` keeps a newer
            // plugging of the same serial from being removed instead.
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
    // Counted from the write, not from the last byte, and reached only when no unread bytes are
    // waiting.
    if (elapsed >= kRequestTimeoutMs) return {ZAPI_TIMEOUT, timeoutText};
    return {};
}

CallResult BusRequests::Eof(uint32_t id, int32_t &eof) {
    eof = 0;
    auto it = open_.find(id);
    if (it == open_.end()) return BadHandle();
    const Request &r = it->second;
    // A faulted request never reports its end, so its reader goes on to meet the error or timeout.
    eof = r.complete && !r.fault && r.readPos >= r.answer.size() ? 1 : 0;
    return {};
}

CallResult BusRequests::Close(uint32_t id) {
    auto it = open_.find(id);
    if (it == open_.end()) return BadHandle();
    if (it->second.modelled) {
        const uint64_t now = Controls::Get().Now();
        SendFrames(now);
        // Must run before the erase: Dequeue and SendFrames look queued ids up with `open_.at`,
        // which throws for a missing one.
        Dequeue(it->second.targetSerial, id, now);
    }
    open_.erase(id);
    return {};
}

} // namespace zapisim::detail
