/*
 * Copies valid UTF-8 sequences whole and escapes other bytes singly, so decoding resumes right
 * after a bad byte.
 */
#include "common/printable_text.h"

#include <cstdio>

#include "platform/utf8.h"

namespace qbtools {

std::string printableText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = platform::utf8SequenceLength(text);
        const auto byte = static_cast<unsigned char>(text.front());
        // A newline becomes \x0a and a backslash \x5c, so an escape in the output cannot be
        // mistaken for literal input.
        if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7f || byte == '\\'))) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
            text.remove_prefix(1);
        } else {
            shown.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return shown;
}

}  // namespace qbtools
