#pragma once

// What the fuzz targets share: the input as text, a private scratch folder
// that is also the home directory (nothing of the user's is read or written),
// and checks that turn a property that does not hold into a crash libFuzzer
// records with its input.

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json_decoding_error.h"
#include "platform/utf8.h"

namespace qb::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* property)
{
    std::fprintf(stderr, "fuzz property does not hold: %s\n", property);
    std::abort();
}

inline void check(bool holds, const char* property)
{
    if (!holds) fail(property);
}

// Error texts end up in the window, the log and telemetry.
inline void checkUtf8(std::string_view message)
{
    check(platform::isValidUtf8(message), "valid UTF-8 error text");
}

// A JSON record from outside: it decodes or fails with a valid UTF-8 message,
// and what decodes is written back by `encode` to JSON that decodes to the same.
template <typename Record, typename Encode>
void checkJsonRoundTrip(std::string_view input, Encode encode, const char* property)
{
    std::string written;
    try {
        written = encode(Record::fromJson(input));
    } catch (const platform::JsonDecodingError& error) {
        checkUtf8(error.what());
        return;
    }
    check(encode(Record::fromJson(written)) == written, property);
}

// Made once per process in TMPDIR and set as HOME. Left behind: libFuzzer
// ends a process without running exit handlers, so scripts/fuzz gives each
// run a TMPDIR of its own and removes it.
inline const std::filesystem::path& scratch()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qb-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        setenv("HOME", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// A new file each time: ext4 flushes a file truncated and rewritten in place
// when it is closed, which would slow a run down a hundredfold.
inline void writeFile(const std::filesystem::path& file, std::string_view bytes)
{
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qb::fuzz
