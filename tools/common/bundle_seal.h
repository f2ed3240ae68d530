#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qbtools {

// Where a bundle keeps its signature: the seal and the CMS signature over it.
// This directory is the one thing of the bundle that its seal leaves out.
inline constexpr std::string_view kSignatureDirectory = "Contents/_CodeSignature";
inline constexpr std::string_view kSealName = "CodeResources";
inline constexpr std::string_view kSignatureName = "CodeSignature";
inline constexpr std::string_view kInfoPlistPath = "Contents/Info.plist";

// One sealed item: its path below the bundle ("." for the bundle itself), its
// kind ('d' directory, 'f' regular file, 'l' symbolic link), its mode without
// write bits (mounting strips them and a copy may add them back; set-id and
// sticky bits stay sealed), and the SHA-256 of a file or the target of a link.
struct SealEntry {
    std::string path;
    char kind = 'f';
    unsigned mode = 0;
    std::string value;
    bool operator==(const SealEntry&) const = default;
};

// A bundle nested in another at any depth: its path below the outermost
// bundle, and the nested bundles it lies in, outermost first, ending with
// itself.
struct NestedBundle {
    std::string path;
    std::vector<std::string> within;
};

// What a bundle's contents are, in a canonical text form that the signature
// covers: a header line, then one line per item sorted by path bytes, fields
// separated by spaces, bytes outside printable ASCII (and space, '%')
// percent-encoded.
class BundleSeal {
public:
    // Reads the bundle at `bundle` without following any symbolic link,
    // hashing its files on every core; throws ToolError on an item that is
    // not a directory, file or link.
    static BundleSeal compute(const std::filesystem::path& bundle);
    // Parses a seal's text; throws ToolError when it is malformed.
    static BundleSeal parse(std::string_view text);

    std::string text() const;
    const std::vector<SealEntry>& entries() const { return entries_; }
    const SealEntry* find(std::string_view path) const;
    // The seal of the bundle at the directory `path` below this one, as
    // compute would make it from the same items: its own
    // Contents/_CodeSignature left out. Throws ToolError when `path` is not a
    // sealed directory.
    BundleSeal nested(std::string_view path) const;
    // Bundles nested in this one (not counting bundles inside those), as paths
    // below the bundle: directories named like code bundles that hold
    // Contents/Info.plist.
    std::vector<std::string> nestedBundles() const;
    // Bundles nested in this one at any depth, each before the bundles inside
    // it, in the order a check of each bundle's nestedBundles(), one after the
    // other and depth first, meets them.
    std::vector<NestedBundle> allNestedBundles() const;
    // Symbolic links whose targets could lead outside the bundle.
    std::vector<std::string> escapingLinks() const;

private:
    bool isNestedBundle(const SealEntry& entry) const;

    std::vector<SealEntry> entries_;
};

// How many differences a comparison keeps of each kind, and a report of a
// failed check lists in all: a bundle may differ from its seal in millions
// of items, and the first hundred tell what happened.
inline constexpr std::size_t kListedDifferences = 100;

// How a bundle differs from its seal, by path: of each kind the first
// kListedDifferences paths in byte order, and how many there are in all.
struct SealDifference {
    std::vector<std::string> added;
    std::vector<std::string> missing;
    std::vector<std::string> modified;
    std::size_t addedCount = 0;
    std::size_t missingCount = 0;
    std::size_t modifiedCount = 0;
    bool empty() const { return addedCount == 0 && missingCount == 0 && modifiedCount == 0; }
    // Lists `path` as one more of `paths` (counted by `count`), met in byte
    // order, while the kind has room.
    static void note(std::vector<std::string>& paths, std::size_t& count, const std::string& path)
    {
        if (paths.size() < kListedDifferences) paths.push_back(path);
        ++count;
    }
};
SealDifference compareSeals(const BundleSeal& sealed, const BundleSeal& actual);

}  // namespace qbtools
