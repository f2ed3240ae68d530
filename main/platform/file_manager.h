#pragma once

// File operations with the meaning the installer relies on. None of them
// follows a symbolic link at the item it acts on: links are moved, copied and
// removed as links. Failures throw std::filesystem::filesystem_error.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::FileManager {

// Creates `directory`; with `withIntermediateDirectories` also its missing
// parents (default permissions), and an existing directory is then no error.
// With a mode the new directory gets exactly that mode from the start (the
// umask cannot widen it; the mode is applied before anyone can use it).
void createDirectory(const std::filesystem::path& directory, bool withIntermediateDirectories = true,
                     std::optional<mode_t> mode = std::nullopt);

// Renames `source` to `destination`, which must not exist: never replaces
// anything, not even an empty directory. Across volumes the item is copied
// beside the destination under a temporary name, renamed into place and the
// source removed; the copy is flushed to disk before that rename and the
// destination's directory before the source goes. If the copy, the flush or
// that rename fails the destination stays absent and the source untouched; if
// the final flush fails, both stay.
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// Puts `replacement` at `original`'s path (both on one volume) in one atomic
// step: the two trade places (renameat2 RENAME_EXCHANGE), so something whole
// is at `original` at every moment. With `backupItemName` (one path
// component) the old item then moves on to original's directory +
// backupItemName; without it the old item is deleted afterwards (if it cannot
// be, it stays at the replacement's path, and the replace still counts as
// done). Only where the file system refuses the exchange does it fall back to
// two renames (old item to the backup name, replacement into place), with a
// moment in which nothing is at `original`.
// Nothing is lost on failure: either nothing changed, or (only when even
// putting the old item back failed) the old item sits at the backup path or
// the replacement's path and the replacement at `original` or its own path.
void replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement,
                 const std::optional<std::string>& backupItemName);

// Copies `source` recursively to `destination`, which must not exist.
// Symbolic links are copied as links, permission bits and times are kept,
// no link is followed in the source, and anything but directories, regular
// files and links is refused. On failure the partial copy is removed.
// Out of a mounted stand-in disk image (whose tree has no write bits) each
// entry gets the write bits the image gave it back, from the mount record.
void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes the entry at `item`: a link as a link, a directory with its whole
// tree, never following a link inside it. Directories of ours that lack write
// or search permission are opened up first so a read-only tree can go. Any
// depth, with a few descriptors (see platform::removeTreeContents).
void removeItem(const std::filesystem::path& item);

// Flushes `item` to stable storage, so it survives a power loss once it is
// renamed into place or relied on: a file's data, or a directory's entries
// (fsync). With `wholeTree`, everything inside a directory too, by an fsync
// of each file and folder on several threads: unlike a syncfs of the volume it
// writes out nothing else that happens to be waiting (a download, an
// extracted image, other programs' files). The copy starts its files'
// write-back as it writes them, so little is left to wait for here. Should
// an entry of the tree be unreadable to us, a syncfs of its volume covers it.
void synchronize(const std::filesystem::path& item, bool wholeTree = false);

// The whole-tree synchronize, on threads of its own, so that the caller can
// read the tree meanwhile: it starts at construction (where the fault hook is
// called, with `synchronize`), and wait() waits for it and throws its first
// failure, a failure to start included. Going away without wait() drops what
// has not been flushed yet and waits only for the fsyncs under way, so once
// the object is gone nothing touches the tree any more.
class TreeFlush {
public:
    explicit TreeFlush(const std::filesystem::path& item);
    ~TreeFlush();
    TreeFlush(const TreeFlush&) = delete;
    TreeFlush& operator=(const TreeFlush&) = delete;

    void wait();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::exception_ptr failure_;
};

// Sets the permission bits of the entry at `item`; fails on a symbolic link
// rather than changing its target.
void setPosixPermissions(const std::filesystem::path& item, mode_t mode);

// True when `item` exists after following links (a dangling link does not);
// platform::itemExists tests the entry itself.
bool fileExists(const std::filesystem::path& item);

// Fault injection for tests: the hook is called before each operation acts,
// with the operation and the path it is about to create, change or remove
// (for a copy: each entry of the new tree; for a replace, also `move` with
// the backup path between its two steps: after the exchange, or in the
// fallback before the replacement moves into place; for
// platform::writeFileAtomically, `writeFile` with the target once the new
// bytes are flushed and before they are renamed into place). A hook that
// throws makes the operation fail with that error, undoing what it had done.
// An empty hook turns injection off.
enum class Operation { createDirectory, move, replace, copy, remove, setPermissions, synchronize, writeFile };
using FaultHook = std::function<void(Operation, const std::filesystem::path&)>;
void setFaultHook(FaultHook hook);

}  // namespace platform::FileManager
