#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace qb::test {

// Makes `depth` nested folders "d" in `top` (made where missing), each holding a file "f" and
// left with `mode` once filled; folder by folder, as the whole path is far
// longer than the system accepts.
inline void makeFolderChain(const std::filesystem::path& top, int depth, mode_t mode)
{
    std::filesystem::create_directories(top);
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && folder >= 0; ++level) {
        const int file = ::openat(folder, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (file >= 0) ::close(file);
        const int next = ::mkdirat(folder, "d", 0700) == 0
                             ? ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        if (level > 0) ::fchmod(folder, mode);
        ::close(folder);
        folder = next;
    }
    if (folder < 0) throw std::system_error(errno, std::generic_category(), "folder chain");
    ::fchmod(folder, mode);
    ::close(folder);
}

// Lowers this process's soft limit of open descriptors while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit previous_{};
};

}  // namespace qb::test
