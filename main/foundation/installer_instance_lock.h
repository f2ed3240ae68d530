#pragma once

// Keeps a second installer process of the same user out: an exclusive,
// non-blocking flock on "install.lock" in the cache directory, held while the
// object lives. The descriptor is close-on-exec, so no child process (a
// launched app, a tool) inherits the lock.
class InstallerInstanceLock {
public:
    // Throws the file-system error of InstallerStorage::prepare() unchanged, or
    // InstallFailure::message with the text of "error.another_installer" when
    // the lock file cannot be opened or locked (at once, no waiting).
    InstallerInstanceLock();
    ~InstallerInstanceLock();

    InstallerInstanceLock(const InstallerInstanceLock&) = delete;
    InstallerInstanceLock& operator=(const InstallerInstanceLock&) = delete;

    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};
