#pragma once

#include <string>

struct archive;

namespace qbtools {

// The text of the last error libarchive recorded on `a`, or `fallback`: a
// fatal status may come with no text at all (a truncated pax header does).
std::string archiveErrorText(archive* a, const char* fallback);

}  // namespace qbtools
