#include "platform/utf8.h"

namespace platform {

bool isValidUtf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    auto continuation = [&](const unsigned char* at) { return at < end && (*at & 0xC0) == 0x80; };
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (!continuation(p + 1)) return false;
            p += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (!continuation(p + 1) || !continuation(p + 2)) return false;
            if ((lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F))
                return false;  // overlong, or a surrogate
            p += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if (!continuation(p + 1) || !continuation(p + 2) || !continuation(p + 3)) return false;
            if ((lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F))
                return false;  // overlong, or beyond U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace platform
