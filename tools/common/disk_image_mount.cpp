#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "common/archive_error.h"
#include "common/disk_image.h"
#include "common/file_access.h"
#include "common/mount_point.h"
#include "common/mount_record.h"
#include "common/relative_path.h"
#include "common/tool_error.h"
#include "platform/volume_info.h"

namespace qbtools {
namespace {

constexpr std::size_t kReadBlock = 1 << 16;

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string unsafe(const std::string& name, const std::string& why)
{
    return "image contains an unsafe member: " + name + " (" + why + ")";
}

bool namesRoot(std::string_view path)
{
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.ends_with('/') && path.size() > 0) path.remove_suffix(1);
    return path.empty() || path == ".";
}

// The checks of our own on each member, on top of libarchive's secure flags:
// every name is kept, so links and prefixes can be checked exactly.
class MemberGuard {
public:
    // Returns false for a member that names the image's root (skipped); throws
    // ToolError for an unsafe member. Rewrites names to their plain form.
    bool admit(archive_entry* entry)
    {
        const char* raw = archive_entry_pathname(entry);
        if (!raw) throw ToolError(unsafe("?", "name not readable"));
        const std::string original = raw;
        if (namesRoot(original) && archive_entry_filetype(entry) == AE_IFDIR) return false;
        const auto components = insideComponents(original);
        if (!components) throw ToolError(unsafe(original, "absolute name, \"..\" or \".\" in it"));
        const std::string path = joinComponents(*components, components->size());
        for (std::size_t depth = 1; depth < components->size(); ++depth)
            if (links_.count(joinComponents(*components, depth)) ||
                files_.count(joinComponents(*components, depth)))
                throw ToolError(unsafe(original, "inside a link or a file"));
        if (seen_.count(path)) throw ToolError(unsafe(original, "name repeated"));

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto target = insideComponents(hardlink);
            if (!target || !files_.count(joinComponents(*target, target->size())))
                throw ToolError(unsafe(original, "hard link to something outside the image's files"));
            archive_entry_set_hardlink(entry, joinComponents(*target, target->size()).c_str());
            archive_entry_set_size(entry, 0);  // nothing is written through a link
            files_.insert(path);
        } else {
            switch (archive_entry_filetype(entry)) {
                case AE_IFREG:
                    files_.insert(path);
                    break;
                case AE_IFDIR:
                    break;
                case AE_IFLNK: {
                    const char* target = archive_entry_symlink(entry);
                    if (!target || !linkTargetStaysInside(*components, target))
                        throw ToolError(unsafe(original, "link leads outside the mount point"));
                    links_.insert(path);
                    break;
                }
                default:
                    throw ToolError(unsafe(original, "device node, FIFO or socket"));
            }
        }
        seen_.insert(path);
        archive_entry_set_pathname(entry, path.c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id or sticky bits
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        return true;
    }

private:
    std::set<std::string> seen_;
    std::set<std::string> files_;
    std::set<std::string> links_;
};

using Reader = std::unique_ptr<archive, ArchiveReadFree>;

Reader openReader(int imageFd)
{
    if (lseek(imageFd, 0, SEEK_SET) != 0) throw ToolError(std::strerror(errno));
    Reader reader(archive_read_new());
    archive_read_support_format_iso9660(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), imageFd, kReadBlock) != ARCHIVE_OK)
        throw ToolError("image not recognized");
    return reader;
}

// The next member's header; false at the end of the image.
bool nextMember(archive* reader, archive_entry** entry, bool first)
{
    const int status = archive_read_next_header(reader, entry);
    if (status == ARCHIVE_EOF) return false;
    if (status < ARCHIVE_WARN)
        throw ToolError(first ? std::string("image not recognized")
                              : "image is corrupt: " + archiveErrorText(reader, "unreadable member header"));
    return true;
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// What an admitted member takes on disk, as its header tells: a file's size
// in whole blocks, one block for a directory or link, nothing for a hard link.
std::int64_t spaceOf(archive_entry* entry, std::int64_t blockSize)
{
    if (archive_entry_hardlink(entry)) return 0;
    if (archive_entry_filetype(entry) != AE_IFREG) return blockSize;
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
        throw ToolError(std::string("image member has no size: ") + archive_entry_pathname(entry));
    const std::int64_t size = archive_entry_size(entry);
    const std::int64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    std::int64_t space = 0;
    return __builtin_mul_overflow(blocks, blockSize, &space) ? std::numeric_limits<std::int64_t>::max()
                                                             : space;
}

// Reads every header (no data) through the member checks: an unsafe image is
// refused, and the space the tree will take is known, before anything is written.
std::int64_t surveyImage(int imageFd, std::int64_t blockSize)
{
    const Reader reader = openReader(imageFd);
    MemberGuard guard;
    std::int64_t total = 0;
    archive_entry* entry = nullptr;
    for (bool first = true; nextMember(reader.get(), &entry, first); first = false)
        if (guard.admit(entry)) total = saturatingSum(total, spaceOf(entry, blockSize));
    return total;
}

void requireRoom(int mountPointFd, std::int64_t unpacked)
{
    platform::VolumeInfo volume;
    try {
        volume = platform::volumeInfo(mountPointFd);
    } catch (const std::system_error& error) {
        throw ToolError(error.code().message());
    }
    const std::int64_t needed = saturatingSum(unpacked, platform::minimumSpareCapacity);
    if (volume.availableCapacity < needed)
        throw ToolError("not enough space on the mount point's volume: the image unpacks to " +
                        std::to_string(unpacked) + " bytes, " + std::to_string(volume.availableCapacity) +
                        " bytes are free and " + std::to_string(platform::minimumSpareCapacity) +
                        " must stay free");
}

// A failed step of the disk writer, with the system's reason. Any status but
// ARCHIVE_OK counts: a failed or short write of data is only a warning to
// libarchive, and would leave a truncated file behind a successful attach.
[[noreturn]] void writeFailed(archive* writer, const std::string& member)
{
    std::string text = member + ": ";
    const char* message = archive_error_string(writer);
    text += message ? message : "write failed";
    const int error = archive_errno(writer);
    if (error > 0 && text.find(std::strerror(error)) == std::string::npos)
        text += std::string(": ") + std::strerror(error);
    throw ToolError(text);
}

void copyData(archive* reader, archive* writer, const std::string& member)
{
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return;
        if (status < ARCHIVE_WARN)
            throw ToolError("image is corrupt: " + archiveErrorText(reader, "unreadable member data"));
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK) writeFailed(writer, member);
    }
}

// A file is created read-only from the start, so that making the tree
// read-only afterwards has only its folders left to change; its mode as the
// image gives it goes into `modes`. A hard link shares its target's mode.
void createReadOnly(archive_entry* entry, std::map<std::string, mode_t>& modes)
{
    const std::string path = archive_entry_pathname(entry);
    if (const char* target = archive_entry_hardlink(entry)) {
        modes[path] = modes.at(target);
    } else if (archive_entry_filetype(entry) == AE_IFREG) {
        const auto mode = static_cast<mode_t>(archive_entry_perm(entry));
        modes[path] = mode;
        archive_entry_set_perm(entry, mode & 0555);
    }
}

// Extracts into the working directory, which is the mount point, within the
// space the survey found: an image that grew since cannot write more. Returns
// the image's mode of each file written.
std::map<std::string, mode_t> extract(int imageFd, std::int64_t blockSize, std::int64_t surveyed)
{
    const Reader reader = openReader(imageFd);
    const std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                       ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE |
                                       ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    MemberGuard guard;
    std::map<std::string, mode_t> fileModes;
    std::int64_t total = 0;
    archive_entry* entry = nullptr;
    for (bool first = true; nextMember(reader.get(), &entry, first); first = false) {
        if (!guard.admit(entry)) continue;
        const std::string member = archive_entry_pathname(entry);
        total = saturatingSum(total, spaceOf(entry, blockSize));
        if (total > surveyed) throw ToolError("image changed while being attached");
        createReadOnly(entry, fileModes);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_OK) writeFailed(writer.get(), member);
        if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry))
            copyData(reader.get(), writer.get(), member);
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK) writeFailed(writer.get(), member);
    }
    // Directory modes and times are set here, last.
    if (archive_write_close(writer.get()) < ARCHIVE_OK) writeFailed(writer.get(), ".");
    return fileModes;
}

}  // namespace

void attachImage(const std::filesystem::path& image, const std::filesystem::path& mountPointPath)
{
    MountPoint mountPoint = openMountPoint(mountPointPath);
    if (mountPoint.info.st_uid != geteuid()) throw ToolError("Permission denied");
    if (!directoryNames(mountPoint.directory.get()).empty()) throw ToolError("mount point is not empty");
    const UniqueFd imageFd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!imageFd) throw ToolError(std::strerror(errno));
    struct stat imageInfo {};
    if (fstat(imageFd.get(), &imageInfo) != 0 || !S_ISREG(imageInfo.st_mode))
        throw ToolError("image not recognized");

    const std::int64_t blockSize = mountPoint.info.st_blksize > 0 ? mountPoint.info.st_blksize : 4096;
    const std::int64_t unpacked = surveyImage(imageFd.get(), blockSize);
    requireRoom(mountPoint.directory.get(), unpacked);

    MountRecord record{mountPoint.info.st_dev, mountPoint.info.st_ino,
                       static_cast<mode_t>(mountPoint.info.st_mode & 07777), std::nullopt};
    writeMountRecord(mountPoint.parent.get(), mountPoint.name, record);
    const UniqueFd workingDirectory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
        if (fchdir(mountPoint.directory.get()) != 0) throw ToolError(std::strerror(errno));
        std::map<std::string, mode_t> modes = extract(imageFd.get(), blockSize, unpacked);
        // Read-only from here to the detach; a copy gets the modes back from the record.
        removeFolderWriteBits(mountPoint.directory.get(), modes);
        record.memberModes = std::move(modes);
        completeMountRecord(mountPoint.parent.get(), mountPoint.name, record);
    } catch (...) {
        try {
            removeDirectoryContents(mountPoint.directory.get());
            fchmod(mountPoint.directory.get(), record.mode);
            removeMountRecord(mountPoint.parent.get(), mountPoint.name);
        } catch (const ToolError&) {
            // The record stays so that a detach can finish the removal.
        }
        if (workingDirectory) (void)fchdir(workingDirectory.get());
        throw;
    }
    if (workingDirectory) (void)fchdir(workingDirectory.get());
}

void detachImage(const std::filesystem::path& mountPointPath)
{
    MountPoint mountPoint = openMountPoint(mountPointPath);
    const auto record = readMountRecord(mountPoint.parent.get(), mountPoint.name);
    if (!record || record->device != mountPoint.info.st_dev || record->inode != mountPoint.info.st_ino)
        throw ToolError("no image is attached at " + mountPointPath.string());
    removeDirectoryContents(mountPoint.directory.get());
    if (fchmod(mountPoint.directory.get(), record->mode) != 0) throw ToolError(std::strerror(errno));
    removeMountRecord(mountPoint.parent.get(), mountPoint.name);
}

}  // namespace qbtools
