// The serving of requests: a request is opened on a root device, written as one HTTP-style
// text, handed to the device that answers it (a device behind a hub by its "/bySerial/SERIAL/"
// path), and its answer read back in pieces as the latency model lets the bytes arrive, cut
// short by an injected fault, or timed out. What a device answers is answers.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "call_result.h"
#include "device.h"
#include "events.h"
#include "topology.h"
#include "zapi_sim.h"

namespace zapisim::detail {

// A request that gets no answer fails this long after it was written (or opened).
constexpr uint64_t kRequestTimeoutMs = 5000;

class BusRequests {
public:
    BusRequests(BusTopology &topology, BusEvents &events) : topology_(topology), events_(events) {}

    // No request open (handles are not used again).
    void Reset();

    CallResult Open(const std::string &root, uint32_t &id);
    CallResult Write(uint32_t id, const char *data, size_t length);
    // At most `max` of the bytes arrived so far into `buffer`, their number in `count`.
    CallResult Read(uint32_t id, char *buffer, size_t max, int32_t &count);
    CallResult Eof(uint32_t id, int32_t &eof);
    CallResult Close(uint32_t id);

private:
    struct Request {
        std::string root; // serial the request was opened on
        std::string written;
        bool complete = false; // "\r\n\r\n" arrived and the device handled it
        uint64_t start = 0;    // tick of open, then of completion
        std::string answer;
        size_t readPos = 0;
        uint32_t firstByteMs = 0, bytesPerMs = 0;
        std::optional<std::pair<RequestFault, size_t>> fault;
        bool vanishQueued = false;
        int32_t target = 0; // device descriptor of the answering device
        uint64_t targetGeneration = 0;
        std::string targetSerial;
        // The bus model's: bytes sent so far, and the first frame the next packet may go in
        // (unknown while an earlier answer of the same device is still being sent).
        bool modelled = false; // handled while the model was on
        size_t sent = 0;
        std::optional<uint64_t> readyFrame;
    };
    // The request is whole: the device that answers it takes it and composes its answer.
    void Handle(Request &request);

    // The request's device never answers it.
    static bool Stalled(const Request &r);
    // The bytes of `r` the device sends in all: its answer, or up to its fault.
    static size_t SendLimit(const Request &r);

    // ---- the bus model (zapi_sim.h's BusModel) ----
    // Sends the frames before `now`; leaves each answering device's queue headed by the request
    // it is still sending.
    void SendFrames(uint64_t now);
    // `id` leaves its device's queue (closed, or all sent); the next one may begin at `frame`.
    void Dequeue(const std::string &serial, uint32_t id, uint64_t frame);

    std::map<std::string, std::deque<uint32_t>> sending_; // by answering device, in order
    uint64_t sentUpTo_ = 0;                               // frames before this one are sent
    std::string lastServed_; // the next frame starts with the device after this one

    BusTopology &topology_;
    BusEvents &events_;
    std::map<uint32_t, Request> open_;
    uint32_t next_ = 1;
};

// What `device` answers to a GET of `path`, status line and all (answers.cpp): its api.json,
// a set request carried out (which the bus's lookups, the caller's value callback and the host
// learn of), or a refusal.
std::string DeviceAnswer(SimDevice &device, const std::string &path, BusTopology &topology,
                         BusEvents &events);

} // namespace zapisim::detail
