/*
 * Combines entry.json, which says what kind of installer this is, with Info.plist keys that supply
 * the region, manifest bases and app identity. The kind is validated first because it later
 * selects the manifest base, the manifest file name and the rule for the channel fields. A missing
 * value ends in refuse, which always throws, so the code after each check can dereference the
 * optional.
 */
#include "engine/configuration_entry.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/widgets_prevention.h"
#include "foundation/entry_descriptor.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/file_contents.h"

namespace InstallerEngine {
namespace {

[[noreturn]] void refuse(std::string_view key) { throw InstallFailure::message(L10n::text(key)); }

// One or more ASCII digits and nothing else (a final line break included).
bool isDigitsOnly(std::string_view value)
{
    // all_of is true for an empty range, so emptiness needs its own test.
    return !value.empty() &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string manifestFileName(const std::string& kind)
{
    if (kind == "enterprise") return "latest-installer-mac-oem-enterprise.json";
    return "latest-installer-mac-" + kind + ".json";
}

}  // namespace

Entry entry()
{
    const platform::Bundle bundle = platform::Bundle::main();
    const auto entryFile = bundle.resourcePath("entry", "json");
    if (!entryFile) refuse("error.config_missing");
    const EntryDescriptor descriptor = EntryDescriptor::fromJson(platform::readFileContents(*entryFile));

    const std::string& kind = descriptor.kind;
    if (kind != "personal" && kind != "channel" && kind != "enterprise") refuse("error.config_invalid");
    if (kind == "channel" && !descriptor.channelId) refuse("error.config_invalid");

    const platform::PropertyList& info = bundle.info();
    const auto region = info.string("QBRegion");
    if (!region) refuse("error.config_invalid");
    const auto manifestBases = info.stringDictionary("QBManifestBases");
    if (!manifestBases) refuse("error.config_invalid");
    const auto base = manifestBases->find(kind);
    if (base == manifestBases->end()) refuse("error.config_invalid");
    const auto bundleId = info.string("QBBundleID");
    if (!bundleId) refuse("error.config_invalid");
    const auto teamId = info.string("QBTeamID");
    if (!teamId) refuse("error.config_invalid");
    const auto appName = info.string("QBAppName");
    if (!appName) refuse("error.config_invalid");

    // The channel id was already required above; here all four tid parts must be digits, so "12a"
    // or an empty part is refused.
    if (kind == "channel") {
        const auto& tid = descriptor.tid;
        if (!tid || !isDigitsOnly(tid->tid1) || !isDigitsOnly(tid->tid2) || !isDigitsOnly(tid->tod1) ||
            !isDigitsOnly(tid->tod2))
            refuse("error.channel_config_invalid");
    } else if (descriptor.channelId || descriptor.tid) {
        // The other two kinds must carry neither value; a leftover one is refused, not ignored.
        refuse("error.edition_config_invalid");
    }

    // Filled by position, so the order must follow Entry's fields. A base "B" with kind "personal"
    // gives "B/latest-installer-mac-personal.json"; the slash is added here, so a base that ends
    // in one would double it.
    Entry result{*region,
                 kind,
                 descriptor.channelId,
                 descriptor.tid,
                 base->second + "/" + manifestFileName(kind),
                 *bundleId,
                 *teamId,
                 *appName};
    InstallerLog::write("Installer configuration loaded: region=" + result.region + ", kind=" + result.kind);
    return result;
}

}  // namespace InstallerEngine
