// The plain tools' counterpart of the install's flush: an fsync of every file
// and folder below a directory, 16 at once, after one walk of the tree. Links
// and special files are kept by their folder's fsync.
// Usage: bench/fsync_tree DIRECTORY
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;
constexpr int kOpenDescriptors = 64;

std::vector<std::string>& entries()
{
    static std::vector<std::string> found;
    return found;
}

int collect(const char* path, const struct stat* status, int type, struct FTW*)
{
    if (type == FTW_NS || type == FTW_DNR) {
        std::fprintf(stderr, "fsync_tree: cannot read %s\n", path);
        return 1;
    }
    if (S_ISREG(status->st_mode) || S_ISDIR(status->st_mode)) entries().emplace_back(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fsync_tree DIRECTORY\n");
        return 2;
    }
    if (::nftw(argv[1], collect, kOpenDescriptors, FTW_PHYS) != 0) return 1;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (std::size_t at = next++; at < entries().size(); at = next++) {
                const int fd = ::open(entries()[at].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0 || ::fsync(fd) != 0) {
                    std::fprintf(stderr, "fsync_tree: %s: %s\n", entries()[at].c_str(), std::strerror(errno));
                    failed = true;
                }
                if (fd >= 0) ::close(fd);
            }
        });
    for (auto& thread : threads) thread.join();
    return failed ? 1 : 0;
}
