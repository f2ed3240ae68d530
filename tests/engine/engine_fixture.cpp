/*
 * Prepares the disk state the engine tests start from: numbered directories under HOME, and an
 * installer bundle that is written out and then made the main bundle of the process.
 */
#include "engine_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bundle_fixture.h"
#include "foundation/installer_log.h"
#include "platform/bundle.h"

namespace fs = std::filesystem;

namespace qb::test {

fs::path freshDirectory(std::string_view label)
{
    static int counter = 0;
    // The counter runs across labels, so asking twice for "case" may give case-4 and then case-5.
    // It starts again with each process.
    fs::path directory =
        fs::path(std::getenv("HOME")) / "cases" / (std::string(label) + "-" + std::to_string(++counter));
    fs::create_directories(directory);
    return directory;
}

void useInstallerBundle(const fs::path& bundle, std::string_view infoEntries,
                        const std::optional<std::string>& entryJson)
{
    writeBundle(bundle, infoEntries);
    const fs::path resources = bundle / "Contents" / "Resources";
    fs::create_directories(resources / "en.lproj");
    // Overwriting allows the same bundle path to be prepared more than once.
    fs::copy_file(fs::path(QB_SOURCE_DIR) / "bundle" / "en.lproj" / "Localizable.strings",
                  resources / "en.lproj" / "Localizable.strings", fs::copy_options::overwrite_existing);
    // Without a value nothing is written, and an entry.json already there stays.
    if (entryJson) writeFile(resources / "entry.json", *entryJson);
    // Done last, once the bundle's files are in place.
    platform::Bundle::setMainBundlePathForTesting(bundle);
}

std::string standardInstallerInfo()
{
    return plistString("QBRegion", "global") +
           plistDictionary("QBManifestBases",
                           plistString("personal", "https://releases.example.com/quillbox") +
                               plistString("channel", "https://releases.example.com/channel") +
                               plistString("enterprise", "https://releases.example.com/oem")) +
           plistString("QBBundleID", "ai.quillbox.desktop") + plistString("QBTeamID", "TEAM123456") +
           plistString("QBAppName", "Quillbox.app");
}

}  // namespace qb::test
