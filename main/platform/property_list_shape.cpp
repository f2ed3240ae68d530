/*
 * Picks the binary or XML measurement by the first eight bytes, then turns the resulting shape
 * into a yes or no before libplist parses anything. The XML walk finds NUL text as it measures,
 * while the binary form needs a second pass over the bytes. The final check needs both answers,
 * since the bounds test ignores NUL text.
 */
#include "platform/property_list_shape.h"

#include "platform/property_list_bounds.h"
#include "platform/property_list_nul_text.h"
#include "platform/property_list_shape_counter.h"

namespace platform {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

}  // namespace

bool PropertyListShape::withinBounds() const
{
    // Limits are inclusive: a depth equal to maximumDepth passes, one more fails. A walk cut short
    // just past a bound therefore still fails here.
    return !cycle && depth <= PropertyListBounds::maximumDepth && nodes <= PropertyListBounds::maximumNodes &&
           textBytes <= PropertyListBounds::maximumTextBytes &&
           xmlSteps <= PropertyListBounds::maximumXmlSteps;
}

PropertyListShape measurePropertyList(std::string_view bytes)
{
    // libplist reads nothing shorter than its binary magic, and reads the
    // binary form exactly when the bytes start with it.
    if (bytes.size() < kBinaryMagic.size()) return {};
    if (!bytes.starts_with(kBinaryMagic)) return measureXmlPropertyList(bytes);
    PropertyListShape shape = measureBinaryPropertyList(bytes);
    shape.nulText = binaryPropertyListHoldsNulText(bytes);
    return shape;
}

bool propertyListHoldsNulText(std::string_view bytes)
{
    if (bytes.starts_with(kBinaryMagic)) return binaryPropertyListHoldsNulText(bytes);
    return measurePropertyList(bytes).nulText;
}

bool propertyListIsSafeToParse(std::string_view bytes)
{
    // Checked before measuring, so oversized input costs no walk. Input of one to seven bytes
    // passes, as its shape is all zeros.
    if (bytes.empty() || bytes.size() > static_cast<std::uint64_t>(PropertyListBounds::maximumBytes))
        return false;
    const PropertyListShape shape = measurePropertyList(bytes);
    return !shape.nulText && shape.withinBounds();
}

}  // namespace platform
