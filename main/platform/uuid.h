#pragma once

#include <string>

namespace platform {

// A new random (version 4) UUID in its canonical 36-character form with
// upper-case hexadecimal digits, e.g. "0F8E2C1A-7B3D-4E5F-9A1B-2C3D4E5F6A7B".
std::string uuidString();

}  // namespace platform
