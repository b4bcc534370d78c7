// A console reporter that also keeps each benchmark's time per iteration (the median when run with
// repetitions, else the one run), so a benchmark program can print its ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
                const std::string name = r.run_name.function_name;
                if (r.run_type == Run::RT_Aggregate || !medians.count(name)) times[name] = r.GetAdjustedRealTime();
                if (r.run_type == Run::RT_Aggregate) medians.insert(name);
            }
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};
