#include "common/seal_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/digest.h"
#include "common/file_access.h"
#include "common/tool_error.h"
#include "common/worker_threads.h"

namespace qbtools {
namespace {

// Files found but not yet hashed. Each holds its directory open, so this also
// bounds the descriptors in use.
constexpr std::size_t kQueuedFilesLimit = 512;

unsigned sealedMode(mode_t mode) { return mode & 07555; }

std::string join(const std::string& parent, const std::string& name)
{
    return parent == "." ? name : parent + "/" + name;
}

// A regular file to hash, opened relative to its directory so that no link
// on the way is followed.
struct FileJob {
    std::shared_ptr<const UniqueFd> directory;
    std::string name;
    SealEntry entry;
    std::optional<std::string> error;
};

void hashFile(FileJob& job, FileSha256& hasher)
{
    const std::string& path = job.entry.path;
    try {
        // O_NONBLOCK: a FIFO swapped in after the listing must not hang the open.
        const UniqueFd fd(
            openat(job.directory->get(), job.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!fd || fstat(fd.get(), &info) != 0) throw ToolError(path + ": " + std::strerror(errno));
        if (!S_ISREG(info.st_mode)) throw ToolError(path + ": unsupported file type");
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        job.entry.mode = sealedMode(info.st_mode);
        job.entry.value = hasher.hexDigest(fd.get(), path);
    } catch (const ToolError& error) {
        job.error = error.what();
    }
    job.directory.reset();
}

// Files waiting for a hashing thread. The walker never blocks on it: when it
// is full, the walker hashes the oldest file itself.
class FileQueue {
public:
    // Queues `job`, or hands back a job the caller must hash itself.
    FileJob* push(FileJob* job)
    {
        FileJob* own = nullptr;
        {
            const std::lock_guard lock(mutex_);
            if (waiting_.size() >= kQueuedFilesLimit) {
                own = waiting_.front();
                waiting_.pop_front();
            }
            waiting_.push_back(job);
        }
        ready_.notify_one();
        return own;
    }

    // The next job, or nullptr once the queue is closed and empty.
    FileJob* pop(bool wait)
    {
        std::unique_lock lock(mutex_);
        if (wait) ready_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
        if (waiting_.empty()) return nullptr;
        FileJob* job = waiting_.front();
        waiting_.pop_front();
        return job;
    }

    void close()
    {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FileJob*> waiting_;
    bool closed_ = false;
};

class BundleWalker {
public:
    std::vector<SealEntry> listed;  // directories and links
    std::deque<FileJob> files;      // stable addresses while the hashing threads fill them in

    BundleWalker(FileQueue& queue, FileSha256& hasher) : queue_(queue), hasher_(hasher) {}

    void walk(const std::shared_ptr<const UniqueFd>& directory, const std::string& path)
    {
        for (auto& item : directoryItems(directory->get())) {
            const std::string child = join(path, item.name);
            if (child == kSignatureDirectory) continue;
            unsigned char type = item.type;
            if (type == DT_UNKNOWN) type = typeOf(directory->get(), item.name, child);
            if (type == DT_DIR) {
                auto sub = std::make_shared<const UniqueFd>(openDirectory(directory->get(), item.name));
                struct stat info {};
                if (fstat(sub->get(), &info) != 0) throw ToolError(child + ": " + std::strerror(errno));
                listed.push_back({child, 'd', sealedMode(info.st_mode), "-"});
                walk(sub, child);
            } else if (type == DT_REG) {
                FileJob& job = files.emplace_back();
                job.directory = directory;
                job.name = std::move(item.name);
                job.entry = {child, 'f', 0, {}};
                if (FileJob* own = queue_.push(&job)) hashFile(*own, hasher_);
            } else if (type == DT_LNK) {
                listed.push_back({child, 'l', 0, readLink(directory->get(), item.name, child)});
            } else {
                throw ToolError(child + ": unsupported file type");
            }
        }
    }

private:
    FileQueue& queue_;
    FileSha256& hasher_;

    static unsigned char typeOf(int dirFd, const std::string& name, const std::string& path)
    {
        struct stat info {};
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw ToolError(path + ": " + std::strerror(errno));
        if (S_ISDIR(info.st_mode)) return DT_DIR;
        if (S_ISREG(info.st_mode)) return DT_REG;
        if (S_ISLNK(info.st_mode)) return DT_LNK;
        return DT_UNKNOWN;
    }

    static std::string readLink(int dirFd, const std::string& name, const std::string& path)
    {
        std::string target(PATH_MAX, '\0');
        const ssize_t size = readlinkat(dirFd, name.c_str(), target.data(), target.size());
        if (size < 0) throw ToolError(path + ": " + std::strerror(errno));
        target.resize(static_cast<std::size_t>(size));
        return target;
    }
};

}  // namespace

std::vector<SealEntry> walkBundle(const std::filesystem::path& bundle)
{
    auto root = std::make_shared<const UniqueFd>(openDirectory(AT_FDCWD, bundle.string()));
    struct stat info {};
    if (fstat(root->get(), &info) != 0) throw ToolError(bundle.string() + ": " + std::strerror(errno));

    FileQueue queue;
    FileSha256 hasher;
    BundleWalker walker(queue, hasher);  // outlives the hashing threads, which fill in its files
    WorkerThreads hashers(usableCores(), [&queue] {
        FileSha256 own;
        while (FileJob* job = queue.pop(true)) hashFile(*job, own);
    });
    try {
        walker.walk(root, ".");
    } catch (...) {
        queue.close();
        while (queue.pop(false)) {
        }
        throw;  // the hashing threads finish their current file and end
    }
    root.reset();
    // The walk is done: this thread helps with what is left.
    queue.close();
    while (FileJob* job = queue.pop(false)) hashFile(*job, hasher);
    hashers.join();

    std::vector<SealEntry> entries = std::move(walker.listed);
    entries.push_back({".", 'd', sealedMode(info.st_mode), "-"});
    entries.reserve(entries.size() + walker.files.size());
    // Of several unreadable files, the first in walk order is reported.
    for (auto& job : walker.files) {
        if (job.error) throw ToolError(*job.error);
        entries.push_back(std::move(job.entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
    return entries;
}

}  // namespace qbtools
