// Helpers shared by the reader's tests: a compact rendering of a tree and its invariants.
#pragma once

#include "zjson_internals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zjson_test {

inline std::string Ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\n\r\n" + body;
}

// name=123, name="text", name=true, name{...}, name[...]; children comma-separated.
inline std::string Dump(const mivra::JsonNode *node) {
    using mivra::NodeKind;
    std::string out(node->Name());
    switch (node->kind) {
    case NodeKind::String:
        out += "=\"";
        out += node->textValue;
        out += '"';
        break;
    case NodeKind::Number:
        out += '=' + std::to_string(node->intValue);
        break;
    case NodeKind::Boolean:
        out += node->boolValue ? "=true" : "=false";
        break;
    case NodeKind::Struct:
    case NodeKind::Array: {
        const bool isStruct = node->kind == NodeKind::Struct;
        out += isStruct ? '{' : '[';
        for (int32_t i = 0; i < node->itemCount; ++i) {
            if (i) out += ',';
            out += Dump(node->items[i]);
        }
        out += isStruct ? '}' : ']';
        break;
    }
    }
    return out;
}

// What holds for every tree the reader builds, checked without recursion so that the
// deepest accepted trees can be walked too.
inline void ExpectSoundTree(const mivra::JsonNode *root) {
    using mivra::NodeKind;
    std::vector<const mivra::JsonNode *> pending{root};
    while (!pending.empty()) {
        const mivra::JsonNode *node = pending.back();
        pending.pop_back();
        ASSERT_LE(node->nameLength, mivra::JsonNode::kMaxName);
        if (node->kind == NodeKind::String) {
            ASSERT_NE(node->textValue, nullptr);
        } else if (node->kind == NodeKind::Boolean) {
            EXPECT_LE(node->boolValue, 1);
        } else if (node->kind == NodeKind::Struct || node->kind == NodeKind::Array) {
            ASSERT_GE(node->itemCount, 0);
            // Slots come in steps of 10 and are never more than one step ahead of need.
            const int32_t steps = node->itemCount == 0 ? 1 : (node->itemCount + 9) / 10;
            EXPECT_EQ(node->capacity, steps * 10) << "items: " << node->itemCount;
            for (int32_t i = 0; i < node->itemCount; ++i) {
                const mivra::JsonNode *child = node->items[i];
                ASSERT_NE(child, nullptr);
                if (node->kind == NodeKind::Array) {
                    EXPECT_EQ(child->Name(), std::to_string(i));
                }
                pending.push_back(child);
            }
        }
    }
}

} // namespace zjson_test
