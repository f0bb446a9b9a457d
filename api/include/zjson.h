// HTTP response and JSON reader for device answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mivra {

// The library's general exception: a message text, in what().
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by the text-to-integer conversion.
class ConvertError : public Exception {
public:
    using Exception::Exception;
};

// Text to signed 32-bit integer: leading blanks, then an optional sign and decimal digits,
// or "$", "x", "X", "0x", "0X" and hexadecimal digits (value within 32 bits). Raises
// ConvertError "'TEXT' is not a valid integer value" for anything else.
int32_t StrToInt(std::string_view text);

enum class NodeKind : uint8_t { String = 0, Number = 1, Boolean = 2, Struct = 3, Array = 4 };

// A node of the parsed tree, allocated and freed by TJsonParser only. Read only the fields
// of the node's kind.
struct JsonNode {
    static constexpr size_t kMaxName = 64;

    uint8_t nameLength;
    char name[kMaxName];
    NodeKind kind;
    uint8_t boolValue; // Boolean: 1 true, 0 false
    // Number: 1 when the digits lie outside the 32-bit range, so intValue holds them
    // wrapped around and not the number the text gave.
    uint8_t wrapped;
    union {
        char *textValue;   // String: owned, zero-terminated copy of the value
        int32_t intValue;  // Number
        int32_t itemCount; // Struct, Array
    };
    int32_t capacity; // Struct, Array: slots in items, 10 at first, +10 when full
    JsonNode **items; // Struct, Array: owned children in document order

    std::string_view Name() const { return {name, nameLength}; }
};

// One device answer: status line cut out, and for status 200 the JSON body parsed.
// Raises Exception (or ConvertError) on malformed input; nothing survives a failed
// construction.
class TJsonParser {
public:
    // Deepest nesting of structs and arrays accepted; deeper text raises a parse error.
    static constexpr int kMaxDepth = 1000;

    explicit TJsonParser(std::string_view response);
    ~TJsonParser();
    TJsonParser(const TJsonParser &) = delete;
    TJsonParser &operator=(const TJsonParser &) = delete;

    JsonNode *root = nullptr; // absent unless the status code was 200
    int32_t statusCode = 0;
    std::string statusMessage; // the reason phrase with its leading blank

    // Member of a Struct by exact name, item of an Array by decimal index; parent nullptr
    // stands for root. Absent for scalar parents, no match, or no tree. Raises ConvertError
    // for a bad index text and Exception "index out of bounds I>=N" for an index outside.
    JsonNode *FindChild(const JsonNode *parent, std::string_view name) const;

    // The reader's building blocks (the state machine, node making and freeing), for the
    // unit itself and its white-box tests: zjson_internals.h in the library's inside.
    struct Internals;
};

// The calling thread's stock of freed nodes and slot arrays kept for the next trees: what it
// holds, for memory figures, and a switch for measuring the reader without it. Turning
// stocking off frees the stock.
struct NodeStockFigures {
    size_t nodes = 0;
    size_t slotArrays = 0;
    size_t bytes = 0;
};
NodeStockFigures NodeStock();
void SetNodeStocking(bool on);

} // namespace mivra
