// A minimal function proxy for the base class's tests: it opens the building blocks to
// them, remembers what ParseAttributes was given and answers with a chosen result.
#pragma once

#include <string>

#include "mivra_api.h"

namespace simtest {

class TestProxy : public mivra::TZFunction {
public:
    using TZFunction::TZFunction;

    using TZFunction::ComposeSetRequest;
    using TZFunction::LoadAttributes;
    using TZFunction::ReportError;
    using TZFunction::ResolveDescriptor;
    using TZFunction::ResolveDevice;
    using TZFunction::WriteAttribute;

    mivra::ResultCode ParseAttributes(const mivra::JsonNode *node) override {
        ++parseCalls;
        parsedName = std::string(node->Name());
        parsedKind = node->kind;
        if (node->kind == mivra::NodeKind::Struct) {
            for (int32_t i = 0; i < node->itemCount; ++i) {
                const mivra::JsonNode *child = node->items[i];
                if (child->Name() == "hslColor" && child->kind == mivra::NodeKind::Number)
                    hslColor = child->intValue;
            }
        }
        return parseResult;
    }

    int parseCalls = 0;
    std::string parsedName;
    mivra::NodeKind parsedKind = mivra::NodeKind::String;
    int32_t hslColor = mivra::kInvalidInt;
    mivra::ResultCode parseResult = 0;
};

} // namespace simtest
