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
    // Steps of the XML reader beyond one pass over the document, a step being
    // one byte it moves or compares: the bytes it moves to replace each entity
    // reference in place, and the key bytes it compares and the nodes it
    // visits to insert each key into its dictionary. libplist moves and
    // compares bytes in 30-60 ps each, but a node visited is a pointer chased
    // through the heap, 5-20 ns, hence its weight. At the bound libplist
    // works about 0.2 s; a 1 MB licence text with 2,500 references takes a
    // third of it.
    static constexpr std::uint64_t maximumXmlSteps = std::uint64_t{1} << 32;
    static constexpr std::uint64_t xmlStepsPerNodeVisited = 512;
};

}  // namespace platform
