/*
 * Supplies the fixed message that a caught cancellation reports through what().
 */
#include "platform/cancellation_error.h"

namespace platform {

const char* CancellationError::what() const noexcept { return "The operation was cancelled."; }

}  // namespace platform
