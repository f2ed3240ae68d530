/*
 * Classifies where a core dump lands from the kernel's pattern and this process's limit; an
 * unreadable pattern comes back empty and so counts as unknown.
 */
#include "support/core_dump.h"

#include <sys/resource.h>

#include <fstream>

namespace qb::test {

std::string corePattern()
{
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    return pattern;
}

CoreDestination coreDestination()
{
    const std::string pattern = corePattern();
    if (pattern.starts_with('|')) return CoreDestination::collector;
    rlimit limit{};
    // A relative pattern resolves against the dying process's working folder.
    if (pattern.empty() || pattern.starts_with('/') || getrlimit(RLIMIT_CORE, &limit) != 0 ||
        limit.rlim_max != RLIM_INFINITY)
        return CoreDestination::unknown;
    return CoreDestination::workingFolder;
}

}  // namespace qb::test
