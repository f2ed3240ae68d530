/*
 * Decodes base64 through a 256-entry table built at compile time. Length and padding are checked
 * first, then each group of four characters is packed into 24 bits and cut into one to three
 * bytes. A bad group drops everything decoded so far, while empty text is valid and gives an empty
 * vector.
 */
#include "platform/base64.h"

#include <array>

namespace platform {
namespace {

constexpr int invalid = -1;

constexpr std::array<int, 256> makeDecodingTable()
{
    std::array<int, 256> table{};
    table.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}

constexpr std::array<int, 256> decodingTable = makeDecodingTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Reading size() - 2 is in range because non-empty text has at least four characters by now.
    // "QQ==" gives 2 and "QUI=" gives 1.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int digit = 0;
            if (i < digits) {
                digit = decodingTable[static_cast<unsigned char>(text[group + i])];
                if (digit == invalid) return std::nullopt;  // a stray "=" lands here too
            }
            // Padding places add zero bits, so the byte shifts below fit short groups too. "QUI="
            // has digits 16, 20, 8 and a filler 0, giving 0x414200 and the bytes 0x41 and 0x42.
            value = value << 6 | static_cast<std::uint32_t>(digit);
        }
        // The bits after the last whole byte are zero, as an encoder writes
        // them: otherwise other texts would decode to the same bytes.
        if ((digits == 2 && (value & 0xffff) != 0) || (digits == 3 && (value & 0xff) != 0))
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value >> 16));
        if (digits > 2) bytes.push_back(static_cast<std::uint8_t>(value >> 8 & 0xff));
        if (digits > 3) bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    }
    return bytes;
}

}  // namespace platform
