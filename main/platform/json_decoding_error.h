#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A JSON document that does not decode into the expected record. Names the
// kind of problem and the key path of the failing member; what() is the
// description shown to the user.
class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind {
        dataCorrupted,  // not JSON, or a number that is not a whole 64-bit integer
        keyNotFound,    // a required member is missing
        valueNotFound,  // a required member is null
        typeMismatch,   // a member (or the top level) has another JSON type
    };

    JsonDecodingError(Kind kind, std::vector<std::string> codingPath, const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    // Member names from the top level down to the failing one; empty for the top level.
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    // The coding path joined with "." (e.g. "releases.x64.sha512"); empty for the top level.
    std::string keyPath() const;

    static std::string joinedPath(const std::vector<std::string>& codingPath);

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
};

}  // namespace platform
