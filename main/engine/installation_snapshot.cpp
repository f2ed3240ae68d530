/*
 * Describes the item at a path so that it can be compared later, and refuses whatever should not
 * be replaced. An absent item is a normal answer, while a link, a plain file or an app with an
 * unlisted identifier is an error.
 */
#include "engine/installation_snapshot.h"

#include "engine/destination_resolution.h"
#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/file_attributes.h"

namespace InstallerEngine {

InstallationSnapshot installationSnapshot(const std::filesystem::path& url,
                                          const std::set<std::string>& allowedBundleIds)
{
    if (!pathEntryExists(url)) return InstallationSnapshot{};

    const platform::FileAttributes kind = platform::attributesOfItem(url);
    // A link is refused even when it leads to an allowed app.
    if (!kind.isDirectory || kind.isSymbolicLink)
        throw InstallFailure::message(L10n::text("error.install_location_link"));

    const platform::Bundle bundle(url);
    const auto bundleId = bundle.bundleIdentifier();
    // A bundle without an identifier is treated like one with a foreign identifier.
    if (!bundleId || !allowedBundleIds.contains(*bundleId))
        throw InstallFailure::message(L10n::text("error.install_location"));

    // Read again after the bundle, so the number and date are newer than the kind check.
    const platform::FileAttributes attributes = platform::attributesOfItem(url);
    return InstallationSnapshot{true, bundleId, bundle.shortVersion(), attributes.fileNumber,
                                attributes.modificationDate};
}

}  // namespace InstallerEngine
