// The JSON reader's building blocks: its state machine and the making and freeing of nodes.
// For the reader itself and its white-box tests, fuzzer and benchmark; callers use zjson.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zjson.h"

namespace mivra {

struct TJsonParser::Internals {
    enum class ParseState : uint8_t {
        ExpectName,
        InName,
        ExpectColon,
        ExpectValue,
        InString,
        InNumber,
        InWord,
        Done,
        InStruct,
        InArray,
    };

    static JsonNode *ParseBody(std::string_view body);
    // W is the parse text; pos is 1-based and advanced in place; depth counts the
    // containers around this item.
    static JsonNode *ParseItem(ParseState start, std::string_view name, std::string_view W,
                               size_t &pos, int depth);
    [[noreturn]] static void RaiseParseError(std::string_view W, size_t pos,
                                             std::string_view message);

    static JsonNode *NewStringNode(std::string_view name, std::string_view value);
    static JsonNode *NewNumberNode(std::string_view name, int32_t value, bool wrapped = false);
    static JsonNode *NewBooleanNode(std::string_view name, bool value);
    static JsonNode *NewStructNode(std::string_view name);
    static JsonNode *NewArrayNode(std::string_view name);
    static void AddStructMember(JsonNode *container, JsonNode *child);
    static void AddArrayItem(JsonNode *container, JsonNode *child);
    static void FreeNode(JsonNode *node);
};

} // namespace mivra
