// The XML form, tokenized the way libplist 2.2's XML reader tokenizes it (the
// same rules for tags, quotes, comments, CDATA, processing instructions and
// the document type), so that what it nests and builds is counted exactly,
// unclosed elements included. The reader's superlinear work is added up too:
// each entity reference moves the rest of its text part, and each key is
// compared with its dictionary's keys (all of them until the dictionary holds
// 251 entries, then those in the key's bucket of libplist's 4096) and, when
// it repeats one, found and put back by walking the dictionary's list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/property_list_shape_counter.h"

namespace platform {
namespace {

// libplist builds a dictionary's hash table once it holds more than 500
// children (keys and values), that is from 251 entries on.
constexpr std::uint64_t kHashedFromEntries = 251;
constexpr std::size_t kBuckets = 4096;

// libplist's hash of a key: djb2 over its bytes, as `char`.
unsigned keyBucket(const std::string& key)
{
    unsigned hash = 5381;
    for (const char c : key) hash = ((hash << 5) + hash) + static_cast<unsigned>(static_cast<int>(c));
    return hash & (kBuckets - 1);
}

struct Dictionary {
    std::unordered_set<std::string> keys;
    std::unique_ptr<std::uint32_t[]> bucketSizes;  // from kHashedFromEntries on
};

enum class PathItem { Plist, Dictionary, Array };

struct TextPart {
    std::size_t begin;
    std::size_t length;
    bool cdata;
};

class XmlWalk {
public:
    explicit XmlWalk(std::string_view text) : s_(text), end_(text.size()) {}

    PropertyListShape run()
    {
        walk();
        // libplist reads no further than the walk; a NUL it only skipped over
        // in a comment lands in no text.
        const std::size_t read = pos_ < end_ ? pos_ : end_;
        if (nulsBetween(0, read) > nulsInComments_) counter_.markNulText();
        return counter_.shape();
    }

private:
    bool atEnd() const { return pos_ >= end_; }

    std::size_t nulsBetween(std::size_t begin, std::size_t end) const
    {
        return static_cast<std::size_t>(std::count(s_.begin() + begin, s_.begin() + end, '\0'));
    }

    // After "<!--": on past the comment's end; false where there is none.
    bool skipComment()
    {
        const std::size_t begin = pos_;
        findString("-->", false);
        if (pos_ + 3 > end_ || !startsWith(pos_, "-->")) return false;
        nulsInComments_ += nulsBetween(begin, pos_);
        pos_ += 3;
        return true;
    }

    void skipWhitespace()
    {
        while (pos_ < end_ && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
    }

    // After an opening quote: on to the closing one. False where there is
    // none; the callers then stop where libplist's do.
    bool skipQuoted()
    {
        ++pos_;
        while (pos_ < end_ && s_[pos_] != '"') ++pos_;
        return pos_ < end_;
    }

    void findChar(char c)
    {
        while (pos_ < end_ && s_[pos_] != c) ++pos_;
    }

    void findString(std::string_view needle, bool skipQuotes)
    {
        while (pos_ + needle.size() < end_) {
            if (s_.compare(pos_, needle.size(), needle) == 0) break;
            if (skipQuotes && s_[pos_] == '"' && !skipQuoted()) return;
            ++pos_;
        }
    }

    void findNext(std::string_view chars, bool skipQuotes)
    {
        while (pos_ < end_) {
            if (skipQuotes && s_[pos_] == '"' && !skipQuoted()) return;
            if (chars.find(s_[pos_]) != std::string_view::npos) return;
            ++pos_;
        }
    }

    bool startsWith(std::size_t at, std::string_view text) const
    {
        return at <= end_ && end_ - at >= text.size() && s_.compare(at, text.size(), text) == 0;
    }

    // The text of a leaf element up to its closing tag, in parts split by
    // comments and CDATA sections; none where libplist refuses it.
    std::optional<std::vector<TextPart>> textParts(const std::string& tag, bool skipLeadingSpace)
    {
        std::vector<TextPart> parts;
        if (skipLeadingSpace) skipWhitespace();
        std::size_t p = 0;
        std::size_t q = 0;
        for (;;) {
            p = pos_;
            findChar('<');
            if (atEnd()) return std::nullopt;
            q = pos_;
            ++pos_;
            if (atEnd()) return std::nullopt;
            if (s_[pos_] == '!') {
                ++pos_;
                if (pos_ + 1 >= end_) return std::nullopt;
                if (s_[pos_] == '-' && s_[pos_ + 1] == '-') {
                    parts.push_back({p, q - p, false});
                    pos_ += 2;
                    if (!skipComment()) return std::nullopt;
                } else if (s_[pos_] == '[') {
                    ++pos_;
                    if (pos_ + 8 >= end_) return std::nullopt;
                    if (!startsWith(pos_, "CDATA[")) return std::nullopt;
                    if (q > p) parts.push_back({p, q - p, false});
                    pos_ += 6;
                    p = pos_;
                    findString("]]>", false);
                    if (pos_ + 3 > end_ || !startsWith(pos_, "]]>")) return std::nullopt;
                    parts.push_back({p, pos_ - p, true});
                    pos_ += 3;
                } else {
                    return std::nullopt;
                }
            } else if (s_[pos_] == '/') {
                break;
            } else {
                return std::nullopt;
            }
        }
        ++pos_;
        if (pos_ + tag.size() >= end_ || !startsWith(pos_, tag)) return std::nullopt;
        pos_ += tag.size();
        skipWhitespace();
        if (atEnd() || s_[pos_] != '>') return std::nullopt;
        ++pos_;
        if (q > p) parts.push_back({p, q - p, false});
        return parts;
    }

    // Decodes a text part's entity references as libplist does, adding the
    // bytes it moves doing so in place; none where it refuses them.
    std::optional<std::string> unescape(const TextPart& part)
    {
        const std::string_view text = s_.substr(part.begin, part.length);
        std::string out;
        out.reserve(text.size());
        const std::size_t length = text.size();
        std::size_t i = 0;
        // libplist looks at every byte but the last for a reference.
        while (length > 0 && i < length - 1) {
            if (text[i] != '&') {
                out += text[i++];
                continue;
            }
            const std::size_t name = i + 1;
            std::size_t semicolon = i;
            while (semicolon < length && text[semicolon] != ';') ++semicolon;
            if (semicolon >= length || semicolon == name) return std::nullopt;
            const auto decoded = entity(text.substr(name, semicolon - name), text.substr(name));
            if (!decoded) return std::nullopt;
            out += *decoded;
            if (!counter_.addXmlSteps(length - semicolon)) return std::nullopt;
            i = semicolon + 1;
        }
        if (i < length) out.append(text.substr(i));
        return out;
    }

    // One reference's replacement. libplist matches the named ones by their
    // first letters, which it may compare past the semicolon.
    static std::optional<std::string> entity(std::string_view name, std::string_view rest)
    {
        const auto named = [&](std::string_view entityName) { return rest.starts_with(entityName); };
        if (named("amp")) return std::string("&");
        if (named("apos")) return std::string("'");
        if (named("quot")) return std::string("\"");
        if (named("lt")) return std::string("<");
        if (named("gt")) return std::string(">");
        if (name.front() != '#') return std::nullopt;
        if (name.size() > 8) return std::nullopt;
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        if (name.size() < (hex ? 3u : 2u)) return std::nullopt;
        // strtoull as libplist calls it, on the name and its semicolon.
        const std::string digits(name.substr(hex ? 2 : 1));
        const std::string terminated = digits + ";";
        char* stop = nullptr;
        const unsigned long long value = std::strtoull(terminated.c_str(), &stop, hex ? 16 : 10);
        if (value == 0 || value > 0x10FFFF ||
            static_cast<std::size_t>(stop - terminated.c_str()) != digits.size())
            return std::nullopt;
        std::string utf8;
        if (value >= 0x10000) {
            utf8 += static_cast<char>(0xF0 + ((value >> 18) & 0x7));
            utf8 += static_cast<char>(0x80 + ((value >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 + ((value >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 + (value & 0x3F));
        } else if (value >= 0x800) {
            utf8 += static_cast<char>(0xE0 + ((value >> 12) & 0xF));
            utf8 += static_cast<char>(0x80 + ((value >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 + (value & 0x3F));
        } else if (value >= 0x80) {
            utf8 += static_cast<char>(0xC0 + ((value >> 6) & 0x1F));
            utf8 += static_cast<char>(0x80 + (value & 0x3F));
        } else {
            utf8 += static_cast<char>(value);
        }
        return utf8;
    }

    // A string's or key's text, its references decoded; none where libplist
    // refuses it or a bound is passed.
    std::optional<std::string> textOf(const std::vector<TextPart>& parts)
    {
        std::string text;
        for (const auto& part : parts) {
            if (part.cdata) {
                text.append(s_.substr(part.begin, part.length));
                continue;
            }
            const auto decoded = unescape(part);
            if (!decoded) return std::nullopt;
            text += *decoded;
        }
        return text;
    }

    // Adds the work of setting `key` in `dictionary`.
    bool insertKey(Dictionary& dictionary, const std::string& key)
    {
        constexpr std::uint64_t visit = PropertyListBounds::xmlStepsPerNodeVisited;
        const std::uint64_t entries = dictionary.keys.size();
        const std::uint64_t compared = key.size() + 1;
        const bool hashed = dictionary.bucketSizes != nullptr;
        const unsigned bucket = keyBucket(key);
        const std::uint64_t candidates = hashed ? dictionary.bucketSizes[bucket] : entries;
        const bool repeated = !dictionary.keys.insert(key).second;
        // The look-up, then for a new key the hash table's own look-up, or for
        // a repeated one the walks to take out the old value and put the new
        // one in. Each candidate is a node visited and its key compared.
        std::uint64_t steps = 2 * candidates * (visit + compared);
        if (repeated) steps += 4 * entries * visit;
        if (!counter_.addXmlSteps(steps)) return false;
        if (!repeated) {
            if (hashed) {
                dictionary.bucketSizes[bucket] += 1;
            } else if (dictionary.keys.size() >= kHashedFromEntries) {
                dictionary.bucketSizes = std::make_unique<std::uint32_t[]>(kBuckets);
                for (const auto& known : dictionary.keys) dictionary.bucketSizes[keyBucket(known)] += 1;
            }
        }
        return true;
    }

    // After "<": a processing instruction, comment or document type, skipped
    // as libplist skips them; false where libplist refuses the document.
    bool skipDeclaration()
    {
        if (s_[pos_] == '?') {
            findString("?>", true);
            if (pos_ + 2 > end_ || !startsWith(pos_, "?>")) return false;
            pos_ += 2;
            return true;
        }
        if (end_ - pos_ > 3 && startsWith(pos_, "!--")) {
            pos_ += 3;
            return skipComment();
        }
        if (end_ - pos_ <= 8 || !startsWith(pos_, "!DOCTYPE")) return false;
        pos_ += 8;
        while (pos_ < end_) {
            findNext(" \t\r\n[>", true);
            if (atEnd()) return false;
            if (s_[pos_] == '>') {
                ++pos_;
                return true;
            }
            if (s_[pos_] == '[') {
                // An internal subset, up to "]>".
                findString("]>", true);
                if (pos_ + 2 > end_ || !startsWith(pos_, "]>")) return false;
                pos_ += 2;
                return true;
            }
            skipWhitespace();
        }
        return true;
    }

    void walk()
    {
        bool hasContent = false;
        bool haveRoot = false;
        std::optional<std::string> keyName;
        while (pos_ < end_) {
            skipWhitespace();
            if (atEnd()) return;
            if (s_[pos_] != '<') return;
            ++pos_;
            if (atEnd()) return;
            if (s_[pos_] == '?' || s_[pos_] == '!') {
                if (!skipDeclaration()) return;
                continue;
            }

            bool empty = false;
            const std::size_t p = pos_;
            findNext(" \r\n\t<>", false);
            if (atEnd()) return;
            std::string tag(s_.substr(p, pos_ - p));
            if (s_[pos_] != '>') findNext("<>", true);
            if (atEnd() || s_[pos_] != '>') return;
            if (s_[pos_ - 1] == '/') {
                const std::size_t index = pos_ - p - 1;
                if (index < tag.size()) tag.resize(index);
                empty = true;
            }
            ++pos_;

            if (tag == "plist") {
                hasContent = false;
                if (path_.empty() && haveRoot) return;
                if (empty) return;
                path_.push_back(PathItem::Plist);
                continue;
            }
            if (tag == "/plist") {
                if (!hasContent || path_.empty() || path_.back() != PathItem::Plist) return;
                path_.pop_back();
                continue;
            }
            hasContent = true;

            if (!tag.empty() && tag[0] == '/') {
                const bool dictionary = tag == "/dict";
                if (path_.empty() || !(dictionary || tag == "/array") ||
                    path_.back() != (dictionary ? PathItem::Dictionary : PathItem::Array))
                    return;
                path_.pop_back();
                parents_.pop_back();
                if (parents_.empty()) return;  // the root is closed: the document ends
                keyName.reset();
                continue;
            }

            const bool container = tag == "dict" || tag == "array";
            const bool text = tag == "string" || tag == "key";
            const bool leaf = tag == "integer" || tag == "real" || tag == "true" || tag == "false" ||
                              tag == "data" || tag == "date";
            if (!container && !text && !leaf) return;  // an element libplist does not know

            // libplist makes the node before it reads the text, and keeps a
            // boolean whose text it cannot read.
            if (!counter_.addNode(parents_.size() + 1, 0)) return;
            std::optional<std::string> content;
            if (!empty && !container) {
                const auto parts = textParts(tag, !text);
                if (!parts) return;
                std::uint64_t textBytes = 0;
                for (const auto& part : *parts) textBytes += part.length;
                if (!counter_.addText(textBytes)) return;
                if (text && !(content = textOf(*parts))) return;
            }
            // A key's text names the next value; an empty key element is a value.
            if (tag == "key" && !empty && !keyName && !parents_.empty() && parents_.back()) {
                keyName = std::move(content);
                continue;
            }

            if (!haveRoot) {
                haveRoot = true;
                if (!container) return;  // a lone value is the whole document
            } else if (!parents_.empty()) {
                if (Dictionary* dictionary = parents_.back().get()) {
                    if (!keyName) return;
                    if (!insertKey(*dictionary, *keyName)) return;
                }
            }
            keyName.reset();
            if (container) {
                // An empty root still takes children; any other empty
                // container is no parent.
                if (!empty || parents_.empty()) {
                    parents_.push_back(tag == "dict" ? std::make_unique<Dictionary>() : nullptr);
                }
                if (!empty) path_.push_back(tag == "dict" ? PathItem::Dictionary : PathItem::Array);
            }
        }
    }

    std::string_view s_;
    std::size_t end_;
    std::size_t pos_ = 0;
    PropertyListShapeCounter counter_;
    std::size_t nulsInComments_ = 0;
    std::vector<PathItem> path_;
    // The open dictionaries and arrays, the last the parent of what follows;
    // an array has no dictionary.
    std::vector<std::unique_ptr<Dictionary>> parents_;
};

}  // namespace

PropertyListShape measureXmlPropertyList(std::string_view bytes) { return XmlWalk(bytes).run(); }

}  // namespace platform
