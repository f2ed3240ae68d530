// Downloads one payload through InstallerEngine::download and prints the
// figures that bench/download_vs_curl.sh compares with curl:
//   seconds=<wall time of the download> bytes=<file size> peak_rss_kib=<process high-water mark> file=<path>
// Usage: download_payload <https url> <expected bytes>
// Trust comes from SSL_CERT_FILE; the file lands in the private temporary
// directory under TMPDIR and is left there: the caller removes it outside its
// timing, as it does curl's.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/payload_download.h"
#include "platform/main_task.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <https url> <expected bytes>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    Release release;
    release.url = argv[1];
    release.size = std::stoll(argv[2]);

    int status = 1;
    auto task = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        auto cancellation = std::make_shared<DownloadCancellation>();
        std::function<void(const DownloadProgress&)> progress = [](const DownloadProgress&) {};
        const auto started = std::chrono::steady_clock::now();
        try {
            auto downloading = InstallerEngine::download(release, cancellation, progress);
            const auto file = co_await downloading;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const auto bytes = std::filesystem::file_size(file);
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("seconds=%.3f bytes=%ju peak_rss_kib=%ld file=%s\n", seconds,
                        static_cast<std::uintmax_t>(bytes), usage.ru_maxrss, file.c_str());
            status = 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "download failed: %s\n", error.what());
        }
    });
    task.onFinished([] { QCoreApplication::quit(); });
    if (task.isRunning()) app.exec();
    return status;
}
