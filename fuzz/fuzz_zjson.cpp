// Any bytes as a device answer: the reader builds a sound tree or raises its own exception,
// and never crashes, hangs or leaks. Each tree is walked the way callers walk it, and every
// outcome (tree or message) is compared with a plain reader below that takes the text one
// character at a time with no shortcuts, so the fast paths cannot drift from it.
#include "zjson_internals.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using mivra::ConvertError;
using mivra::Exception;
using mivra::JsonNode;
using mivra::NodeKind;
using mivra::TJsonParser;

namespace {

// Traps instead of throwing, so a failed check inside Quietly or the try blocks below cannot be
// caught there and go unnoticed.
void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// Only mivra::Exception is an accepted failure; an exception of another type passes through and
// ends the run.
template <class Fn> void Quietly(Fn &&fn) {
    try {
        fn();
    } catch (const Exception &) {
    }
}

// Visits the tree with its own stack, so nesting costs heap and not call depth. A null root is
// accepted and checks nothing.
void Walk(const TJsonParser &parser, const JsonNode *root) {
    if (!root) return;
    std::vector<const JsonNode *> pending{root};
    while (!pending.empty()) {
        const JsonNode *node = pending.back();
        pending.pop_back();
        Check(node->nameLength <= JsonNode::kMaxName);
        switch (node->kind) {
        case NodeKind::String:
            Check(node->textValue != nullptr);
            (void)std::strlen(node->textValue); // reads up to the terminating zero only
            // Scalars have no children, and asking one for a child must give null rather than a
            // node.
            Check(parser.FindChild(node, "0") == nullptr);
            break;
        case NodeKind::Number:
        case NodeKind::Boolean:
            Check(node->kind == NodeKind::Number || node->boolValue <= 1);
            Check(parser.FindChild(node, "0") == nullptr);
            break;
        case NodeKind::Struct:
        case NodeKind::Array: {
            const bool isArray = node->kind == NodeKind::Array;
            Check(node->itemCount >= 0 && node->itemCount <= node->capacity);
            // Capacity comes in steps of ten with at most ten slots free: 0 to 9 items need
            // exactly 10, while 10 items may sit in 10 or 20.
            Check(node->capacity >= 10 && node->capacity % 10 == 0 &&
                  node->capacity - node->itemCount <= 10);
            for (int32_t i = 0; i < node->itemCount; ++i) {
                const JsonNode *child = node->items[i];
                Check(child != nullptr);
                const JsonNode *found = parser.FindChild(node, child->Name());
                // Only the names are compared here, because a struct may hold the same name twice
                // and the lookup can return just one of them. Array names are unique indexes, so
                // for arrays the next check demands the very same node.
                Check(found != nullptr && found->Name() == child->Name());
                if (isArray) Check(found == child && child->Name() == std::to_string(i));
                pending.push_back(child);
            }
            // Lookups that must fail cleanly.
            Quietly([&] { parser.FindChild(node, std::to_string(node->itemCount)); });
            Quietly([&] { parser.FindChild(node, "-1"); });
            Quietly([&] { parser.FindChild(node, "x"); });
            break;
        }
        default:
            Check(false);
        }
    }
}

// ---- Outcomes in one comparable form: "E" or "C" and the message as what() shows it, or
// the status, the message and the tree with every name and text length-prefixed.

std::string Shown(const std::string &message) {
    // what() is read as a C string, so a zero byte quoted from the input ends the message there.
    // The plain reader's message must be cut at the same place to compare equal.
    return message.substr(0, message.find('\0'));
}

// Writes "3:abc" for abc. Without the length, name "a" with text "bc" and name "ab" with text "c"
// would look the same.
void Field(std::string &out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

// Must write the same form as DumpPlain, byte for byte; a change to one needs the same change in
// the other.
void DumpReal(std::string &out, const JsonNode *node) {
    out += static_cast<char>('0' + static_cast<int>(node->kind));
    Field(out, node->Name());
    switch (node->kind) {
    case NodeKind::String:
        Field(out, node->textValue);
        break;
    case NodeKind::Number:
        out += std::to_string(node->intValue) + ';';
        break;
    case NodeKind::Boolean:
        out += node->boolValue ? "T" : "F";
        break;
    // Struct and Array share this form; the kind digit written first tells them apart.
    default:
        out += std::to_string(node->itemCount) + '(';
        for (int32_t i = 0; i < node->itemCount; ++i)
            DumpReal(out, node->items[i]);
        out += ')';
    }
}

// ---- The plain reader.

struct PlainNode {
    // Has no default here; Make sets it for each node.
    NodeKind kind;
    std::string name, text;
    int32_t value = 0;
    bool flag = false;
    // Owning pointers, so a half-built tree is freed when PlainError unwinds through PlainItem.
    std::vector<std::unique_ptr<PlainNode>> items;
};

struct PlainError {
    std::string message;
};

using State = TJsonParser::Internals::ParseState;

// Space, CR and LF only. A tab is not a blank, so between tokens it is an invalid character.
bool PlainBlank(unsigned char c) {
    return c == 32 || c == 13 || c == 10;
}

// p is a 1-based position and may lie past the end of W. The excerpt has up to ten characters
// before p, a star, then those from p on, leaving out the last character of W when the window
// reaches it. For body x, W is "root" : x and a blank, 11 characters; the error at 10 shows "root"
// : *x.
[[noreturn]] void PlainRaise(const std::string &W, size_t p, const std::string &message) {
    const long len = static_cast<long>(W.size()), at = static_cast<long>(p);
    const long start = std::max(1L, at - 10), end = std::min(at + 10, len);
    std::string before, after;
    // The upper bound matters when p is more than one past the end, as it can be for an unclosed
    // container, where p is pos + 1.
    for (long i = start; i <= at - 1; ++i)
        if (i >= 1 && i <= len) before += W[static_cast<size_t>(i - 1)];
    for (long i = at; i <= end - 1; ++i)
        if (i >= 1) after += W[static_cast<size_t>(i - 1)];
    throw PlainError{message + " near " + before + "*" + after};
}

std::unique_ptr<PlainNode> Make(NodeKind kind, const std::string &name) {
    auto node = std::make_unique<PlainNode>();
    node->kind = kind;
    // Names are cut to 64 bytes, but string values keep their full length.
    node->name = name.substr(0, 64);
    return node;
}

// Reads one item as a state machine. pos is 1-based, shared with the caller, and on return stands
// at the first character after the item. Struct members start at ExpectName and array elements at
// ExpectValue with their index as name. Containers call this again for each child.
std::unique_ptr<PlainNode> PlainItem(State start, std::string name, const std::string &W,
                                     size_t &pos, int depth) {
    State state = start;
    std::string value;
    uint32_t accumulator = 0;
    bool negative = false;
    std::unique_ptr<PlainNode> node;
    for (;;) {
        if (pos > W.size()) PlainRaise(W, pos, "expected end of");
        const unsigned char c = static_cast<unsigned char>(W[pos - 1]);
        switch (state) {
        case State::ExpectName:
            if (c == '"')
                state = State::InName;
            else if (!PlainBlank(c))
                PlainRaise(W, pos, "invalid char: var expecting \"");
            break;
        case State::InName:
            if (c == '"')
                state = State::ExpectColon;
            else if (c < 32)
                PlainRaise(W, pos, "invalid char: was expecting an identifier compliant char");
            else
                name += static_cast<char>(c);
            break;
        case State::ExpectColon:
            if (c == ':')
                state = State::ExpectValue;
            else if (!PlainBlank(c))
                PlainRaise(W, pos, "invalid char: var expecting :");
            break;
        case State::ExpectValue:
            if (c == '{' || c == '[') {
                // The root has depth 0, so kMaxDepth containers may be nested, and the innermost
                // may still hold scalars.
                if (depth >= TJsonParser::kMaxDepth) PlainRaise(W, pos, "nesting too deep");
                node = Make(c == '{' ? NodeKind::Struct : NodeKind::Array, name);
                state = c == '{' ? State::InStruct : State::InArray;
            } else if (c == '"') {
                value.clear();
                state = State::InString;
            } else if (c >= '0' && c <= '9') {
                // Unsigned, so long digit runs wrap instead of overflowing: 4294967297 becomes 1.
                accumulator = c - '0';
                negative = false;
                state = State::InNumber;
            } else if (c == '-') {
                // No digit has to follow the minus sign; a lone "-" reads as 0.
                accumulator = 0;
                negative = true;
                state = State::InNumber;
            } else if (c == 't' || c == 'T' || c == 'f' || c == 'F') {
                // Clearing bit 0x20 turns the letter into upper case, so the word is matched
                // without regard to case.
                value = std::string(1, static_cast<char>(c & ~0x20));
                state = State::InWord;
            } else if (!PlainBlank(c)) {
                PlainRaise(W, pos, "invalid char: var expecting  \",0..9,t or f");
            }
            break;
        case State::InString:
            if (c == '"') {
                node = Make(NodeKind::String, name);
                node->text = value;
                state = State::Done;
            } else if (c < 32) {
                PlainRaise(W, pos, "invalid char: was expecting string value");
            } else {
                // There are no escapes: a backslash is kept as an ordinary character, and a quote
                // right after it still ends the string.
                value += static_cast<char>(c);
            }
            break;
        case State::InNumber:
            if (c >= '0' && c <= '9') {
                accumulator = accumulator * 10 + (c - '0');
                break;
            }
            node = Make(NodeKind::Number, name);
            node->value = static_cast<int32_t>(negative ? 0u - accumulator : accumulator);
            state = State::Done;
            // Skips the ++pos at the bottom, because the character that ended the number belongs
            // to the caller: in [1,2] the comma must still be there. Words end the same way.
            continue;
        case State::InWord: {
            const unsigned char upper = (c >= 'a' && c <= 'z') ? c - 32 : c;
            if (upper >= 'A' && upper <= 'Z') {
                value += static_cast<char>(upper);
                break;
            }
            // The whole run of letters is judged at once, so "trueish" fails, and the error
            // position is the character after the word.
            if (value != "TRUE" && value != "FALSE")
                PlainRaise(W, pos, "unexpected value, was expecting \"true\" or \"false\"");
            node = Make(NodeKind::Boolean, name);
            node->flag = value == "TRUE";
            state = State::Done;
            continue;
        }
        case State::Done:
            return node;
        case State::InStruct:
        case State::InArray: {
            const bool isStruct = state == State::InStruct;
            const char closer = isStruct ? '}' : ']';
            // Each round reads one element. The closer is tested at the top too, which admits an
            // empty container and also a trailing comma: [1,] gives one item.
            for (;;) {
                while (pos <= W.size() && PlainBlank(static_cast<unsigned char>(W[pos - 1])))
                    ++pos;
                if (pos >= W.size()) PlainRaise(W, pos + 1, "expected end of");
                if (W[pos - 1] == closer) {
                    ++pos;
                    return node;
                }
                if (isStruct)
                    node->items.push_back(PlainItem(State::ExpectName, "", W, pos, depth + 1));
                else
                    node->items.push_back(PlainItem(
                        State::ExpectValue, std::to_string(node->items.size()), W, pos, depth + 1));
                while (pos <= W.size() && PlainBlank(static_cast<unsigned char>(W[pos - 1])))
                    ++pos;
                if (pos <= W.size() && W[pos - 1] == closer) {
                    ++pos;
                    return node;
                }
                if (pos <= W.size() && W[pos - 1] == ',') {
                    ++pos;
                    continue;
                }
                PlainRaise(W, pos,
                           isStruct ? "invalid char: var expecting , or }"
                                    : "invalid char: var expecting , or ]");
            }
        }
        }
        ++pos;
    }
}

void DumpPlain(std::string &out, const PlainNode &node) {
    out += static_cast<char>('0' + static_cast<int>(node.kind));
    Field(out, node.name);
    switch (node.kind) {
    case NodeKind::String:
        Field(out, node.text);
        break;
    case NodeKind::Number:
        out += std::to_string(node.value) + ';';
        break;
    case NodeKind::Boolean:
        out += node.flag ? "T" : "F";
        break;
    default:
        out += std::to_string(node.items.size()) + '(';
        for (const auto &item : node.items)
            DumpPlain(out, *item);
        out += ')';
    }
}

std::string PlainBody(std::string_view body) {
    // The body becomes the value of a member named root. The blank at the end gives a last token
    // something to stop at; without it, body 42 would run into "expected end of".
    const std::string W = "\"root\" : " + std::string(body) + " ";
    size_t pos = 1;
    try {
        std::string out;
        // pos is not looked at afterwards, so whatever follows the first complete value is
        // ignored: "1 2" reads as 1.
        DumpPlain(out, *PlainItem(State::ExpectName, "", W, pos, 0));
        return out;
    } catch (const PlainError &e) {
        // A tree dump starts with the kind digit, so a leading E marks an error without ambiguity.
        return "E" + Shown(e.message);
    }
}

// Results that start with E or C carry a message after that letter; "Edata" is E followed by
// "data". In "HTTP/1.1 200 OK" and CRLF, b is 13 and e is 16, so the code text is " 200" and the
// status message " OK", both with their leading space.
std::string PlainResponse(std::string_view R) {
    if (R.substr(0, 9) != "HTTP/1.1 ") return "Edata should start with HTTP/1.1 ";
    size_t b = 9; // 1-based positions from here on
    for (size_t i = 10; i <= R.size(); ++i)
        if (R[i - 1] == ' ') {
            b = i;
            break;
        }
    size_t e = 0;
    for (size_t i = 1; i + 1 <= R.size(); ++i)
        if (R[i - 1] == '\r' && R[i] == '\n') {
            e = i;
            break;
        }
    int32_t code;
    try {
        code = mivra::StrToInt(R.substr(8, b - 9));
    } catch (const ConvertError &error) {
        return "C" + std::string(error.what());
    }
    std::string out = "S" + std::to_string(code) + ";";
    // The search for the second space is not limited to the first line, so b can lie beyond e; the
    // message is then empty.
    Field(out, e > b ? R.substr(b - 1, e - b) : std::string_view());
    if (code != 200) return out;
    // An object after a blank line is looked for in the whole answer first, so it wins even over
    // an array that starts earlier.
    size_t j = R.find("\r\n\r\n{");
    if (j == std::string_view::npos) j = R.find("\r\n\r\n[");
    if (j == std::string_view::npos) return "Edata  does not contain JSON data ";
    const std::string tree = PlainBody(R.substr(j + 4));
    // A body error replaces the status part, as the real constructor throws and leaves no status
    // to show.
    return tree[0] == 'E' ? tree : out + tree;
}

// parser is assigned only when construction succeeds; after an exception it keeps the null it came
// with.
std::string RealResponse(std::string_view text, std::unique_ptr<TJsonParser> &parser) {
    try {
        parser = std::make_unique<TJsonParser>(text);
    } catch (const ConvertError &error) {
        return "C" + std::string(error.what());
    } catch (const Exception &error) {
        return "E" + std::string(error.what());
    }
    std::string out = "S" + std::to_string(parser->statusCode) + ";";
    Field(out, parser->statusMessage);
    if (parser->root) DumpReal(out, parser->root);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    // The whole input as a device answer.
    std::unique_ptr<TJsonParser> parser;
    // Also fills parser, which the checks below rely on.
    Check(RealResponse(text, parser) == PlainResponse(text));
    if (parser && parser->root) {
        Check(parser->statusCode == 200 && parser->root->Name() == "root");
        Walk(*parser, parser->root);
        Quietly([&] { parser->FindChild(nullptr, "module"); });
        Quietly([&] { parser->FindChild(nullptr, "colorLed1"); });
    } else if (parser) {
        Check(parser->statusCode != 200 && parser->FindChild(nullptr, "module") == nullptr);
    }
    parser.reset();

    // The whole input as a body, including bodies that are no container at all.
    struct Free {
        // ParseBody hands over a raw tree that must go back through FreeNode, also when a later
        // step throws.
        void operator()(JsonNode *node) const { TJsonParser::Internals::FreeNode(node); }
    };
    std::string real;
    try {
        const std::unique_ptr<JsonNode, Free> root(TJsonParser::Internals::ParseBody(text));
        DumpReal(real, root.get());
        // Walk needs a parser to call FindChild on; this one has no tree of its own, so lookups
        // depend on the node passed in.
        const TJsonParser noTree("HTTP/1.1 404 Not Found\r\n\r\n");
        Walk(noTree, root.get());
    } catch (const ConvertError &) {
        // Conversion errors belong to the status code; numbers in a body wrap and must not raise
        // one.
        Check(false);
    } catch (const Exception &error) {
        real = "E" + std::string(error.what());
    }
    Check(real == PlainBody(text));
    return 0;
}
