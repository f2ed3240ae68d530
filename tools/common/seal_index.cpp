/*
 * Groups entry numbers by parent folder in one flat array, so that finding a child is a binary
 * search over one folder's slice. The constructor resolves each entry's folder, counts the items
 * per folder, turns the counts into slice starts and fills the slices in seal order. child()
 * relies on that order, and its result can be passed back as the next folder.
 */
#include "common/seal_index.h"

#include <algorithm>

namespace qbtools {
namespace {

std::string_view lastName(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SealIndex::SealIndex(const BundleSeal& seal) : seal_(seal)
{
    const auto& entries = seal.entries();
    const auto indexOf = [&](std::string_view path) {
        const SealEntry* entry = seal.find(path);
        // The subtraction needs find() to point into this same entries array.
        return entry ? static_cast<std::size_t>(entry - entries.data()) : npos;
    };
    root_ = indexOf(".");
    std::vector<std::size_t> folderOf(entries.size(), npos);
    std::vector<std::size_t> counts(entries.size() + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view path = entries[i].path;
        if (path == ".") continue;
        const auto slash = path.rfind('/');
        folderOf[i] = slash == std::string_view::npos ? root_ : indexOf(path.substr(0, slash));
        if (folderOf[i] != npos) ++counts[folderOf[i] + 1];
    }
    // For entries ".", "a", "a/x", "b" the counts are 0 2 1 0 0, the starts 0 2 3 3 3 and items_
    // becomes 1 3 2.
    firstItem_.resize(entries.size() + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) firstItem_[i + 1] = firstItem_[i] + counts[i + 1];
    items_.resize(firstItem_.back());
    std::vector<std::size_t> filled(firstItem_.begin(), firstItem_.end() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (folderOf[i] != npos) items_[filled[folderOf[i]]++] = i;
}

std::size_t SealIndex::child(std::size_t folder, std::string_view name) const
{
    if (folder == npos) return npos;
    const auto& entries = seal_.entries();
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(firstItem_[folder]);
    const auto last = items_.begin() + static_cast<std::ptrdiff_t>(firstItem_[folder + 1]);
    const auto it = std::lower_bound(first, last, name, [&](std::size_t item, std::string_view n) {
        return lastName(entries[item].path) < n;
    });
    return it != last && lastName(entries[*it].path) == name ? *it : npos;
}

}  // namespace qbtools
