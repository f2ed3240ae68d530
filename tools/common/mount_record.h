#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qbtools {

// What marks a directory as an attached mount point: a private file beside it
// naming the directory's identity and its mode before the attach.
struct MountRecord {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
};

// The record's name in the mount point's parent directory.
std::string mountRecordName(const std::string& mountPointName);

// Creates the record; throws ToolError, "Resource busy" when one exists.
void writeMountRecord(int parentFd, const std::string& mountPointName, const MountRecord& record);

// The record, when there is one that this user wrote; absent otherwise.
std::optional<MountRecord> readMountRecord(int parentFd, const std::string& mountPointName);

void removeMountRecord(int parentFd, const std::string& mountPointName);

}  // namespace qbtools
