#pragma once

#include <cstdint>

namespace platform {

// What a property list may hold before libplist is given it. libplist 2.2
// has no limits of its own: it builds and frees its trees recursively, builds
// a node each time a binary object is referenced, and its XML reader does
// work that grows with the square of a string's entity references and of a
// dictionary's keys. Real Info.plists and strings tables nest fewer than ten
// levels and hold a few thousand nodes, far inside these.
struct PropertyListBounds {
    // A file's size, read whole.
    static constexpr std::int64_t maximumBytes = std::int64_t{4} << 20;
    // Nodes on the longest path from the root, the root included.
    static constexpr std::uint64_t maximumDepth = 100;
    // Nodes of the tree, a shared binary object each time it is reached.
    static constexpr std::uint64_t maximumNodes = 100'000;
    // Bytes of text and data the tree copies out of the document, a shared
    // binary object each time it is reached.
    static constexpr std::uint64_t maximumTextBytes = std::uint64_t{8} << 20;
    // Steps of the XML reader beyond one pass over the document: the bytes it
    // moves to replace entity references in place, and the key comparisons
    // and list walks of inserting each key into its dictionary.
    static constexpr std::uint64_t maximumXmlSteps = std::uint64_t{1} << 25;
};

}  // namespace platform
