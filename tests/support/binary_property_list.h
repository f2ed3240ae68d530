#pragma once

// Lays out binary property lists ("bplist00") with chosen widths: the offset
// table's entries, the objects' references and the counts of strings and
// containers. A field wider than 8 bytes carries junk above its low 8 bytes,
// which libplist ignores. Header-only: the fuzz targets use it too.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::test {

// Object markers of the binary form (the high nibble of an object's first byte).
enum class BinaryMarker : unsigned char {
    Integer = 0x1,
    Data = 0x4,
    AsciiString = 0x5,
    Utf16String = 0x6,
    Array = 0xA,
    Dictionary = 0xD,
};

struct BinaryLayout {
    std::size_t offsetSize = 1;  // bytes of an offset-table entry: 1 to 255
    std::size_t refSize = 1;     // bytes of an object reference: 1 to 255
    std::size_t countWidth = 0;  // bytes of a count: 1 << 0 to 1 << 15, or 0 for in the marker where it fits
};

class BinaryPropertyList {
public:
    explicit BinaryPropertyList(BinaryLayout layout) : layout_(layout) {}

    // `value` big-endian in `width` bytes; junk above the low 8.
    static std::string field(std::uint64_t value, std::size_t width)
    {
        if (width < 8 && value >> (8 * width) != 0)
            throw std::invalid_argument(std::to_string(value) + " does not fit " + std::to_string(width) +
                                        " bytes");
        std::string bytes(width > 8 ? width - 8 : 0, '\xA5');
        for (std::size_t i = width > 8 ? 8 : width; i-- > 0;)
            bytes.push_back(static_cast<char>(value >> (8 * i)));
        return bytes;
    }

    // An object's marker byte and its count: in the marker when `width` is 0
    // and the count is below 15, else as an integer object of `width` bytes.
    static std::string sizedHeader(BinaryMarker marker, std::uint64_t count, std::size_t width)
    {
        const auto type = static_cast<unsigned char>(static_cast<unsigned>(marker) << 4);
        if (width == 0 && count < 15) return std::string(1, static_cast<char>(type | count));
        if (width == 0) width = count < 0x100 ? 1 : count < 0x10000 ? 2 : count < 0x100000000 ? 4 : 8;
        unsigned power = 0;
        while ((std::size_t{1} << power) < width) ++power;
        if ((std::size_t{1} << power) != width || power > 15)
            throw std::invalid_argument("no integer object is " + std::to_string(width) + " bytes");
        std::string header{static_cast<char>(type | 0xF), static_cast<char>(0x10 | power)};
        return header + field(count, width);
    }

    // Each adds an object and returns its index.
    std::size_t object(std::string encoded)
    {
        starts_.push_back(end());
        objects_.push_back(std::move(encoded));
        entries_.push_back({objects_.size() - 1, 0});
        return entries_.size() - 1;
    }
    std::size_t ascii(std::string_view text)
    {
        return object(sizedHeader(BinaryMarker::AsciiString, text.size(), layout_.countWidth) +
                      std::string(text));
    }
    std::size_t utf16(std::u16string_view text)
    {
        std::string encoded = sizedHeader(BinaryMarker::Utf16String, text.size(), layout_.countWidth);
        for (const char16_t unit : text) encoded += field(unit, 2);
        return object(std::move(encoded));
    }
    std::size_t dictionary(const std::vector<std::pair<std::size_t, std::size_t>>& members)
    {
        std::string keys;
        std::string values;
        for (const auto& [key, value] : members) {
            keys += reference(key);
            values += reference(value);
        }
        return object(sizedHeader(BinaryMarker::Dictionary, members.size(), layout_.countWidth) + keys +
                      values);
    }
    std::size_t array(const std::vector<std::size_t>& items)
    {
        std::string references;
        for (const std::size_t item : items) references += reference(item);
        return object(sizedHeader(BinaryMarker::Array, items.size(), layout_.countWidth) + references);
    }
    std::string reference(std::size_t index) const { return field(index, layout_.refSize); }

    // An offset-table entry of its own that points `within` bytes into the
    // object of entry `index`.
    std::size_t alias(std::size_t index, std::size_t within)
    {
        entries_.push_back({entries_.at(index).object, entries_.at(index).within + within});
        return entries_.size() - 1;
    }

    std::size_t size() const { return entries_.size(); }

    // Where the next object goes in the document.
    std::size_t end() const
    {
        return objects_.empty() ? kMagic.size() : starts_.back() + objects_.back().size();
    }

    // Where entry `index` points in the document.
    std::size_t offset(std::size_t index) const
    {
        const Entry& entry = entries_.at(index);
        return starts_[entry.object] + entry.within;
    }

    // The whole document, with the object of entry `root` as its root.
    std::string document(std::size_t root) const
    {
        std::string bytes(kMagic);
        for (const auto& encoded : objects_) bytes += encoded;
        const std::size_t table = bytes.size();
        for (std::size_t i = 0; i < entries_.size(); ++i) bytes += field(offset(i), layout_.offsetSize);
        bytes += std::string(6, '\0');
        bytes += static_cast<char>(layout_.offsetSize);
        bytes += static_cast<char>(layout_.refSize);
        bytes += field(entries_.size(), 8) + field(root, 8) + field(table, 8);
        return bytes;
    }

private:
    static constexpr std::string_view kMagic = "bplist00";

    struct Entry {
        std::size_t object;
        std::size_t within;
    };

    BinaryLayout layout_;
    std::vector<std::string> objects_;
    std::vector<std::size_t> starts_;  // of each object in the document
    std::vector<Entry> entries_;
};

}  // namespace qb::test
