// The binary form, walked the way libplist 2.2 parses it: depth first from
// the root object, every reference parsed anew (so a shared object is counted
// each time it is reached), a dictionary's key before its value, and an
// object that is already on the path refused as a cycle. Where libplist stops
// on a bad reference or offset the walk stops too; checks it makes of a
// finished node (a key that is no string, an integer of an odd width) are
// not repeated, so the walk may count on past them, never less.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/binary_property_list_field.h"
#include "platform/property_list_shape_counter.h"

namespace platform {
namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

enum Marker : unsigned {
    kNull = 0x0,
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kAsciiString = 0x5,
    kUtf16String = 0x6,
    kUid = 0x8,
    kArray = 0xA,
    kSet = 0xC,
    kDictionary = 0xD,
};
constexpr unsigned kTrue = 0x9;
constexpr unsigned kFalse = 0x8;
constexpr unsigned kLongCount = 0xF;

struct Layout {
    std::string_view bytes;
    std::size_t table = 0;  // where the offset table starts: objects lie before it
    std::uint64_t objectCount = 0;
    std::size_t offsetSize = 0;
    std::size_t referenceSize = 0;
    std::uint64_t root = 0;
};

// The trailer as libplist checks it; none where libplist reads no document.
std::optional<Layout> layoutOf(std::string_view bytes)
{
    if (bytes.size() < kMagic.size() + kTrailerSize || !bytes.starts_with(kMagic)) return std::nullopt;
    const std::size_t trailer = bytes.size() - kTrailerSize;
    Layout layout;
    layout.bytes = bytes;
    layout.offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    layout.referenceSize = static_cast<unsigned char>(bytes[trailer + 7]);
    layout.objectCount = binaryPropertyListField(bytes, trailer + 8, 8);
    layout.root = binaryPropertyListField(bytes, trailer + 16, 8);
    const std::uint64_t table = binaryPropertyListField(bytes, trailer + 24, 8);
    if (layout.objectCount == 0 || layout.offsetSize == 0 || layout.referenceSize == 0 ||
        layout.root >= layout.objectCount || table < kMagic.size() || table >= trailer)
        return std::nullopt;
    if (layout.objectCount > (trailer - table) / layout.offsetSize) return std::nullopt;
    layout.table = static_cast<std::size_t>(table);
    return layout;
}

// A container being read: where its references lie and which comes next.
struct Container {
    std::uint64_t index;  // its object index, for the cycle check
    bool dictionary;
    std::size_t references;  // the first reference's position
    std::uint64_t count;     // entries (a dictionary's pairs)
    std::uint64_t next = 0;  // the next reference to read, keys and values in the order parsed
};

class BinaryWalk {
public:
    explicit BinaryWalk(const Layout& layout) : layout_(layout) {}

    PropertyListShape run()
    {
        if (!visit(layout_.root)) return counter_.shape();
        while (!path_.empty()) {
            Container& top = path_.back();
            const std::uint64_t total = top.dictionary ? 2 * top.count : top.count;
            if (top.next == total) {
                path_.pop_back();
                continue;
            }
            // A dictionary's entry j has its key reference at j and its value
            // reference at j + count; libplist checks both before the key.
            const std::uint64_t entry = top.dictionary ? top.next / 2 : top.next;
            const bool value = top.dictionary && top.next % 2 == 1;
            if (!value && top.dictionary && !reference(top, entry + top.count)) return counter_.shape();
            const auto index = reference(top, value ? entry + top.count : entry);
            if (!index) return counter_.shape();
            top.next += 1;
            if (!visit(*index)) return counter_.shape();
        }
        return counter_.shape();
    }

private:
    // The object index in reference slot `slot` of a container; none where
    // libplist refuses it.
    std::optional<std::uint64_t> reference(const Container& container, std::uint64_t slot) const
    {
        const std::size_t width = layout_.referenceSize;
        if (slot > (layout_.table - container.references) / width) return std::nullopt;
        const std::size_t at = container.references + static_cast<std::size_t>(slot) * width;
        if (at + width > layout_.table) return std::nullopt;
        const std::uint64_t index = binaryPropertyListField(layout_.bytes, at, width);
        if (index >= layout_.objectCount) return std::nullopt;
        return index;
    }

    // Parses object `index` one level below the path; false to stop the walk.
    bool visit(std::uint64_t index)
    {
        const std::uint64_t offset = binaryPropertyListField(
            layout_.bytes, layout_.table + static_cast<std::size_t>(index) * layout_.offsetSize,
            layout_.offsetSize);
        if (offset >= layout_.table) return false;
        for (const Container& ancestor : path_) {
            if (ancestor.index == index) {
                counter_.markCycle();
                return false;
            }
        }
        const std::uint64_t depth = path_.size() + 1;
        const std::string_view bytes = layout_.bytes;
        std::size_t at = static_cast<std::size_t>(offset);
        const unsigned marker = static_cast<unsigned char>(bytes[at]) >> 4;
        std::uint64_t count = static_cast<unsigned char>(bytes[at]) & 0xF;
        at += 1;
        const std::size_t room = layout_.table;
        if (count == kLongCount && (marker == kData || marker == kAsciiString || marker == kUtf16String ||
                                    marker == kArray || marker == kSet || marker == kDictionary)) {
            // The count follows as an integer object; libplist reads its marker
            // even where it is the offset table's first byte.
            const unsigned countMarker = static_cast<unsigned char>(bytes[at]);
            if (countMarker >> 4 != kInteger) return false;
            const std::size_t width = std::size_t{1} << (countMarker & 0xF);
            at += 1;
            if (at > room || width > room - at) return false;
            count = binaryPropertyListField(bytes, at, width);
            at += width;
        }
        const std::uint64_t left = room - at;
        switch (marker) {
            case kNull:
                if (count != kTrue && count != kFalse) return false;  // libplist makes no node of it
                return counter_.addNode(depth, 0);
            case kInteger:
            case kReal:
            case kDate:
                return counter_.addNode(depth, 0);
            case kUid:
                if (count + 1 > left) return false;
                return counter_.addNode(depth, 0);
            case kData:
            case kAsciiString:
                if (count > left) return false;
                return counter_.addNode(depth, count);
            case kUtf16String:
                if (count > left / 2) return false;
                // libplist converts the units to UTF-8 in a buffer of 4 bytes
                // for each one and the terminator.
                return counter_.addNode(depth, 4 * (count + 1));
            case kArray:
            case kSet:
            case kDictionary:
                if (count > left) return false;
                if (!counter_.addNode(depth, 0)) return false;
                if (count > 0) path_.push_back({index, marker == kDictionary, at, count});
                return true;
            default:
                return false;  // no object libplist knows
        }
    }

    const Layout& layout_;
    PropertyListShapeCounter counter_;
    std::vector<Container> path_;
};

}  // namespace

PropertyListShape measureBinaryPropertyList(std::string_view bytes)
{
    const auto layout = layoutOf(bytes);
    if (!layout) return {};
    return BinaryWalk(*layout).run();
}

}  // namespace platform
