// The memory a manifest costs: fetches one through InstallerEngine::manifest,
// or decodes one from a file through Manifest::fromJson, and prints
//   outcome=<decoded | the failure's text> seconds=<wall time> peak_rss_kib=<process high-water mark>
// bench/manifest_memory.sh serves and decodes oversized manifests with it.
// Usage: manifest_memory fetch <https url> | manifest_memory decode <file>
// Trust comes from SSL_CERT_FILE; the entry asks for region "global", kind "personal".

#include <sys/resource.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/manifest_fetch.h"
#include "foundation/manifest.h"
#include "platform/file_contents.h"
#include "platform/main_task.h"

namespace {

void report(const std::string& outcome, std::chrono::steady_clock::time_point started)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("outcome=%s seconds=%.3f peak_rss_kib=%ld\n", outcome.substr(0, 120).c_str(), seconds,
                usage.ru_maxrss);
}

int decodeFile(const char* file)
{
    const auto started = std::chrono::steady_clock::now();
    try {
        const Manifest manifest = Manifest::fromJson(platform::readFileContents(file));
        report("decoded", started);
        return 0;
    } catch (const std::exception& error) {
        report(error.what(), started);
        return 1;
    }
}

int fetch(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Entry entry;
    entry.region = "global";
    entry.kind = "personal";
    entry.manifestURL = argv[2];
    int status = 1;
    auto task = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        const auto started = std::chrono::steady_clock::now();
        try {
            auto fetching = InstallerEngine::manifest(entry, token);
            co_await fetching;
            report("decoded", started);
            status = 0;
        } catch (const std::exception& error) {
            report(error.what(), started);
        }
    });
    task.onFinished([] { QCoreApplication::quit(); });
    if (task.isRunning()) QCoreApplication::exec();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decodeFile(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "fetch") == 0) return fetch(argc, argv);
    std::fprintf(stderr, "usage: %s fetch <https url> | %s decode <file>\n", argv[0], argv[0]);
    return 2;
}
