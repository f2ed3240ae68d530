// Verifies signed bundles with `codesign --verify --deep --strict` (the
// stand-in the installer runs) and hashes the same files with
// `openssl dgst -sha256`, one process per core through `xargs -P`, with the
// runs of both sides interleaved. Prints, last, the ratio of their medians for
// each layout and the cost per 1,000 files as the file count grows, and what
// `codesign -dv --verbose=4` (the signing display the installer reads the
// team from, which leaves the resources to --verify) costs beside --verify.
//   flat       500 MB in 5,000 files
//   framework  the same content inside a nested, signed framework
//   plugins    the same content spread over 500 nested, signed plug-in bundles
//   files1k, files10k, files50k   10 kB files, for the growth with file count
// QB_BENCH_DIR chooses where the bundles are made (default: the temporary
// directory). The file list for xargs is made before timing; both sides read
// from the page cache (a first, untimed pass warms it).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_folders.h"
#include "interleaved_medians.h"
#include "platform/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTeam = "QBTEST0001";

struct Layout {
    std::string name;
    int bundles = 0;      // nested bundles holding the content; 0: the app itself
    int directories = 0;  // per content bundle
    int filesPerDirectory = 0;
    std::size_t fileBytes = 0;
    fs::path app;
    fs::path fileList;  // NUL-separated paths of every regular file
    std::size_t files = 0;
};

std::vector<Layout>& layouts()
{
    static std::vector<Layout> all = {
        {"flat", 0, 50, 100, 100'000},     {"framework", 1, 50, 100, 100'000},
        {"plugins", 500, 1, 10, 100'000},  {"files1k", 0, 10, 100, 10'000},
        {"files10k", 0, 100, 100, 10'000}, {"files50k", 0, 500, 100, 10'000},
    };
    return all;
}

fs::path benchRoot() { return qb::bench::benchRoot("codesign-verify"); }
using qb::bench::buildDirectory;
fs::path codesignTool() { return buildDirectory() / "Quillbox Installer.app/Contents/Helpers/codesign"; }

int cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::string runTool(const fs::path& program, const std::vector<std::string>& arguments)
{
    auto child = platform::ChildProcess::launch(program, arguments);
    std::string output = child->readOutput();
    if (child->wait() != platform::ChildProcess::Termination{}) {
        std::fprintf(stderr, "%s failed: %s\n", program.c_str(), output.c_str());
        std::exit(1);
    }
    return output;
}

// Incompressible content, different in every file.
void writeContent(const fs::path& folder, const Layout& layout, std::uint64_t& state)
{
    std::vector<std::uint64_t> block(layout.fileBytes / sizeof(std::uint64_t) + 1);
    for (int directory = 0; directory < layout.directories; ++directory) {
        const fs::path group = folder / ("group" + std::to_string(directory));
        fs::create_directories(group);
        for (int file = 0; file < layout.filesPerDirectory; ++file) {
            for (auto& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            std::ofstream(group / ("file" + std::to_string(file) + ".bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(block.data()),
                       static_cast<std::streamsize>(layout.fileBytes));
        }
    }
}

// The sample app holding the layout's content, signed deeply by the test team.
void makeBundle(Layout& layout)
{
    const fs::path fixtures = buildDirectory() / "fixture-tools" / "qb-make-fixture";
    layout.app = benchRoot() / layout.name / "Quillbox.app";
    runTool(fixtures, {"app", "--variant", "unsigned", "--out", layout.app.string()});
    std::uint64_t state = 0x9E3779B97F4A7C15ull + layout.name.size();
    if (layout.bundles == 0) {
        writeContent(layout.app / "Contents/Resources", layout, state);
    } else {
        const bool framework = layout.bundles == 1;
        for (int i = 0; i < layout.bundles; ++i) {
            const fs::path nested =
                framework ? layout.app / "Contents/Frameworks/QuillboxCore.framework"
                          : layout.app / "Contents/PlugIns" / ("PlugIn" + std::to_string(i) + ".bundle");
            runTool(fixtures, {"app", "--variant", "unsigned", "--no-build-info", "--bundle-id",
                               "ai.quillbox.nested" + std::to_string(i), "--out", nested.string()});
            writeContent(nested / "Contents/Resources", layout, state);
        }
    }
    const fs::path keys = benchRoot() / "keys";
    const fs::path authority = buildDirectory() / "test-pki";
    if (!fs::exists(keys))
        runTool(fixtures, {"cert", "--issuer", authority.string(), "--team", kTeam, "--out", keys.string()});
    runTool(codesignTool(), {"--sign", (keys / "team.key").string(), "--cert", (keys / "team.pem").string(),
                             "--chain", (authority / "ca.pem").string(), "--deep", layout.app.string()});

    layout.fileList = benchRoot() / layout.name / "files";
    std::ofstream list(layout.fileList, std::ios::binary);
    for (const auto& item : fs::recursive_directory_iterator(layout.app)) {
        if (!item.is_regular_file() || item.is_symlink()) continue;
        list << item.path().string() << '\0';
        ++layout.files;
    }
}

void runCodesign(benchmark::State& state, const Layout* layout, const std::vector<std::string>& arguments)
{
    for (auto _ : state) {
        auto child = platform::ChildProcess::launch(codesignTool(), arguments);
        const std::string output = child->readOutput();
        if (child->wait() != platform::ChildProcess::Termination{}) {
            state.SkipWithError(("codesign refused the bundle: " + output).c_str());
            break;
        }
    }
    state.counters["files"] = static_cast<double>(layout->files);
}

// The whole verification the installer asks for, as a separate process.
void codesignVerify(benchmark::State& state, const Layout* layout)
{
    runCodesign(state, layout, {"--verify", "--deep", "--strict", layout->app.string()});
}

void codesignDisplay(benchmark::State& state, const Layout* layout)
{
    runCodesign(state, layout, {"-dv", "--verbose=4", layout->app.string()});
}

// The same files hashed by OpenSSL's own tool, split evenly over one process per core.
std::vector<std::string> opensslArguments(const Layout& layout)
{
    const std::size_t perProcess = (layout.files + cores() - 1) / cores();
    return {"-0",
            "-a",
            layout.fileList.string(),
            "-s",
            "1048576",
            "-P",
            std::to_string(cores()),
            "-n",
            std::to_string(perProcess),
            "openssl",
            "dgst",
            "-sha256"};
}

void opensslDigests(benchmark::State& state, const Layout* layout)
{
    const auto arguments = opensslArguments(*layout);
    for (auto _ : state) {
        auto child = platform::ChildProcess::launch("/usr/bin/xargs", arguments);
        benchmark::DoNotOptimize(child->readOutput());
        if (child->wait() != platform::ChildProcess::Termination{}) {
            state.SkipWithError("openssl failed");
            break;
        }
    }
    state.counters["files"] = static_cast<double>(layout->files);
}

}  // namespace

int main(int argc, char** argv)
{
    qb::bench::initializeInterleaved(argc, argv);
    for (auto& layout : layouts()) {
        makeBundle(layout);
        runTool("/usr/bin/xargs", opensslArguments(layout));  // warms the page cache
        const int iterations = layout.files > 20'000 ? 1 : 3;
        benchmark::RegisterBenchmark(("codesign/" + layout.name).c_str(), codesignVerify, &layout)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations)
            ->Repetitions(7)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("codesign-dv/" + layout.name).c_str(), codesignDisplay, &layout)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations)
            ->Repetitions(7)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("openssl/" + layout.name).c_str(), opensslDigests, &layout)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations)
            ->Repetitions(7)
            ->UseRealTime();
    }
    std::map<std::string, double> medians = qb::bench::runForMedians();

    std::printf("\n%d cores; medians of interleaved runs\n", cores());
    for (const auto& layout : layouts()) {
        const double codesign = medians["codesign/" + layout.name];
        const double openssl = medians["openssl/" + layout.name];
        if (layout.name.starts_with("files")) continue;
        std::printf(
            "%-10s %6zu files: codesign --verify --deep --strict %8.1f ms, openssl -P%d %8.1f ms, "
            "ratio %.2f (goal: at most 1.5)\n",
            layout.name.c_str(), layout.files, codesign, cores(), openssl, codesign / openssl);
    }
    for (const auto& layout : layouts()) {
        const double verify = medians["codesign/" + layout.name];
        const double display = medians["codesign-dv/" + layout.name];
        std::printf("%-10s %6zu files: codesign -dv %8.1f ms, %.3f of --verify\n", layout.name.c_str(),
                    layout.files, display, display / verify);
    }
    // Linear growth: each step up in file count costs the same per added file.
    const Layout* previous = nullptr;
    for (const auto& layout : layouts()) {
        if (!layout.name.starts_with("files")) continue;
        const double codesign = medians["codesign/" + layout.name];
        const double openssl = medians["openssl/" + layout.name];
        std::printf("%-10s %6zu files: codesign %8.1f ms, openssl -P%d %8.1f ms, ratio %.2f",
                    layout.name.c_str(), layout.files, codesign, cores(), openssl, codesign / openssl);
        if (previous) {
            const double added = static_cast<double>(layout.files - previous->files) / 1000;
            std::printf("; %.2f ms per 1,000 files added since %s",
                        (codesign - medians["codesign/" + previous->name]) / added, previous->name.c_str());
        }
        std::printf("\n");
        previous = &layout;
    }
    std::error_code ignored;
    fs::remove_all(benchRoot(), ignored);
    benchmark::Shutdown();
    return 0;
}
