#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/archive_error.h"
#include "common/disk_image.h"
#include "common/file_access.h"
#include "common/folder_chain.h"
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

std::int64_t saturatingSum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// The checks of our own on each member, on top of libarchive's reading: every
// name is kept, so links and prefixes can be checked exactly. The names form a
// tree, so each check walks a member's own name once, whatever the depth.
class MemberGuard {
public:
    // At most the size of the mount record that lists the members admitted so
    // far (every folder, file and hard link by its path; links too, to stay simple).
    std::int64_t recordSize() const { return recordSize_; }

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
        std::size_t node = kRoot;
        for (std::size_t depth = 0; depth + 1 < components->size() && node != kNone; ++depth) {
            node = child(node, (*components)[depth]);
            if (node != kNone && nodes_[node].kind != Kind::Folder)
                throw ToolError(unsafe(original, "inside a link or a file"));
        }
        if (node != kNone) node = child(node, components->back());
        if (node != kNone && nodes_[node].seen) throw ToolError(unsafe(original, "name repeated"));

        Kind kind = Kind::Folder;
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto target = insideComponents(hardlink);
            if (!target || !isFile(*target))
                throw ToolError(unsafe(original, "hard link to something outside the image's files"));
            archive_entry_set_hardlink(entry, joinComponents(*target, target->size()).c_str());
            archive_entry_set_size(entry, 0);  // nothing is written through a link
            kind = Kind::File;
        } else {
            switch (archive_entry_filetype(entry)) {
                case AE_IFREG:
                    kind = Kind::File;
                    break;
                case AE_IFDIR:
                    break;
                case AE_IFLNK: {
                    const char* target = archive_entry_symlink(entry);
                    if (!target || !linkTargetStaysInside(*components, target))
                        throw ToolError(unsafe(original, "link leads outside the mount point"));
                    kind = Kind::Link;
                    break;
                }
                default:
                    throw ToolError(unsafe(original, "device node, FIFO or socket"));
            }
        }
        Node& added = nodes_[add(*components)];
        added.kind = kind;
        added.seen = true;
        archive_entry_set_pathname(entry, path.c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id or sticky bits
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        return true;
    }

private:
    // A folder is also what a name above a member stands for until the image lists it.
    enum class Kind : unsigned char { Folder, File, Link };
    struct Node {
        std::map<std::string, std::size_t, std::less<>> children;
        Kind kind = Kind::Folder;
        bool seen = false;  // listed by the image
    };
    static constexpr std::size_t kRoot = 0;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t child(std::size_t node, std::string_view name) const
    {
        const auto found = nodes_[node].children.find(name);
        return found != nodes_[node].children.end() ? found->second : kNone;
    }

    bool isFile(const std::vector<std::string>& components) const
    {
        std::size_t node = kRoot;
        for (const auto& name : components)
            if ((node = child(node, name)) == kNone) return false;
        return nodes_[node].seen && nodes_[node].kind == Kind::File;
    }

    // The node of `components`, made with those above it where missing;
    // each made one counts towards the record.
    std::size_t add(const std::vector<std::string>& components)
    {
        std::size_t node = kRoot;
        std::size_t pathLength = 0;
        for (const auto& name : components) {
            pathLength += (node == kRoot ? 0 : 1) + name.size();
            std::size_t next = child(node, name);
            if (next == kNone) {
                next = nodes_.size();
                nodes_[node].children.emplace(name, next);
                nodes_.emplace_back();
                recordSize_ =
                    saturatingSum(recordSize_, platform::standInMountRecordMemberSizeBound(pathLength));
            }
            node = next;
        }
        return node;
    }

    std::vector<Node> nodes_{1};
    std::int64_t recordSize_ = platform::standInMountRecordHeadSizeBound();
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
// refused, and the space the tree will take is known, before anything is
// written. So is an image whose mount record would pass `recordSizeLimit`
// (deep trees: the record holds each folder's whole path), which detach
// could not read back.
std::int64_t surveyImage(int imageFd, std::int64_t blockSize, std::int64_t recordSizeLimit)
{
    const Reader reader = openReader(imageFd);
    MemberGuard guard;
    std::int64_t total = 0;
    archive_entry* entry = nullptr;
    for (bool first = true; nextMember(reader.get(), &entry, first); first = false) {
        if (!guard.admit(entry)) continue;
        total = saturatingSum(total, spaceOf(entry, blockSize));
        if (guard.recordSize() > recordSizeLimit)
            throw ToolError(
                "image has too many members or paths too long to attach: its mount record "
                "would pass " +
                std::to_string(recordSizeLimit) + " bytes");
    }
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

// Folders are made open to their owner while the members are written into
// them; the folder pass gives each its own mode last.
constexpr mode_t kFolderWhileWriting = 0700;

[[noreturn]] void memberFailed(const std::string& member, int error)
{
    throw ToolError(member + ": " + std::strerror(error));
}

[[noreturn]] void writeFailed(const std::string& member, int error)
{
    throw ToolError(member + ": Write failed: " + std::strerror(error));
}

// The access and modification times a member gives; UTIME_OMIT for those it
// has not, which keep the time the member was made.
void timesOf(archive_entry* entry, timespec (&times)[2])
{
    times[0] = archive_entry_atime_is_set(entry)
                   ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                   : timespec{0, UTIME_OMIT};
    times[1] = archive_entry_mtime_is_set(entry)
                   ? timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}
                   : timespec{0, UTIME_OMIT};
}

bool anyTime(const timespec (&times)[2])
{
    return times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT;
}

// Writes a file's data where the image puts it (the holes of a sparse member
// stay holes) and gives the file its whole size. Any failed or short write
// fails the member with the system's reason.
void writeData(archive* reader, int fd, archive_entry* entry, const std::string& member)
{
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t end = 0;
    while (true) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN)
            throw ToolError("image is corrupt: " + archiveErrorText(reader, "unreadable member data"));
        const char* data = static_cast<const char*>(block);
        while (size > 0) {
            const ssize_t written = pwrite(fd, data, size, offset);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) writeFailed(member, written < 0 ? errno : EIO);
            data += written;
            size -= static_cast<size_t>(written);
            offset += written;
        }
        end = std::max(end, offset);
    }
    if (end < archive_entry_size(entry) && ftruncate(fd, archive_entry_size(entry)) != 0)
        writeFailed(member, errno);
}

// What the extraction leaves for the folder pass and the record.
struct Extracted {
    std::map<std::string, mode_t> modes;                      // each file's mode as the image gives it
    std::unordered_map<std::string, FolderSettings> folders;  // each folder the image lists
};

// Writes the members below the mount point, each by its name relative to the
// folder that holds it. The chain keeps that folder open and moves from one
// member's folder to the next by the names they do not share, so no member
// costs more than its own name, however deep it lies.
class TreeWriter {
public:
    explicit TreeWriter(int rootFd) : rootFd_(rootFd), chain_(rootFd) {}

    void write(archive* reader, archive_entry* entry)
    {
        const std::string member = archive_entry_pathname(entry);
        const auto components = insideComponents(member);  // admitted, so a plain inside name
        if (!components) throw ToolError(unsafe(member, "absolute name, \"..\" or \".\" in it"));
        const int folder = holdingFolder(*components);
        const char* name = components->back().c_str();
        timespec times[2];
        timesOf(entry, times);
        if (const char* target = archive_entry_hardlink(entry)) {
            const auto targetComponents = insideComponents(target);
            if (!targetComponents)
                throw ToolError(unsafe(member, "hard link to something outside the image's files"));
            FolderChain targetFolder(rootFd_);
            for (std::size_t i = 0; i + 1 < targetComponents->size(); ++i)
                targetFolder.enter((*targetComponents)[i]);
            if (linkat(targetFolder.current(), targetComponents->back().c_str(), folder, name, 0) != 0)
                memberFailed(member, errno);
            extracted_.modes[member] = extracted_.modes.at(target);  // a hard link shares its target's mode
            return;
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: {
                if (mkdirat(folder, name, kFolderWhileWriting) != 0) {
                    // Made above an earlier member, the image lists it only now.
                    struct stat info {};
                    if (errno != EEXIST || fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                        memberFailed(member, errno);
                    if (!S_ISDIR(info.st_mode)) memberFailed(member, EEXIST);
                }
                FolderSettings& settings = extracted_.folders[member];
                settings.mode = static_cast<mode_t>(archive_entry_perm(entry));
                std::copy(std::begin(times), std::end(times), std::begin(settings.times));
                return;
            }
            case AE_IFLNK:
                if (symlinkat(archive_entry_symlink(entry), folder, name) != 0 ||
                    (anyTime(times) && utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) != 0))
                    memberFailed(member, errno);
                return;
            case AE_IFREG: {
                // Read-only from the start, so that making the tree read-only
                // afterwards has only its folders left to change.
                const auto mode = static_cast<mode_t>(archive_entry_perm(entry));
                UniqueFd fd(
                    openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0555));
                if (!fd) memberFailed(member, errno);
                writeData(reader, fd.get(), entry, member);
                if ((anyTime(times) && futimens(fd.get(), times) != 0) || fchmod(fd.get(), mode & 0555) != 0)
                    memberFailed(member, errno);
                if (close(fd.release()) != 0) writeFailed(member, errno);
                extracted_.modes[member] = mode;
                return;
            }
            default:
                throw ToolError(unsafe(member, "device node, FIFO or socket"));
        }
    }

    Extracted take() { return std::move(extracted_); }

private:
    // The folder that holds the member at `components`, with any folder above
    // it that the image has not listed (yet) made.
    int holdingFolder(const std::vector<std::string>& components)
    {
        const std::size_t depth = components.size() - 1;
        std::size_t shared = 0;
        while (shared < chain_.depth() && shared < depth && chain_.name(shared + 1) == components[shared])
            ++shared;
        while (chain_.depth() > shared) chain_.leave();
        for (std::size_t i = shared; i < depth; ++i) chain_.enterMaking(components[i], kFolderWhileWriting);
        return chain_.current();
    }

    int rootFd_;
    FolderChain chain_;
    Extracted extracted_;
};

// Extracts into the mount point `rootFd`, within the space the survey found:
// an image that grew since cannot write more.
Extracted extract(int imageFd, int rootFd, std::int64_t blockSize, std::int64_t surveyed)
{
    const Reader reader = openReader(imageFd);
    MemberGuard guard;
    TreeWriter writer(rootFd);
    std::int64_t total = 0;
    archive_entry* entry = nullptr;
    for (bool first = true; nextMember(reader.get(), &entry, first); first = false) {
        if (!guard.admit(entry)) continue;
        total = saturatingSum(total, spaceOf(entry, blockSize));
        if (total > surveyed) throw ToolError("image changed while being attached");
        writer.write(reader.get(), entry);
    }
    return writer.take();
}

// A folder the image does not list gets the mode of any new folder.
mode_t unlistedFolderMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0777 & ~mask;
}

}  // namespace

void attachImage(const std::filesystem::path& image, const std::filesystem::path& mountPointPath,
                 std::int64_t recordSizeLimit)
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
    const std::int64_t unpacked = surveyImage(imageFd.get(), blockSize, recordSizeLimit);
    requireRoom(mountPoint.directory.get(), unpacked);

    MountRecord record{mountPoint.info.st_dev, mountPoint.info.st_ino,
                       static_cast<mode_t>(mountPoint.info.st_mode & 07777), std::nullopt};
    writeMountRecord(mountPoint.parent.get(), mountPoint.name, record);
    try {
        Extracted extracted = extract(imageFd.get(), mountPoint.directory.get(), blockSize, unpacked);
        // Read-only from here to the detach; a copy gets the modes back from the record.
        removeFolderWriteBits(mountPoint.directory.get(), extracted.folders, unlistedFolderMode(),
                              extracted.modes);
        record.memberModes = std::move(extracted.modes);
        completeMountRecord(mountPoint.parent.get(), mountPoint.name, record);
    } catch (...) {
        try {
            removeDirectoryContents(mountPoint.directory.get());
            fchmod(mountPoint.directory.get(), record.mode);
            removeMountRecord(mountPoint.parent.get(), mountPoint.name);
        } catch (const ToolError&) {
            // The record stays so that a detach can finish the removal.
        }
        throw;
    }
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
