// Who holds a place on a per-user socket server, and who gets one. Watchers (connections that
// only listen) may hold only some of the places, so that commands always find one; a newcomer
// takes a free place, else the place of the connection idle longest. A pure rule over what
// the server knows of its connections, so that every such server can apply the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace socketserver {

// A connection holding a place, as the rule sees it.
struct PlaceHolder {
    bool watching = false;   // listens for events: keeps its place as long as it stays
    bool busy = false;       // a command under way: sent whole (read or still in its socket),
                             // or its answer owed
    uint64_t lastActive = 0; // when it last completed a message or took answer bytes
};

struct PlaceLimits {
    size_t places = 0;
    size_t watchers = 0; // fewer than places: the others are kept for commands
};

struct Admission {
    enum class Verdict {
        Free,   // a place is free
        Evict,  // `victim` goes: it is idle, and idle longest
        Refuse, // every place holds a watcher or a command under way
    };
    Verdict verdict = Verdict::Free;
    size_t victim = 0; // index into the holders, for Evict
};

// Where a newcomer goes, given the connections holding places now.
inline Admission AdmitNewcomer(std::span<const PlaceHolder> held, const PlaceLimits &limits) {
    if (held.size() < limits.places) return {};
    Admission admission{Admission::Verdict::Refuse, 0};
    for (size_t i = 0; i < held.size(); ++i) {
        const PlaceHolder &h = held[i];
        if (h.watching || h.busy) continue;
        if (admission.verdict == Admission::Verdict::Refuse ||
            h.lastActive < held[admission.victim].lastActive)
            admission = {Admission::Verdict::Evict, i};
    }
    return admission;
}

// Whether one more connection may start watching.
inline bool MayWatch(std::span<const PlaceHolder> held, const PlaceLimits &limits) {
    size_t watching = 0;
    for (const PlaceHolder &h : held)
        watching += h.watching ? 1 : 0;
    return watching < limits.watchers;
}

} // namespace socketserver
