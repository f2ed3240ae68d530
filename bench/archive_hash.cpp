// Hashes a 1 GiB file with archiveMatches and with `sha512sum`, in one run,
// and prints the throughput ratio. QB_BENCH_DIR chooses where the file is
// made (default: the temporary directory). The file is read once before
// timing, so both read it from the page cache and only hashing is compared.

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

BENCHMARK(sha512sum)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(archiveMatches)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    qb::bench::initializeInterleaved(argc, argv);
    std::map<std::string, double> medians = qb::bench::runForMedians();
    if (medians.count("archiveMatches") && medians.count("sha512sum"))
        std::printf("archiveMatches throughput / sha512sum throughput (medians): %.3f (goal: at least 1.5)\n",
                    medians["sha512sum"] / medians["archiveMatches"]);
    std::error_code ignored;
    fs::remove_all(archivePath().parent_path(), ignored);
    benchmark::Shutdown();
    return 0;
}
