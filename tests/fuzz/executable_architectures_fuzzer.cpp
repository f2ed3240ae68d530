// The architecture reader behind the lipo stand-in, on the main executable of
// an app from a mounted image: a file yields its architectures (at least one,
// a fat file at most its table's limit) or a refusal.
#include "common/tool_error.h"
#include "fuzz_support.h"
#include "lipo/executable_architectures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto file = qb::fuzz::scratch() / "executable";
    qb::fuzz::writeFile(file, qb::fuzz::text(data, size));
    std::vector<qbtools::Architecture> architectures;
    try {
        architectures = qbtools::architecturesOf(file);
    } catch (const qbtools::ToolError&) {
        return 0;
    }
    qb::fuzz::check(!architectures.empty() && architectures.size() <= 64, "one to 64 architectures");
    for (const auto& architecture : architectures)
        qb::fuzz::check(qbtools::satisfies(architecture, architecture),
                        "a slice satisfies its own architecture");
    return 0;
}
