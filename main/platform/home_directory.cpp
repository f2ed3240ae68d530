/*
 * Finds the home directory from the environment, or failing that from the password database, and
 * throws std::system_error when neither names one.
 */
#include "platform/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace platform {

std::filesystem::path homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home) return home;

    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    int error;
    // ERANGE means the entry's strings did not fit, so the buffer doubles, say from 16384 to 32768
    // bytes, before the next try.
    while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot read the password database");
    if (!result || !result->pw_dir || !*result->pw_dir)
        throw std::system_error(ENOENT, std::generic_category(), "the current user has no home directory");
    return result->pw_dir;
}

}  // namespace platform
