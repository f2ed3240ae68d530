#pragma once

// Dictionary keys that libplist 2.2's hash (djb2 over the key's bytes, the
// low 12 bits) puts in one bucket: `prefix` and four letters, as many as
// `count` (about 3,500 at most). Header-only: a benchmark uses it too.

#include <string>
#include <vector>

namespace qb::test {

inline std::vector<std::string> collidingKeys(const std::string& prefix, std::size_t count)
{
    static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const auto step = [](unsigned hash, char c) {
        return ((hash << 5) + hash) + static_cast<unsigned>(static_cast<int>(c));
    };
    unsigned base = 5381;
    for (const char c : prefix) base = step(base, c);
    std::vector<std::string> keys;
    for (const char a : letters)
        for (const char b : letters)
            for (const char c : letters)
                for (const char d : letters) {
                    if ((step(step(step(step(base, a), b), c), d) & 0xFFF) != 0) continue;
                    keys.push_back(prefix + a + b + c + d);
                    if (keys.size() == count) return keys;
                }
    return keys;
}

}  // namespace qb::test
