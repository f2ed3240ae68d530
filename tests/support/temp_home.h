#pragma once

#include <filesystem>

namespace qb::test {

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
