/*
 * Runs a function in a forked child, under other ids if asked, and brings its text back through a
 * pipe; the public runners differ in the ids they hand to one shared helper. The mount functions
 * change the calling process itself, so they belong inside a function run that way. The area class
 * and the permission helper prepare files that the child's user can reach.
 */
#include "support/unprivileged_child.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include "support/temp_home.h"

namespace qb::test {
namespace {

// A write may take only part of the text, so the rest is sent in further rounds; an error other
// than an interruption ends it early.
void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// With `ids`, the child drops to them when it runs as root.
struct Ids {
    uid_t uid;
    gid_t gid;
};

// The pipe is read to its end before the wait, so a text larger than the pipe can hold does not
// block the child. An exception is turned into text and the child still exits with 0, so
// `completed` is true then too and the caller has to look at the text.
ChildReport runChild(const std::function<std::string()>& body, std::optional<Ids> ids)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        close(fds[0]);
        // Without root the ids are kept. With it, groups and group id change before the user id,
        // which gives up the right to change them; a failure exits with 2, so the report is not
        // completed.
        if (ids && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(ids->gid) != 0 || setuid(ids->uid) != 0)) {
            writeAll(fds[1], "could not drop privileges");
            _exit(2);
        }
        std::string text;
        try {
            text = body();
        } catch (const std::exception& error) {
            text = std::string("exception: ") + error.what();
        } catch (...) {
            text = "exception: unknown";
        }
        writeAll(fds[1], text);
        _exit(0);
    }
    // The read below ends only when no write end is left open, this one included.
    close(fds[1]);
    ChildReport report;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    report.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return report;
}

}  // namespace

ChildReport runAsUnprivilegedUser(const std::function<std::string()>& body)
{
    return runChild(body, Ids{kUnprivilegedUid, kUnprivilegedGid});
}

ChildReport runAsUser(uid_t uid, gid_t gid, const std::function<std::string()>& body)
{
    // Checked here because the shared helper would run the body under the caller's own ids when
    // not root.
    if (geteuid() != 0) return {false, "not root: cannot change user"};
    return runChild(body, Ids{uid, gid});
}

ChildReport runInChild(const std::function<std::string()>& body) { return runChild(body, std::nullopt); }

bool remountReadOnlyInPrivateNamespace(const std::filesystem::path& directory)
{
    // Making the mounts private first keeps the later ones from spreading to the rest of the
    // system. The directory is bound onto itself to become a mount of its own, and read-only takes
    // a second call because a first bind ignores that flag. The chain stops at the first failure,
    // with the earlier steps left in place.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool mountTmpfsInPrivateNamespace(const std::filesystem::path& directory, const std::string& options)
{
    // The new file system hides whatever the directory held, for this process and its children.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

UnprivilegedArea::UnprivilegedArea()
{
    std::string pattern = "/tmp/qb-unprivileged-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
    std::filesystem::create_directory(writable());
    std::filesystem::permissions(writable(), std::filesystem::perms(0755));
    // Only root can give the folder away; otherwise the child keeps the caller's ids and already
    // owns it.
    if (geteuid() == 0 && chown(writable().c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0)
        throw std::system_error(errno, std::generic_category(), "chown");
}

UnprivilegedArea::~UnprivilegedArea() { removeTree(path_); }

std::filesystem::path UnprivilegedArea::reachableCopy(const std::filesystem::path& item) const
{
    namespace fs = std::filesystem;
    // The copy keeps the last part of the path as its name, so two files of the same name clash:
    // copying onto an existing file fails.
    fs::path copy = path_ / item.filename();
    fs::copy(item, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    makeReachable(copy);
    return copy;
}

void makeReachable(const std::filesystem::path& item)
{
    namespace fs = std::filesystem;
    // Only adds bits: 0600 becomes 0644 and 0700 becomes 0755. A directory gets the execute bits
    // in any case, since they are what allows entering it.
    const auto openUp = [](const fs::path& entry) {
        const fs::file_status status = fs::symlink_status(entry);
        if (fs::is_symlink(status)) return;
        const bool runnable =
            fs::is_directory(status) || (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::permissions(entry,
                        fs::perms::group_read | fs::perms::others_read |
                            (runnable ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
                        fs::perm_options::add | fs::perm_options::nofollow);
    };
    // The recursive walk leaves out its starting point, so the item itself is handled first. A
    // link to a directory is not walked.
    openUp(item);
    if (fs::is_directory(fs::symlink_status(item)))
        for (const auto& entry : fs::recursive_directory_iterator(item)) openUp(entry.path());
}

}  // namespace qb::test
