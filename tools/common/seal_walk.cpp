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
#include "common/first_findings.h"
#include "common/folder_chain.h"
#include "common/seal_index.h"
#include "common/tool_error.h"
#include "common/worker_threads.h"

namespace qbtools {
namespace {

// Items found but not yet taken by a thread. Each holds its folder open, so
// this also bounds the descriptors queued: past it, the thread that found an
// item keeps it for itself.
constexpr std::size_t kQueuedItemsLimit = 512;
// Below this size a file is read in one go anyway: no read-ahead advice.
constexpr off_t kAdviceThreshold = off_t{1} << 20;

unsigned sealedMode(mode_t mode) { return mode & 07555; }

std::string join(const std::string& parent, const std::string& name)
{
    return parent == "." ? name : parent + "/" + name;
}

// The seal's kind of a readdir type, '?' for one a seal cannot hold.
char kindOf(unsigned char type)
{
    switch (type) {
        case DT_DIR:
            return 'd';
        case DT_REG:
            return 'f';
        case DT_LNK:
            return 'l';
        default:
            return '?';
    }
}

// Where an item belongs: its path when a seal is computed, its entry when one
// is checked (whose path then names it).
struct Place {
    std::string path;
    std::size_t entry = SealIndex::npos;
};

// An item found but not yet read, opened relative to its folder so that no
// link on the way is followed. A queued item holds its folder open; one kept
// by the thread that found it is read in that thread's current folder.
struct Item {
    std::shared_ptr<const UniqueFd> folder;
    std::string name;
    unsigned char type = DT_UNKNOWN;
    Place place;
};

struct Findings {
    std::vector<SealEntry> entries;  // computing a seal
    // Checking: unlisted items, and entries that differ (in seal order,
    // which is path order); only the first of them are kept.
    FirstFindings<std::string> added{kListedDifferences};
    FirstFindings<std::size_t> modified{kListedDifferences};
    std::vector<std::pair<std::string, std::string>> failures;  // path, message

    void add(Findings&& other)
    {
        const auto append = [](auto& to, auto& from) {
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        };
        append(entries, other.entries);
        added.merge(std::move(other.added));
        modified.merge(std::move(other.modified));
        append(failures, other.failures);
    }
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

// What the threads of one walk share.
struct Walk {
    Walk(const SealIndex* index, bool contents)
        : sealed(index), readContents(contents), met(index ? index->entries().size() : 0, 0)
    {
    }

    const std::string& pathOf(const Place& place) const
    {
        return sealed ? sealed->entries()[place.entry].path : place.path;
    }

    const SealIndex* sealed;  // the seal checked; none when one is computed
    bool readContents;        // hash files and read links, or only settle names and kinds
    ItemQueue queue;
    std::mutex mutex;
    Findings all;
    // Checking: 1 for each entry met. An entry is one folder's item, and each
    // folder is listed once, so no two threads write the same byte.
    std::vector<unsigned char> met;
};

// The items of a folder that the thread listing it keeps for itself.
struct Frame {
    std::vector<Item> items;
    std::size_t next = 0;
};

class Reader {
public:
    explicit Reader(Walk& walk) : walk_(walk) {}

    void read(Item& item)
    {
        try {
            if (item.type == DT_DIR) {
                const UniqueFd folder = openDirectory(item.folder->get(), item.name);
                item.folder.reset();
                walkFolder(folder.get(), item.place);
            } else {
                readLeaf(item.folder->get(), item);
            }
        } catch (const ToolError& error) {
            fail(item.place, error.what());
        }
        item.folder.reset();
    }

    Findings found;

private:
    Walk& walk_;
    FileSha256 hasher_;

    // The tree below `rootFd` depth first, without recursion: only the
    // chain's few deepest folders are held open, and each item is known by
    // its name in its folder and its place.
    void walkFolder(int rootFd, const Place& place)
    {
        FolderChain chain(rootFd);
        std::vector<Frame> frames;
        list(rootFd, place, frames);
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (frame.next == frame.items.size()) {
                frames.pop_back();
                if (!frames.empty()) chain.leave();
                continue;
            }
            Item item = std::move(frame.items[frame.next++]);
            if (item.type != DT_DIR) {
                try {
                    readLeaf(chain.current(), item);
                } catch (const ToolError& error) {
                    fail(item.place, error.what());
                }
                continue;
            }
            try {
                chain.enter(item.name);
            } catch (const ToolError& error) {
                fail(item.place, error.what());
                continue;
            }
            list(chain.current(), item.place, frames);
        }
    }

    // Lists the folder `fd`, offers what it holds to the other threads and
    // keeps the rest as a new frame; a failure is recorded, leaving the frame
    // empty.
    void list(int fd, const Place& place, std::vector<Frame>& frames)
    {
        Frame frame;
        try {
            if (walk_.readContents) {
                struct stat info {};
                if (fstat(fd, &info) != 0) throw ToolError(walk_.pathOf(place) + ": " + std::strerror(errno));
                record(place, 'd', sealedMode(info.st_mode), "-");
            }
            const bool inContents = walk_.pathOf(place) == "Contents";
            std::vector<Item> items;
            // Each item is settled as it is read, so an unsealed one is never held.
            readDirectoryItems(fd, [&](DirectoryItem&& child) {
                if (inContents && "Contents/" + child.name == kSignatureDirectory) return;
                auto childPlace = placeOf(fd, place, child);
                // Files and links wait until every name is settled.
                if (!childPlace || (child.type != DT_DIR && !walk_.readContents)) return;
                items.push_back({nullptr, std::move(child.name), child.type, std::move(*childPlace)});
            });
            frame.items = offer(fd, std::move(items));
        } catch (const ToolError& error) {
            fail(place, error.what());
        }
        frames.push_back(std::move(frame));
    }

    // Queues what fits, each item holding a copy of `fd`; returns the rest.
    std::vector<Item> offer(int fd, std::vector<Item> items)
    {
        if (items.empty()) return items;
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return items;  // out of descriptors: this thread reads them all
        const auto folder = std::make_shared<const UniqueFd>(copy);
        for (auto& item : items) item.folder = folder;
        auto rest = walk_.queue.push(std::move(items));
        for (auto& item : rest) item.folder.reset();
        return rest;
    }

    // Where the item `child` of the folder `fd` at `folder` belongs, its type
    // settled; none when it is not to be read (recorded as added, modified or
    // failed).
    std::optional<Place> placeOf(int fd, const Place& folder, DirectoryItem& child)
    {
        Place place;
        if (walk_.sealed) {
            place.entry = walk_.sealed->child(folder.entry, child.name);
            if (place.entry == SealIndex::npos) {
                found.added.add(join(walk_.pathOf(folder), child.name));
                return std::nullopt;
            }
            walk_.met[place.entry] = 1;
        } else {
            place.path = join(folder.path, child.name);
        }
        const std::string& path = walk_.pathOf(place);
        if (child.type == DT_UNKNOWN) {
            struct stat info {};
            if (fstatat(fd, child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(place, path + ": " + std::strerror(errno));
                return std::nullopt;
            }
            child.type = S_ISDIR(info.st_mode)   ? DT_DIR
                         : S_ISREG(info.st_mode) ? DT_REG
                         : S_ISLNK(info.st_mode) ? DT_LNK
                                                 : DT_FIFO;
        }
        if (kindOf(child.type) == '?') {
            fail(place, path + ": unsupported file type");
            return std::nullopt;
        }
        if (walk_.sealed && walk_.sealed->entries()[place.entry].kind != kindOf(child.type)) {
            found.modified.add(place.entry);
            return std::nullopt;
        }
        return place;
    }

    void readLeaf(int folderFd, const Item& item)
    {
        const std::string& path = walk_.pathOf(item.place);
        if (item.type == DT_REG)
            hashFile(folderFd, item, path);
        else
            record(item.place, 'l', 0, readLink(folderFd, item.name, path));
    }

    void hashFile(int folderFd, const Item& item, const std::string& path)
    {
        // O_NONBLOCK: a FIFO swapped in after the listing must not hang the open.
        const UniqueFd fd(
            openat(folderFd, item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!fd || fstat(fd.get(), &info) != 0) throw ToolError(path + ": " + std::strerror(errno));
        if (!S_ISREG(info.st_mode)) throw ToolError(path + ": unsupported file type");
        if (info.st_size >= kAdviceThreshold) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        record(item.place, 'f', sealedMode(info.st_mode), hasher_.hexDigest(fd.get(), path, info.st_size));
    }

    static std::string readLink(int folderFd, const std::string& name, const std::string& path)
    {
        std::string target(PATH_MAX, '\0');
        const ssize_t size = readlinkat(folderFd, name.c_str(), target.data(), target.size());
        if (size < 0) throw ToolError(path + ": " + std::strerror(errno));
        target.resize(static_cast<std::size_t>(size));
        return target;
    }

    void record(const Place& place, char kind, unsigned mode, std::string value)
    {
        if (!walk_.sealed) {
            found.entries.push_back({place.path, kind, mode, std::move(value)});
            return;
        }
        const SealEntry& sealed = walk_.sealed->entries()[place.entry];
        if (sealed.kind != kind || sealed.mode != mode || sealed.value != value)
            found.modified.add(place.entry);
    }

    void fail(const Place& place, std::string message)
    {
        found.failures.emplace_back(walk_.pathOf(place), std::move(message));
    }
};

// Takes items until the walk is over, then hands what it found to the walk.
void readItems(Walk& walk)
{
    Reader reader(walk);
    Item item;
    while (walk.queue.take(item)) {
        try {
            reader.read(item);
        } catch (...) {
            walk.queue.done();  // the others must still see the walk end
            throw;
        }
        walk.queue.done();
    }
    const std::lock_guard lock(walk.mutex);
    walk.all.add(std::move(reader.found));
}

// Walks the tree from the bundle itself at `root`; throws the first failure
// by path, whichever thread met it first.
Findings run(Walk& walk, const std::filesystem::path& bundle, Place root)
{
    // A negative descriptor: never closed.
    const auto workingDirectory = std::make_shared<const UniqueFd>(AT_FDCWD);
    walk.queue.push({{workingDirectory, bundle.string(), DT_DIR, std::move(root)}});
    WorkerThreads helpers(usableCores() - 1, [&] { readItems(walk); });
    readItems(walk);
    helpers.join();
    const auto failure = std::min_element(walk.all.failures.begin(), walk.all.failures.end());
    if (failure != walk.all.failures.end()) throw ToolError(failure->second);
    return std::move(walk.all);
}

}  // namespace

std::vector<SealEntry> walkBundle(const std::filesystem::path& bundle)
{
    Walk walk(nullptr, true);
    Findings found = run(walk, bundle, {".", SealIndex::npos});
    std::sort(found.entries.begin(), found.entries.end(),
              [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
    return std::move(found.entries);
}

SealDifference compareWithSeal(const std::filesystem::path& bundle, const BundleSeal& sealed)
{
    const SealIndex index(sealed);
    const auto& entries = sealed.entries();
    SealDifference difference;
    const std::size_t root = index.root();
    if (root == SealIndex::npos || entries[root].kind != 'd') {
        if (root == SealIndex::npos)
            SealDifference::note(difference.added, difference.addedCount, ".");
        else
            SealDifference::note(difference.modified, difference.modifiedCount, ".");
        for (const auto& entry : entries)
            if (entry.path != ".")
                SealDifference::note(difference.missing, difference.missingCount, entry.path);
        return difference;
    }
    // Names and kinds first, then, only when they all hold, the contents: so
    // nothing is read while an item is added, missing or of another kind.
    for (const bool readContents : {false, true}) {
        Walk walk(&index, readContents);
        walk.met[root] = 1;
        Findings found = run(walk, bundle, {{}, root});
        difference = {};
        difference.addedCount = found.added.count();
        difference.added = std::move(found.added).first();
        difference.modifiedCount = found.modified.count();
        for (const std::size_t entry : std::move(found.modified).first())
            difference.modified.push_back(entries[entry].path);
        for (std::size_t entry = 0; entry < entries.size(); ++entry)
            if (!walk.met[entry])
                SealDifference::note(difference.missing, difference.missingCount, entries[entry].path);
        if (!difference.empty()) break;
    }
    return difference;
}

}  // namespace qbtools
