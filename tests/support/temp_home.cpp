/*
 * Points HOME and TMPDIR of the whole process at a new directory, and removes directory trees even
 * where tests have taken write access away.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qb::test {

TempHome::TempHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-test-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    // Must exist before TMPDIR names it, because temp_directory_path fails on a missing folder.
    std::filesystem::create_directory(path_ / "tmp");
    setenv("HOME", path_.c_str(), 1);
    setenv("TMPDIR", (path_ / "tmp").c_str(), 1);
}

TempHome::~TempHome() { removeTree(path_); }

void removeTree(const std::filesystem::path& root)
{
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Each directory is opened up when visited, before the increment descends into it. Links
        // are skipped because permissions follows them and would change a target outside the tree.
        if (!it->is_symlink(ignored) && it->is_directory(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    // The walk does not yield the root itself, yet deleting its entries needs write access to it.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(root, ignored);
}

}  // namespace qb::test
