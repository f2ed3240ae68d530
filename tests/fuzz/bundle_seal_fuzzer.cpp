// A bundle's seal (Contents/_CodeSignature/CodeResources), read before its
// signature is known to hold: what parses is written back in a form that
// parses to the same entries, and the questions a deep check asks of it
// terminate without fault.
#include "common/bundle_seal.h"
#include "common/tool_error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qbtools::BundleSeal seal;
    try {
        seal = qbtools::BundleSeal::parse(qb::fuzz::text(data, size));
    } catch (const qbtools::ToolError&) {
        return 0;
    }
    const std::string text = seal.text();
    const auto again = qbtools::BundleSeal::parse(text);
    qb::fuzz::check(again.entries() == seal.entries() && again.text() == text,
                    "a seal survives being written back");
    qb::fuzz::check(qbtools::compareSeals(seal, again).empty(), "a seal does not differ from itself");
    (void)seal.escapingLinks();
    for (const auto& nested : seal.allNestedBundles()) {
        qb::fuzz::check(!nested.within.empty() && nested.within.back() == nested.path,
                        "a nested bundle ends its chain");
        (void)seal.nested(nested.path).allNestedBundles();
    }
    return 0;
}
