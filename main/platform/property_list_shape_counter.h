#pragma once

#include <cstdint>

#include "platform/property_list_bounds.h"
#include "platform/property_list_shape.h"

namespace platform {

// Adds up a shape as the reader walks a document, and says when a bound is
// passed so that the walk can stop there.
class PropertyListShapeCounter {
public:
    // A node at `depth` (the root is at 1) holding `textBytes` of text or data.
    bool addNode(std::uint64_t depth, std::uint64_t textBytes)
    {
        shape_.nodes += 1;
        if (depth > shape_.depth) shape_.depth = depth;
        shape_.textBytes += textBytes;
        return shape_.withinBounds();
    }
    bool addText(std::uint64_t textBytes)
    {
        shape_.textBytes += textBytes;
        return shape_.withinBounds();
    }
    bool addXmlSteps(std::uint64_t steps)
    {
        shape_.xmlSteps += steps;
        return shape_.withinBounds();
    }
    void markCycle() { shape_.cycle = true; }
    void markNulText() { shape_.nulText = true; }
    const PropertyListShape& shape() const { return shape_; }

private:
    PropertyListShape shape_;
};

// The measurements of each form.
PropertyListShape measureBinaryPropertyList(std::string_view bytes);
PropertyListShape measureXmlPropertyList(std::string_view bytes);

}  // namespace platform
