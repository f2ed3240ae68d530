#include "platform/system_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

void systemLog(std::string_view message) noexcept
{
    try {
        std::string line =
            std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]: ";
        for (char c : message) line += (c == '\n') ? ' ' : c;
        line += '\n';
        // One write call, so concurrent entries do not interleave.
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // Out of memory: the entry is lost, as a full system log would lose it.
    }
}

}  // namespace platform
