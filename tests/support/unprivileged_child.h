#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qb::test {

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

private:
    std::filesystem::path path_;
};

}  // namespace qb::test
