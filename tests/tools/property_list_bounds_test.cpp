// Property lists at each bound and one past it, in both forms, and documents
// of the shapes and sizes people write: the installer's reader and the tools'
// read what is within the bounds and refuse the rest before libplist builds
// anything, codesign signs and verifies what they read, and codesign and spctl
// refuse a signed bundle holding an Info.plist they refuse without dying by a
// signal.
#include "platform/property_list_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/info_plist.h"
#include "fixtures/fixture_tools.h"
#include "platform/property_list.h"
#include "platform/property_list_shape.h"
#include "support/binary_property_list.h"
#include "support/colliding_keys.h"
#include "support/info_plist_signing.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using platform::PropertyListBounds;
using platform::PropertyListShape;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::string_literals;

constexpr char kIdentifier[] = "ai.quillbox.desktop";
// The dictionary, its three keys and two strings around the value under test.
constexpr std::uint64_t kBaseNodes = 6;

std::string repeat(const std::string& text, std::size_t count)
{
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

const std::string kXmlHead =
    std::string(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>CFBundleIdentifier</key><string>") +
    kIdentifier +
    "</string>\n<key>CFBundleExecutable</key><string>Quillbox</string>\n"
    "<key>Nested</key>";
const std::string kXmlTail = "\n</dict>\n</plist>\n";

std::string xmlInfoPlist(const std::string& value) { return kXmlHead + value + kXmlTail; }

// `levels` arrays, each inside the one before; the innermost is at depth
// 1 + levels.
std::string xmlNestedArrays(std::size_t levels, bool closed)
{
    if (!closed) return kXmlHead + repeat("<array>", levels);
    return xmlInfoPlist(repeat("<array>", levels - 1) + "<array/>" + repeat("</array>", levels - 1));
}

// A value of `steps` for the XML reader's work: the entity references at the
// head of a long string each move the rest of it, and a second string's one
// reference makes up the remainder. Enough references that the string stays
// well inside the size bound.
std::string xmlReaderSteps(std::uint64_t steps)
{
    const auto document = [](std::size_t references, std::size_t tail, std::size_t last) {
        std::string second = last == 0 ? "" : "&amp;" + std::string(last - 1, 'y');
        return xmlInfoPlist("<array><string>" + repeat("&amp;", references) + std::string(tail, 'x') +
                            "</string><string>" + second + "</string></array>");
    };
    // Setting the dictionary's keys takes steps of its own.
    const std::uint64_t keys = platform::measurePropertyList(document(0, 0, 0)).xmlSteps;
    constexpr std::uint64_t references = 2'048;
    // Reference j of the head moves the bytes from its semicolon on.
    const auto headSteps = [&](std::uint64_t tail) {
        const std::uint64_t length = 5 * references + tail;
        std::uint64_t total = 0;
        for (std::uint64_t j = 0; j < references; ++j) total += length - (5 * j + 4);
        return total;
    };
    const std::uint64_t wanted = steps - keys;
    const std::uint64_t tail = (wanted - 1 - headSteps(0)) / references;
    return document(references, tail, wanted - headSteps(tail));
}

// A document of exactly `size` bytes whose one string holds `fill`, repeated,
// then plain letters.
std::string xmlOfSize(std::size_t size, const std::string& fill)
{
    const std::size_t text = size - xmlInfoPlist("<string></string>").size();
    const std::size_t repeats = text / fill.size();
    return xmlInfoPlist("<string>" + repeat(fill, repeats) + std::string(text - repeats * fill.size(), 'x') +
                        "</string>");
}

// A dictionary of `keys`, then the last of them `repeats` more times.
std::string xmlDictionary(const std::vector<std::string>& keys, std::size_t repeats)
{
    std::string body = "<dict>";
    for (const auto& key : keys) body += "<key>" + key + "</key><true/>";
    for (std::size_t i = 0; i < repeats; ++i) body += "<key>" + keys.back() + "</key><false/>";
    return xmlInfoPlist(body + "</dict>");
}

std::vector<std::string> plainKeys(std::size_t count)
{
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("key" + std::to_string(i));
    return keys;
}

// A licence text of `size` bytes quoting names and marks with `references`
// entity references spread evenly, as a Settings bundle's licence or an
// NSHumanReadableCopyright holds it.
std::string licenceText(std::size_t size, std::size_t references)
{
    static const std::string words =
        "Permission is hereby granted, free of charge, to any person obtaining a copy of this software "
        "and associated documentation files (the Software), to deal in the Software without restriction. ";
    static const std::string entities[] = {"&quot;", "&amp;", "&lt;", "&gt;", "&apos;", "&#169;"};
    const std::size_t spacing = size / references;
    std::string text;
    for (std::size_t i = 0; text.size() + spacing <= size; ++i) {
        const std::string& entity = entities[i % std::size(entities)];
        for (std::size_t j = 0; j < spacing - entity.size(); ++j)
            text += words[(text.size() + j) % words.size()];
        text += entity;
    }
    return text + std::string(size - text.size(), '.');
}

// A strings table of `entries` with keys of `keyBytes`, each key distinct
// within its first dozen bytes as generated names are.
std::vector<std::pair<std::string, std::string>> stringsTable(std::size_t entries, std::size_t keyBytes)
{
    std::vector<std::pair<std::string, std::string>> table;
    for (std::size_t i = 0; i < entries; ++i) {
        std::string key = "Item" + std::to_string(i) + ".Settings.Section.Title.Accessibility.Label";
        key.resize(keyBytes, '_');
        table.emplace_back(key, "Translated text " + std::to_string(i));
    }
    return table;
}

std::string xmlStringsTable(std::size_t entries, std::size_t keyBytes)
{
    std::string body = "<dict>\n";
    for (const auto& [key, text] : stringsTable(entries, keyBytes))
        body.append("<key>").append(key).append("</key><string>").append(text).append("</string>\n");
    return xmlInfoPlist(body + "</dict>");
}

std::string binaryInfoPlist(const std::function<std::size_t(BinaryPropertyList&)>& value)
{
    BinaryPropertyList plist({4, 4, 0});
    const std::size_t identifierKey = plist.ascii("CFBundleIdentifier");
    const std::size_t identifier = plist.ascii(kIdentifier);
    const std::size_t executableKey = plist.ascii("CFBundleExecutable");
    const std::size_t executable = plist.ascii("Quillbox");
    const std::size_t nestedKey = plist.ascii("Nested");
    const std::size_t nested = value(plist);
    return plist.document(
        plist.dictionary({{identifierKey, identifier}, {executableKey, executable}, {nestedKey, nested}}));
}
// Bytes of the keys' and strings' text around the value under test.
constexpr std::uint64_t kBaseTextBytes = 18 + 19 + 18 + 8 + 6;

std::string binaryNestedArrays(std::size_t levels)
{
    return binaryInfoPlist([&](BinaryPropertyList& plist) {
        std::size_t inner = plist.array({});
        for (std::size_t i = 1; i < levels; ++i) inner = plist.array({inner});
        return inner;
    });
}

// An array listing, `outer` times, one array that lists one string 99 times,
// and then that string `extra` times.
std::string binarySharedNodes(std::size_t outer, std::size_t extra)
{
    return binaryInfoPlist([&](BinaryPropertyList& plist) {
        const std::size_t leaf = plist.ascii("s");
        const std::size_t middle = plist.array(std::vector<std::size_t>(99, leaf));
        std::vector<std::size_t> items(outer, middle);
        items.insert(items.end(), extra, leaf);
        return plist.array(items);
    });
}
std::uint64_t sharedNodesExtra(std::uint64_t nodes)
{
    return nodes - kBaseNodes - 1 - std::uint64_t{999} * 100;
}

// `levels` arrays, each listing the next level ten times.
std::string binaryTenfoldLevels(std::size_t levels)
{
    return binaryInfoPlist([&](BinaryPropertyList& plist) {
        std::size_t level = plist.ascii("x");
        for (std::size_t i = 0; i < levels; ++i) level = plist.array(std::vector<std::size_t>(10, level));
        return level;
    });
}

// One UTF-16 string that libplist makes 64 KiB of listed 127 times and an
// ASCII one of `rest` bytes once.
std::string binarySharedText(std::size_t rest)
{
    return binaryInfoPlist([&](BinaryPropertyList& plist) {
        // 4 bytes for each unit and the terminator.
        const std::size_t big = plist.utf16(std::u16string(16'383, u't'));
        const std::size_t last = plist.ascii(std::string(rest, 'r'));
        std::vector<std::size_t> items(127, big);
        items.push_back(last);
        return plist.array(items);
    });
}
std::uint64_t sharedTextRest(std::uint64_t bytes)
{
    return bytes - kBaseTextBytes - std::uint64_t{127} * 65536;
}

std::string binaryStringsTable(std::size_t entries, std::size_t keyBytes)
{
    return binaryInfoPlist([&](BinaryPropertyList& plist) {
        std::vector<std::pair<std::size_t, std::size_t>> members;
        for (const auto& [key, text] : stringsTable(entries, keyBytes))
            members.emplace_back(plist.ascii(key), plist.ascii(text));
        return plist.dictionary(members);
    });
}

std::string binaryCycle()
{
    return binaryInfoPlist([](BinaryPropertyList& plist) {
        const std::size_t first = plist.size();
        plist.array({first + 1});
        return plist.array({first}), first;
    });
}

struct Row {
    std::string name;
    std::string document;
    bool withinBounds;
    bool readable;  // libplist reads it whole
    std::function<void(const PropertyListShape&)> expectShape = [](const PropertyListShape&) {};
};

std::function<void(const PropertyListShape&)> depthIs(std::uint64_t depth)
{
    return [=](const PropertyListShape& shape) { EXPECT_EQ(shape.depth, depth); };
}
std::function<void(const PropertyListShape&)> nodesAre(std::uint64_t nodes)
{
    return [=](const PropertyListShape& shape) { EXPECT_EQ(shape.nodes, nodes); };
}

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = [] {
        const std::uint64_t depth = PropertyListBounds::maximumDepth;
        const std::uint64_t nodes = PropertyListBounds::maximumNodes;
        const std::uint64_t text = PropertyListBounds::maximumTextBytes;
        const std::uint64_t steps = PropertyListBounds::maximumXmlSteps;
        const auto size = static_cast<std::size_t>(PropertyListBounds::maximumBytes);
        return std::vector<Row>{
            {"XML nested at the depth bound", xmlNestedArrays(depth - 1, true), true, true, depthIs(depth)},
            {"XML nested past it", xmlNestedArrays(depth, true), false, false, depthIs(depth + 1)},
            {"XML unclosed at the depth bound", xmlNestedArrays(depth - 1, false), true, false,
             depthIs(depth)},
            {"XML unclosed past it", xmlNestedArrays(depth, false), false, false, depthIs(depth + 1)},
            {"XML 175,000 nested", xmlNestedArrays(175'000, true), false, false},
            {"XML at the node bound",
             xmlInfoPlist("<array>" + repeat("<true/>", nodes - kBaseNodes - 1) + "</array>"), true, true,
             nodesAre(nodes)},
            {"XML past it", xmlInfoPlist("<array>" + repeat("<true/>", nodes - kBaseNodes) + "</array>"),
             false, false, nodesAre(nodes + 1)},
            {"XML at the work bound", xmlReaderSteps(steps), true, true,
             [=](const PropertyListShape& shape) { EXPECT_EQ(shape.xmlSteps, steps); }},
            {"XML past it", xmlReaderSteps(steps + 1), false, false},
            {"XML keys of one hash bucket within the work bound", xmlDictionary(collidingKeys("", 2'800), 0),
             true, true},
            {"XML keys of one hash bucket past it", xmlDictionary(collidingKeys("", 3'000), 0), false, false},
            {"XML a key repeated in a large dictionary within the work bound",
             xmlDictionary(plainKeys(20'000), 100), true, true},
            {"XML a key repeated past it", xmlDictionary(plainKeys(20'000), 110), false, false},
            // A comment splits a string's text; the references before it still move its rest.
            {"XML references before a comment inside a string past the work bound",
             xmlInfoPlist("<string>" + repeat("&amp;", 60'000) + "<!-- --></string>"), false, false},
            {"XML at the size bound full of entity references", xmlOfSize(size, "&amp;"), false, false},
            {"XML at the size bound", xmlOfSize(size, "x"), true, true},
            {"XML past it", xmlOfSize(size + 1, "x"), true, false},
            {"binary nested at the depth bound", binaryNestedArrays(depth - 1), true, true, depthIs(depth)},
            {"binary nested past it", binaryNestedArrays(depth), false, false, depthIs(depth + 1)},
            {"binary 90,000 nested", binaryNestedArrays(90'000), false, false},
            {"binary shared at the node bound", binarySharedNodes(999, sharedNodesExtra(nodes)), true, true,
             nodesAre(nodes)},
            {"binary shared past it", binarySharedNodes(999, sharedNodesExtra(nodes + 1)), false, false,
             nodesAre(nodes + 1)},
            {"binary 7 tenfold levels", binaryTenfoldLevels(7), false, false},
            {"binary shared text at the bound", binarySharedText(sharedTextRest(text)), true, true,
             [=](const PropertyListShape& shape) { EXPECT_EQ(shape.textBytes, text); }},
            {"binary shared text past it", binarySharedText(sharedTextRest(text + 1)), false, false},
            {"binary cycle", binaryCycle(), false, false,
             [](const PropertyListShape& shape) { EXPECT_TRUE(shape.cycle); }},
            // A NUL is refused only where libplist would read it as text.
            {"XML a NUL after the document", xmlInfoPlist("<true/>") + std::string(3, '\0'), true, true},
            {"XML a NUL in a comment", xmlInfoPlist("<!-- \0 --><true/>"s), true, true},
            {"XML a NUL in a comment inside a string", xmlInfoPlist("<string>a<!-- \0 -->b</string>"s), true,
             true},
            {"XML a NUL in a string", xmlInfoPlist("<string>a\0b</string>"s), true, false},
            {"XML a NUL in a tag", xmlInfoPlist("<true\0/>"s), true, false},
            // Documents people write, at the sizes they reach.
            {"XML a 1 MB licence text",
             xmlInfoPlist("<string>" + licenceText(1'000'000, 2'500) + "</string>"), true, true},
            {"XML a 180 kB licence text", xmlInfoPlist("<string>" + licenceText(180'000, 450) + "</string>"),
             true, true},
            {"XML one string of 3,664 references",
             xmlInfoPlist("<string>" + repeat("&amp;", 3'664) + std::string(380, 'x') + "</string>"), true,
             true},
            {"XML a strings table of 30,000 entries", xmlStringsTable(30'000, 80), true, true},
            {"binary a strings table of 30,000 entries", binaryStringsTable(30'000, 80), true, true},
        };
    }();
    return table;
}

// The table takes minutes through the tools in a sanitized build, so its
// rows are spread over a few tests: each takes every kShards-th row from its
// own on.
constexpr int kShards = 4;

std::vector<const Row*> rowsOfShard(int shard)
{
    std::vector<const Row*> chosen;
    for (std::size_t index = static_cast<std::size_t>(shard); index < rows().size(); index += kShards)
        chosen.push_back(&rows()[index]);
    return chosen;
}

class PropertyListBoundsRows : public testing::TestWithParam<int> {};

TEST_P(PropertyListBoundsRows, BothReadersReadWhatIsWithinTheBoundsAndRefuseTheRest)
{
    ScratchFolder scratch;
    for (const Row* each : rowsOfShard(GetParam())) {
        const Row& row = *each;
        SCOPED_TRACE(row.name);
        const PropertyListShape shape = platform::measurePropertyList(row.document);
        EXPECT_EQ(shape.withinBounds(), row.withinBounds);
        row.expectShape(shape);

        const std::optional<std::string> identifier =
            row.readable ? std::optional<std::string>(kIdentifier) : std::nullopt;
        EXPECT_EQ(platform::PropertyList::dictionaryFromBytes(row.document).string("CFBundleIdentifier"),
                  identifier);
        writeFile(scratch / "Info.plist", row.document);
        EXPECT_EQ(platform::PropertyList::readDictionary(scratch / "Info.plist").string("CFBundleIdentifier"),
                  identifier);
        const auto tools = qbtools::InfoPlist::parse(row.document);
        EXPECT_EQ(tools ? tools->string("CFBundleIdentifier") : std::nullopt, identifier);
    }
}

TEST_P(PropertyListBoundsRows, TheToolsRefuseASignedBundleWhoseInfoPlistIsPastThem)
{
    ScratchFolder scratch;
    const fs::path keys = makeTeamKeys(scratch / "keys");
    const fs::path app = scratch / "Quillbox.app";
    makeApp(app, {"--variant", "unsigned"});
    for (const Row* each : rowsOfShard(GetParam())) {
        const Row& row = *each;
        SCOPED_TRACE(row.name);
        writeFile(app / "Contents/Info.plist", row.document);
        const auto verified = [&] {
            return runProcess(helperTool("codesign"), {"--verify", "--deep", "--strict", app.string()});
        };
        if (row.readable) {
            const auto signing = codesignSign(app, keys);
            EXPECT_EQ(signing.status, 0) << signing.output;
            EXPECT_EQ(verified().status, 0);
            continue;
        }
        // One past the size bound is refused as it is read, before it is parsed.
        const bool tooLarge =
            row.document.size() > static_cast<std::size_t>(PropertyListBounds::maximumBytes);
        expectSigningRefused(
            app, keys, tooLarge ? "Info.plist: file too large" : "Info.plist is not a valid property list");
        signWhateverItHolds(app, keys);
        const auto verification = verified();
        const auto displayed = runProcess(helperTool("codesign"), {"-dv", "--verbose=4", app.string()});
        const auto assessed =
            runProcess(helperTool("spctl"), {"--assess", "--type", "execute", app.string()});
        EXPECT_EQ(verification.status, 1) << verification.output;
        EXPECT_EQ(displayed.status, 1) << displayed.output;
        EXPECT_EQ(assessed.status, 3) << assessed.output;
        EXPECT_THAT(assessed.output, StartsWith(app.string() + ": rejected\n"));
        if (!tooLarge) {
            EXPECT_THAT(verification.output, HasSubstr("Info.plist is not a valid property list"));
            EXPECT_THAT(displayed.output, HasSubstr("Info.plist is not a valid property list"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PropertyListBoundsRows, testing::Range(0, kShards),
                         [](const testing::TestParamInfo<int>& info) {
                             return "every_" + std::to_string(kShards) + "th_from_" +
                                    std::to_string(info.param);
                         });

}  // namespace
}  // namespace qb::test
