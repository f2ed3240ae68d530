/*
 * Picks the manifest's release for this machine's architecture and refuses it unless its fields
 * agree with the entry. The small predicates each judge one kind of text, isAcceptable joins them,
 * and selectedRelease turns a refusal into an error. The channel id and tracking ids are looked at
 * only after the release has passed, and only for entries of kind "channel".
 */
#include "engine/release_selection.h"

#include <string>
#include <string_view>

#include "engine/machine_hardware_name.h"
#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/base64.h"
#include "platform/url_components.h"

namespace InstallerEngine {
namespace {

// In bytes after decoding; as padded Base64 that is 22 groups of 4, or 88 characters.
constexpr std::size_t sha512Length = 64;

// Scheme and host compared as written: "HTTPS:" or a host in other letters is another address.
bool isAcceptableReleaseUrl(const std::string& releaseUrl, const std::string& manifestUrl)
{
    const auto release = platform::parseUrl(releaseUrl);
    if (!release || release->scheme != "https") return false;
    const auto manifest = platform::parseUrl(manifestUrl);
    return release->host == (manifest ? manifest->host : std::nullopt);
}

// The payload's digest is later compared as text, so only the one standard
// encoding of 64 bytes can ever match.
bool isWellFormedDigest(const std::string& sha512)
{
    const auto digest = platform::decodeBase64(sha512);
    return digest && digest->size() == sha512Length;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    // The length test must come first: with a text shorter than the suffix the unsigned
    // subtraction would wrap and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A lower-case ASCII letter, then lower-case letters, digits and hyphens.
bool isWellFormedChannelId(std::string_view id)
{
    // The empty test guards front(). "a-7" passes both tests, while "7a" and "-a" end here.
    if (id.empty() || id.front() < 'a' || id.front() > 'z') return false;
    for (const char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// One defect is enough to refuse. The name may hold no slash because verifyAndMount appends it to
// the mount point, where it has to stay a single component.
bool isAcceptable(const Release& release, const Entry& entry)
{
    return release.bundleId == entry.bundleId && release.teamId == entry.teamId &&
           release.appName == entry.appName && !release.buildVersion.empty() && release.size > 0 &&
           release.installedSize > 0 && isWellFormedDigest(release.sha512) && release.format == "dmg" &&
           isAcceptableReleaseUrl(release.url, entry.manifestURL) &&
           release.appName.find('/') == std::string::npos && endsWith(release.appName, ".app");
}

}  // namespace

std::pair<Release, std::optional<Tid>> selectedRelease(const Manifest& manifest, const Entry& entry)
{
    const std::string architecture = ProcessInfo::machineHardwareName();
    const auto found = manifest.releases.find(architecture);
    // A missing architecture and an unacceptable release give the same error; the end() test keeps
    // found from being dereferenced when nothing was found.
    if (found == manifest.releases.end() || !isAcceptable(found->second, entry))
        throw InstallFailure::message(L10n::text("error.no_release"));
    const Release& release = found->second;

    if (entry.kind == "channel") {
        // The channel id is tested for presence before it is dereferenced, here and in the log
        // line below.
        if (!entry.channelId || !isWellFormedChannelId(*entry.channelId) || !entry.tid)
            throw InstallFailure::message(L10n::text("error.channel_unavailable"));
        InstallerLog::write("Selected release: arch=" + architecture + ", version=" + release.version +
                            ", channel=" + *entry.channelId);
        return {release, entry.tid};
    }
    InstallerLog::write("Selected release: arch=" + architecture + ", version=" + release.version);
    return {release, std::nullopt};
}

}  // namespace InstallerEngine
