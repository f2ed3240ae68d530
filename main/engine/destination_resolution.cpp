/*
 * Decides where the app goes, starting from the paths recorded in two per-user configuration
 * files. configuredProgramPaths reads them and reduces each to its bundle through
 * normalizedProgramPath; destination then sorts the results into existing apps and vacant
 * locations. An existing app wins over a vacant location, and the default directory is used only
 * when neither is left. Unusable records are mostly skipped, but an existing item that is not a
 * supported app, or two candidates of the same rank, stops the install.
 */
#include "engine/destination_resolution.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/file_attributes.h"
#include "platform/file_contents.h"
#include "platform/home_directory.h"
#include "platform/path_utilities.h"
#include "platform/volume_info.h"

namespace fs = std::filesystem;

namespace InstallerEngine {
namespace {

constexpr std::string_view defaultApplicationsDirectory = "/Applications";

bool endsWithApp(const std::string& component)
{
    // The comparison is case-sensitive, and a component that is just ".app" passes.
    return component.size() >= 4 && component.compare(component.size() - 4, 4, ".app") == 0;
}

bool isBundleTail(const std::vector<std::string>& tail)
{
    // An empty tail means the recorded path named the bundle itself.
    if (tail.empty()) return true;
    if (tail == std::vector<std::string>{"Contents", "Resources", "app.asar"}) return true;
    return tail.size() == 3 && tail[0] == "Contents" && tail[1] == "MacOS" && !tail[2].empty();
}

// The "ProgramPath" string of one configuration file; none when the file
// cannot be read, is not a JSON object or lacks a string value.
std::optional<std::string> recordedProgramPath(const fs::path& file)
{
    std::string contents;
    try {
        // Only file system errors count as "nothing recorded"; other exceptions pass through.
        contents = platform::readFileContents(file);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line treats like an absent record.
    const nlohmann::json document = nlohmann::json::parse(contents, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto value = document.find("ProgramPath");
    if (value == document.end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::set<std::string> supportedBundleIds(const Entry& entry)
{
    // A set, so an entry id equal to one of the fixed ones is held once.
    return {entry.bundleId, "ai.quillbox.desktop", "zi.duvirarado.devavev"};
}

std::optional<fs::path> normalizedProgramPath(std::string_view recordedPath)
{
    // An embedded NUL would silently cut the path short at every system call.
    if (recordedPath.empty() || !platform::isAbsolutePath(recordedPath) ||
        recordedPath.find('\0') != std::string_view::npos)
        return std::nullopt;
    const fs::path standardized = platform::standardizedPath(fs::path(recordedPath));
    std::vector<std::string> components;
    for (const auto& component : standardized) components.push_back(component.string());

    // The component count serves as "not found", since no real index can reach it.
    std::size_t bundleIndex = components.size();
    // Searched from the end, so the innermost bundle wins: "/A.app/Contents/Helpers/B.app" yields
    // B.app and not A.app.
    for (std::size_t i = components.size(); i-- > 0;) {
        if (endsWithApp(components[i])) {
            bundleIndex = i;
            break;
        }
    }
    if (bundleIndex == components.size()) return std::nullopt;
    // For "/Applications/Foo.app/Contents/MacOS/Foo" the components are "/", "Applications",
    // "Foo.app", "Contents", "MacOS", "Foo"; the index is 2 and the tail is the last three, which
    // is accepted. A tail such as "Contents/Info.plist" is refused.
    if (!isBundleTail({components.begin() + static_cast<std::ptrdiff_t>(bundleIndex) + 1, components.end()}))
        return std::nullopt;

    fs::path bundle;
    for (std::size_t i = 0; i <= bundleIndex; ++i) bundle /= components[i];
    return platform::standardizedPath(bundle);
}

std::vector<ProgramPathCandidate> configuredProgramPaths(const Entry& entry)
{
    const fs::path directory = platform::homeDirectory() / ".quillbox";
    const std::pair<const char*, const char*> cn{"user_config_cn.json", "cn"};
    const std::pair<const char*, const char*> global{"user_config.json", "global"};
    // The order decides which region a path found in both files is credited to, because the later
    // repeat is dropped.
    const auto order = entry.region == "cn" ? std::array{cn, global} : std::array{global, cn};

    std::vector<ProgramPathCandidate> candidates;
    for (const auto& [fileName, region] : order) {
        const auto recorded = recordedProgramPath(directory / fileName);
        if (!recorded) continue;
        const auto normalized = normalizedProgramPath(*recorded);
        if (!normalized) {
            InstallerLog::write(std::string("Ignoring invalid ") + region + " ProgramPath: " + *recorded);
            continue;
        }
        // Compares the normalized text only; two spellings that reach one directory through a link
        // stay separate candidates.
        const bool repeated = std::any_of(candidates.begin(), candidates.end(), [&](const auto& candidate) {
            return candidate.url.native() == normalized->native();
        });
        if (!repeated) candidates.push_back(ProgramPathCandidate{region, *normalized});
    }
    return candidates;
}

bool pathEntryExists(const fs::path& url) { return platform::itemExists(url); }

bool safeVacantProgramPath(const ProgramPathCandidate& candidate)
{
    if (pathEntryExists(candidate.url)) return false;
    const fs::path parent = platform::standardizedPath(candidate.url.parent_path());
    try {
        // A symbolic link anywhere in the parent's chain makes the resolved path differ from the
        // plain one, so the text comparison covers the whole chain and not just the last
        // component.
        if (platform::resolvingSymlinksInPath(parent) != parent) return false;
    } catch (const fs::filesystem_error&) {
        return false;  // a link that cannot be resolved is no safe parent
    }
    platform::FileAttributes attributes;
    try {
        attributes = platform::attributesOfItem(parent);
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return attributes.isDirectory && !attributes.isSymbolicLink && platform::isWritableFile(parent);
}

bool isOnReadOnlyVolume(const fs::path& url)
{
    try {
        // noFollow asks about the item itself, so a link is judged by the volume it lies on and
        // not by its target's.
        return platform::volumeInfo(url, platform::FinalLink::noFollow).isReadOnly;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

InstallationDestination destination(const Entry& entry, const Release& release)
{
    const std::set<std::string> supported = supportedBundleIds(entry);
    std::vector<std::pair<ProgramPathCandidate, std::string>> verified;
    std::vector<ProgramPathCandidate> vacant;

    for (const ProgramPathCandidate& candidate : configuredProgramPaths(entry)) {
        const std::string& path = candidate.url.native();
        // Vacancy is settled first because the checks further down need an item to examine.
        if (!pathEntryExists(candidate.url)) {
            if (safeVacantProgramPath(candidate))
                vacant.push_back(candidate);
            else
                InstallerLog::write("Ignoring unavailable " + candidate.region + " ProgramPath: " + path);
            continue;
        }
        // Must come before the checks that throw: an app recorded on a mounted read-only image is
        // skipped, where a failed type or identifier check would end the whole install.
        if (isOnReadOnlyVolume(candidate.url)) {
            InstallerLog::write("Ignoring transient " + candidate.region +
                                " ProgramPath on a read-only volume: " + path);
            continue;
        }
        const platform::FileAttributes attributes = platform::attributesOfItem(candidate.url);
        // Something occupies the recorded place but is not a plain directory; the install stops
        // here instead of falling back to another location.
        if (!attributes.isDirectory || attributes.isSymbolicLink)
            throw InstallFailure::message(L10n::text("error.recorded_location"));
        const auto bundleId = platform::Bundle(candidate.url).bundleIdentifier();
        if (!bundleId || !supported.contains(*bundleId))
            throw InstallFailure::message(L10n::text("error.recorded_location"));
        verified.emplace_back(candidate, *bundleId);
    }

    // Both files led to different supported apps, and nothing here ranks one above the other. One
    // existing app plus one vacant path is no conflict: the app is used.
    if (verified.size() > 1) throw InstallFailure::message(L10n::text("error.multiple_installations"));
    if (verified.size() == 1) {
        const auto& [candidate, bundleId] = verified.front();
        InstallerLog::write("Using verified " + candidate.region + " ProgramPath: " + candidate.url.native());
        return {candidate.url, InstallationDestinationEvidence::existingApp(bundleId)};
    }
    // Reached only without an existing app; two different vacant paths are again ambiguous.
    if (vacant.size() > 1) throw InstallFailure::message(L10n::text("error.multiple_previous_locations"));
    if (vacant.size() == 1) {
        const ProgramPathCandidate& candidate = vacant.front();
        InstallerLog::write("Using vacant persisted " + candidate.region +
                            " ProgramPath: " + candidate.url.native());
        return {candidate.url, InstallationDestinationEvidence::persistedVacantPath(candidate.region)};
    }
    // Unlike the recorded paths, this one is returned without looking at what is there.
    return {fs::path(defaultApplicationsDirectory) / release.appName,
            InstallationDestinationEvidence::defaultLocation()};
}

}  // namespace InstallerEngine
