#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/bundle_seal.h"

namespace qbtools {

// A seal's entries as a tree, so that a walk can find each item by its name
// in its folder's entry instead of by a path built level by level.
class SealIndex {
public:
    static constexpr std::size_t npos = SIZE_MAX;

    // `seal` must outlive the index.
    explicit SealIndex(const BundleSeal& seal);

    const std::vector<SealEntry>& entries() const { return seal_.entries(); }
    // The entry of the bundle itself ("."), or npos.
    std::size_t root() const { return root_; }
    // The entry of the item `name` directly in the entry `folder`, or npos.
    // An entry whose folder the seal does not list is no one's item.
    std::size_t child(std::size_t folder, std::string_view name) const;

private:
    const BundleSeal& seal_;
    std::size_t root_ = npos;
    // The items of entry i are items_[firstItem_[i]] to items_[firstItem_[i + 1]],
    // in seal order, which among the items of one folder is name order.
    std::vector<std::size_t> firstItem_;
    std::vector<std::size_t> items_;
};

}  // namespace qbtools
