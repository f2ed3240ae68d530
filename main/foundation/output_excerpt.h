#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// How much of a tool's output a log record or a failure text carries: a
// report of several hundred lines whole, and little enough that the log and
// the window's details stay small however much a tool writes.
inline constexpr std::size_t kOutputExcerptLimit = std::size_t{64} << 10;

// `output` as the log and the failure texts carry it: whole when it holds at
// most `limit` bytes and nothing was dropped before it got here
// (`droppedBytes`, output read past a limit and not kept). Otherwise its
// beginning, up to the last line feed within the limit (or, when that lies
// in the limit's first half, up to the last whole UTF-8 character), then a
// line of its own that `leftOutLine` makes of the number of bytes left out.
std::string outputExcerpt(std::string_view output, std::uint64_t droppedBytes,
                          const std::function<std::string(std::uint64_t leftOutBytes)>& leftOutLine,
                          std::size_t limit = kOutputExcerptLimit);
