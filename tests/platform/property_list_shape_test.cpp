// The measurement follows libplist's own reading of each form: the nodes and
// levels it counts are the ones libplist builds, through the odd corners of
// its XML tokenizer and of shared binary objects.
#include "platform/property_list_shape.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/property_list.h"
#include "support/binary_property_list.h"
#include "support/libplist_tree.h"

namespace qb::test {
namespace {

// Dictionary keys count as nodes of their own, and the root is at depth 1.
struct Case {
    const char* name;
    std::string document;
    std::uint64_t nodes;  // measured, and built by libplist unless a key repeats
    std::uint64_t depth;
};

std::string sharedBinaryValue()
{
    BinaryPropertyList plist({1, 1, 0});
    const std::size_t key = plist.ascii("k");
    const std::size_t other = plist.ascii("o");
    const std::size_t leaf = plist.ascii("leaf");
    // The leaf is named twice here and the array twice below, so four stored objects under the
    // dictionary are read as eight nodes: two keys, two arrays and four leaves. With the
    // dictionary itself that makes 9, at depth 3.
    const std::size_t pair = plist.array({leaf, leaf});
    return plist.document(plist.dictionary({{key, pair}, {other, pair}}));
}

TEST(PropertyListShape, CountsWhatLibplistBuilds)
{
    // In the first row the dictionary, two keys, a string, an array and two booleans make 7 nodes,
    // the booleans at depth 3. The row with the final ampersand has 5: a dictionary with two keys
    // and two values.
    const std::vector<Case> cases = {
        {"a dictionary with an array",
         "<plist><dict><key>a</key><string>x</string><key>b</key><array><true/><false/></array></dict></"
         "plist>",
         7, 3},
        {"an empty key element is a value, not a name", "<dict><key>a</key><key/></dict>", 3, 2},
        {"a key after a key is the first key's value", "<dict><key>a</key><key>b</key></dict>", 3, 2},
        {"an empty root array still takes children", "<array/><string>x</string><string>y</string>", 3, 2},
        {"a plist element inside an array is transparent",
         "<plist><array><plist><string>x</string></plist></array></plist>", 2, 2},
        {"comments and CDATA inside text",
         "<dict><key>a<!-- c --></key><string><![CDATA[<x>]]>&amp;<!-- d --></string></dict>", 3, 2},
        {"a document type whose quoted text holds its end",
         "<!DOCTYPE plist [ <!ENTITY x \"]>\"> ]><plist><dict><key>k</key><true/></dict></plist>", 3, 2},
        {"a declaration whose quoted text holds its end", "<?xml version=\"1.0?>\" ?><dict/>", 1, 1},
        {"an attribute whose quoted text holds a tag's end",
         "<array note=\"x>y\"><array><true/></array></array>", 3, 3},
        {"a second plist element ends the document",
         "<plist><dict/></plist><plist><array><array/></array></plist>", 1, 1},
        {"a closed root ends the document", "<array><true/></array><array><array/></array>", 2, 2},
        {"a final ampersand is text", "<dict><key>k</key><string>a&</string><key>l</key><true/></dict>", 5,
         2},
        {"a shared binary object counts each time", sharedBinaryValue(), 9, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shape = platform::measurePropertyList(c.document);
        EXPECT_EQ(shape.nodes, c.nodes);
        EXPECT_EQ(shape.depth, c.depth);
        plist_t root = nullptr;
        plist_from_memory(c.document.data(), static_cast<std::uint32_t>(c.document.size()), &root);
        // Must come before the tree is measured; a failure here leaves the test, so later rows are
        // not run.
        ASSERT_NE(root, nullptr);
        // Frees the tree at the end of each round, whether or not the checks below pass.
        const std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
        // The expected numbers are held against the tree libplist really built, so a change in its
        // parsing shows up here and not just a change in the measurement.
        const TreeSize built = libplistTreeSize(root);
        EXPECT_EQ(built.nodes, c.nodes);
        EXPECT_EQ(built.depth, c.depth);
    }
    // The count alone would not show that the ampersand is kept in the value.
    EXPECT_EQ(platform::PropertyList::dictionaryFromBytes("<dict><key>k</key><string>a&</string></dict>")
                  .string("k"),
              "a&");
}

// Where libplist refuses a document part-way, the count stops there too.
TEST(PropertyListShape, StopsWhereLibplistStops)
{
    // An element that is refused for its place or its text has already been counted: in the second
    // row the dictionary and its first <true/> make 2. An unknown element is not: the array and
    // the <true/> before <blink/> make 2. The last row stops at 5 of its seven elements.
    const struct {
        const char* name;
        const char* document;
        std::uint64_t nodes;
    } cases[] = {
        {"an element it does not know", "<array><true/><blink/><true/><true/></array>", 2},
        {"a value without a key", "<dict><true/><true/></dict>", 2},
        {"an unknown entity", "<array><string>&nbsp;</string><true/></array>", 2},
        {"a mismatched closing tag", "<array><dict></array><true/><true/></dict>", 2},
        {"an empty key element where a name is due", "<dict><key/><true/><true/></dict>", 2},
        {"a name left without a value at its dictionary's end",
         "<dict><key>x</key><dict><key>a</key></dict><true/><key>b</key><true/></dict>", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::measurePropertyList(c.document).nodes, c.nodes);
        plist_t root = nullptr;
        plist_from_memory(c.document, static_cast<std::uint32_t>(std::string(c.document).size()), &root);
        // A null root confirms that libplist refuses the document, and leaves nothing to free.
        EXPECT_EQ(root, nullptr);
    }
}

}  // namespace
}  // namespace qb::test
