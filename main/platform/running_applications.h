#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

class Pidfd;

// One running process, held by a pidfd from the moment it was found, so a
// request made long after the list was taken can never reach a process that
// reuses the id. Copies share the pidfd.
class RunningApplication {
public:
    pid_t processIdentifier() const { return pid_; }
    // SIGTERM through the pidfd; true when the signal was delivered (false
    // once the process has exited, a zombie included).
    bool terminate() const;

private:
    friend std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier);
    RunningApplication(pid_t pid, std::shared_ptr<const Pidfd> pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_;
    std::shared_ptr<const Pidfd> pidfd_;
};

// The processes whose real user id is the caller's, root's included, and whose
// executable (/proc/<pid>/exe, " (deleted)" stripped) lies directly in some
// X.app/Contents/MacOS/, where X.app/Contents/Info.plist, read afresh, has
// this CFBundleIdentifier. A zombie or vanished process drops out.
std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier);

}  // namespace platform
