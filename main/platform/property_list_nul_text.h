#pragma once

#include <string_view>

namespace platform {

// Whether a property list's bytes hold a NUL character inside its text: any
// NUL byte in the XML form, or a zero code unit in a UTF-16 string object of
// the binary form, laid out in any way libplist 2.2 reads (every offset,
// reference and count width). libplist keeps such a key or string at its full
// length but aborts when asked for a key's text, so these documents are
// refused before they are parsed.
bool propertyListHoldsNulText(std::string_view bytes);

}  // namespace platform
