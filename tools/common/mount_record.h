#pragma once

#include <optional>
#include <string>

#include "platform/stand_in_mount_record.h"

namespace qbtools {

// What marks a directory as an attached mount point: a private file beside it
// naming the directory's identity and its mode before the attach, and, once
// the attach has completed, each member's mode in the image.
using MountRecord = platform::StandInMountRecord;

// Creates the record; throws ToolError, "Resource busy" when one exists.
void writeMountRecord(int parentFd, const std::string& mountPointName, const MountRecord& record);

// Replaces the record as one step (a new file renamed over it), so a reader
// sees the old record or the new one, never a part.
void completeMountRecord(int parentFd, const std::string& mountPointName, const MountRecord& record);

// The record, when there is one that this user wrote; absent otherwise.
std::optional<MountRecord> readMountRecord(int parentFd, const std::string& mountPointName);

// Removes the record and any unfinished replacement of it.
void removeMountRecord(int parentFd, const std::string& mountPointName);

}  // namespace qbtools
