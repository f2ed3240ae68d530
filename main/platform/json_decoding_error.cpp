/*
 * Composes the exception's message once, at construction, from the kind, the path and the detail.
 * Names are shortened only for that message: the exception keeps the full path, so keyPath() can
 * return longer names than what() shows.
 */
#include "platform/json_decoding_error.h"

namespace platform {
namespace {

// Member names come from the document: a description names each with at most
// this many bytes, so a megabyte-long name cannot make a megabyte-long text.
constexpr std::size_t kShownNameBytes = 64;

std::string shownName(const std::string& name)
{
    if (name.size() <= kShownNameBytes) return name;
    // The size check above guarantees that name[cut], the first byte to be dropped, exists. If a
    // two-byte character fills bytes 63 and 64, byte 64 is a continuation byte, so the cut moves
    // to 63 and the character is dropped whole.
    std::size_t cut = kShownNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    return name.substr(0, cut) + "\xE2\x80\xA6";
}

std::string describe(JsonDecodingError::Kind kind, const std::vector<std::string>& codingPath,
                     const std::string& detail)
{
    std::vector<std::string> shownPath;
    shownPath.reserve(codingPath.size());
    for (const auto& name : codingPath) shownPath.push_back(shownName(name));
    const std::string where = codingPath.empty() ? std::string("the top-level value")
                                                 : "\"" + JsonDecodingError::joinedPath(shownPath) + "\"";
    switch (kind) {
        case JsonDecodingError::Kind::keyNotFound:
            return "The data couldn't be read because the key " + where + " is missing.";
        case JsonDecodingError::Kind::valueNotFound:
            return "The data couldn't be read because " + where + " is null (" + detail + ").";
        case JsonDecodingError::Kind::typeMismatch:
            return "The data couldn't be read because " + where + " has the wrong type (" + detail + ").";
        case JsonDecodingError::Kind::dataCorrupted:
            break;
    }
    // Reached by dataCorrupted through its break; standing after the switch, it also gives every
    // path a return value.
    return "The data couldn't be read because " + where + " isn't in the correct format (" + detail + ").";
}

}  // namespace

// The base class is initialized before the members, so describe() reads codingPath before it is
// moved into codingPath_.
JsonDecodingError::JsonDecodingError(Kind kind, std::vector<std::string> codingPath,
                                     const std::string& detail)
    : std::runtime_error(describe(kind, codingPath, detail)), kind_(kind), codingPath_(std::move(codingPath))
{
}

std::string JsonDecodingError::keyPath() const { return joinedPath(codingPath_); }

std::string JsonDecodingError::joinedPath(const std::vector<std::string>& codingPath)
{
    std::string path;
    for (const auto& key : codingPath) {
        if (!path.empty()) path += '.';
        path += key;
    }
    return path;
}

}  // namespace platform
