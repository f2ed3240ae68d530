/*
 * Makes the inputs and checks the engine tests share: signed images and apps on disk, the release
 * and entry records they are verified against, and helpers that look at what a run left behind.
 * Both records carry the same bundle id, team and app name, so an image built without options
 * matches both.
 */
#include "signed_payloads.h"

#include <cstdlib>

#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/temporary_directory.h"

namespace fs = std::filesystem;

namespace qb::test {

namespace {

fs::path freshFixturePath(const std::string& extension)
{
    // Shared by images and apps, so a .dmg followed by an .app gives fixture-1.dmg and
    // fixture-2.app. It restarts at 1 in a new process.
    static int counter = 0;
    const fs::path folder = fs::path(std::getenv("HOME")) / "fixtures";
    fs::create_directories(folder);
    return folder / ("fixture-" + std::to_string(++counter) + extension);
}

}  // namespace

void useBuiltInstallerBundle()
{
    platform::Bundle::setMainBundlePathForTesting(fs::path(QB_BUILD_DIR) / "Quillbox Installer.app");
}

Release releaseFor(const PayloadDigest& digest)
{
    Release release;
    release.version = "1.2.3";
    release.buildVersion = "1203";
    release.url = "https://releases.example.com/quillbox/Quillbox-1.2.3.dmg";
    // Only the size and the hash follow the image. A test gets a mismatch by building with other
    // options or by editing the returned record.
    release.size = digest.size;
    release.installedSize = 10'000'000;
    release.sha512 = digest.sha512;
    release.format = "dmg";
    release.bundleId = "ai.quillbox.desktop";
    release.teamId = "QBTEST0001";
    release.appName = "Quillbox.app";
    return release;
}

Entry standardEntry()
{
    Entry entry;
    entry.region = "global";
    entry.kind = "personal";
    entry.manifestURL = "https://releases.example.com/quillbox/latest-installer-mac-personal.json";
    entry.bundleId = "ai.quillbox.desktop";
    entry.teamId = "QBTEST0001";
    entry.appName = "Quillbox.app";
    return entry;
}

SignedPayload makeSignedPayload(const std::vector<std::string>& options)
{
    SignedPayload payload;
    payload.image = freshFixturePath(".dmg");
    payload.digest = makePayload(payload.image, options);
    return payload;
}

fs::path makeSignedApp(const std::vector<std::string>& options)
{
    fs::path app = freshFixturePath(".app");
    makeApp(app, options);
    return app;
}

std::vector<fs::path> mountPointsLeft()
{
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(platform::temporaryDirectory()))
        if (entry.path().filename().string().starts_with("quillbox-dmg-")) left.push_back(entry.path());
    return left;
}

bool isCommandFailure(const std::string& text)
{
    const std::string format = L10n::text("error.verification_installation");
    const std::size_t placeholder = format.find("%@");
    // The format's text on both sides of the two-character placeholder must frame the message. A
    // format ending in the placeholder leaves an empty suffix, which matches whatever the tool
    // printed; one without a placeholder matches nothing.
    return placeholder != std::string::npos && text.starts_with(format.substr(0, placeholder)) &&
           text.ends_with(format.substr(placeholder + 2));
}

}  // namespace qb::test
