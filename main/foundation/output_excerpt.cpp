/*
 * Shortens long tool output at a readable point and says how much is missing.
 */
#include "foundation/output_excerpt.h"

#include <algorithm>

#include "foundation/widgets_prevention.h"

std::string outputExcerpt(std::string_view output, std::uint64_t droppedBytes,
                          const std::function<std::string(std::uint64_t leftOutBytes)>& leftOutLine,
                          std::size_t limit)
{
    if (output.size() <= limit && droppedBytes == 0) return std::string(output);
    std::size_t cut = std::min(output.size(), limit);
    if (cut < output.size()) {
        const std::size_t lastLineFeed = output.substr(0, cut).rfind('\n');
        // With a cut of 100, a line feed at index 49 is used (50 >= 50), but one at 48 is not, so
        // a long last line cannot cost more than half.
        if (lastLineFeed != std::string_view::npos && lastLineFeed + 1 >= cut / 2) {
            cut = lastLineFeed + 1;
        } else {
            // Not inside a character: back to the byte that starts the one cut.
            while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
        }
    }
    std::string excerpt(output.substr(0, cut));
    if (!excerpt.empty() && excerpt.back() != '\n') excerpt += '\n';
    // Adds both losses: 300 bytes dropped earlier and 1000 cut to 900 report 400.
    return excerpt + leftOutLine(droppedBytes + (output.size() - cut));
}
