#pragma once

#include <string>
#include <vector>

namespace qb::test {

// The argv form of `args` for posix_spawn and exec: pointers into `args`,
// which must outlive it, ended by a null pointer.
inline std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace qb::test
