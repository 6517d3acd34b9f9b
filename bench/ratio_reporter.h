#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace qv::bench {

/// Prints as usual and keeps each benchmark's real time per iteration, so a run can report ratios
/// against a baseline measured in the same run. Of a benchmark run in repetitions it keeps the median.
class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            else if (run.aggregate_name == "median")
                m_medians[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }

    void print_ratio(const std::string& name, const std::string& baseline) const
    {
        const bool medians = m_medians.contains(name) && m_medians.contains(baseline);
        const auto& times = medians ? m_medians : m_times;
        const auto a = times.find(name);
        const auto b = times.find(baseline);
        if (a == times.end() || b == times.end() || b->second <= 0)
            return;
        std::printf("%s / %s = %.2f%s\n",
                    name.c_str(),
                    baseline.c_str(),
                    a->second / b->second,
                    medians ? " (medians)" : "");
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, double> m_medians;
};

/// A benchmark program's main: runs what is registered, then prints each (name, baseline) ratio.
inline int
run_with_ratios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, baseline] : pairs)
        reporter.print_ratio(name, baseline);
    benchmark::Shutdown();
    return 0;
}

/// The same, every name against every baseline.
inline int run_with_ratios(int argc,
                           char** argv,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>& baselines)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& name : names)
        for (const auto& baseline : baselines)
            pairs.emplace_back(name, baseline);
    return run_with_ratios(argc, argv, pairs);
}

} // namespace qv::bench
