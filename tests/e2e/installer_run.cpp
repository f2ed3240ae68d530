/*
 * Gives each test a throwaway user environment around a copy of the built installer, starts the
 * installer there, and reads back what it did. The constructor lays out the folders and rewrites
 * the copy's Info.plist to point at the test server; the launch methods then run that copy with an
 * environment leading into those folders. Results come from the log under the run's home, from the
 * requests the server recorded, and from walks over directory trees. A release is published after
 * the run is constructed, because its manifest carries the run's own bundle identifier.
 */
#include "e2e/installer_run.h"

#include <plist/plist.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/bundle.h"
#include "platform/file_contents.h"
#include "platform/sha512.h"
#include "support/log_capture.h"
#include "support/sample_app_process.h"
#include "support/temp_home.h"
#include "support/unprivileged_child.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBuiltBundle = fs::path(QB_BUILD_DIR) / "Quillbox Installer.app";
constexpr auto kLogPollInterval = std::chrono::milliseconds(5);

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes `folder` and all it holds (links themselves, not their targets) the
// unprivileged account's.
void giveToUnprivilegedUser(const fs::path& folder)
{
    const auto give = [](const fs::path& item) {
        if (::lchown(item.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0)
            throw std::system_error(errno, std::generic_category(), "lchown " + item.string());
    };
    // The recursive iterator does not yield the folder it starts from, so that is handed over
    // separately. It does not descend through links to directories either, which keeps the change
    // inside the folder.
    give(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) give(entry.path());
}

void writeFile(const fs::path& file, const std::string& contents)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
    // Buffered bytes may fail to reach the disk only at the flush. A failed open also leaves the
    // stream in a failed state, so this one check covers opening, writing and flushing.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// plist_t is a plain void pointer, so unique_ptr needs this deleter to release the tree through
// libplist. unique_ptr does not call it for null.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

// Points the copied bundle's configuration at the test server.
void configureInfoPlist(const fs::path& infoPlist, const HttpsTestServer& server, const std::string& teamId,
                        const std::string& bundleId)
{
    const std::string bytes = readFile(infoPlist);
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    // Ownership is taken before the checks, so the throw below still frees a document that parsed
    // but is not a dictionary.
    const std::unique_ptr<void, PlistFree> info(parsed);
    if (!info || plist_get_node_type(info.get()) != PLIST_DICT)
        throw std::runtime_error("the built Info.plist is not a dictionary");
    plist_t bases = plist_new_dict();
    for (const char* kind : {"personal", "channel", "enterprise"})
        plist_dict_set_item(bases, kind, plist_new_string(server.url(std::string("/") + kind).c_str()));
    // Setting an item hands the node to its dictionary: `bases` now belongs to `info`, and freeing
    // `info` frees all the nodes added here.
    plist_dict_set_item(info.get(), "QBManifestBases", bases);
    plist_dict_set_item(info.get(), "QBTelemetryURL", plist_new_string(server.url("/events").c_str()));
    // No test here is about the telemetry time-out, which a busy machine could meet.
    plist_dict_set_item(info.get(), "QBTelemetryTimeout",
                        plist_new_string(std::to_string(kPatientTimeout.count()).c_str()));
    plist_dict_set_item(info.get(), "QBTeamID", plist_new_string(teamId.c_str()));
    plist_dict_set_item(info.get(), "QBBundleID", plist_new_string(bundleId.c_str()));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(info.get(), &xml, &length);
    // Copies exactly `length` bytes and releases libplist's buffer before writeFile, which may
    // throw.
    const std::string text(xml, length);
    plist_to_xml_free(xml);
    writeFile(infoPlist, text);
}

std::string digestOf(const std::string& bytes)
{
    platform::Sha512 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finalBase64();
}

}  // namespace

InstallerRun::InstallerRun(const HttpsTestServer& server, const std::string& teamId,
                           const InstallerRunFolders& folders)
{
    const fs::path parent = folders.parent.empty() ? fs::temp_directory_path() : folders.parent;
    std::string pattern = (parent / "installer-run-XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` itself with a unique suffix, hence the mutable string,
    // and creates the folder with mode 0700.
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    bundleId_ = uniqueBundleId();
    caCertificate_ = server.caCertificate();
    home_ = root_ / folders.home;
    temporaryRoot_ = root_ / folders.temporary;
    applications_ = root_ / folders.applications;
    bundle_ = root_ / "Quillbox Installer.app";
    fs::create_directories(home_);
    fs::create_directories(applications_);
    fs::create_directories(temporaryRoot_);
    fs::create_directory(root_ / "runtime");
    // The XDG base directory rules ask for a runtime directory that only its owner can enter, mode
    // 0700.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    // Links are copied as links, so the copy keeps the bundle's layout instead of duplicating what
    // the links point to.
    fs::copy(kBuiltBundle, bundle_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    configureInfoPlist(bundle_ / "Contents/Info.plist", server, teamId, bundleId_);
    // The path's bytes go into the text unchanged, since these folders may have names that are not
    // UTF-8, on which nlohmann's dump() throws by default. Nothing is escaped, so the path must
    // hold no quote or backslash.
    writeFile(home_ / ".quillbox/user_config.json", "{\"ProgramPath\":\"" + recordedApp().string() + "\"}");
}

InstallerRun::~InstallerRun()
{
    // Processes are killed before the tree is removed, as a live one could go on writing into it.
    // SIGKILL cannot be caught or ignored.
    for (const pid_t pid : processesRunningFrom(root_)) ::kill(pid, SIGKILL);
    removeTree(root_);
}

EnvironmentChanges InstallerRun::environmentOn(const XvfbDisplay& display) const
{
    EnvironmentChanges environment = display.environment();
    environment.emplace_back("HOME", home_.string());
    environment.emplace_back("TMPDIR", temporaryRoot_.string());
    // A desktop session has one; without it Qt makes one in TMPDIR.
    environment.emplace_back("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    return environment;
}

std::unique_ptr<RunningProgram> InstallerRun::launch(const XvfbDisplay& display) const
{
    return std::make_unique<RunningProgram>(bundle_ / "Contents/MacOS/Quillbox Installer",
                                            std::vector<std::string>{}, environmentOn(display), outputFile());
}

std::unique_ptr<RunningProgram> InstallerRun::launchAsOrdinaryUser(const XvfbDisplay& display,
                                                                   rlim_t descriptorLimit) const
{
    // mkdtemp left the root at 0700, which would keep another account from reaching anything below
    // it.
    fs::permissions(root_, fs::perms(0755));
    makeReachable(bundle_);
    const fs::path caCertificate = root_ / "ca.pem";
    // Overwriting lets a test launch more than once in the same run.
    fs::copy_file(caCertificate_, caCertificate, fs::copy_options::overwrite_existing);
    makeReachable(caCertificate);
    // Only root can give files to another account; otherwise the installer runs as the tests' own
    // user. The handover happens at launch, so what a root test adds to these folders afterwards
    // stays root's.
    if (::geteuid() == 0)
        for (const fs::path& folder : {home_, temporaryRoot_, applications_, root_ / "runtime"})
            giveToUnprivilegedUser(folder);
    EnvironmentChanges environment = environmentOn(display);
    // OpenSSL takes its trusted CAs from the file this variable names; the copy in the run's
    // folder is the one opened to the other account.
    environment.emplace_back("SSL_CERT_FILE", caCertificate.string());
    // The helper becomes the installer (exec), so the pid and its end are the installer's.
    return std::make_unique<RunningProgram>(
        fs::path(QB_BUILD_DIR) / "tests/qb-run-unprivileged",
        std::vector<std::string>{std::to_string(descriptorLimit),
                                 (bundle_ / "Contents/MacOS/Quillbox Installer").string()},
        environment, outputFile());
}

std::vector<std::string> InstallerRun::logMessages() const
{
    return logMessagesIn(home_ / "Library/Logs/Quillbox/installer.log");
}

fs::file_time_type InstallerRun::logWriteTime() const
{
    // Throws if the log does not exist yet, so call it once a message is known to be there.
    return fs::last_write_time(home_ / "Library/Logs/Quillbox/installer.log");
}

std::chrono::steady_clock::time_point InstallerRun::waitForLog(const std::string& prefix,
                                                               RunningProgram& installer,
                                                               std::chrono::milliseconds timeout,
                                                               int occurrences) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Sampled before the log is read: if the installer writes its last line and exits between
        // the two steps, this round still sees it running and the next round reads that line. In
        // the other order the wait could fail although the message was written.
        const bool exited = !installer.isRunning();
        const auto messages = logMessages();
        // Counts over the whole log each round, not just what was added since the call, so a
        // message already present satisfies the wait at once.
        if (std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
                return message.starts_with(prefix);
            }) >= occurrences)
            return std::chrono::steady_clock::now();
        if (exited || std::chrono::steady_clock::now() >= deadline) {
            std::string report = "the installer ";
            report += exited ? "exited" : "ran on";
            report +=
                " without logging \"" + prefix + "\" " + std::to_string(occurrences) + " time(s); its log:\n";
            for (const auto& message : logMessages()) report.append("  ").append(message).append("\n");
            report += "its output:\n";
            if (fs::exists(outputFile())) report += readFile(outputFile());
            throw std::runtime_error(report);
        }
        std::this_thread::sleep_for(kLogPollInterval);
    }
}

std::vector<std::string> InstallerRun::statusTexts() const
{
    std::vector<std::string> texts;
    // The prefix is 8 characters long with its space, so "Status: Ready" yields "Ready".
    for (const auto& message : logMessages())
        if (message.starts_with("Status: ")) texts.push_back(message.substr(8));
    return texts;
}

std::string InstallerRun::localizedText(const std::string& key) const
{
    // A missing key gives a placeholder naming it, so a failed comparison shows which key was
    // absent.
    return platform::Bundle(bundle_).localizedString(key).value_or("<no text for " + key + ">");
}

PublishedRelease publishRelease(HttpsTestServer& server, const InstallerRun& run, const fs::path& image,
                                const PayloadDigest& digest, const std::string& teamId,
                                std::int64_t bytesPerSecond)
{
    PublishedRelease release;
    release.digest = digest;
    // The digest is announced as passed in, not computed from the image, which lets a test publish
    // a manifest that does not match its payload.
    const nlohmann::json manifest =
        releaseManifest(server.url(release.imagePath), digest, run.bundleId(), teamId);
    server.route("/personal/latest-installer-mac-personal.json", 200, manifest.dump());
    server.routeFile(release.imagePath, image, bytesPerSecond);
    server.route("/events", 200, R"({"code":0})");
    return release;
}

std::vector<nlohmann::json> telemetryEvents(HttpsTestServer& server)
{
    std::vector<nlohmann::json> events;
    // Each body is parsed as a JSON array and its first element kept; a malformed body or an empty
    // array throws.
    for (const auto& request : server.requests())
        if (request.method == "POST" && request.path == "/events")
            events.push_back(nlohmann::json::parse(request.body).at(0));
    return events;
}

int requestCount(HttpsTestServer& server, const std::string& path)
{
    const auto requests = server.requests();
    return static_cast<int>(
        std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& request) {
            // Cuts the query off: "/a.dmg?x=1" counts for "/a.dmg". Without a "?", find returns
            // npos and substr keeps the whole path.
            return request.path.substr(0, request.path.find('?')) == path;
        }));
}

std::vector<std::string> treeOf(const fs::path& directory)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        entries.push_back(entry.path().lexically_relative(directory).string());
    // Directory iteration has no specified order, so sorting is what makes the result comparable
    // with a fixed list.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> leftoversIn(const fs::path& root)
{
    constexpr int kDeepestListed = 2;  // depth() of the third level
    std::vector<std::string> left;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Must come before the iterator advances. With depths counted from 0, a/b/c is still
        // examined but a/b/c/d is never visited.
        if (it.depth() >= kDeepestListed) it.disable_recursion_pending();
        const fs::path& path = it->path();
        const std::string entry = path.lexically_relative(root).string();
        // Exempts only the folder itself; its contents are still walked. With
        // quillbox-x/work/part.dmg left behind, quillbox-x is skipped, while quillbox-x/work (not
        // empty) and the file are both listed.
        const bool privateFolder = it.depth() == 0 && entry.starts_with("quillbox-");
        // is_directory() follows links, so links are ruled out explicitly: a link to an empty
        // folder counts as a leftover.
        const bool emptyWorkingFolder = it->is_directory() && !it->is_symlink() && fs::is_empty(path);
        const bool lock = path.extension() == ".lock" && it->is_regular_file() && !it->is_symlink();
        if (!privateFolder && !emptyWorkingFolder && !lock) left.push_back(entry);
    }
    std::sort(left.begin(), left.end());
    return left;
}

mode_t modeOf(const fs::path& path)
{
    // lstat describes a link itself, not its target, so a dangling link still has a mode.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

std::map<std::string, std::string> describeTree(const fs::path& root)
{
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path& path = entry.path();
        // The masked bits are printed in decimal: mode 0755 becomes 0555, shown as 365, and 0644
        // becomes 0444, shown as 292.
        std::string description = std::to_string(modeOf(path) & 0555) + " ";
        // Links are tested first because is_directory() follows them and would describe a link to
        // a folder as "dir".
        if (entry.is_symlink())
            description += "link " + fs::read_symlink(path).string();
        else if (entry.is_directory())
            description += "dir";
        else
            description += "file " + digestOf(platform::readFileContents(path));
        // Keys are relative to `root`, so the same app at two places, such as a mount point and
        // its installed location, gives equal maps.
        items[path.lexically_relative(root).string()] = description;
    }
    return items;
}

}  // namespace qb::test
