#pragma once

#include <filesystem>
#include <functional>

namespace qb::test {

// The unprivileged account (nobody/nogroup) that permission tests run as,
// since the test suite itself usually runs as root.
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` in a forked child that has dropped to uid and gid 65534 with
// no supplementary groups, and returns what `body` returned (its exit
// status). A body that throws gives 125; a failed drop of privileges 126.
int runUnprivileged(const std::function<int()>& body);

// A directory outside the private test home that the unprivileged user can
// reach (0755, owned by the caller); removed with everything in it.
class SharedScratch {
public:
    SharedScratch();
    ~SharedScratch();
    SharedScratch(const SharedScratch&) = delete;
    SharedScratch& operator=(const SharedScratch&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qb::test
