// The desktop app's per-user configuration files, which record where it is
// installed: every location taken from them is an absolute, standardised app
// bundle path that no NUL cuts short.
#include "engine/destination_resolution.h"
#include "foundation/installer_log.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& home = qb::fuzz::scratch();
    static const bool folder = std::filesystem::create_directories(home / ".quillbox");
    (void)folder;
    qb::fuzz::writeFile(home / ".quillbox/user_config.json", qb::fuzz::text(data, size));
    // Each refused path is logged; the log must not grow through a long run.
    std::filesystem::remove(InstallerLog::url());

    const Entry entry{.region = "global", .kind = "personal"};
    for (const auto& candidate : InstallerEngine::configuredProgramPaths(entry)) {
        const std::string& path = candidate.url.native();
        qb::fuzz::check(candidate.region == "global", "a candidate keeps its file's region");
        qb::fuzz::check(path.starts_with('/') && path.find('\0') == std::string::npos,
                        "absolute, without NUL");
        qb::fuzz::check(candidate.url.filename().native().ends_with(".app"), "names an app bundle");
        qb::fuzz::check(InstallerEngine::normalizedProgramPath(path) == candidate.url, "already normalised");
    }
    return 0;
}
