#include "platform/property_list_nul_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/binary_property_list_field.h"

namespace platform {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;
constexpr unsigned kUtf16StringMarker = 0x6;
constexpr unsigned kIntegerMarker = 0x1;

// Where the zero code units lie among the objects: for each block of
// positions, the first one at or after its start of either parity. A string
// then costs at most a block's scan, however many listed strings overlap.
class ZeroUnits {
public:
    explicit ZeroUnits(std::string_view objects) : objects_(objects)
    {
        const std::size_t none = objects.size();
        for (auto& first : firstInBlock_) first.assign(objects.size() / kBlock + 1, none);
        std::array<std::size_t, 2> next{none, none};
        for (std::size_t at = objects.size(); at-- > 0;) {
            if (isZeroUnit(at)) next[at % 2] = at;
            if (at % kBlock == 0)
                for (std::size_t parity = 0; parity < 2; ++parity)
                    firstInBlock_[parity][at / kBlock] = next[parity];
        }
    }

    // Whether the units from `start` up to `end` hold a zero one.
    bool within(std::size_t start, std::size_t end) const { return firstFrom(start) < end; }

private:
    static constexpr std::size_t kBlock = 64;

    bool isZeroUnit(std::size_t at) const
    {
        return at + 1 < objects_.size() && objects_[at] == '\0' && objects_[at + 1] == '\0';
    }

    // The first zero unit at `at` or an even number of bytes after it.
    std::size_t firstFrom(std::size_t at) const
    {
        const std::size_t blockEnd = (at / kBlock + 1) * kBlock;
        for (; at < blockEnd && at < objects_.size(); at += 2)
            if (isZeroUnit(at)) return at;
        if (at >= objects_.size()) return objects_.size();
        return firstInBlock_[at % 2][at / kBlock];
    }

    std::string_view objects_;
    std::array<std::vector<std::size_t>, 2> firstInBlock_;
};

struct Units {
    std::size_t start;
    std::size_t end;
};

// The code units of the UTF-16 string object at `at` among the objects (the
// bytes before the offset table), read as libplist 2.2 reads them; none where
// it makes no string of them.
std::optional<Units> utf16Units(std::string_view objects, std::size_t at)
{
    const unsigned marker = static_cast<unsigned char>(objects[at]);
    if (marker >> 4 != kUtf16StringMarker) return std::nullopt;
    std::uint64_t count = marker & 0xF;
    std::size_t start = at + 1;
    if (count == 0xF) {
        // A long string's count follows as an integer object of 1 << 0 to
        // 1 << 15 bytes, all before the offset table.
        if (start >= objects.size()) return std::nullopt;
        const unsigned countMarker = static_cast<unsigned char>(objects[start]);
        if (countMarker >> 4 != kIntegerMarker) return std::nullopt;
        const std::size_t width = std::size_t{1} << (countMarker & 0xF);
        if (objects.size() - start - 1 < width) return std::nullopt;
        count = binaryPropertyListField(objects, start + 1, width);
        start += 1 + width;
    }
    // No string of no units, nor of units that run into the offset table.
    if (count == 0 || count > (objects.size() - start) / 2) return std::nullopt;
    return Units{start, start + 2 * static_cast<std::size_t>(count)};
}

// libplist makes every node it reads, at any depth, from an entry of the
// offset table below the trailer's object count, so every such entry is
// checked, whether or not the root reaches it. Any offset size and reference
// size is read (libplist takes 1 to 255); a trailer it refuses leaves no
// document to abort on.
}  // namespace

bool binaryPropertyListHoldsNulText(std::string_view bytes)
{
    if (bytes.size() < kBinaryMagic.size() + kTrailerSize) return false;
    const std::size_t trailer = bytes.size() - kTrailerSize;
    const std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::uint64_t objectCount = binaryPropertyListField(bytes, trailer + 8, 8);
    const std::uint64_t table = binaryPropertyListField(bytes, trailer + 24, 8);
    if (offsetSize == 0 || table >= trailer) return false;
    const std::string_view objects = bytes.substr(0, static_cast<std::size_t>(table));
    const std::uint64_t fitting = (trailer - table) / offsetSize;
    const std::uint64_t listed = objectCount < fitting ? objectCount : fitting;
    std::optional<ZeroUnits> zeroUnits;
    for (std::uint64_t i = 0; i < listed; ++i) {
        const std::uint64_t at = binaryPropertyListField(
            bytes, objects.size() + static_cast<std::size_t>(i) * offsetSize, offsetSize);
        if (at >= objects.size()) continue;
        const auto units = utf16Units(objects, static_cast<std::size_t>(at));
        if (!units) continue;
        if (!zeroUnits) zeroUnits.emplace(objects);
        if (zeroUnits->within(units->start, units->end)) return true;
    }
    return false;
}

}  // namespace platform
