/*
 * Walks /proc and narrows its numeric entries down to the user's processes that run from an app
 * bundle with the requested identifier. Each candidate is pinned by a pidfd before its user id,
 * executable link and bundle are read, and a last exit check on that same pidfd decides whether
 * the readings count. The pidfd then moves into the result, so a later terminate() signals the
 * process that was examined, not a successor with the same number.
 */
#include "platform/running_applications.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <optional>

#include "platform/bundle.h"
#include "platform/pidfd.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<pid_t> parsePid(const char* name)
{
    const std::string_view text(name);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole name has to be a number: "1234" passes, "self" does not parse and "12ab" stops
    // short of the end. from_chars accepts a leading minus, hence the test for a positive value.
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The real user id from /proc/<pid>/status.
std::optional<uid_t> realUid(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::size_t position = 4;
        while (position < line.size() && (line[position] == '\t' || line[position] == ' ')) ++position;
        // from_chars skips no blanks itself, so they are passed over first. It stops at the first
        // non-digit, so of the several ids on the line only the first, the real one, is taken.
        uid_t uid = 0;
        const auto [end, error] = std::from_chars(line.data() + position, line.data() + line.size(), uid);
        if (error != std::errc() || end == line.data() + position) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<fs::path> executableOf(pid_t pid)
{
    std::error_code error;
    std::string target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (error || target.empty()) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix once the file is unlinked. Without stripping it, an app replaced
    // on disk while running would no longer match its bundle path.
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return fs::path(target);
}

// X.app for an executable at X.app/Contents/MacOS/<name>.
std::optional<fs::path> bundleOfExecutable(const fs::path& executable)
{
    if (!executable.is_absolute() || !executable.has_filename()) return std::nullopt;
    const fs::path macOS = executable.parent_path();
    const fs::path contents = macOS.parent_path();
    const fs::path app = contents.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    const std::string appName = app.filename().string();
    // The length test refuses a directory named just ".app".
    if (appName.size() <= 4 || !appName.ends_with(".app")) return std::nullopt;
    return app;
}

}  // namespace

bool RunningApplication::terminate() const { return pidfd_->sendSignal(SIGTERM); }

std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier)
{
    std::vector<RunningApplication> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return found;
    // The user's own processes only, root included: another user's app, and
    // its unsaved work, is never ours to quit.
    const uid_t user = ::getuid();
    // Each bundle's Info.plist is read once per query, afresh each query.
    std::map<fs::path, bool> bundleMatches;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = parsePid(entry->d_name);
        if (!pid) continue;
        // Pin the process first: what is read below belongs to it as long as
        // it is still running afterwards.
        auto pidfd = std::make_shared<const Pidfd>(*pid);
        if (!pidfd->valid()) continue;
        const auto uid = realUid(*pid);
        if (!uid || *uid != user) continue;
        const auto executable = executableOf(*pid);
        if (!executable) continue;
        const auto app = bundleOfExecutable(*executable);
        if (!app) continue;
        // Several processes can run from one bundle; only the first one inserts the entry and
        // reads the Info.plist, the others reuse the answer.
        auto [match, inserted] = bundleMatches.try_emplace(*app, false);
        if (inserted) match->second = Bundle(*app).bundleIdentifier() == bundleIdentifier;
        if (!match->second) continue;
        if (pidfd->hasExited()) continue;
        found.push_back(RunningApplication(*pid, std::move(pidfd)));
    }
    return found;
}

}  // namespace platform
