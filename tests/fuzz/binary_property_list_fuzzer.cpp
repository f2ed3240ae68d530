// The binary property-list form through both readers (the platform's and the
// stand-in tools'). The input describes objects; the target lays them out
// with a valid header, offset table and trailer, so mutations reach the
// objects, at every width libplist reads:
//
//   byte 0  offset size 1 to 16     byte 1  reference size 1 to 16
//   byte 2  the root entry          then records: kind, length, payload
//
// A kind's low 3 bits: 0 raw object bytes, 1 UTF-16 string, 2 ASCII string,
// 3 dictionary, 4 array (payload bytes are entry numbers, so objects are
// shared and cycles made), 5 an entry that points into another object
// (payload: entry, bytes within), 6 a chain of nested one-element arrays
// (payload: its length, two bytes, up to 4095; the entry the innermost lists),
// 7 raw. Its high 5 bits: the count width, 1 to 16 for 1 << 0 to 1 << 15
// bytes, else in the marker where it fits.
//
// Nothing aborts; no string handed out holds a NUL; the readers agree; the
// NUL check answers exactly as libplist reads each listed string; and a
// document the readers give libplist builds no more nodes and levels than
// measured, within the bounds.
#include <plist/plist.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/info_plist.h"
#include "platform/property_list_nul_text.h"
#include "property_list_checks.h"
#include "support/binary_property_list.h"

namespace {

using qb::test::BinaryLayout;
using qb::test::BinaryMarker;
using qb::test::BinaryPropertyList;

struct Record {
    unsigned kind;
    std::size_t countWidth;
    std::string_view payload;
};

// The document and where each of its offset-table entries points.
struct Document {
    std::string bytes;
    std::vector<std::size_t> offsets;
};

std::optional<Document> layOut(std::string_view input)
{
    if (input.size() < 3) return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(input[at]); };
    const BinaryLayout layout{1 + byte(0) % 16u, 1 + byte(1) % 16u, 0};
    std::vector<Record> records;
    for (std::size_t at = 3; at + 2 <= input.size();) {
        const unsigned kind = byte(at);
        const std::size_t length = std::min<std::size_t>(byte(at + 1), input.size() - at - 2);
        const unsigned width = kind >> 3;
        records.push_back({kind & 7, width >= 1 && width <= 16 ? std::size_t{1} << (width - 1) : 0,
                           input.substr(at + 2, length)});
        at += 2 + length;
    }
    if (records.empty()) return std::nullopt;
    // Entries are numbered in record order; references wrap onto them. The
    // arrays of chains follow, in order.
    const std::size_t entries = records.size();
    BinaryPropertyList plist(layout);
    struct Chain {
        std::size_t length;
        std::size_t innermost;
    };
    std::vector<Chain> chains;
    std::size_t chained = 0;
    for (const auto& record : records) {
        const auto entry = [&](unsigned char number) { return number % entries; };
        std::string encoded;
        std::string references;
        switch (record.kind) {
            case 1:
                encoded = BinaryPropertyList::sizedHeader(BinaryMarker::Utf16String,
                                                          record.payload.size() / 2, record.countWidth);
                encoded += record.payload.substr(0, record.payload.size() / 2 * 2);
                break;
            case 2:
                encoded = BinaryPropertyList::sizedHeader(BinaryMarker::AsciiString, record.payload.size(),
                                                          record.countWidth);
                encoded += record.payload;
                break;
            case 3:
            case 4:
                for (const char number : record.payload)
                    references += plist.reference(entry(static_cast<unsigned char>(number)));
                encoded = BinaryPropertyList::sizedHeader(
                    record.kind == 3 ? BinaryMarker::Dictionary : BinaryMarker::Array,
                    record.kind == 3 ? record.payload.size() / 2 : record.payload.size(), record.countWidth);
                if (record.kind == 3) references.resize(record.payload.size() / 2 * 2 * layout.refSize);
                encoded += references;
                break;
            case 5:
                if (record.payload.size() >= 2 && plist.size() > 0) {
                    plist.alias(static_cast<unsigned char>(record.payload[0]) % plist.size(),
                                static_cast<unsigned char>(record.payload[1]));
                    continue;
                }
                encoded = record.payload;
                break;
            case 6:
                if (record.payload.size() >= 3) {
                    const std::size_t length = (static_cast<unsigned char>(record.payload[0]) << 8 |
                                                static_cast<unsigned char>(record.payload[1])) %
                                               4096;
                    // Every array of the chain must be reachable at the reference size.
                    if (layout.refSize < 8 && (entries + chained + length) >> (8 * layout.refSize) != 0) {
                        encoded = record.payload;
                        break;
                    }
                    encoded =
                        BinaryPropertyList::sizedHeader(BinaryMarker::Array, 1, record.countWidth) +
                        plist.reference(length == 0 ? entry(static_cast<unsigned char>(record.payload[2]))
                                                    : entries + chained);
                    if (length > 0)
                        chains.push_back({length, entry(static_cast<unsigned char>(record.payload[2]))});
                    chained += length;
                    break;
                }
                encoded = record.payload;
                break;
            default:
                encoded = record.payload;
                break;
        }
        plist.object(std::move(encoded));
    }
    for (const auto& chain : chains) {
        for (std::size_t i = 1; i < chain.length; ++i) plist.array({plist.size() + 1});
        plist.array({chain.innermost});
    }
    Document document;
    try {
        document.bytes = plist.document(byte(2) % entries);
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // an offset too large for the offset size
    }
    for (std::size_t i = 0; i < plist.size(); ++i) document.offsets.push_back(plist.offset(i));
    return document;
}

// Whether libplist makes a string whose text holds a NUL (its length counts
// past a zero byte) of any entry, each read as the root in turn. Only string
// objects are read: a container as the root could expand a shared object
// many times.
bool libplistReadsANul(const Document& laid)
{
    std::string document = laid.bytes;
    const std::size_t root = document.size() - 16;
    for (std::size_t entry = 0; entry < laid.offsets.size(); ++entry) {
        const std::size_t at = laid.offsets[entry];
        if (at >= document.size()) continue;
        const unsigned marker = static_cast<unsigned char>(document[at]) >> 4;
        if (marker != 0x5 && marker != 0x6) continue;
        for (std::size_t i = 0; i < 8; ++i) document[root + i] = static_cast<char>(entry >> (8 * (7 - i)));
        plist_t node = nullptr;
        plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &node);
        const std::unique_ptr<void, void (*)(plist_t)> owned(node, plist_free);
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (text && std::strlen(text) != length) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto laid = layOut(qb::fuzz::text(data, size));
    if (!laid) return 0;
    const std::string& document = laid->bytes;

    const bool refused = platform::propertyListHoldsNulText(document);
    qb::fuzz::check(refused == libplistReadsANul(*laid),
                    "the NUL check answers as libplist reads the strings");

    qb::fuzz::checkTreeWithinMeasure(document);
    const auto installers = platform::PropertyList::dictionaryFromBytes(document);
    const auto tools = qbtools::InfoPlist::parse(document);
    const auto strings = installers.stringEntries();
    qb::fuzz::check(!refused || (strings.empty() && !tools), "a document with a NUL is refused");
    qb::fuzz::check(strings.empty() || tools, "both readers read the document");
    qb::fuzz::checkInstallersReading(installers);
    for (const auto& [key, value] : strings)
        qb::fuzz::check(tools->string(key) == value, "both readers read the same string");
    if (tools) {
        for (const char* key : qb::fuzz::kInstallerKeys) {
            const auto text = tools->string(key);
            qb::fuzz::check(!text || text->find('\0') == std::string::npos, "no NUL in a string");
        }
    }
    return 0;
}
