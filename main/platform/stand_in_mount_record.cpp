/*
 * Writes and parses the text record of a mounted image's modes, and searches upward from a path
 * for the directory such a record describes. Encoder, decoder and size bounds all depend on one
 * layout, so a format change has to touch them together. A search runs from standInVolumeHolding()
 * through recordOf() to readStandInMountRecord(), and a record counts only when its device and
 * inode are those of the directory.
 */
#include "platform/stand_in_mount_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Line one; line two is "<device> <inode> <mode in octal>"; a completed
// attach adds "modes" and then "<mode in octal> <path>\0" per member (a NUL
// ends each path, as no name can hold one).
constexpr std::string_view kMagic = "quillbox-attach 2\n";
constexpr std::string_view kModesLine = "modes\n";
// A mode is written in at most four octal digits.
constexpr std::size_t kModeDigits = 4;

// Reads the number before the next `end` and drops both from `text`, so calls chain along a line:
// "2049 77 755\n" gives 2049, 77 and then octal 755. An empty field, a missing separator or a
// stray character fails and leaves `text` as it was, though `value` may already have been written.
template <typename Number>
bool takeNumber(std::string_view& text, char end, int base, Number& value)
{
    const std::size_t stop = text.find(end);
    if (stop == 0 || stop == std::string_view::npos) return false;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + stop, value, base);
    if (error != std::errc() || rest != text.data() + stop) return false;
    text.remove_prefix(stop + 1);
    return true;
}

std::optional<std::string> readOwnRegularFile(int parentFd, const std::string& name)
{
    // O_NOFOLLOW refuses a link in the record's place; O_NONBLOCK keeps the open from hanging on a
    // FIFO before fstat can reject it.
    const UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // Checked on the open descriptor, so the answers concern the very file that is read. The size
    // is bounded before memory is taken for it.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || status.st_size > kStandInMountRecordSizeLimit)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        // A file that shrank after fstat ends early and is refused, not decoded in part.
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return text;
}

// The directory `directory` (not followed if it is a link) when a record
// beside it names exactly it.
std::optional<StandInMountRecord> recordOf(const std::filesystem::path& directory)
{
    const std::string name = directory.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const UniqueFd parent(::open(directory.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (parent.get() < 0 || ::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode))
        return std::nullopt;
    auto record = readStandInMountRecord(parent.get(), name);
    // A record left over from an earlier directory of the same name does not count when the
    // identity differs.
    if (!record || record->device != status.st_dev || record->inode != status.st_ino) return std::nullopt;
    return record;
}

}  // namespace

std::int64_t standInMountRecordHeadSizeBound()
{
    // 19 + 1 = 20 digits, the length of 18446744073709551615. The head bound is then 18 + 2 * 21 +
    // 5 + 6 = 71 bytes.
    constexpr std::size_t kNumberDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;
    return static_cast<std::int64_t>(kMagic.size() + 2 * (kNumberDigits + 1) + kModeDigits + 1 +
                                     kModesLine.size());
}

std::int64_t standInMountRecordMemberSizeBound(std::size_t pathLength)
{
    // "<mode> <path>\0"
    return static_cast<std::int64_t>(kModeDigits + 1 + pathLength + 1);
}

std::string standInMountRecordName(std::string_view mountPointName)
{
    return "." + std::string(mountPointName) + ".hdiutil-attached";
}

std::string encodeStandInMountRecord(const StandInMountRecord& record)
{
    std::string text(kMagic);
    char mode[16];
    // The mask drops the file type bits, so 0100755 is written as "755" and no mode passes
    // kModeDigits. to_chars writes no terminator; its end pointer delimits the text.
    const auto octal = [&mode](mode_t value) {
        return std::string(mode, std::to_chars(mode, mode + sizeof mode, value & 07777, 8).ptr);
    };
    text +=
        std::to_string(record.device) + " " + std::to_string(record.inode) + " " + octal(record.mode) + "\n";
    if (record.memberModes) {
        text += kModesLine;
        for (const auto& [path, memberMode] : *record.memberModes) {
            text += octal(memberMode) + " " + path;
            text += '\0';
        }
    }
    return text;
}

std::optional<StandInMountRecord> decodeStandInMountRecord(std::string_view text)
{
    if (!text.starts_with(kMagic)) return std::nullopt;
    text.remove_prefix(kMagic.size());
    StandInMountRecord record;
    unsigned mode = 0;
    if (!takeNumber(text, ' ', 10, record.device) || !takeNumber(text, ' ', 10, record.inode) ||
        !takeNumber(text, '\n', 8, mode) || mode > 07777)
        return std::nullopt;
    record.mode = static_cast<mode_t>(mode);
    // Ending after line two is valid and leaves memberModes absent: the attach has not completed.
    // A modes line without members gives an empty map instead.
    if (text.empty()) return record;
    if (!text.starts_with(kModesLine)) return std::nullopt;
    text.remove_prefix(kModesLine.size());
    record.memberModes.emplace();
    while (!text.empty()) {
        unsigned memberMode = 0;
        if (!takeNumber(text, ' ', 8, memberMode) || memberMode > 07777) return std::nullopt;
        // Only the NUL ends a path, so blanks and line feeds within a name survive.
        const std::size_t end = text.find('\0');
        if (end == 0 || end == std::string_view::npos) return std::nullopt;
        (*record.memberModes)[std::string(text.substr(0, end))] = static_cast<mode_t>(memberMode);
        text.remove_prefix(end + 1);
    }
    return record;
}

std::optional<StandInMountRecord> readStandInMountRecord(int parentFd, const std::string& mountPointName)
{
    const auto text = readOwnRegularFile(parentFd, standInMountRecordName(mountPointName));
    return text ? decodeStandInMountRecord(*text) : std::nullopt;
}

std::optional<StandInVolume> standInVolumeHolding(const std::filesystem::path& item)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(item, error).lexically_normal();
    if (error) return std::nullopt;
    while (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
    if (absolute == absolute.root_path()) return std::nullopt;
    // Links above the item are resolved, so a path through one still finds the volume.
    const std::filesystem::path parent = std::filesystem::canonical(absolute.parent_path(), error);
    // The parent has to exist for this to succeed; the item itself need not.
    if (error) return std::nullopt;
    const std::filesystem::path resolved = parent / absolute.filename();
    // The nearest match wins. With a record beside /mnt/Disk, the item /mnt/Disk/App.app/Contents
    // is tried first, then App.app, then Disk, which gives the item path "App.app/Contents". An
    // item that is no directory is passed over by recordOf().
    for (std::filesystem::path directory = resolved; directory != directory.root_path();
         directory = directory.parent_path()) {
        if (auto record = recordOf(directory)) {
            const std::filesystem::path below =
                directory == resolved ? std::filesystem::path() : resolved.lexically_relative(directory);
            return StandInVolume{directory, below, std::move(*record)};
        }
    }
    return std::nullopt;
}

}  // namespace platform
