#pragma once

#include <filesystem>

namespace qb::test {

// Removes a tree that tests may have left read-only (mounted images, closed
// folders): its directories are made writable first. Errors are ignored.
void removeTree(const std::filesystem::path& root);

// A fresh 0700 directory made the process's HOME (and TMPDIR) for as long as
// the object lives; removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qb::test
