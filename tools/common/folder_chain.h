#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/file_access.h"

namespace qbtools {

// The folders from a root down to the one being worked in, each entered by
// name without following a link. Only the deepest few are held open; one above
// them is reopened through ".." of the folder below, and must be the folder
// that was entered (device and inode) or the chain fails. So a tree of any
// depth takes a bounded number of descriptors, no path longer than one name,
// and one system call for each step down or up.
class FolderChain {
public:
    // `rootFd` stays the caller's and must outlive the chain.
    explicit FolderChain(int rootFd) : rootFd_(rootFd) {}

    // The number of folders entered below the root.
    std::size_t depth() const { return levels_.size(); }
    // The name of the folder entered at `level`, 1 to depth().
    const std::string& name(std::size_t level) const { return levels_[level - 1].name; }
    // The deepest folder, valid until the chain changes.
    int current() const { return levels_.empty() ? rootFd_ : levels_.back().fd.get(); }

    // Enters the folder `name` of the current one; throws ToolError
    // ("name: reason") for anything else, a link to a folder included.
    void enter(const std::string& name);
    // The same, first making the folder with `mode` when there is none.
    void enterMaking(const std::string& name, mode_t mode);
    // Returns to the folder above; throws ToolError.
    void leave();

private:
    struct Level {
        std::string name;
        UniqueFd fd;  // closed above the deepest few
        dev_t device = 0;
        ino_t inode = 0;
    };

    int rootFd_;
    std::vector<Level> levels_;
};

}  // namespace qbtools
