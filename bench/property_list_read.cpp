// The installer's property-list reader on the worst documents within the
// 4 MiB size bound: each is measured and then read by libplist or refused,
// and every one must take well under a second. Those at a bound show what
// libplist itself costs there; those past one show what refusing costs; the
// licence texts and strings tables are the largest documents people write.
//   build/bench/property_list_read [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/property_list.h"
#include "platform/property_list_bounds.h"
#include "support/binary_property_list.h"
#include "support/colliding_keys.h"

namespace {

using platform::PropertyListBounds;
using qb::test::BinaryPropertyList;
using qb::test::collidingKeys;

// Taken from the reader's own bound so that the largest documents below follow it when it changes.
// The cast lets it be subtracted from string sizes as one unsigned type.
constexpr auto kMaximumBytes = static_cast<std::size_t>(PropertyListBounds::maximumBytes);

std::string repeat(const std::string& text, std::size_t count)
{
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// Puts the value under a fixed head that holds the identifier `read` looks for. The wrapping has a
// constant length, which lets `registerAll` work out how much text fills the size bound.
std::string xml(const std::string& value)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>ai.quillbox.desktop</string>\n<key>Nested</key>" +
           value + "\n</dict>\n</plist>\n";
}

// Writes the keys once each, then the last one again `repeatsOfLast` times. `keys` must not be
// empty when repeats are asked for, since `back()` needs an element.
std::string xmlDictionary(const std::vector<std::string>& keys, std::size_t repeatsOfLast)
{
    std::string body = "<dict>";
    for (const auto& key : keys) body += "<key>" + key + "</key><true/>";
    for (std::size_t i = 0; i < repeatsOfLast; ++i) body += "<key>" + keys.back() + "</key><true/>";
    return xml(body + "</dict>");
}

// The binary twin of `xml`: the callback adds its objects to the same document and returns the
// number of the outermost one. Objects are added before the containers that refer to them, because
// a container is built from their numbers.
std::string binary(const std::function<std::size_t(BinaryPropertyList&)>& value)
{
    BinaryPropertyList plist({4, 4, 0});
    const std::size_t key = plist.ascii("CFBundleIdentifier");
    const std::size_t identifier = plist.ascii("ai.quillbox.desktop");
    const std::size_t nestedKey = plist.ascii("Nested");
    const std::size_t nested = value(plist);
    return plist.document(plist.dictionary({{key, identifier}, {nestedKey, nested}}));
}

void read(benchmark::State& state, const std::string& document)
{
    for (auto _ : state) {
        const auto plist = platform::PropertyList::dictionaryFromBytes(document);
        benchmark::DoNotOptimize(plist.contains("CFBundleIdentifier"));
    }
    // The counters are set after the timed loop, so the extra read below is not measured. The
    // "read" counter is 1 when the identifier came through and 0 when it did not, which tells a
    // cheap refusal from a fast read.
    state.counters["bytes"] = static_cast<double>(document.size());
    state.counters["read"] =
        platform::PropertyList::dictionaryFromBytes(document).contains("CFBundleIdentifier") ? 1 : 0;
}

void registerAll()
{
    // The document is built here and captured by value, so it outlives this function and its
    // construction stays out of the timings.
    const auto add = [](const char* name, std::string document) {
        benchmark::RegisterBenchmark(name, [document](benchmark::State& state) {
            read(state, document);
        })->Unit(benchmark::kMillisecond);
    };
    // The wrapping around an empty string is subtracted, so the finished document is exactly as
    // long as the bound. Each reference takes 5 bytes and the remainder is padded: a fill of 13
    // would give two references and three x's.
    const std::size_t fill = kMaximumBytes - xml("<string></string>").size();
    add("xml/4MiB_of_entity_references",
        xml("<string>" + repeat("&amp;", fill / 5) + std::string(fill % 5, 'x') + "</string>"));
    add("xml/4MiB_string", xml("<string>" + std::string(fill, 'x') + "</string>"));
    // Just within the work bound through entity references: 2,048 of them,
    // each moving the 2 MB that follow it.
    add("xml/references_at_work_bound",
        xml("<string>" + repeat("&amp;", 2'048) +
            std::string(PropertyListBounds::maximumXmlSteps / 2'048 - 8'192, 'x') + "</string>"));
    // Each round adds 394 letters and a 6-byte reference, 400 bytes, so the loop stops after 2,500
    // rounds at exactly 1,000,000 bytes.
    std::string licence;
    while (licence.size() < 1'000'000) licence += std::string(394, 'w') + "&quot;";
    add("xml/1MB_licence_text", xml("<string>" + licence + "</string>"));
    std::string table = "<dict>";
    for (int i = 0; i < 30'000; ++i) {
        std::string key = "Item" + std::to_string(i) + ".Settings.Section.Title";
        // The longest name here has 32 characters, so this pads and never cuts. The number comes
        // before the padding, which keeps the keys distinct. An entry takes at most 129 bytes, so
        // 30,000 of them stay under 4 MiB.
        key.resize(80, '_');
        table += "<key>" + key + "</key><string>Translated text " + std::to_string(i) + "</string>";
    }
    add("xml/strings_table_30000", xml(table + "</dict>"));
    add("xml/175000_nested", xml(repeat("<array>", 175'000) + repeat("</array>", 175'000)));
    // The five left out make room for the outer dictionary, its two keys, the identifier and the
    // array itself.
    add("xml/nodes_at_bound",
        xml("<array>" + repeat("<true/>", PropertyListBounds::maximumNodes - 5) + "</array>"));
    add("xml/colliding_short_keys", xmlDictionary(collidingKeys("", 2'800), 0));
    add("xml/colliding_long_keys", xmlDictionary(collidingKeys(std::string(200, 'k'), 400), 0));
    std::vector<std::string> plainKeys;
    for (int i = 0; i < 20'000; ++i) plainKeys.push_back("key" + std::to_string(i));
    // The last key, key19999, appears 101 times in all, after 19,999 others.
    add("xml/repeated_key_in_large_dictionary", xmlDictionary(plainKeys, 100));
    add("binary/90000_nested", binary([](BinaryPropertyList& plist) {
            // Built from the inside out: one empty array and 89,999 around it.
            std::size_t inner = plist.array({});
            for (int i = 1; i < 90'000; ++i) inner = plist.array({inner});
            return inner;
        }));
    // Only eight objects are stored, but each array refers ten times to the one below. Followed
    // reference by reference they become 10,000,000 strings and 1,111,111 arrays.
    add("binary/7_tenfold_levels", binary([](BinaryPropertyList& plist) {
            std::size_t level = plist.ascii("x");
            for (int i = 0; i < 7; ++i) level = plist.array(std::vector<std::size_t>(10, level));
            return level;
        }));
    // Counted once per reference, each middle array brings 100 nodes, so the value has 999 * 100 +
    // 1 = 99,901. The outer dictionary, its keys and the identifier add four.
    add("binary/shared_nodes_at_bound", binary([](BinaryPropertyList& plist) {
            const std::size_t leaf = plist.ascii("s");
            const std::size_t middle = plist.array(std::vector<std::size_t>(99, leaf));
            return plist.array(std::vector<std::size_t>(999, middle));
        }));
    // One stored text of 16,383 units is referred to 127 times, which comes to 4,161,282 bytes of
    // UTF-16 if each reference is expanded.
    add("binary/utf16_shared_text_at_bound", binary([](BinaryPropertyList& plist) {
            const std::size_t big = plist.utf16(std::u16string(16'383, u't'));
            return plist.array(std::vector<std::size_t>(127, big));
        }));
    // The file stores 64 KiB of text once, and 127 references to it stand for 8,323,072 bytes.
    add("binary/shared_text_at_bound", binary([](BinaryPropertyList& plist) {
            const std::size_t big = plist.ascii(std::string(65536, 't'));
            return plist.array(std::vector<std::size_t>(127, big));
        }));
}

}  // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
