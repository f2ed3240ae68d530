/*
 * Fetches a release's payload as a coroutine: it checks the address, wires up one transfer and
 * suspends until that transfer reports its end. The observer is the task's delegate and passes the
 * final result to the completion object, which was built from the cancellation handle and the
 * continuation awaited here. A bad address throws before a task exists.
 */
#include "engine/payload_download.h"

#include <QUrl>

#include "engine/download_completion.h"
#include "engine/download_observer.h"
#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/http_client_url.h"
#include "platform/temporary_directory.h"

namespace InstallerEngine {
namespace {

// The last component of the address's path, decoded ("" when there is none).
std::string lastPathComponent(const std::string& url)
{
    QString path = QUrl(QString::fromStdString(url)).path(QUrl::FullyDecoded);
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    // A path of nothing but slashes has been cut down to "/", which the line below would turn into
    // the empty text.
    if (path == "/") return "/";
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole path.
    return path.mid(path.lastIndexOf('/') + 1).toStdString();
}

}  // namespace

QCoro::Task<std::filesystem::path> download(Release release,
                                            std::shared_ptr<DownloadCancellation> cancellation,
                                            std::function<void(const DownloadProgress&)> progress)
{
    const auto parts = platform::splitHttpUrl(release.url);
    if (!parts || !QUrl(QString::fromStdString(release.url), QUrl::StrictMode).isValid())
        throw InstallFailure::message(L10n::text("error.release_url"));
    if (parts->scheme != "https") throw InstallFailure::message(L10n::text("error.release_https"));

    // Only the last path component is logged, which leaves the host and query out of the record.
    InstallerLog::write("Starting payload download: " + lastPathComponent(release.url) +
                        ", expectedBytes=" + std::to_string(release.size));

    platform::Continuation<std::filesystem::path> finished;
    auto completion = std::make_shared<DownloadCompletion>(cancellation, finished);
    auto observer = std::make_shared<DownloadObserver>(
        release.size, parts->host.value_or(""), std::move(progress),
        [completion](DownloadResult result) { (*completion)(std::move(result)); });
    platform::HttpRequest request;
    request.url = release.url;
    auto task = platform::HttpDownloadTask::create(std::move(request), platform::temporaryDirectory(),
                                                   DownloadObserver::delegateFor(observer));
    // Attached before the start, so the handle knows the task for as long as the transfer runs.
    cancellation->attach(task);
    task->start();
    co_return co_await finished;
}

}  // namespace InstallerEngine
