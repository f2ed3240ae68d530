/*
 * Reads, empties and write-protects directories through open descriptors, so that names are
 * resolved relative to a folder already held. The attach code lists the mount point to see that it
 * is empty, and later calls removeFolderWriteBits on the extracted tree; removeDirectoryContents
 * undoes that for a detach or a failed attach. Failed system calls become ToolError, mostly with
 * the text of errno, which must therefore be read before another call changes it.
 */
#include "common/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/folder_chain.h"
#include "common/tool_error.h"
#include "platform/tree_removal.h"

namespace qbtools {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::vector<DirectoryItem> directoryItems(int dirFd)
{
    // Opening "." gives a descriptor with its own read position, which a dup would share: the
    // listing starts at the first entry, and closedir leaves the caller's descriptor open.
    const int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) throw ToolError(errnoText("cannot read directory"));
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        throw ToolError(errnoText("cannot read directory"));
    }
    std::vector<DirectoryItem> items;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (const dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") items.push_back({std::move(name), item->d_type});
    }
    const int readError = errno;
    closedir(dir);
    if (readError) {
        errno = readError;
        throw ToolError(errnoText("cannot read directory"));
    }
    return items;
}

// Reads through the caller's own descriptor, so it starts at that descriptor's position and leaves
// it at the end. Items are passed on as they are read, without a list of the whole directory.
void readDirectoryItems(int dirFd, const std::function<void(DirectoryItem&&)>& visit)
{
    // linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
    constexpr std::size_t kLengthAt = 16, kTypeAt = 18, kNameAt = 19;
    constexpr std::size_t kBufferSize = 32 << 10;
    const auto buffer = std::make_unique<char[]>(kBufferSize);
    while (true) {
        const ssize_t got = getdents64(dirFd, buffer.get(), kBufferSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ToolError(errnoText("cannot read directory"));
        }
        if (got == 0) return;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            unsigned short length = 0;
            std::memcpy(&length, buffer.get() + at + kLengthAt, sizeof length);
            // A record this short has no room for a name, and a length of zero would keep the loop
            // at the same entry forever.
            if (length <= kNameAt) throw ToolError("cannot read directory: malformed entry");
            const char* name = buffer.get() + at + kNameAt;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                visit({name, static_cast<unsigned char>(buffer[at + kTypeAt])});
            at += length;
        }
    }
}

std::vector<std::string> directoryNames(int dirFd)
{
    std::vector<std::string> names;
    for (auto& item : directoryItems(dirFd)) names.push_back(std::move(item.name));
    return names;
}

UniqueFd openDirectory(int dirFd, const std::string& name)
{
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw ToolError(errnoText(name));
    return UniqueFd(fd);
}

std::string readRegularFile(int dirFd, const std::string& name, std::int64_t limit)
{
    // O_NONBLOCK: a FIFO swapped in after a check must not hang the open.
    UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw ToolError(errnoText(name));
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) throw ToolError(errnoText(name));
    if (!S_ISREG(info.st_mode)) throw ToolError(name + ": not a regular file");
    if (info.st_size > limit) throw ToolError(name + ": file too large");
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (true) {
        // The size from fstat is only a first guess, as the file may grow. A 10-byte file fills
        // its buffer at once, which grows to 4106 so that the next read can report the end; the
        // text is then cut back to 10. Without the growth, a read of zero bytes would look like
        // the end.
        if (done == content.size()) content.resize(content.size() + 4096);
        const ssize_t got = read(fd.get(), content.data() + done, content.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ToolError(errnoText(name));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
        if (static_cast<std::int64_t>(done) > limit) throw ToolError(name + ": file too large");
    }
    content.resize(done);
    return content;
}

void removeDirectoryContents(int dirFd)
{
    // Listing and unlinking need all three owner bits, and an attached tree has lost its write
    // bits. The added bits stay; attachImage and detachImage put the recorded mode back
    // afterwards.
    struct stat self {};
    if (fstat(dirFd, &self) == 0 && (self.st_mode & S_IRWXU) != S_IRWXU)
        fchmod(dirFd, (self.st_mode & 07777) | S_IRWXU);
    try {
        platform::removeTreeContents(dirFd, {});
    } catch (const std::filesystem::filesystem_error& error) {
        // Named below the directory, as the tools name members.
        const std::string name = error.path1().relative_path().string();
        throw ToolError((name.empty() ? std::string("cannot remove") : name) + ": " + error.code().message());
    }
}

// Walks depth first with its own stack, one Pending for each folder from `dirFd` down to the
// chain's current one. A folder gets its listed mode on the way down, and its times and the loss
// of its write bits on the way up, once its subfolders are done. `modes` receives the modes as
// they were before that loss.
void removeFolderWriteBits(int dirFd, const std::unordered_map<std::string, FolderSettings>& settings,
                           mode_t unlistedMode, std::map<std::string, mode_t>& modes)
{
    struct Pending {
        std::vector<DirectoryItem> items;
        std::size_t next = 0;
        std::size_t pathLength = 0;  // of the path of the folder above
    };
    const auto settingsOf = [&settings, unlistedMode](const std::string& path) {
        const auto found = settings.find(path);
        return found != settings.end() ? found->second : FolderSettings{unlistedMode};
    };
    FolderChain chain(dirFd);
    std::string path;  // of the current folder below `dirFd`
    std::vector<Pending> pending;
    pending.push_back({directoryItems(dirFd)});
    while (true) {
        Pending& folder = pending.back();
        if (folder.next == folder.items.size()) {
            if (chain.depth() == 0) break;
            // Its times once nothing more is made in it; changing modes below leaves them.
            const FolderSettings own = settingsOf(path);
            struct stat info {};
            if ((own.times[0].tv_nsec != UTIME_OMIT || own.times[1].tv_nsec != UTIME_OMIT) &&
                futimens(chain.current(), own.times) != 0)
                throw ToolError(errnoText(chain.name(chain.depth())));
            // Clears just the three write bits: 0755 becomes 0555.
            if (fstat(chain.current(), &info) != 0 || fchmod(chain.current(), info.st_mode & 07555) != 0)
                throw ToolError(errnoText(chain.name(chain.depth())));
            // Back to the parent's path: leaving "a/b", whose stored length is 1, gives "a".
            path.resize(folder.pathLength);
            pending.pop_back();
            chain.leave();
            continue;
        }
        const DirectoryItem item = folder.items[folder.next++];
        if (item.type != DT_DIR && item.type != DT_UNKNOWN) continue;
        const std::size_t pathLength = path.size();
        {
            const UniqueFd made(
                openat(chain.current(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made) {
                // Where the file system gives no type, the open decides: these errors mean a file
                // or a link, which has no folder to enter.
                if (item.type == DT_UNKNOWN && (errno == ENOTDIR || errno == ELOOP)) continue;
                throw ToolError(errnoText(item.name));
            }
            if (!path.empty()) path += '/';
            path += item.name;
            if (fchmod(made.get(), settingsOf(path).mode) != 0) throw ToolError(errnoText(item.name));
        }
        // Entered again under its own mode: one its owner cannot read or search
        // fails here, as it would fail whoever reads the tree.
        chain.enter(item.name);
        std::vector<DirectoryItem> items = directoryItems(chain.current());
        struct stat info {};
        if (fstat(chain.current(), &info) != 0) throw ToolError(errnoText(item.name));
        modes[path] = info.st_mode & 07777;
        pending.push_back({std::move(items), 0, pathLength});
    }
    // The top folder comes last and is not entered in `modes`; attachImage keeps its former mode
    // in the record itself.
    struct stat self {};
    if (fstat(dirFd, &self) != 0 || fchmod(dirFd, self.st_mode & 07555) != 0)
        throw ToolError(errnoText("cannot make the tree read-only"));
}

}  // namespace qbtools
