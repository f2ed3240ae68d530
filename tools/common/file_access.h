#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/unique_fd.h"

namespace qbtools {

using UniqueFd = platform::UniqueFd;

// Opens a directory without following a final symbolic link (relative to
// `dirFd`, or to the working directory with AT_FDCWD); throws ToolError.
UniqueFd openDirectory(int dirFd, const std::string& name);

// The names in a directory other than "." and "..", read through a duplicate
// of `dirFd` so the caller's descriptor keeps its position; throws ToolError.
std::vector<std::string> directoryNames(int dirFd);

// The same, each name with the type readdir reports for it (a DT_ value;
// DT_UNKNOWN where the file system does not say).
struct DirectoryItem {
    std::string name;
    unsigned char type = 0;
};
std::vector<DirectoryItem> directoryItems(int dirFd);
// The same, read straight from `dirFd` from its position on, with fewer
// system calls, and handed to `visit` one by one as they are read, so that a
// folder of any size takes no more memory: for a directory just opened, whose
// position nothing else relies on.
void readDirectoryItems(int dirFd, const std::function<void(DirectoryItem&&)>& visit);

// Reads a whole regular file, refusing a final symbolic link, anything that is
// not a regular file, and files larger than `limit`; throws ToolError.
std::string readRegularFile(int dirFd, const std::string& name, std::int64_t limit);

// Removes everything below the directory `dirFd` without following any
// symbolic link, first giving each directory of ours back its owner's read,
// write and search bits (attached images are read-only, and an image may give
// a folder no bits at all). Throws ToolError on the first failure. Any depth,
// as platform::removeTreeContents.
void removeDirectoryContents(int dirFd);

// A folder's mode and times (access, modification) as an image gives them.
struct FolderSettings {
    mode_t mode = 0;
    timespec times[2]{{0, UTIME_OMIT}, {0, UTIME_OMIT}};
};

// Gives every folder of the tree below `dirFd` the settings of its path below
// `dirFd` ("dir/sub") in `settings`, `unlistedMode` where there are none; then
// removes the owner's and everyone's write bits from it and from `dirFd`
// itself, and adds the mode each folder below had before to `modes`. A folder
// its owner cannot then read or search fails the pass. Files and links are
// neither examined nor changed. Any depth, as for removeDirectoryContents.
void removeFolderWriteBits(int dirFd, const std::unordered_map<std::string, FolderSettings>& settings,
                           mode_t unlistedMode, std::map<std::string, mode_t>& modes);

}  // namespace qbtools
