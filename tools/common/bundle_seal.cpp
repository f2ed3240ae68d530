/*
 * Holds a bundle's contents as a list of entries, converts the list to and from its text form, and
 * answers questions about it. compute fills the list from a walk of the disk and parse from text,
 * while compareSeals sets two lists against each other. Lookups are binary searches, so entries_
 * must stay in byte order of path: parse refuses any other order and nested sorts its result. The
 * nested-bundle and link checks work on the entries alone and do not touch the disk.
 */
#include "common/bundle_seal.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "common/relative_path.h"
#include "common/seal_walk.h"
#include "common/tool_error.h"

namespace qbtools {
namespace {

constexpr std::string_view kHeader = "quillbox-seal 1";
constexpr std::string_view kBundleExtensions[] = {".app", ".framework", ".appex",
                                                  ".xpc", ".bundle",    ".plugin"};

// Appends `raw` to `text`, copying runs that need no escape as they are.
void appendEscaped(std::string& text, std::string_view raw)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t run = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // As a signed char, a byte from 0x80 up would be negative and give a wrong index into
        // digits.
        const auto byte = static_cast<unsigned char>(raw[i]);
        // My App becomes My%20App: the run My is copied when the space is met, and the next run
        // starts at A.
        if (byte > 0x20 && byte < 0x7f && byte != '%') continue;
        text.append(raw, run, i - run);
        text += '%';
        text += digits[byte >> 4];
        text += digits[byte & 15];
        run = i + 1;
    }
    text.append(raw, run);
}

// Lowercase digits are refused, in step with appendEscaped, which writes uppercase ones; -1 marks
// a character that is no digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view text)
{
    std::string raw;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            raw += text[i];
            continue;
        }
        // Both digits must be there: in a text that is just %4, i + 2 equals the size and the seal
        // is refused.
        if (i + 2 >= text.size()) throw ToolError("malformed seal");
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) throw ToolError("malformed seal");
        raw += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return raw;
}

}  // namespace

BundleSeal BundleSeal::compute(const std::filesystem::path& bundle)
{
    BundleSeal seal;
    seal.entries_ = walkBundle(bundle);
    return seal;
}

BundleSeal BundleSeal::parse(std::string_view text)
{
    // The newline test refuses a longer first line such as quillbox-seal 10, and the size test
    // before it keeps the index in range.
    if (!text.starts_with(kHeader) || text.size() <= kHeader.size() || text[kHeader.size()] != '\n')
        throw ToolError("malformed seal");
    text.remove_prefix(kHeader.size() + 1);
    BundleSeal seal;
    seal.entries_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    while (!text.empty()) {
        const auto end = text.find('\n');
        // The last line needs its newline too, so a seal cut off inside a line is refused.
        if (end == std::string_view::npos) throw ToolError("malformed seal");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (true) {
            const auto space = line.find(' ', start);
            // Without a further space the length is npos and substr takes the rest. An empty field
            // still counts, so a line that ends in a space has an empty last field.
            fields.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
        if (fields.size() != 4 || fields[1].size() != 1 ||
            std::string_view("dfl").find(fields[1][0]) == std::string_view::npos)
            throw ToolError("malformed seal");
        SealEntry entry;
        entry.path = unescape(fields[0]);
        entry.kind = fields[1][0];
        unsigned mode = 0;
        for (const char digit : fields[2]) {
            // Testing the bound before each step keeps mode from overflowing however long the
            // field is: once past 07777 it takes no further digit.
            if (digit < '0' || digit > '7' || mode > 07777) throw ToolError("malformed seal");
            mode = mode * 8 + static_cast<unsigned>(digit - '0');
        }
        entry.mode = mode;
        entry.value = unescape(fields[3]);
        // Equal paths are refused along with wrong order; find relies on both.
        if (!seal.entries_.empty() && seal.entries_.back().path >= entry.path)
            throw ToolError("malformed seal");
        seal.entries_.push_back(std::move(entry));
    }
    return seal;
}

std::string BundleSeal::text() const
{
    std::size_t size = kHeader.size() + 1;
    // Only an estimate: with a four-digit mode, the separators, kind, mode and newline take 9
    // bytes, and escapes can make the text longer than reserved.
    for (const auto& entry : entries_) size += entry.path.size() + entry.value.size() + 10;
    std::string text;
    text.reserve(size);
    text += kHeader;
    text += '\n';
    for (const auto& entry : entries_) {
        char fields[16];
        // 16 bytes hold even the largest 32-bit mode: 11 octal digits, the kind, three spaces and
        // the closing zero.
        std::snprintf(fields, sizeof fields, " %c %04o ", entry.kind, entry.mode);
        appendEscaped(text, entry.path);
        text += fields;
        appendEscaped(text, entry.value);
        text += '\n';
    }
    return text;
}

const SealEntry* BundleSeal::find(std::string_view path) const
{
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), path,
                         [](const SealEntry& entry, std::string_view p) { return entry.path < p; });
    // lower_bound gives the first path not below the wanted one, which may be a different path.
    // The pointer leads into entries_ and lasts only as long as that vector is unchanged.
    return it != entries_.end() && it->path == path ? &*it : nullptr;
}

BundleSeal BundleSeal::nested(std::string_view path) const
{
    const SealEntry* root = find(path);
    if (!root || root->kind != 'd' || path == ".")
        throw ToolError("not a sealed directory: " + std::string(path));
    const std::string prefix = std::string(path) + "/";
    const std::string signature = std::string(kSignatureDirectory);
    BundleSeal seal;
    seal.entries_.push_back({".", 'd', root->mode, root->value});
    // Paths that share the prefix stand together in the sorted list, so the loop can stop at the
    // first one without it. The closing slash keeps A.app-old out of the seal of A.app.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                               [](const SealEntry& entry, const std::string& p) { return entry.path < p; });
    for (; it != entries_.end() && it->path.starts_with(prefix); ++it) {
        std::string inner = it->path.substr(prefix.size());
        if (inner == signature || inner.starts_with(signature + "/")) continue;
        seal.entries_.push_back({std::move(inner), it->kind, it->mode, it->value});
    }
    // "." sorts among the names, not necessarily first.
    std::sort(seal.entries_.begin(), seal.entries_.end(),
              [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
    return seal;
}

bool BundleSeal::isNestedBundle(const SealEntry& entry) const
{
    if (entry.kind != 'd' || entry.path == ".") return false;
    const bool bundleName = std::any_of(std::begin(kBundleExtensions), std::end(kBundleExtensions),
                                        [&](std::string_view ext) { return entry.path.ends_with(ext); });
    if (!bundleName) return false;
    const SealEntry* plist = find(entry.path + "/" + std::string(kInfoPlistPath));
    return plist && plist->kind == 'f';
}

std::vector<NestedBundle> BundleSeal::allNestedBundles() const
{
    // Each bundle's own nested bundles, in path order; a bundle inside another
    // belongs to the innermost one, and nothing inside a nested bundle's own
    // signature directory is its nested bundle (that bundle's seal leaves the
    // directory out).
    std::set<std::string_view> bundles;
    std::map<std::string_view, std::vector<NestedBundle>> children;  // by enclosing bundle, "" for this one
    const std::string signature = "/" + std::string(kSignatureDirectory) + "/";
    // A directory's path is a prefix of the paths inside it and sorts before them, so enclosing
    // bundles are already in the set when an inner one is reached.
    for (const auto& entry : entries_) {
        if (!isNestedBundle(entry)) continue;
        NestedBundle nested{entry.path, {}};
        std::string_view parent;  // viewing a path of this seal's entries
        bool hidden = false;
        // Tries the leading parts of the path, shortest first, so within fills from the outside in
        // and parent ends as the innermost bundle. For A.app/Contents/B.app/Contents/C.app, the
        // parts found are A.app and A.app/Contents/B.app.
        for (auto slash = entry.path.find('/'); slash != std::string::npos && !hidden;
             slash = entry.path.find('/', slash + 1)) {
            const auto outer = bundles.find(std::string_view(entry.path).substr(0, slash));
            if (outer == bundles.end()) continue;
            parent = *outer;
            nested.within.emplace_back(parent);
            hidden = entry.path.compare(slash, signature.size(), signature) == 0;
        }
        if (hidden) continue;
        nested.within.push_back(entry.path);
        // The set and the map keep views, so they must point at entry.path, which stays put, and
        // not at nested.path, which is moved away next.
        bundles.insert(entry.path);
        children[parent].push_back(std::move(nested));
    }
    std::vector<NestedBundle> ordered;
    // Path order alone would not do: A.app-2.app sorts before A.app/Contents/B.app, since a hyphen
    // is below a slash, yet B.app has to follow A.app directly. The lambda gets itself as self
    // because it cannot name itself.
    const auto visit = [&](const auto& self, std::string_view parent) -> void {
        const auto it = children.find(parent);
        if (it == children.end()) return;
        for (auto& nested : it->second) {
            // Copied, not moved, because the path is still needed for the call below.
            ordered.push_back(nested);
            self(self, nested.path);
        }
    };
    visit(visit, std::string_view());
    return ordered;
}

std::vector<std::string> BundleSeal::nestedBundles() const
{
    std::vector<std::string> nested;
    // within ends with the bundle itself, so a size of 1 means that no other nested bundle
    // encloses it.
    for (auto& bundle : allNestedBundles())
        if (bundle.within.size() == 1) nested.push_back(std::move(bundle.path));
    return nested;
}

std::vector<std::string> BundleSeal::escapingLinks() const
{
    std::vector<std::string> links;
    for (const auto& entry : entries_) {
        if (entry.kind != 'l') continue;
        const auto components = insideComponents(entry.path);
        // A link whose own path gives no components is listed as well, since its target cannot be
        // followed from there.
        if (!components || !linkTargetStaysInside(*components, entry.value)) links.push_back(entry.path);
    }
    return links;
}

SealDifference compareSeals(const BundleSeal& sealed, const BundleSeal& actual)
{
    SealDifference difference;
    // Going through actual finds added and modified items, and going through sealed finds the
    // missing ones. Both lists are in path order, which gives note its paths in the order it
    // expects.
    for (const auto& entry : actual.entries()) {
        const SealEntry* before = sealed.find(entry.path);
        if (!before)
            SealDifference::note(difference.added, difference.addedCount, entry.path);
        else if (!(*before == entry))
            SealDifference::note(difference.modified, difference.modifiedCount, entry.path);
    }
    for (const auto& entry : sealed.entries())
        if (!actual.find(entry.path))
            SealDifference::note(difference.missing, difference.missingCount, entry.path);
    return difference;
}

}  // namespace qbtools
