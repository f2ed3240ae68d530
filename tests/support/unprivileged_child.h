#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qb::test {

// The account (nobody / nogroup) that tests running as root switch to.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Runs `body` in a forked child that has dropped to uid/gid 65534 (nobody /
// nogroup, no supplementary groups) when the tests run as root, so permission
// checks really fail there; as an ordinary user the child keeps its ids. The
// text the body returns (or "exception: " + what() of an escaping exception)
// comes back to the caller. The child never returns into the test framework.
struct ChildReport {
    bool completed = false;  // the child exited normally after reporting
    std::string text;
};
ChildReport runAsUnprivilegedUser(const std::function<std::string()>& body);

// The same as the given user and group (root only: a child that cannot drop
// its ids reports so and fails).
ChildReport runAsUser(uid_t uid, gid_t gid, const std::function<std::string()>& body);

// The same with the test's own ids.
ChildReport runInChild(const std::function<std::string()>& body);

// For a child of runInChild only: moves the child into a mount namespace of
// its own and makes `directory` a read-only bind mount of itself there, so a
// real read-only volume exists for the child alone. False when the system
// does not allow it (tests then skip).
bool remountReadOnlyInPrivateNamespace(const std::filesystem::path& directory);

// For a child of runInChild only: moves the child into a mount namespace of
// its own and mounts a new tmpfs with `options` ("size=96m,nr_inodes=16") at
// `directory` there, a real small volume for the child alone. False when the
// system does not allow it (tests then skip).
bool mountTmpfsInPrivateNamespace(const std::filesystem::path& directory, const std::string& options);

// A directory tree the unprivileged child can reach: a fresh 0755 directory
// outside the private test HOME (which is 0700), holding `writable()`, owned
// by the child's user. Removed with everything in it afterwards.
class UnprivilegedArea {
public:
    UnprivilegedArea();
    ~UnprivilegedArea();
    UnprivilegedArea(const UnprivilegedArea&) = delete;
    UnprivilegedArea& operator=(const UnprivilegedArea&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path writable() const { return path_ / "writable"; }

    // A copy of `item` in the area that the unprivileged user can read, and
    // run where its owner may: the build folder the tests run from may lie
    // where that user cannot enter (a clone in a private folder).
    std::filesystem::path reachableCopy(const std::filesystem::path& item) const;

private:
    std::filesystem::path path_;
};

// Gives every user read access to `item` and all it holds (links aside), and
// search and run access where its owner has execute access.
void makeReachable(const std::filesystem::path& item);

}  // namespace qb::test
