// Stand-in for the universal-file tool, for the one question the installer
// asks: lipo <file> -verify_arch <arch>... exits 0 only when the file holds
// every named architecture. What it prints is UTF-8 text whatever bytes the
// file's path holds (printableText).
#include <cstdio>
#include <string>
#include <vector>

#include "common/printable_text.h"
#include "common/tool_error.h"
#include "lipo/executable_architectures.h"

namespace {

constexpr const char* kUsage = "usage: lipo <input_file> -verify_arch <arch_type> ...\n";

}  // namespace

int main(int argc, char** argv)
{
    // Everything after -verify_arch is taken as an architecture name, even with a leading dash,
    // except the help flags. The input therefore has to come first: with "-verify_arch arm64 app",
    // app lands among the names and no input file is left.
    std::vector<std::string> inputs;
    std::vector<std::string> wanted;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-help") return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
        if (arg == "-verify_arch") {
            verify = true;
        } else if (verify) {
            wanted.push_back(arg);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "fatal error: lipo: unknown flag: %s\n",
                         qbtools::printableText(arg).c_str());
            return 1;
        } else {
            inputs.push_back(arg);
        }
    }
    // The comma operator discards the count that fprintf returns and makes the exit status 1.
    if (!verify || wanted.empty()) return std::fprintf(stderr, "fatal error: lipo: %s", kUsage), 1;
    if (inputs.size() != 1)
        return std::fputs("fatal error: lipo: -verify_arch takes exactly one input file\n", stderr), 1;

    std::vector<qbtools::Architecture> present;
    try {
        present = qbtools::architecturesOf(inputs.front());
    } catch (const qbtools::ToolError& error) {
        std::fprintf(stderr, "fatal error: lipo: %s\n", qbtools::printableText(error.what()).c_str());
        return 1;
    }
    // Names are checked in order and the first one that fails ends the run. For a file with only
    // x86_64, "arm64 bogus" exits 1 silently at arm64, before the unknown name is reported.
    for (const auto& name : wanted) {
        const auto architecture = qbtools::architectureNamed(name);
        if (!architecture) {
            std::fprintf(stderr, "fatal error: lipo: unknown architecture name: %s given to -verify_arch\n",
                         qbtools::printableText(name).c_str());
            return 1;
        }
        bool found = false;
        // One matching slice is enough for a name, and the same slice may serve several names.
        for (const auto& slice : present) found = found || qbtools::satisfies(slice, *architecture);
        if (!found) return 1;
    }
    return 0;
}
