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

#include "common/digest.h"
#include "common/file_access.h"
#include "common/tool_error.h"
#include "common/worker_threads.h"

namespace qbtools {
namespace {

// Items found but not yet taken by a thread. Each holds its directory open,
// so this also bounds the descriptors in use: past it, the thread that found
// an item handles it at once.
constexpr std::size_t kQueuedItemsLimit = 512;
// Below this size a file is read in one go anyway: no read-ahead advice.
constexpr off_t kAdviceThreshold = off_t{1} << 20;

unsigned sealedMode(mode_t mode) { return mode & 07555; }

std::string join(const std::string& parent, const std::string& name)
{
    return parent == "." ? name : parent + "/" + name;
}

// An item of the bundle still to be read, opened relative to its directory so
// that no link on the way is followed.
struct Item {
    std::shared_ptr<const UniqueFd> directory;
    std::string name;
    std::string path;
    unsigned char type = DT_UNKNOWN;
};

// What one thread found: seal entries and the failures met.
struct Findings {
    std::vector<SealEntry> entries;
    std::vector<std::pair<std::string, std::string>> failures;  // path, message
};

// Items waiting for a thread, and how many threads are still reading (and so
// may find more). The walk is over when both are zero.
class ItemQueue {
public:
    // Queues what fits; returns the rest, for the caller to handle itself.
    std::vector<Item> push(std::vector<Item> items)
    {
        std::vector<Item> rest;
        if (items.empty()) return rest;
        {
            const std::lock_guard lock(mutex_);
            for (auto& item : items) {
                if (waiting_.size() < kQueuedItemsLimit)
                    waiting_.push_back(std::move(item));
                else
                    rest.push_back(std::move(item));
            }
        }
        ready_.notify_all();
        return rest;
    }

    // The next item, waiting while other threads may still find some; false
    // once the walk is over.
    bool take(Item& item)
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !waiting_.empty() || busy_ == 0; });
        if (waiting_.empty()) return false;
        item = std::move(waiting_.front());
        waiting_.pop_front();
        ++busy_;
        return true;
    }

    void done()
    {
        bool over = false;
        {
            const std::lock_guard lock(mutex_);
            over = --busy_ == 0 && waiting_.empty();
        }
        if (over) ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> waiting_;
    std::size_t busy_ = 0;
};

class Reader {
public:
    Reader(ItemQueue& queue, Findings& findings) : queue_(queue), findings_(findings) {}

    void read(Item& item)
    {
        try {
            if (item.type == DT_UNKNOWN) item.type = typeOf(item);
            if (item.type == DT_DIR)
                readDirectory(item);
            else if (item.type == DT_REG)
                findings_.entries.push_back(hashFile(item));
            else if (item.type == DT_LNK)
                findings_.entries.push_back({item.path, 'l', 0, readLink(item)});
            else
                throw ToolError(item.path + ": unsupported file type");
        } catch (const ToolError& error) {
            findings_.failures.emplace_back(item.path, error.what());
        }
        item.directory.reset();
    }

private:
    ItemQueue& queue_;
    Findings& findings_;
    FileSha256 hasher_;

    void readDirectory(const Item& item)
    {
        auto directory = std::make_shared<const UniqueFd>(openDirectory(item.directory->get(), item.name));
        struct stat info {};
        if (fstat(directory->get(), &info) != 0) throw ToolError(item.path + ": " + std::strerror(errno));
        findings_.entries.push_back({item.path, 'd', sealedMode(info.st_mode), "-"});
        std::vector<Item> children;
        for (auto& child : readDirectoryItems(directory->get())) {
            std::string path = join(item.path, child.name);
            if (path == kSignatureDirectory) continue;
            children.push_back({directory, std::move(child.name), std::move(path), child.type});
        }
        for (auto& child : queue_.push(std::move(children))) read(child);
    }

    SealEntry hashFile(const Item& item)
    {
        // O_NONBLOCK: a FIFO swapped in after the listing must not hang the open.
        const UniqueFd fd(
            openat(item.directory->get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!fd || fstat(fd.get(), &info) != 0) throw ToolError(item.path + ": " + std::strerror(errno));
        if (!S_ISREG(info.st_mode)) throw ToolError(item.path + ": unsupported file type");
        if (info.st_size >= kAdviceThreshold) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return {item.path, 'f', sealedMode(info.st_mode),
                hasher_.hexDigest(fd.get(), item.path, info.st_size)};
    }

    static unsigned char typeOf(const Item& item)
    {
        struct stat info {};
        if (fstatat(item.directory->get(), item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw ToolError(item.path + ": " + std::strerror(errno));
        if (S_ISDIR(info.st_mode)) return DT_DIR;
        if (S_ISREG(info.st_mode)) return DT_REG;
        if (S_ISLNK(info.st_mode)) return DT_LNK;
        return DT_FIFO;  // any other kind is refused
    }

    static std::string readLink(const Item& item)
    {
        std::string target(PATH_MAX, '\0');
        const ssize_t size =
            readlinkat(item.directory->get(), item.name.c_str(), target.data(), target.size());
        if (size < 0) throw ToolError(item.path + ": " + std::strerror(errno));
        target.resize(static_cast<std::size_t>(size));
        return target;
    }
};

// Takes items until the walk is over, then hands what it found to `all`.
void readItems(ItemQueue& queue, Findings& all, std::mutex& allMutex)
{
    Findings found;
    Reader reader(queue, found);
    Item item;
    while (queue.take(item)) {
        try {
            reader.read(item);
        } catch (...) {
            queue.done();  // the others must still see the walk end
            throw;
        }
        queue.done();
    }
    const std::lock_guard lock(allMutex);
    all.entries.insert(all.entries.end(), std::make_move_iterator(found.entries.begin()),
                       std::make_move_iterator(found.entries.end()));
    all.failures.insert(all.failures.end(), found.failures.begin(), found.failures.end());
}

}  // namespace

std::vector<SealEntry> walkBundle(const std::filesystem::path& bundle)
{
    auto parent = std::make_shared<const UniqueFd>(AT_FDCWD);  // negative: never closed
    ItemQueue queue;
    queue.push({{parent, bundle.string(), ".", DT_DIR}});
    Findings all;
    std::mutex allMutex;
    WorkerThreads helpers(usableCores() - 1, [&] { readItems(queue, all, allMutex); });
    readItems(queue, all, allMutex);
    helpers.join();

    // Of several failures, the one reported is the first by path, whichever
    // thread met it first.
    const auto failure = std::min_element(all.failures.begin(), all.failures.end());
    if (failure != all.failures.end()) throw ToolError(failure->second);
    std::sort(all.entries.begin(), all.entries.end(),
              [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
    return all.entries;
}

}  // namespace qbtools
