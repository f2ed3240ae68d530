#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace qbtools {

// The first `limit` of a check's findings in their order, and how many there
// were in all: what a report lists, held in memory bounded by the limit
// however many findings a bundle makes. Findings may come in any order, from
// several threads each with its own collection, merged at the end.
template <class Finding, class Less = std::less<Finding>>
class FirstFindings {
public:
    explicit FirstFindings(std::size_t limit) : limit_(limit) {}

    void add(Finding finding)
    {
        ++count_;
        if (kept_.size() < limit_) {
            kept_.push_back(std::move(finding));
            std::push_heap(kept_.begin(), kept_.end(), less_);
        } else if (limit_ > 0 && less_(finding, kept_.front())) {
            // Past the limit: replaces the last one kept when it comes before.
            std::pop_heap(kept_.begin(), kept_.end(), less_);
            kept_.back() = std::move(finding);
            std::push_heap(kept_.begin(), kept_.end(), less_);
        }
    }

    void merge(FirstFindings&& other)
    {
        const std::size_t unkept = other.count_ - other.kept_.size();
        for (auto& finding : other.kept_) add(std::move(finding));
        count_ += unkept;
        other.kept_.clear();
        other.count_ = 0;
    }

    std::size_t count() const { return count_; }
    // The findings kept, in order.
    std::vector<Finding> first() &&
    {
        std::sort_heap(kept_.begin(), kept_.end(), less_);
        return std::move(kept_);
    }

private:
    std::size_t limit_;
    std::size_t count_ = 0;
    std::vector<Finding> kept_;  // a heap whose front is the last in order
    Less less_;
};

}  // namespace qbtools
