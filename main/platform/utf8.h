#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

// Length of the valid sequence at the start of `text`, or 0 (also for empty text).
std::size_t utf8SequenceLength(std::string_view text);

bool isValidUtf8(std::string_view text);

// The text with each ill-formed sequence (each maximal subpart of one, as
// Unicode recommends) replaced by U+FFFD; valid text comes back unchanged.
std::string replacingInvalidUtf8(std::string_view text);

}  // namespace platform
