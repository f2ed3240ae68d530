// The seal as the stand-ins compute it: files hashed on every core while the
// directories are listed, and nested bundles' seals cut from the outer walk.
#include "common/bundle_seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/digest.h"
#include "common/tool_error.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using qbtools::BundleSeal;

// Writes `content` at `path` below `root`, with the directories it needs.
void put(const fs::path& root, const std::string& path, const std::string& content)
{
    fs::create_directories((root / path).parent_path());
    writeFile(root / path, content);
}

TEST(BundleSealTest, EveryFileIsSealedWithItsOwnDigestAndModeWhateverTheScheduling)
{
    ScratchFolder scratch;
    const fs::path bundle = scratch / "Many.app";
    // A folder with more items than may wait at once for a thread, so the
    // one that lists it reads some itself; sizes from empty to several read
    // chunks.
    std::map<std::string, std::string> files;
    for (int directory = 0; directory < 12; ++directory) {
        for (int file = 0; file < (directory == 0 ? 600 : 100); ++file) {
            const int n = directory * 100 + file;
            const std::size_t size = n % 97 == 0 ? 700'000 : static_cast<std::size_t>(n % 5) * 333;
            files["Contents/d" + std::to_string(directory) + "/f" + std::to_string(file)] =
                std::string(size, static_cast<char>('a' + n % 26)) + std::to_string(n);
        }
    }
    files["Contents/d0/empty"] = "";
    for (const auto& [path, content] : files) put(bundle, path, content);
    chmod((bundle / "Contents/d3/f7").c_str(), 0755);
    chmod((bundle / "Contents/d4/f8").c_str(), 04711);

    const BundleSeal seal = BundleSeal::compute(bundle);
    EXPECT_EQ(seal.entries().size(), files.size() + 12 + 2);  // the folders, Contents and "."
    for (const auto& [path, content] : files) {
        const auto* entry = seal.find(path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(entry->kind, 'f') << path;
        EXPECT_EQ(entry->value, qbtools::sha256Hex(content)) << path;
    }
    EXPECT_EQ(seal.find("Contents/d3/f7")->mode, 0555u);
    EXPECT_EQ(seal.find("Contents/d4/f8")->mode, 04511u);
    EXPECT_EQ(seal.find("Contents/d5/f9")->mode, 0444u);
    for (int run = 0; run < 3; ++run) EXPECT_EQ(BundleSeal::compute(bundle).text(), seal.text());
}

TEST(BundleSealTest, NestedSealIsWhatTheNestedBundlesOwnWalkGives)
{
    ScratchFolder scratch;
    const fs::path outer = scratch / "Outer.app";
    const std::string nested = "Contents/PlugIns/Inner.bundle";
    put(outer, "Contents/Info.plist", "outer");
    put(outer, "Contents/_CodeSignature/CodeResources", "outer seal");
    put(outer, nested + "/Contents/Info.plist", "inner");
    put(outer, nested + "/Contents/_CodeSignature/CodeResources", "left out of the inner seal");
    put(outer, nested + "/Contents/_CodeSignatureNot/kept", "sealed");
    put(outer, nested + "/+sorts-before-the-dot", "sealed");
    put(outer, nested + "/Contents/Resources/data", "sealed");
    fs::create_symlink("data", outer / nested / "Contents/Resources/link");
    chmod((outer / nested).c_str(), 0750);

    const BundleSeal whole = BundleSeal::compute(outer);
    EXPECT_NE(whole.find(nested + "/Contents/_CodeSignature/CodeResources"), nullptr);
    EXPECT_EQ(whole.find("Contents/_CodeSignature"), nullptr);
    const BundleSeal cut = whole.nested(nested);
    EXPECT_EQ(cut.text(), BundleSeal::compute(outer / nested).text());
    EXPECT_EQ(cut.find(".")->mode, 0550u);
    EXPECT_EQ(cut.find("Contents/_CodeSignature/CodeResources"), nullptr);
    EXPECT_THROW(whole.nested(nested + "/Contents/Info.plist"), qbtools::ToolError);
}

// A seal of folders named `dirs`, each holding a Contents/Info.plist file, so
// each bundle-named one is a bundle.
BundleSeal sealOfBundles(const std::vector<std::string>& dirs)
{
    std::vector<std::string> lines = {". d 0555 -"};
    for (const auto& dir : dirs) {
        lines.push_back(dir + " d 0555 -");
        lines.push_back(dir + "/Contents d 0555 -");
        lines.push_back(dir + "/Contents/Info.plist f 0444 0");
    }
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
    });
    std::string text = "quillbox-seal 1\n";
    for (const auto& line : lines) text += line + "\n";
    return BundleSeal::parse(text);
}

TEST(BundleSealTest, NestedBundlesAreMetDepthFirstEachWithTheBundlesItLiesIn)
{
    // "A.app-x.app" sorts between "A.app" and "A.app/..." but is met after
    // everything inside A.app; nothing inside a nested bundle's own signature
    // folder counts; a folder that only looks like a bundle is passed through.
    const BundleSeal seal = sealOfBundles({
        "A.app",
        "A.app-x.app",
        "A.app/Contents/B.bundle",
        "A.app/Contents/B.bundle/Contents/C.plugin",
        "A.app/Contents/_CodeSignature/Hidden.app",
        "A.app/Contents/_CodeSignature/Hidden.app/Contents/Deeper.app",
        "A.app/Contents/Z.xpc",
        "Plain/Inner.appex",
    });
    std::vector<std::pair<std::string, std::vector<std::string>>> met;
    for (const auto& nested : seal.allNestedBundles()) met.emplace_back(nested.path, nested.within);
    using Chain = std::vector<std::string>;
    EXPECT_EQ(met, (std::vector<std::pair<std::string, Chain>>{
                       {"A.app", {"A.app"}},
                       {"A.app/Contents/B.bundle", {"A.app", "A.app/Contents/B.bundle"}},
                       {"A.app/Contents/B.bundle/Contents/C.plugin",
                        {"A.app", "A.app/Contents/B.bundle", "A.app/Contents/B.bundle/Contents/C.plugin"}},
                       {"A.app/Contents/Z.xpc", {"A.app", "A.app/Contents/Z.xpc"}},
                       {"A.app-x.app", {"A.app-x.app"}},
                       {"Plain/Inner.appex", {"Plain/Inner.appex"}},
                   }));
    EXPECT_EQ(seal.nestedBundles(), (std::vector<std::string>{"A.app", "A.app-x.app", "Plain/Inner.appex"}));
    EXPECT_EQ(seal.nested("A.app").nestedBundles(),
              (std::vector<std::string>{"Contents/B.bundle", "Contents/Z.xpc"}));
}

TEST(BundleSealTest, AnItemThatIsNeitherFileFolderNorLinkFailsTheWalk)
{
    ScratchFolder scratch;
    const fs::path bundle = scratch / "Odd.app";
    // Files on either side, so hashing threads are busy when the walk fails.
    for (int file = 0; file < 600; ++file) put(bundle, "Contents/a/f" + std::to_string(file), "x");
    put(bundle, "Contents/z/f", "x");
    ASSERT_EQ(mkfifo((bundle / "Contents/m").c_str(), 0644), 0);
    try {
        BundleSeal::compute(bundle);
        ADD_FAILURE() << "a FIFO was sealed";
    } catch (const qbtools::ToolError& error) {
        EXPECT_STREQ(error.what(), "Contents/m: unsupported file type");
    }
}

}  // namespace
}  // namespace qb::test
