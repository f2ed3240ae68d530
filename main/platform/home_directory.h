#pragma once

#include <filesystem>

namespace platform {

// The current user's home directory: $HOME when set and not empty, else the
// password database entry of the real user id. Read on every call.
std::filesystem::path homeDirectory();

}  // namespace platform
