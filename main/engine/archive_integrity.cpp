/*
 * Reads an archive once from front to back, counting its bytes and feeding a SHA-512 digest in the
 * same pass, so size and hash describe the same data. archiveMatches reports a mismatch as false
 * and lets read errors and cancellation escape as exceptions; verifyArchive calls it and turns
 * false into a telemetry failure. ReadOnlyFile owns the descriptor for the length of the pass and
 * closes it on every way out.
 */
#include "engine/archive_integrity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <system_error>

#include "engine/verification_cancellation.h"
#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/sha512.h"

namespace InstallerEngine {

namespace {

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& file)
        // O_NONBLOCK: a FIFO planted at the path must fail, not hang the worker.
        : fd_(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))
    {
        // Throwing from the constructor means the destructor does not run, so close never sees -1.
        if (fd_ < 0)
            throw std::filesystem::filesystem_error("cannot open", file,
                                                    std::error_code(errno, std::generic_category()));
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~ReadOnlyFile() { ::close(fd_); }
    // One object owns the descriptor; a copy would close the same number twice.
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool archiveMatches(const std::filesystem::path& archive, const Release& release,
                    VerificationCancellation* cancellation)
{
    const ReadOnlyFile file(archive);
    platform::Sha512 digest;
    std::int64_t count = 0;
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kArchiveHashChunkBytes);
    for (;;) {
        const ssize_t length = ::read(file.get(), chunk.get(), kArchiveHashChunkBytes);
        if (length < 0) {
            // A signal interrupted the call before it delivered data, so the read is repeated.
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error("cannot read", archive,
                                                    std::error_code(errno, std::generic_category()));
        }
        if (length == 0) break;
        if (cancellation) cancellation->check();
        count += length;  // bounded by what a file system can hold, far below 2^63
        digest.update(chunk.get(), static_cast<std::size_t>(length));
    }
    // Covers an empty file, which never reaches the check inside the loop, and a cancel that
    // arrived during the last update.
    if (cancellation) cancellation->check();
    const std::string text = digest.finalBase64();
    return count == release.size && text == release.sha512;
}

void verifyArchive(const std::filesystem::path& archive, const Release& release,
                   VerificationCancellation& cancellation)
{
    if (!archiveMatches(archive, release, &cancellation))
        throw InstallFailure::telemetry(TelemetryStage::payloadVerifyHash,
                                        L10n::text("error.download_verification"));
}

}  // namespace InstallerEngine
