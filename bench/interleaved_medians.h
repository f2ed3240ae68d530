#pragma once

// Shared by the benchmarks that compare the installer with a plain tool: the
// repetitions of all benchmarks run interleaved, so each side sees the same
// load on a busy machine, and the medians are compared.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qb::bench {

inline void initializeInterleaved(int argc, char** argv)
{
    std::vector<char*> arguments(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
}

// Runs what is registered; each benchmark's median real time (in its unit)
// by function name.
inline std::map<std::string, double> runForMedians()
{
    class MedianReporter : public benchmark::ConsoleReporter {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                    medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        std::map<std::string, double> medians;
    };
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return reporter.medians;
}

}  // namespace qb::bench
