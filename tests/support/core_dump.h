#pragma once

#include <string>

namespace qb::test {

// For `/bin/sh -c kDumpCoreScript sh FOLDER`: the shell moves into FOLDER,
// raises its soft limit on core files to the hard one, and ends itself with
// SIGSEGV, dumping core.
inline constexpr char kDumpCoreScript[] = R"sh(cd "$1" && ulimit -S -c "$(ulimit -H -c)" && kill -SEGV $$)sh";

// Where the core of kDumpCoreScript goes on this system: a file in FOLDER, a
// collector the kernel pipes it to (whatever the limit), or nowhere a test
// can count on (a hard limit of its own, or a folder of the system's).
enum class CoreDestination { workingFolder, collector, unknown };
CoreDestination coreDestination();
std::string corePattern();

}  // namespace qb::test
