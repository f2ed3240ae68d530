#pragma once

#include <stdexcept>

namespace qbtools {

// A failure a tool reports on standard error before exiting non-zero; what()
// is the text after the tool's own prefix.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qbtools
