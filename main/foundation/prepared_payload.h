#pragma once

#include <filesystem>

// A mounted disk image whose app passed verification: the app inside the
// image and the mount point to detach.
struct PreparedPayload {
    std::filesystem::path appURL;
    std::filesystem::path mountPoint;
};
