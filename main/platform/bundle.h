#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/property_list.h"

namespace platform {

// An application bundle directory "X.app": Info.plist at Contents/Info.plist
// (XML or binary), resources under Contents/Resources, the executable at
// Contents/MacOS/<CFBundleExecutable>. A Bundle reads its Info.plist when it is
// made; make a new one to read the bundle afresh. Copies share what was read.
class Bundle {
public:
    explicit Bundle(std::filesystem::path bundlePath);

    // The bundle that holds the running executable at X.app/Contents/MacOS/;
    // for an executable outside a bundle, its own directory (whose Info.plist
    // lookups then come back missing). Read once per process.
    static Bundle main();
    // Makes `bundlePath` the main bundle, read afresh (tests live outside a bundle).
    static void setMainBundlePathForTesting(const std::filesystem::path& bundlePath);

    const std::filesystem::path& bundlePath() const;
    std::filesystem::path contentsPath() const { return bundlePath() / "Contents"; }
    std::filesystem::path resourcesPath() const { return contentsPath() / "Resources"; }

    // The Info dictionary, with typed lookups (another type counts as missing).
    const PropertyList& info() const;
    std::optional<std::string> infoString(std::string_view key) const { return info().string(key); }

    // CFBundleIdentifier and CFBundleShortVersionString.
    std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
    std::optional<std::string> shortVersion() const { return infoString("CFBundleShortVersionString"); }
    // Contents/MacOS/<CFBundleExecutable>; none when the key is missing or is
    // not a plain file name.
    std::optional<std::filesystem::path> executablePath() const;

    // Resources/<name>.<extension> when something exists there.
    std::optional<std::filesystem::path> resourcePath(std::string_view name,
                                                      std::string_view extension) const;

    // The text of `key` in the strings table `table` of the user's language
    // (falling back to "en"); the table is read once per bundle object.
    std::optional<std::string> localizedString(std::string_view key,
                                               std::string_view table = "Localizable") const;

private:
    struct Data;
    std::shared_ptr<Data> data_;
};

}  // namespace platform
