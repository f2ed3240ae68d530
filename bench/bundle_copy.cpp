// Copies a signed 500 MB bundle of 5,000 files with the copy the install uses
// and with `cp -a`, in one run, and prints the ratio of their times; times
// flushing a fresh copy of it to disk, with 300 MB of other unwritten data
// waiting on the same volume (as the download and the extracted image are
// during an install), three ways: the install's flush (an fsync of each file
// and folder on several threads), an fsync of each one after the other, and one
// syncfs of the volume; then times the whole install of that
// bundle (staged copy, signature, team and assessment checks by the stand-in
// tools with the flush beside them, swap, origin file).
// QB_BENCH_DIR chooses where the bundle is made (default: the temporary
// directory); copies and installs land on the same volume as the bundle.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_folders.h"
#include "engine/install_transaction.h"
#include "interleaved_medians.h"
#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/file_manager.h"
#include "platform/system_tools.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDirectories = 50;
constexpr int kFilesPerDirectory = 100;
constexpr std::size_t kFileBytes = 100'000;
constexpr const char* kTeam = "QBTEST0001";

fs::path benchRoot() { return qb::bench::benchRoot("bundle-copy"); }
using qb::bench::buildDirectory;

void runTool(const fs::path& program, const std::vector<std::string>& arguments)
{
    auto child = platform::ChildProcess::launch(program, arguments);
    const std::string output = child->readOutput();
    if (child->wait() != platform::ChildProcess::Termination{}) {
        std::fprintf(stderr, "%s failed: %s\n", program.c_str(), output.c_str());
        std::exit(1);
    }
}

// The sample app with 5,000 incompressible files added (so no file system
// can shortcut the copy), signed by the test team.
fs::path makeBundle()
{
    fs::path bundle = benchRoot() / "Quillbox.app";
    if (fs::exists(bundle)) return bundle;
    const fs::path fixtures = buildDirectory() / "fixture-tools" / "qb-make-fixture";
    runTool(fixtures, {"app", "--variant", "unsigned", "--out", bundle.string()});
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<std::uint64_t> block(kFileBytes / sizeof(std::uint64_t) + 1);
    for (int directory = 0; directory < kDirectories; ++directory) {
        const fs::path folder = bundle / "Contents/Resources" / ("group" + std::to_string(directory));
        fs::create_directories(folder);
        for (int file = 0; file < kFilesPerDirectory; ++file) {
            for (auto& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            std::ofstream(folder / ("file" + std::to_string(file) + ".bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(block.data()), kFileBytes);
        }
        fs::create_symlink("group0/file0.bin",
                           bundle / "Contents/Resources" / ("link" + std::to_string(directory)));
    }
    const fs::path keys = benchRoot() / "keys";
    const fs::path authority = buildDirectory() / "test-pki";
    runTool(fixtures, {"cert", "--issuer", authority.string(), "--team", kTeam, "--out", keys.string()});
    runTool(platform::systemToolPath("/usr/bin/codesign"),
            {"--sign", (keys / "team.key").string(), "--cert", (keys / "team.pem").string(), "--chain",
             (authority / "ca.pem").string(), bundle.string()});
    return bundle;
}

// Times `makeCopy(bundle, target)` per iteration; removing the result (and
// flushing its write-back) is not timed.
template <typename MakeCopy>
void timeCopies(benchmark::State& state, const fs::path& target, MakeCopy makeCopy)
{
    const fs::path bundle = makeBundle();
    fs::create_directories(target.parent_path());
    ::sync();
    for (auto _ : state) {
        if (!makeCopy(bundle, target)) {
            state.SkipWithError("the copy failed");
            break;
        }
        state.PauseTiming();
        platform::FileManager::removeItem(target);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDirectories *
                            kFilesPerDirectory * static_cast<std::int64_t>(kFileBytes));
}

void platformCopy(benchmark::State& state)
{
    timeCopies(state, benchRoot() / "PlatformCopy.app", [](const fs::path& bundle, const fs::path& target) {
        platform::FileManager::copyItem(bundle, target);
        return true;
    });
}

void cpArchive(benchmark::State& state)
{
    timeCopies(state, benchRoot() / "CpCopy.app", [](const fs::path& bundle, const fs::path& target) {
        auto child = platform::ChildProcess::launch("/bin/cp", {"-a", bundle.string(), target.string()},
                                                    {.captureOutput = false});
        return child->wait() == platform::ChildProcess::Termination{};
    });
}

constexpr std::size_t kOtherUnwrittenBytes = 300'000'000;

// Data written beside the copy and not flushed, as an install's download is.
void writeOtherData(const fs::path& file)
{
    std::vector<char> block(1 << 20, '\x5a');
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kOtherUnwrittenBytes; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// Times only the flush of a fresh copy of the bundle; the copy and the other
// data before it and the removal after it are not timed.
template <typename Flush>
void timeFlushes(benchmark::State& state, Flush flush)
{
    const fs::path bundle = makeBundle();
    const fs::path target = benchRoot() / "Flushed.app";
    const fs::path other = benchRoot() / "other-data";
    ::sync();
    for (auto _ : state) {
        state.PauseTiming();
        writeOtherData(other);
        platform::FileManager::copyItem(bundle, target);
        state.ResumeTiming();
        flush(target);
        state.PauseTiming();
        platform::FileManager::removeItem(target);
        fs::remove(other);
        ::sync();
        state.ResumeTiming();
    }
}

// An fsync of each file and folder of the tree, one after the other,
// children before their folder.
void fsyncTree(int parent, const char* name)
{
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) std::exit(1);
    if (S_ISLNK(status.st_mode)) return;  // kept by its folder's flush
    const int fd = ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    if (S_ISDIR(status.st_mode)) {
        DIR* directory = ::fdopendir(::dup(fd));
        if (!directory) std::exit(1);
        while (const dirent* entry = ::readdir(directory))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                fsyncTree(fd, entry->d_name);
        ::closedir(directory);
    }
    if (::fsync(fd) != 0) std::exit(1);
    ::close(fd);
}

void flushByFsyncOfEach(benchmark::State& state)
{
    timeFlushes(state, [](const fs::path& target) { fsyncTree(AT_FDCWD, target.c_str()); });
}

void flushBySyncfs(benchmark::State& state)
{
    timeFlushes(state, [](const fs::path& target) {
        const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) std::exit(1);
        ::close(fd);
    });
}

void flushAsInstall(benchmark::State& state)
{
    timeFlushes(state, [](const fs::path& target) { platform::FileManager::synchronize(target, true); });
}

// Milliseconds each install spent from the start of its staged copy's flush
// (the copy done) to the move into place: the checks with the flush beside them.
std::vector<double>& flushesInInstalls()
{
    static std::vector<double> flushes;
    return flushes;
}

void install(benchmark::State& state)
{
    Release release;
    release.version = "1.2.3";
    release.bundleId = "ai.quillbox.desktop";
    release.teamId = kTeam;
    release.appName = "Quillbox.app";
    Entry entry;
    entry.region = "global";
    entry.kind = "personal";
    // From the start of the flush inside the install to the move into place.
    std::chrono::steady_clock::time_point flushStarted;
    platform::FileManager::setFaultHook([&](platform::FileManager::Operation operation,
                                            const fs::path& item) {
        using Operation = platform::FileManager::Operation;
        if (operation == Operation::synchronize && item.filename().string().starts_with(".quillbox-stage-"))
            flushStarted = std::chrono::steady_clock::now();
        if (operation == Operation::move && item.filename() == "Quillbox.app")
            flushesInInstalls().push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - flushStarted)
                    .count());
    });
    timeCopies(state, benchRoot() / "Applications" / "Quillbox.app",
               [&](const fs::path& bundle, const fs::path& target) {
                   return InstallerEngine::install(bundle, target, release, entry, std::nullopt, false) ==
                          target;
               });
    platform::FileManager::setFaultHook(nullptr);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

BENCHMARK(cpArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(platformCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(flushAsInstall)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(flushByFsyncOfEach)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(flushBySyncfs)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(install)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    qb::bench::initializeInterleaved(argc, argv);
    // The install writes its origin file and log under HOME: keep them in the bench folder.
    ::setenv("HOME", (benchRoot() / "home").c_str(), 1);
    platform::Bundle::setMainBundlePathForTesting(buildDirectory() / "Quillbox Installer.app");
    std::map<std::string, double> medians = qb::bench::runForMedians();
    if (medians.count("platformCopy") && medians.count("cpArchive"))
        std::printf("platform copy time / cp -a time (medians): %.3f (goal: at most 1.2)\n",
                    medians["platformCopy"] / medians["cpArchive"]);
    if (medians.count("flushAsInstall") && medians.count("flushBySyncfs") &&
        medians.count("flushByFsyncOfEach"))
        std::printf(
            "flush of a fresh copy of the bundle with 300 MB of other unwritten data on its volume "
            "(medians): the install's %.0f ms, an fsync of each file and folder in turn %.0f ms, "
            "one syncfs %.0f ms\n",
            medians["flushAsInstall"], medians["flushByFsyncOfEach"], medians["flushBySyncfs"]);
    if (medians.count("install")) {
        std::printf("whole install of the signed bundle (median): %.0f ms", medians["install"]);
        const double flush = median(flushesInInstalls());
        std::printf(", of which checking the staged copy while it is flushed %.0f ms (%.0f%%, median)\n",
                    flush, 100.0 * flush / medians["install"]);
    }
    std::error_code ignored;
    fs::remove_all(benchRoot(), ignored);
    benchmark::Shutdown();
    return 0;
}
