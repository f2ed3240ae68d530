/*
 * Turns the callbacks of an HTTP download into progress reports and a final result. didWriteData
 * records the byte count that later failures report; didFinishDownloadingTo checks the response
 * and moves the file to its own name; didCompleteWithError translates transport errors into
 * install failures. Each ending goes through completion_, and no flag here marks a download as
 * ended, so the completion must cope with a second call, as DownloadCompletion does. delegateFor
 * wires these methods to the client.
 */
#include "engine/download_observer.h"

#include <algorithm>
#include <stdexcept>

#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "foundation/network_failure.h"
#include "platform/file_manager.h"
#include "platform/refused_redirect_error.h"
#include "platform/temporary_directory.h"
#include "platform/url_components.h"
#include "platform/url_error.h"
#include "platform/uuid.h"

namespace {

// The rate's divisor never drops below this, so the first chunk cannot divide by zero.
constexpr double kMinimumElapsedSeconds = 0.001;

}  // namespace

// The clock starts at construction, so the time spent connecting counts towards the rate.
DownloadObserver::DownloadObserver(std::int64_t expectedBytes, std::string expectedHost,
                                   ProgressCallback progress, Completion completion)
    : expectedBytes_(expectedBytes),
      expectedHost_(std::move(expectedHost)),
      progress_(std::move(progress)),
      completion_(std::move(completion)),
      startedAt_(std::chrono::steady_clock::now())
{
}

void DownloadObserver::didWriteData(std::int64_t, std::int64_t totalBytesWritten,
                                    std::int64_t totalBytesExpectedToWrite)
{
    // Stored before the early return below, so a failure can still report the bytes when the total
    // is unknown.
    latestCompletedBytes_ = totalBytesWritten;
    // The server's length wins; the expected size stands in when none was announced.
    const std::int64_t total = totalBytesExpectedToWrite > 0 ? totalBytesExpectedToWrite : expectedBytes_;
    if (total <= 0) return;

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
    // An average since the start, not a momentary speed: 5,000,000 bytes after 2 seconds give
    // 2,500,000 per second.
    const double rate = static_cast<double>(totalBytesWritten) / std::max(elapsed, kMinimumElapsedSeconds);
    const DownloadProgress snapshot{totalBytesWritten, total, rate};
    if (progress_) progress_(snapshot);

    // Limits the log to one line per ten percent: 37% falls in bucket 3, and a jump from 9% to 35%
    // writes a single line. The progress callback above still runs for each chunk.
    const std::int64_t bucket = snapshot.percent() / 10;
    if (bucket > lastLoggedBucket_) {
        lastLoggedBucket_ = bucket;
        InstallerLog::write("Download progress: " + std::to_string(snapshot.percent()) + "% (" +
                            snapshot.detail() + ")");
    }
}

// Only a plain 200 passes, so partial content (206) is refused. The response's address must use
// https, and its host must equal the expected one exactly, with no allowance for subdomains.
bool DownloadObserver::accepts(const platform::HttpResponseHead& response) const
{
    if (response.statusCode != 200) return false;
    const auto parts = platform::parseUrl(response.url);
    if (!parts || parts->scheme != "https") return false;
    return parts->host && *parts->host == expectedHost_;
}

void DownloadObserver::refuseResponse(std::optional<std::int64_t> status)
{
    completion_(std::make_exception_ptr(networkResponseFailure(TelemetryStage::payloadDownload, status,
                                                               L10n::text("error.download_response"),
                                                               latestCompletedBytes_, expectedBytes_)));
}

void DownloadObserver::didFinishDownloadingTo(const platform::HttpResponseHead& response,
                                              const std::filesystem::path& location)
{
    if (!accepts(response)) {
        // Discarded before the caller hears of the rejection, so it never finds the body lying around.
        std::error_code ignored;
        std::filesystem::remove(location, ignored);
        // A status of zero or less means none was received and is reported as absent.
        const auto status =
            response.statusCode > 0 ? std::optional<std::int64_t>(response.statusCode) : std::nullopt;
        refuseResponse(status);
        return;
    }
    try {
        // A fresh UUID keeps downloads from colliding on a name.
        const auto destination = platform::temporaryDirectory() / (platform::uuidString() + ".dmg");
        platform::FileManager::moveItem(location, destination);
        // Leaves reading and writing to the owner alone.
        platform::FileManager::setPosixPermissions(destination, 0600);
        InstallerLog::write("Download completed: " + destination.filename().string());
        completion_(destination);
    } catch (const std::exception& error) {
        InstallerLog::write(std::string("Download file move failed: ") + error.what());
        // A failed move or permission change is passed on unchanged, not dressed up as a network
        // failure.
        completion_(std::current_exception());
    }
}

void DownloadObserver::didCompleteWithError(const std::exception_ptr& error)
{
    // No error means the transfer itself ended normally; the result comes from
    // didFinishDownloadingTo.
    if (!error) return;
    try {
        // Rethrown only to sort the error by type; the specific handlers have to stand before the
        // general one.
        std::rethrow_exception(error);
    } catch (const platform::RefusedRedirectError& refused) {
        // Not followed; refused as a final address on another scheme would be, and as quietly.
        refuseResponse(refused.statusCode());
    } catch (const platform::UrlError& urlError) {
        // A cancel gets its own failure kind, so it is not reported as a network fault.
        if (urlError.code() == platform::UrlError::cancelled) {
            InstallerLog::write("Download canceled");
            completion_(std::make_exception_ptr(InstallFailure::cancelled(
                TelemetryStage::payloadDownload, latestCompletedBytes_, expectedBytes_)));
            return;
        }
        if (urlError.code() == platform::UrlError::cannotParseResponse) {
            // A status line the client could not read: a response without a status, refused as quietly.
            refuseResponse(std::nullopt);
            return;
        }
        InstallerLog::write(std::string("Download failed: ") + urlError.what());
        completion_(std::make_exception_ptr(networkFailure(TelemetryStage::payloadDownload, urlError,
                                                           latestCompletedBytes_, expectedBytes_)));
    } catch (const std::exception& other) {
        InstallerLog::write(std::string("Download failed: ") + other.what());
        completion_(std::make_exception_ptr(
            networkFailure(TelemetryStage::payloadDownload, other, latestCompletedBytes_, expectedBytes_)));
    } catch (...) {
        const std::runtime_error unknown(platform::UrlError::description(platform::UrlError::unknown));
        InstallerLog::write(std::string("Download failed: ") + unknown.what());
        completion_(std::make_exception_ptr(
            networkFailure(TelemetryStage::payloadDownload, unknown, latestCompletedBytes_, expectedBytes_)));
    }
}

// Each callback captures the shared pointer by value, so the observer lives as long as the client
// holds any of them.
platform::HttpDownloadDelegate DownloadObserver::delegateFor(
    const std::shared_ptr<DownloadObserver>& observer)
{
    platform::HttpDownloadDelegate delegate;
    delegate.didWriteData = [observer](std::int64_t bytes, std::int64_t total, std::int64_t expected) {
        observer->didWriteData(bytes, total, expected);
    };
    delegate.didFinishDownloading = [observer](const platform::HttpResponseHead& response,
                                               const std::filesystem::path& file) {
        observer->didFinishDownloadingTo(response, file);
    };
    delegate.didComplete = [observer](const std::exception_ptr& error) {
        observer->didCompleteWithError(error);
    };
    return delegate;
}
