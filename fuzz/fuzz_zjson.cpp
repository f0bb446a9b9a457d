// Any bytes as a device answer: the reader builds a sound tree or raises its own exception,
// and never crashes, hangs or leaks. Each tree is walked the way callers walk it.
#include "zjson.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using mivra::Exception;
using mivra::JsonNode;
using mivra::NodeKind;
using mivra::TJsonParser;

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

template <class Fn> void Quietly(Fn &&fn) {
    try {
        fn();
    } catch (const Exception &) {
    }
}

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
            Check(node->capacity >= 10 && node->capacity % 10 == 0 &&
                  node->capacity - node->itemCount <= 10);
            for (int32_t i = 0; i < node->itemCount; ++i) {
                const JsonNode *child = node->items[i];
                Check(child != nullptr);
                const JsonNode *found = parser.FindChild(node, child->Name());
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    // The whole input as a device answer.
    try {
        TJsonParser parser(text);
        Check(parser.statusCode == 200 || parser.root == nullptr);
        if (parser.root) {
            Check(parser.root->Name() == "root");
            Walk(parser, parser.root);
            Quietly([&] { parser.FindChild(nullptr, "module"); });
            Quietly([&] { parser.FindChild(nullptr, "colorLed1"); });
        }
    } catch (const Exception &) {
    }

    // The whole input as a body, including bodies that are no container at all.
    try {
        struct Free {
            void operator()(JsonNode *node) const { TJsonParser::FreeNode(node); }
        };
        const std::unique_ptr<JsonNode, Free> root(TJsonParser::ParseBody(text));
        const TJsonParser noTree("HTTP/1.1 404 Not Found\r\n\r\n");
        Check(noTree.FindChild(nullptr, "module") == nullptr);
        Walk(noTree, root.get());
    } catch (const Exception &) {
    }
    return 0;
}
