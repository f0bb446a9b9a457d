// Outside text quoted into a message: bounded, and nothing a terminal would act on.
#include "zapi_internal.h"

namespace zapisim::detail {

std::string Quote(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    size_t used = 0;
    for (; used < text.size(); ++used) {
        const auto c = static_cast<unsigned char>(text[used]);
        const bool plain = c >= 0x20 && c < 0x7F && c != '\\' && c != '\'';
        if (s.size() + (plain ? 1 : 4) > kQuoteMax) break;
        if (plain) {
            s += char(c);
        } else {
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 0xF];
        }
    }
    if (used < text.size()) s += "...";
    return "'" + s + "'";
}

} // namespace zapisim::detail
