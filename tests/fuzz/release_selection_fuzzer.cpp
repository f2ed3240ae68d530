// Release selection over a manifest from the release server, for this build's
// architecture and an entry as the bundle's configuration makes it. The input
// is the manifest, optionally followed by a NUL and the channel id of a
// channel build (a personal build without one). A manifest that does not
// decode fails with a valid UTF-8 message. A selected release is the
// manifest's own for the architecture and meets every rule, checked here
// apart from the code under test: https at exactly the manifest's host, the
// entry's identity, sizes, a standard base64 SHA-512 digest the payload's can
// equal, the disk-image format, and for a channel build a well-formed channel
// id with the entry's tracking ids. A refusal is an InstallFailure with one
// of the two texts selection gives, nothing else.
#include <algorithm>

#include "engine/machine_hardware_name.h"
#include "engine/release_selection.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kReleaseHost = "releases.quillbox.ai";

Entry entryFor(std::optional<std::string> channelId)
{
    const std::string kind = channelId ? "channel" : "personal";
    Entry entry{
        "global",
        kind,
        std::move(channelId),
        std::nullopt,
        "https://" + std::string(kReleaseHost) + "/" + kind + "/latest-installer-mac-" + kind + ".json",
        "ai.quillbox.desktop",
        "QBTEAMID01",
        "Quillbox.app"};
    if (entry.channelId) entry.tid = Tid{"1000", "2000", "0", "0"};
    return entry;
}

// "https://", any user part, exactly `host`, any port; then the path, query
// or fragment. Scheme and host as written, no case folding.
bool isHttpsAt(std::string_view url, std::string_view host)
{
    if (!url.starts_with("https://")) return false;
    url.remove_prefix(8);
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.starts_with(host)) return false;
    authority.remove_prefix(host.size());
    return authority.empty() ||
           (authority.front() == ':' &&
            std::all_of(authority.begin() + 1, authority.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// The standard base64 of 64 bytes: 86 digits, the last carrying four zero
// bits, then "==". The payload's digest is written so and compared as text.
bool isStandardBase64OfSha512(std::string_view text)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() != 88 || !text.ends_with("==")) return false;
    for (std::size_t i = 0; i < 86; ++i)
        if (alphabet.find(text[i]) == std::string_view::npos) return false;
    return alphabet.find(text[85]) % 16 == 0;
}

bool isWellFormedChannelId(std::string_view id)
{
    return !id.empty() && id.front() >= 'a' && id.front() <= 'z' &&
           std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

void checkSelection(const Manifest& manifest, const Entry& entry)
{
    using qb::fuzz::check;
    std::pair<Release, std::optional<Tid>> selected;
    try {
        selected = InstallerEngine::selectedRelease(manifest, entry);
    } catch (const InstallFailure& failure) {
        qb::fuzz::checkUtf8(failure.errorDescription());
        check(failure.kind() == InstallFailure::Case::message, "a refusal is a plain message");
        const bool channelUnavailable = failure.errorDescription() == L10n::text("error.channel_unavailable");
        check(channelUnavailable || failure.errorDescription() == L10n::text("error.no_release"),
              "a refusal says there is no release or no channel");
        check(!channelUnavailable || (entry.kind == "channel" && !isWellFormedChannelId(*entry.channelId)),
              "only a malformed channel id makes the channel unavailable");
        return;
    }
    const auto& [release, tid] = selected;
    const auto own = manifest.releases.find(ProcessInfo::machineHardwareName());
    check(own != manifest.releases.end() && own->second == release,
          "the manifest's release for this architecture");
    check(isHttpsAt(release.url, kReleaseHost), "https at the manifest's host");
    check(release.bundleId == entry.bundleId && release.teamId == entry.teamId &&
              release.appName == entry.appName,
          "the entry's app");
    check(!release.buildVersion.empty(), "a build version");
    check(release.size > 0 && release.installedSize > 0, "positive sizes");
    check(isStandardBase64OfSha512(release.sha512), "a SHA-512 digest in standard base64");
    check(release.format == "dmg", "a disk image");
    if (entry.kind == "channel")
        check(isWellFormedChannelId(*entry.channelId) && tid == entry.tid, "a channel build's ids");
    else
        check(!tid, "no tracking ids outside a channel build");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool home = !qb::fuzz::scratch().empty();  // the success line goes to a log there
    (void)home;
    const std::string_view input = qb::fuzz::text(data, size);
    const std::size_t nul = input.find('\0');
    Manifest manifest;
    try {
        manifest = Manifest::fromJson(input.substr(0, nul));
    } catch (const platform::JsonDecodingError& error) {
        qb::fuzz::checkUtf8(error.what());
        return 0;
    }
    checkSelection(manifest, entryFor(nul == std::string_view::npos
                                          ? std::nullopt
                                          : std::optional<std::string>(input.substr(nul + 1))));
    return 0;
}
