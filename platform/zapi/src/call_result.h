// What a zapi call's work on the bus comes to: a result code and, for a failure, the message
// for the caller's errmsg.
#pragma once

#include <cstdint>
#include <string>

#include "zapi.h"

namespace zapisim::detail {

struct CallResult {
    int32_t code = ZAPI_SUCCESS;
    std::string message;
};

} // namespace zapisim::detail
