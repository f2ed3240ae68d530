#pragma once

#include <exception>

namespace platform {

// Thrown at a cancellation checkpoint of a task, or by an operation whose
// awaiting task was cancelled. Callers tell a cancellation from a failure by
// this type.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override;
};

}  // namespace platform
