// Starts a program as an ordinary user would have it: as root, it first drops
// to the account runAsUnprivilegedUser switches to (no supplementary groups);
// as anyone else the ids stay. Either way the soft limit of open descriptors
// is lowered to the one given, the hard limit kept. The program replaces this
// one (same process), so whoever waits for it sees the program's own end and
// resource use.
//
// Usage: qb-run-unprivileged DESCRIPTOR-LIMIT PROGRAM [ARGUMENT...]

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/unprivileged_child.h"

namespace {

int failed(const char* step)
{
    std::fprintf(stderr, "qb-run-unprivileged: %s: %s\n", step, std::strerror(errno));
    return 126;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: qb-run-unprivileged DESCRIPTOR-LIMIT PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long descriptors = std::strtoull(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || descriptors == 0) {
        std::fprintf(stderr, "qb-run-unprivileged: not a descriptor limit: %s\n", argv[1]);
        return 2;
    }
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(qb::test::kUnprivilegedGid) != 0 ||
                             ::setuid(qb::test::kUnprivilegedUid) != 0))
        return failed("cannot drop privileges");
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return failed("getrlimit");
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, descriptors);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return failed("setrlimit");
    ::execv(argv[2], argv + 2);
    return failed(argv[2]);
}
