#pragma once

#include <string_view>

namespace platform {

// Whether a property list's bytes hold a NUL character inside the text
// libplist 2.2 reads. libplist keeps such a key or string at its full length
// but aborts when asked for a key's text, so these documents are refused
// before they are parsed. In the XML form that is a NUL byte anywhere the
// reader tokenizes, up to where it stops (a comment's text and what follows
// the document are only skipped; the measurement also stops at a bound).
bool propertyListHoldsNulText(std::string_view bytes);

// The binary form's part: a zero code unit in a UTF-16 string object, laid
// out in any way libplist reads (every offset, reference and count width).
bool binaryPropertyListHoldsNulText(std::string_view bytes);

}  // namespace platform
