// The control channel's lines as a client reads them (control_protocol.cpp writes them): the
// kind of the line that ends an answer, and the fields of a device or event line. Header
// only and free of the bus, for zapi-sim, which reaches the bus through the channel alone.
#pragma once

#include <cstring>
#include <map>
#include <string>

namespace zapisim::answers {

struct Answer {
    enum class Kind {
        Ok,         // "ok ...": the answer is complete
        Refused,    // "error REASON": the bus or the channel refused the command
        TurnedAway, // "error refused: ...": the connection was turned away before its command
        Closed,     // "error closed: ...": the connection was closed before its answer
        More,       // a line of the answer before its end ("device ...", "event ...")
    };
    Kind kind = Kind::More;
    std::string reason; // for the error kinds
};

inline Answer ReadAnswer(const std::string &line) {
    if (line == "ok" || line.rfind("ok ", 0) == 0) return {Answer::Kind::Ok, {}};
    if (line.rfind("error", 0) != 0) return {Answer::Kind::More, {}};
    const std::string reason = line.size() > 6 ? line.substr(6) : "the program refused";
    // The channel's own last word to a connection it turns away or closes: the command was
    // never answered, by the bus or otherwise.
    for (const auto &[prefix, kind] : {std::pair{"refused: ", Answer::Kind::TurnedAway},
                                       std::pair{"closed: ", Answer::Kind::Closed}})
        if (reason.rfind(prefix, 0) == 0) return {kind, reason.substr(std::strlen(prefix))};
    return {Answer::Kind::Refused, reason};
}

// The words "key=value" after a line's first word, values as sent (outside text: show them
// escaped).
inline std::map<std::string, std::string> Fields(const std::string &line) {
    std::map<std::string, std::string> fields;
    size_t b = line.find(' ');
    while (b != std::string::npos) {
        const size_t e = line.find(' ', b + 1);
        const std::string word = line.substr(b + 1, e == std::string::npos ? e : e - b - 1);
        const size_t eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
        b = e;
    }
    return fields;
}

// The kind of an "event KIND ..." line; "" for any other line.
inline std::string EventKind(const std::string &line) {
    if (line.rfind("event ", 0) != 0) return "";
    const size_t sp = line.find(' ', 6);
    return line.substr(6, sp == std::string::npos ? sp : sp - 6);
}

} // namespace zapisim::answers
