// Hashes a 1 GiB file with archiveMatches, with `openssl dgst -sha512` and with
// coreutils `sha512sum` (which has no SHA instructions), and measures
// OpenSSL's in-memory SHA-512 on one core (`openssl speed -evp sha512`, the
// limit for one stream), all interleaved in one run; prints the throughput
// ratios of the medians last. QB_BENCH_DIR chooses where the file is made
// (default: the temporary directory). The file is read once before timing,
// so every side reads it from the page cache and only hashing is compared.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/archive_integrity.h"
#include "foundation/release.h"
#include "interleaved_medians.h"
#include "platform/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kFileBytes = std::int64_t{1} << 30;

const fs::path& archivePath()
{
    static const fs::path path = [] {
        const char* chosen = std::getenv("QB_BENCH_DIR");
        const fs::path base = chosen && *chosen ? fs::path(chosen) : fs::temp_directory_path();
        std::string pattern = (base / "qb-archive-hash-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        fs::path file = fs::path(pattern) / "payload.dmg";
        std::ofstream out(file, std::ios::binary);
        std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
        std::uint64_t state = 0x2545F4914F6CDD1Dull;
        for (std::int64_t written = 0; written < kFileBytes; written += 1 << 20) {
            for (auto& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
        return file;
    }();
    return path;
}

// The release the file is: its size and (from a first, untimed pass) digest.
const Release& releaseOfArchive()
{
    static const Release release = [] {
        auto child =
            platform::ChildProcess::launch("/usr/bin/sha512sum", {"--binary", archivePath().string()});
        const std::string output = child->readOutput();
        child->wait();
        // sha512sum's hex digest in the manifest's base64 form.
        std::vector<unsigned char> digest;
        for (std::size_t i = 0; i < 128; i += 2)
            digest.push_back(static_cast<unsigned char>(std::stoi(output.substr(i, 2), nullptr, 16)));
        std::string base64(88, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest.data(),
                        static_cast<int>(digest.size()));
        Release result;
        result.size = kFileBytes;
        result.sha512 = base64;
        return result;
    }();
    return release;
}

void archiveMatches(benchmark::State& state)
{
    const Release& release = releaseOfArchive();
    for (auto _ : state) {
        if (!InstallerEngine::archiveMatches(archivePath(), release, nullptr)) {
            state.SkipWithError("archiveMatches disagrees with sha512sum");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void sha512sum(benchmark::State& state)
{
    releaseOfArchive();
    for (auto _ : state) {
        auto child =
            platform::ChildProcess::launch("/usr/bin/sha512sum", {"--binary", archivePath().string()});
        benchmark::DoNotOptimize(child->readOutput());
        if (child->wait() != platform::ChildProcess::Termination{}) {
            state.SkipWithError("sha512sum failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void opensslDgst(benchmark::State& state)
{
    releaseOfArchive();
    for (auto _ : state) {
        auto child = platform::ChildProcess::launch("/usr/bin/openssl",
                                                    {"dgst", "-sha512", "-binary", archivePath().string()});
        benchmark::DoNotOptimize(child->readOutput());
        if (child->wait() != platform::ChildProcess::Termination{}) {
            state.SkipWithError("openssl dgst failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// The time OpenSSL's SHA-512 would take over the file's bytes in memory, at
// the rate `openssl speed` measures in 1 MiB blocks on one core; by wall
// clock (-elapsed), as the other sides are timed, rather than by its default
// of CPU time, which a busy machine would not slow down.
void opensslSpeed(benchmark::State& state)
{
    for (auto _ : state) {
        auto child = platform::ChildProcess::launch(
            "/usr/bin/openssl",
            {"speed", "-elapsed", "-mr", "-seconds", "1", "-bytes", "1048576", "-evp", "sha512"});
        const std::string output = child->readOutput();
        const auto rate = output.rfind(":sha512:");
        if (child->wait() != platform::ChildProcess::Termination{} || rate == std::string::npos) {
            state.SkipWithError("openssl speed failed");
            break;
        }
        const double bytesPerSecond = std::stod(output.substr(rate + 8));
        state.SetIterationTime(static_cast<double>(kFileBytes) / bytesPerSecond);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(opensslSpeed)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseManualTime();
BENCHMARK(opensslDgst)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(sha512sum)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(archiveMatches)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    qb::bench::initializeInterleaved(argc, argv);
    std::map<std::string, double> medians = qb::bench::runForMedians();
    // Medians are times for the same bytes: the throughput ratio is their inverse.
    const auto ratio = [&](const char* other, const char* label, const char* goal) {
        if (medians.count("archiveMatches") && medians.count(other))
            std::printf("archiveMatches throughput / %s throughput (medians): %.3f (%s)\n", label,
                        medians[other] / medians["archiveMatches"], goal);
    };
    ratio("opensslSpeed", "openssl speed -evp sha512, one core in memory", "goal: at least 0.95");
    ratio("opensslDgst", "openssl dgst -sha512", "goal: at least 0.95");
    ratio("sha512sum", "coreutils sha512sum", "goal: at least 1.5");
    std::error_code ignored;
    fs::remove_all(archivePath().parent_path(), ignored);
    benchmark::Shutdown();
    return 0;
}
