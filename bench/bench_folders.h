#pragma once

// Where a benchmark keeps its scratch files and finds the build it belongs to.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qb::bench {

// A fresh folder for this run's files, under $QB_BENCH_DIR when set (the
// volume to measure on), else the temporary directory; made on first use.
inline std::filesystem::path benchRoot(const std::string& name)
{
    static const std::filesystem::path root = [&name] {
        const char* chosen = std::getenv("QB_BENCH_DIR");
        const std::filesystem::path base =
            chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
        std::string pattern = (base / ("qb-" + name + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return std::filesystem::path(pattern);
    }();
    return root;
}

// The build tree this benchmark was built in: bench/<name> inside it.
inline std::filesystem::path buildDirectory()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

}  // namespace qb::bench
