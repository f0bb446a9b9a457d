// The parser of device answers: the scan into a tree of nodes, the lookup of a child by name,
// and the per-thread stock of freed nodes that spares the allocator from one answer to the next.
#include "zjson_internals.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

namespace mivra {

namespace {

constexpr std::string_view kRootPrefix = "\"root\" : ";
constexpr int32_t kSlotStep = 10;
// Past every 32-bit value, and far from where ten times it could overflow 64 bits.
constexpr uint64_t kWideHeld = uint64_t{1} << 40;
constexpr size_t kKeptParseText = 1 << 20; // larger parse texts are not kept between answers

// Only these three count as whitespace; a tab is an ordinary (and therefore wrong) character.
inline bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\r' || c == '\n';
}
inline bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool IsLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline unsigned char Upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// What ends the run of a name or a string value: the double quote and every code below 32.
constexpr std::array<bool, 256> kEndsText = [] {
    std::array<bool, 256> table{};
    for (size_t c = 0; c < 32; ++c)
        table[c] = true;
    table['"'] = true;
    return table;
}();

// The position of the first character at or after pos that ends a name or a string value;
// one past the end of W when there is none. Eight characters are tested at a time: a lane
// is flagged when it holds a double quote or a code below 32 (bytes from 128 up never are),
// and the lowest flagged lane is always a true one.
inline size_t ScanText(const char *w, size_t len, size_t pos) {
    const auto *base = reinterpret_cast<const unsigned char *>(w);
    const auto *p = base + pos - 1;
    const auto *end = base + len;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101u;
        constexpr uint64_t kHigh = 0x8080808080808080u;
        while (end - p >= 8) {
            uint64_t x;
            std::memcpy(&x, p, 8);
            const uint64_t quote = x ^ (kOnes * '"');
            const uint64_t hits = (((quote - kOnes) & ~quote) | ((x - kOnes * 0x20) & ~x)) & kHigh;
            if (hits)
                return static_cast<size_t>(p - base) +
                       static_cast<size_t>(std::countr_zero(hits)) / 8 + 1;
            p += 8;
        }
    }
    while (p < end && !kEndsText[*p])
        ++p;
    return static_cast<size_t>(p - base) + 1;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares a word of letters with an upper-case keyword, ignoring the case of a to z.
bool WordIs(const char *word, size_t length, std::string_view keyword) {
    if (length != keyword.size()) return false;
    for (size_t i = 0; i < length; ++i)
        if (Upper(static_cast<unsigned char>(word[i])) != static_cast<unsigned char>(keyword[i]))
            return false;
    return true;
}

[[noreturn]] void RaiseConvertError(std::string_view text) {
    std::string message;
    message.reserve(text.size() + 32);
    message += '\'';
    message += text;
    message += "' is not a valid integer value";
    throw ConvertError(message);
}

struct NodeDeleter {
    void operator()(JsonNode *node) const { TJsonParser::Internals::FreeNode(node); }
};
using NodeHolder = std::unique_ptr<JsonNode, NodeDeleter>;

// Trees are built and dropped again and again (a device's snapshot is replaced every few
// milliseconds), so each thread keeps a bounded stock of freed nodes and first slot arrays
// instead of handing every one back to the allocator. Sanitizer builds keep no stock, so
// that a node read after its tree was freed is still caught there (ZJSON_NO_STOCK gives
// the same in any build, for comparison).
#if defined(__SANITIZE_ADDRESS__)
#define ZJSON_NO_STOCK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZJSON_NO_STOCK 1
#endif
#endif
#ifdef ZJSON_NO_STOCK
constexpr uint32_t kStockedNodes = 0;
constexpr uint32_t kStockedSlotArrays = 0;
#else
constexpr uint32_t kStockedNodes = 4096;
constexpr uint32_t kStockedSlotArrays = 1024;
#endif

struct Stock {
    JsonNode *nodes = nullptr;       // chained through their name bytes
    JsonNode **slotArrays = nullptr; // chained through slot 0
    uint32_t nodeCount = 0;
    uint32_t slotArrayCount = 0;
    bool armed = false;  // the closer below is registered for this thread
    bool closed = false; // the thread is ending: no more stocking
    bool off = false;    // turned off by the caller
};
// Trivially destructible, so it stays usable however late in the thread's end a tree is freed.
constinit thread_local Stock tStock;

void EmptyStock() {
    while (JsonNode *node = tStock.nodes) {
        std::memcpy(&tStock.nodes, node->name, sizeof node);
        delete node;
    }
    while (JsonNode **slots = tStock.slotArrays) {
        tStock.slotArrays = reinterpret_cast<JsonNode **>(slots[0]);
        delete[] slots;
    }
    tStock.nodeCount = tStock.slotArrayCount = 0;
}

struct StockCloser {
    bool used = false;
    ~StockCloser() {
        tStock.closed = true;
        EmptyStock();
    }
};
thread_local StockCloser tStockCloser;

inline bool CanStock() {
    if (tStock.closed || tStock.off) return false;
    if (!tStock.armed) {
        tStock.armed = true;
        tStockCloser.used = true; // first use registers the closer for the thread's end
    }
    return true;
}

inline JsonNode *TakeNode() {
    JsonNode *node = tStock.nodes;
    if (!node) return new JsonNode;
    std::memcpy(&tStock.nodes, node->name, sizeof node);
    --tStock.nodeCount;
    return node;
}

inline void ReleaseNode(JsonNode *node) {
    if (tStock.nodeCount < kStockedNodes && CanStock()) {
        std::memcpy(node->name, &tStock.nodes, sizeof node);
        tStock.nodes = node;
        ++tStock.nodeCount;
    } else {
        delete node;
    }
}

inline JsonNode **TakeSlots(size_t count) {
    JsonNode **slots = tStock.slotArrays;
    if (count != static_cast<size_t>(kSlotStep) || !slots) return new JsonNode *[count];
    tStock.slotArrays = reinterpret_cast<JsonNode **>(slots[0]);
    --tStock.slotArrayCount;
    return slots;
}

inline void ReleaseSlots(JsonNode **slots, int32_t capacity) {
    if (capacity == kSlotStep && tStock.slotArrayCount < kStockedSlotArrays && CanStock()) {
        slots[0] = reinterpret_cast<JsonNode *>(tStock.slotArrays);
        tStock.slotArrays = slots;
        ++tStock.slotArrayCount;
    } else {
        delete[] slots;
    }
}

JsonNode *AllocateNode(std::string_view name, NodeKind kind) {
    JsonNode *node = TakeNode();
    const size_t length = std::min(name.size(), JsonNode::kMaxName);
    node->nameLength = static_cast<uint8_t>(length);
    if (length) std::memcpy(node->name, name.data(), length); // an empty view may hold no data
    node->kind = kind;
    // Fields of other kinds carry no meaning, but neutral values keep a stray read harmless.
    node->boolValue = 0;
    node->textValue = nullptr;
    node->capacity = 0;
    node->items = nullptr;
    return node;
}

JsonNode *NewContainerNode(std::string_view name, NodeKind kind) {
    NodeHolder node(AllocateNode(name, kind));
    node->items = TakeSlots(kSlotStep);
    node->itemCount = 0;
    node->capacity = kSlotStep;
    return node.release();
}

void AddChild(JsonNode *container, JsonNode *child) {
    if (container->itemCount >= container->capacity) {
        // A new array is allocated before the old one is let go, so a failed allocation
        // leaves the container as it was.
        const size_t capacity = static_cast<size_t>(container->capacity);
        JsonNode **grown = TakeSlots(capacity + kSlotStep);
        std::memcpy(grown, container->items, capacity * sizeof(JsonNode *));
        ReleaseSlots(container->items, container->capacity);
        container->items = grown;
        container->capacity += kSlotStep;
    }
    container->items[container->itemCount++] = child;
}

// Pending containers of FreeNode are chained through their name bytes, which nothing reads
// once freeing has begun: freeing needs neither recursion nor memory of its own.
static_assert(sizeof(JsonNode *) <= JsonNode::kMaxName);

void PushPending(JsonNode *&top, JsonNode *node) {
    std::memcpy(node->name, &top, sizeof top);
    top = node;
}

JsonNode *PopPending(JsonNode *&top) {
    JsonNode *node = top;
    std::memcpy(&top, node->name, sizeof top);
    return node;
}

} // namespace

int32_t StrToInt(std::string_view text) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n && text[i] == ' ')
        ++i;
    if (i == n) RaiseConvertError(text);

    const char first = text[i];
    bool hex = false;
    if (first == '$' || first == 'x' || first == 'X') {
        hex = true;
        i += 1;
    } else if (first == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (hex) {
        if (i == n) RaiseConvertError(text);
        uint32_t value = 0;
        for (; i < n; ++i) {
            const int digit = HexValue(static_cast<unsigned char>(text[i]));
            if (digit < 0 || value > 0x0FFFFFFFu) RaiseConvertError(text);
            value = (value << 4) | static_cast<uint32_t>(digit);
        }
        return static_cast<int32_t>(value);
    }

    bool negative = false;
    if (first == '-' || first == '+') {
        negative = first == '-';
        ++i;
    }
    if (i == n) RaiseConvertError(text);
    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t value = 0;
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!IsDigit(c)) RaiseConvertError(text);
        value = value * 10 + (c - '0');
        if (value > limit) RaiseConvertError(text);
    }
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                    : static_cast<int32_t>(value);
}

TJsonParser::TJsonParser(std::string_view response) {
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    if (response.substr(0, kVersion.size()) != kVersion)
        throw Exception("data should start with HTTP/1.1 ");

    // Offsets below are 0-based: the status-code text starts with the blank at offset 8.
    size_t blank = response.find(' ', 9);
    if (blank == std::string_view::npos) blank = 8;
    const size_t lineEnd = response.find("\r\n");

    statusCode = StrToInt(response.substr(8, blank - 8));
    if (lineEnd != std::string_view::npos && lineEnd > blank)
        statusMessage.assign(response.substr(blank, lineEnd - blank));
    if (statusCode != 200) return;

    size_t headersEnd = response.find("\r\n\r\n{");
    if (headersEnd == std::string_view::npos) headersEnd = response.find("\r\n\r\n[");
    if (headersEnd == std::string_view::npos) throw Exception("data  does not contain JSON data ");
    root = Internals::ParseBody(response.substr(headersEnd + 4));
}

TJsonParser::~TJsonParser() {
    Internals::FreeNode(root);
    root = nullptr;
}

JsonNode *TJsonParser::FindChild(const JsonNode *parent, std::string_view name) const {
    const JsonNode *node = parent ? parent : root;
    if (!node) return nullptr;
    switch (node->kind) {
    case NodeKind::Struct:
        for (int32_t i = 0; i < node->itemCount; ++i) {
            JsonNode *child = node->items[i];
            if (child->nameLength == name.size() &&
                std::memcmp(child->name, name.data(), name.size()) == 0)
                return child;
        }
        return nullptr;
    case NodeKind::Array: {
        const int32_t index = StrToInt(name);
        if (index < 0) throw Exception("index out of bounds " + std::string(name) + "<0");
        if (index >= node->itemCount)
            throw Exception("index out of bounds " + std::string(name) +
                            ">=" + std::to_string(node->itemCount));
        return node->items[index];
    }
    default:
        return nullptr;
    }
}

JsonNode *TJsonParser::Internals::ParseBody(std::string_view body) {
    // The parse text lives in a buffer kept per thread: a fresh large block for every answer
    // would make the allocator sweep up the small blocks of the previous tree each time.
    thread_local std::string W;
    struct Trim {
        ~Trim() {
            if (W.capacity() > kKeptParseText) std::string().swap(W);
        }
    } trim;
    W.clear();
    W.reserve(kRootPrefix.size() + body.size() + 1);
    W += kRootPrefix;
    W += body;
    W += ' ';
    size_t pos = 1;
    return ParseItem(ParseState::ExpectName, {}, W, pos, 0);
}

// One character at a time in effect: runs of name, string, digit and letter characters are
// scanned in a tight loop and taken in one piece, which is what appending them one by one
// would give. Positions are 1-based; the character at position p is w[p - 1].
JsonNode *TJsonParser::Internals::ParseItem(ParseState start, std::string_view name,
                                            std::string_view W, size_t &pos, int depth) {
    const char *const w = W.data();
    const size_t len = W.size();
    auto at = [w](size_t p) { return static_cast<unsigned char>(w[p - 1]); };

    ParseState state = start;
    std::string grownName; // only when a caller's name gets characters appended
    NodeHolder node;
    uint32_t accumulator = 0;
    // The same digits without wrapping, held once past any 32-bit value.
    uint64_t wide = 0;
    bool negative = false;
    size_t wordStart = pos;

    for (;;) {
        if (pos > len) RaiseParseError(W, pos, "expected end of");
        const unsigned char c = at(pos);
        switch (state) {
        case ParseState::ExpectName:
            if (c == '"')
                state = ParseState::InName;
            else if (!IsBlank(c))
                RaiseParseError(W, pos, "invalid char: var expecting \"");
            ++pos;
            break;

        case ParseState::InName: {
            const size_t p = ScanText(w, len, pos);
            const std::string_view taken(w + pos - 1, p - pos);
            if (name.empty()) {
                name = taken;
            } else {
                grownName.assign(name);
                grownName += taken;
                name = grownName;
            }
            pos = p;
            if (pos > len) RaiseParseError(W, pos, "expected end of");
            if (at(pos) != '"')
                RaiseParseError(W, pos, "invalid char: was expecting an identifier compliant char");
            state = ParseState::ExpectColon;
            ++pos;
            break;
        }

        case ParseState::ExpectColon:
            if (c == ':')
                state = ParseState::ExpectValue;
            else if (!IsBlank(c))
                RaiseParseError(W, pos, "invalid char: var expecting :");
            ++pos;
            break;

        case ParseState::ExpectValue:
            if (c == '{' || c == '[') {
                // Each level costs a level of recursion; a bound keeps hostile input off
                // the end of the stack.
                if (depth >= kMaxDepth) RaiseParseError(W, pos, "nesting too deep");
                if (c == '{') {
                    node.reset(NewStructNode(name));
                    state = ParseState::InStruct;
                } else {
                    node.reset(NewArrayNode(name));
                    state = ParseState::InArray;
                }
            } else if (c == '"') {
                state = ParseState::InString;
            } else if (IsDigit(c)) {
                accumulator = c - '0';
                wide = accumulator;
                negative = false;
                state = ParseState::InNumber;
            } else if (c == '-') {
                accumulator = 0;
                wide = 0;
                negative = true;
                state = ParseState::InNumber;
            } else if (c == 't' || c == 'T' || c == 'f' || c == 'F') {
                wordStart = pos;
                state = ParseState::InWord;
            } else if (!IsBlank(c)) {
                RaiseParseError(W, pos, "invalid char: var expecting  \",0..9,t or f");
            }
            ++pos;
            break;

        case ParseState::InString: {
            const size_t p = ScanText(w, len, pos);
            const std::string_view value(w + pos - 1, p - pos);
            pos = p;
            if (pos > len) RaiseParseError(W, pos, "expected end of");
            if (at(pos) != '"') RaiseParseError(W, pos, "invalid char: was expecting string value");
            node.reset(NewStringNode(name, value));
            state = ParseState::Done;
            ++pos;
            break;
        }

        case ParseState::InNumber:
            while (pos <= len && IsDigit(at(pos))) {
                accumulator = accumulator * 10u + (at(pos) - '0');
                if (wide <= kWideHeld) wide = wide * 10u + (at(pos) - '0');
                ++pos;
            }
            if (pos > len) RaiseParseError(W, pos, "expected end of");
            node.reset(
                NewNumberNode(name, static_cast<int32_t>(negative ? 0u - accumulator : accumulator),
                              wide > (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)));
            state = ParseState::Done; // the ending character belongs to the caller
            break;

        case ParseState::InWord:
            while (pos <= len && IsLetter(at(pos)))
                ++pos;
            if (pos > len) RaiseParseError(W, pos, "expected end of");
            {
                const char *word = w + wordStart - 1;
                const size_t length = pos - wordStart;
                const bool isTrue = WordIs(word, length, "TRUE");
                if (!isTrue && !WordIs(word, length, "FALSE"))
                    RaiseParseError(W, pos,
                                    "unexpected value, was expecting \"true\" or \"false\"");
                node.reset(NewBooleanNode(name, isTrue));
            }
            state = ParseState::Done;
            break;

        case ParseState::Done:
            return node.release();

        case ParseState::InStruct:
        case ParseState::InArray: {
            const bool isStruct = state == ParseState::InStruct;
            const unsigned char closer = isStruct ? '}' : ']';
            for (;;) {
                while (pos <= len && IsBlank(at(pos)))
                    ++pos;
                if (pos >= len) RaiseParseError(W, pos + 1, "expected end of");
                if (at(pos) == closer) {
                    ++pos;
                    return node.release();
                }
                NodeHolder child;
                if (isStruct) {
                    child.reset(ParseItem(ParseState::ExpectName, {}, W, pos, depth + 1));
                    AddStructMember(node.get(), child.get());
                } else {
                    char index[16];
                    const int32_t count = node ? node->itemCount : 0;
                    const auto written = std::to_chars(index, index + sizeof index, count);
                    child.reset(
                        ParseItem(ParseState::ExpectValue,
                                  std::string_view(index, static_cast<size_t>(written.ptr - index)),
                                  W, pos, depth + 1));
                    AddArrayItem(node.get(), child.get());
                }
                child.release();
                while (pos <= len && IsBlank(at(pos)))
                    ++pos;
                if (pos <= len && at(pos) == closer) {
                    ++pos;
                    return node.release();
                }
                if (pos <= len && at(pos) == ',') {
                    ++pos;
                    continue;
                }
                RaiseParseError(W, pos,
                                isStruct ? "invalid char: var expecting , or }"
                                         : "invalid char: var expecting , or ]");
            }
        }
        }
    }
}

void TJsonParser::Internals::RaiseParseError(std::string_view W, size_t pos,
                                             std::string_view message) {
    const size_t len = W.size();
    // Up to ten characters on each side of the position; the "*" marks where it went wrong.
    const size_t first = pos > 11 ? pos - 10 : 1;
    const size_t beforeBegin = std::min(first - 1, len);
    const size_t beforeEnd = std::clamp(pos == 0 ? 0 : pos - 1, beforeBegin, len);
    size_t afterBegin = std::max<size_t>(pos, 1) - 1;
    const size_t afterEnd = pos < len ? std::min(pos + 10, len) - 1 : 0;
    if (afterBegin > afterEnd) afterBegin = afterEnd;

    std::string text;
    text.reserve(message.size() + 28);
    text += message;
    text += " near ";
    text += W.substr(beforeBegin, beforeEnd - beforeBegin);
    text += '*';
    text += W.substr(afterBegin, afterEnd - afterBegin);
    throw Exception(text);
}

JsonNode *TJsonParser::Internals::NewStringNode(std::string_view name, std::string_view value) {
    NodeHolder node(AllocateNode(name, NodeKind::String));
    auto *text = new char[value.size() + 1];
    if (!value.empty()) std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    node->textValue = text;
    return node.release();
}

JsonNode *TJsonParser::Internals::NewNumberNode(std::string_view name, int32_t value,
                                                bool wrapped) {
    JsonNode *node = AllocateNode(name, NodeKind::Number);
    node->intValue = value;
    node->wrapped = wrapped ? 1 : 0;
    return node;
}

JsonNode *TJsonParser::Internals::NewBooleanNode(std::string_view name, bool value) {
    JsonNode *node = AllocateNode(name, NodeKind::Boolean);
    node->boolValue = value ? 1 : 0;
    return node;
}

JsonNode *TJsonParser::Internals::NewStructNode(std::string_view name) {
    return NewContainerNode(name, NodeKind::Struct);
}

JsonNode *TJsonParser::Internals::NewArrayNode(std::string_view name) {
    return NewContainerNode(name, NodeKind::Array);
}

void TJsonParser::Internals::AddStructMember(JsonNode *container, JsonNode *child) {
    if (!container || container->kind != NodeKind::Struct)
        throw Exception("container is not struct type");
    AddChild(container, child);
}

void TJsonParser::Internals::AddArrayItem(JsonNode *container, JsonNode *child) {
    if (!container || container->kind != NodeKind::Array)
        throw Exception("container is not array type");
    AddChild(container, child);
}

void TJsonParser::Internals::FreeNode(JsonNode *node) {
    // Iterative, so that no tree, however deep, can exhaust the stack while it is freed.
    JsonNode *pending = nullptr;
    while (node) {
        if (node->kind == NodeKind::Struct || node->kind == NodeKind::Array) {
            for (int32_t i = 0; i < node->itemCount; ++i) {
                JsonNode *child = node->items[i];
                if (!child) continue;
                if (child->kind == NodeKind::Struct || child->kind == NodeKind::Array) {
                    PushPending(pending, child);
                } else {
                    if (child->kind == NodeKind::String) delete[] child->textValue;
                    ReleaseNode(child);
                }
            }
            ReleaseSlots(node->items, node->capacity);
        } else if (node->kind == NodeKind::String) {
            delete[] node->textValue;
        }
        ReleaseNode(node);
        node = pending ? PopPending(pending) : nullptr;
    }
}

NodeStockFigures NodeStock() {
    NodeStockFigures figures;
    figures.nodes = tStock.nodeCount;
    figures.slotArrays = tStock.slotArrayCount;
    figures.bytes = figures.nodes * sizeof(JsonNode) +
                    figures.slotArrays * static_cast<size_t>(kSlotStep) * sizeof(JsonNode *);
    return figures;
}

void SetNodeStocking(bool on) {
    tStock.off = !on;
    if (!on) EmptyStock();
}

} // namespace mivra
