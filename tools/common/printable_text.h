#pragma once

#include <string>
#include <string_view>

namespace qbtools {

// `text` with control characters, backslashes and every byte that is not part
// of a valid UTF-8 sequence written as \xHH. A value from a bundle, a
// certificate or a path can then never start a line of its own in output
// that callers match line by line, and the output stays UTF-8 text (as the
// platform's tools print it, whose paths are always UTF-8) while its bytes
// can still be told apart.
std::string printableText(std::string_view text);

}  // namespace qbtools
