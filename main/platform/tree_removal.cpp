// Removal of a tree of any depth by a loop, not recursion: the deepest few
// folders are held open with their listing under way; one above them is
// reopened through ".." and listed afresh (what was removed is gone from it).

#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_manager.h"
#include "platform/file_manager_detail.h"

namespace platform {
namespace {

using FileManager::detail::openUpIfOurs;
using FileManager::detail::throwError;
using FileManager::detail::UniqueFd;

// Folders held open below the top, each with its listing buffer.
constexpr std::size_t kHeldLevels = 16;
constexpr std::size_t kListingBufferSize = 8 << 10;

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

struct Entry {
    std::string name;
    ino_t inode = 0;
};

// One folder of the walk with its listing under way.
class Level {
public:
    Level(int fd, UniqueFd owned, std::string name, Identity identity)
        : fd_(fd), owned_(std::move(owned)), name_(std::move(name)), identity_(identity)
    {
    }

    int fd() const { return fd_; }
    // Its name in the folder above; empty for one reopened through "..".
    const std::string& name() const { return name_; }
    Identity identity() const { return identity_; }

    // The next entry other than "." and ".."; absent at the end of the listing.
    std::optional<Entry> next(const std::filesystem::path& at)
    {
        // linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
        constexpr std::size_t kLengthAt = 16, kNameAt = 19;
        while (true) {
            if (at_ == filled_) {
                if (!buffer_) buffer_ = std::make_unique<char[]>(kListingBufferSize);
                const ssize_t got = ::getdents64(fd_, buffer_.get(), kListingBufferSize);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throwError("cannot read directory", at, errno);
                if (got == 0) return std::nullopt;
                filled_ = static_cast<std::size_t>(got);
                at_ = 0;
            }
            unsigned short length = 0;
            ino_t inode = 0;
            std::memcpy(&length, buffer_.get() + at_ + kLengthAt, sizeof length);
            std::memcpy(&inode, buffer_.get() + at_, sizeof inode);
            if (length <= kNameAt || length > filled_ - at_) throwError("cannot read directory", at, EIO);
            const std::string_view name(buffer_.get() + at_ + kNameAt);
            at_ += length;
            if (name != "." && name != "..") return Entry{std::string(name), inode};
        }
    }

    // Lists the folder again from its start.
    void rewind(const std::filesystem::path& at)
    {
        if (::lseek(fd_, 0, SEEK_SET) != 0) throwError("cannot read directory", at, errno);
        at_ = filled_ = 0;
    }

private:
    int fd_;
    UniqueFd owned_;  // empty for the top, which stays the caller's
    std::string name_;
    Identity identity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
};

class TreeRemoval {
public:
    // The top is listed through a descriptor of its own, from its start.
    TreeRemoval(int directoryFd, const std::filesystem::path& at)
        : top_(::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), at_(at)
    {
        struct stat status {};
        if (!top_ || ::fstat(top_.get(), &status) != 0) throwError("cannot open directory", at, errno);
        held_.emplace_back(top_.get(), UniqueFd(), std::string(), identityOf(status));
        identities_.push_back(identityOf(status));
    }

    void run()
    {
        while (true) {
            if (std::optional<Entry> entry = held_.back().next(pathOfCurrent())) {
                removeOrEnter(*entry);
                continue;
            }
            if (depth_ > 0) {
                leave();
                continue;
            }
            // The top is not removed, so only a pass that removed nothing shows it empty.
            if (!removedInPass_) return;
            removedInPass_ = false;
            held_.back().rewind(at_);
        }
    }

private:
    bool namedInFull() const { return held_.size() == depth_ + 1; }

    // The current folder's path while every level is held; the top's below them.
    std::filesystem::path pathOfCurrent() const
    {
        if (!namedInFull()) return at_;
        std::filesystem::path path = at_;
        for (std::size_t level = 1; level < held_.size(); ++level) path /= held_[level].name();
        return path;
    }

    std::filesystem::path pathOf(const std::string& name) const
    {
        return namedInFull() ? pathOfCurrent() / name : at_;
    }

    // Unlinks the entry, or enters it when it is a folder.
    void removeOrEnter(const Entry& entry)
    {
        const int folder = held_.back().fd();
        const std::filesystem::path path = pathOf(entry.name);
        FileManager::detail::injectFault(FileManager::Operation::remove, path);
        struct stat status {};
        if (::fstatat(folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;  // gone meanwhile
            throwError("cannot remove", path, errno);
        }
        if (!S_ISDIR(status.st_mode)) {
            if (::unlinkat(folder, entry.name.c_str(), 0) != 0) throwError("cannot remove", path, errno);
            removedInPass_ = true;
            return;
        }
        openUpIfOurs(folder, entry.name, status);
        UniqueFd child(::openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!child || ::fstat(child.get(), &opened) != 0) throwError("cannot open directory", path, errno);
        if (identityOf(opened) != identityOf(status)) throwError("cannot remove", path, ESTALE);
        const int fd = child.get();
        held_.emplace_back(fd, std::move(child), entry.name, identityOf(opened));
        identities_.push_back(identityOf(opened));
        ++depth_;
        if (held_.size() > kHeldLevels + 1) held_.pop_front();
    }

    // Removes the emptied current folder from the one above and goes up to that.
    void leave()
    {
        const std::filesystem::path path = pathOfCurrent();
        Level child = std::move(held_.back());
        held_.pop_back();
        const bool parentHeld = !held_.empty();
        if (!parentHeld) held_.push_back(reopenAbove(child, path));
        const std::string name = child.name().empty() ? nameIn(held_.back(), child, path) : child.name();
        struct stat status {};
        if (::fstatat(held_.back().fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            identityOf(status) != child.identity())
            throwError("cannot remove", path, ESTALE);  // moved while being removed
        if (::unlinkat(held_.back().fd(), name.c_str(), AT_REMOVEDIR) == 0) {
            identities_.pop_back();
            --depth_;
            removedInPass_ = true;
            return;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) throwError("cannot remove", path, errno);
        // Something was put in it meanwhile: list it again.
        if (!parentHeld) held_.pop_back();
        child.rewind(path);
        held_.push_back(std::move(child));
    }

    // The folder above `child`, which is not held: the top itself at depth
    // one, else reached through ".." and required to be the folder that was
    // entered there (a folder moved meanwhile would lead elsewhere).
    Level reopenAbove(const Level& child, const std::filesystem::path& path)
    {
        if (depth_ == 1) {
            if (::lseek(top_.get(), 0, SEEK_SET) != 0) throwError("cannot read directory", at_, errno);
            return Level(top_.get(), UniqueFd(), std::string(), identities_.front());
        }
        UniqueFd above(::openat(child.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        if (!above || ::fstat(above.get(), &status) != 0) throwError("cannot open directory", path, errno);
        if (identityOf(status) != identities_[depth_ - 1]) throwError("cannot remove", path, ESTALE);
        const int fd = above.get();
        return Level(fd, std::move(above), std::string(), identityOf(status));
    }

    // The name under which `above` (known to be the folder the walk entered)
    // holds `child`, found by listing it; it is listed afresh after this.
    std::string nameIn(Level& above, const Level& child, const std::filesystem::path& path)
    {
        while (std::optional<Entry> entry = above.next(at_)) {
            if (entry->inode != child.identity().inode) continue;
            struct stat status {};
            if (::fstatat(above.fd(), entry->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                identityOf(status) == child.identity()) {
                above.rewind(at_);
                return entry->name;
            }
        }
        throwError("cannot remove", path, ESTALE);  // moved while being removed
    }

    UniqueFd top_;
    const std::filesystem::path& at_;
    std::deque<Level> held_;  // the deepest levels, the current one last
    std::size_t depth_ = 0;   // of the current folder below the top
    // Each level's folder from the top down: 16 bytes a level, so that one
    // reached again through ".." is known to be the folder that was entered.
    std::vector<Identity> identities_;
    bool removedInPass_ = false;  // over the top's current listing
};

}  // namespace

void removeTreeContents(int directoryFd, const std::filesystem::path& at)
{
    TreeRemoval(directoryFd, at).run();
}

}  // namespace platform
