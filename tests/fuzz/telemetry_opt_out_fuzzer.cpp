// The user's opt-out file, ~/.quillbox/quillbox.json, which any program of
// the user may have written: reading it never fails, whatever it holds.
#include "fuzz_support.h"
#include "telemetry/telemetry_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& home = qb::fuzz::scratch();
    static const bool folder = std::filesystem::create_directories(home / ".quillbox");
    (void)folder;
    qb::fuzz::writeFile(home / ".quillbox/quillbox.json", qb::fuzz::text(data, size));
    (void)TelemetryConfiguration::userAllowsAnalytics();
    return 0;
}
