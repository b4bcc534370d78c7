// A console reporter that also keeps each benchmark's time per iteration (the median when run with
// repetitions, else the one run), so a benchmark program can print its ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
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
                // "BM_Name", or "BM_Name/10000" for a run with arguments.
                std::string name = r.run_name.function_name;
                if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
                if (r.run_type == Run::RT_Aggregate || !medians.count(name)) times[name] = r.GetAdjustedRealTime();
                if (r.run_type == Run::RT_Aggregate) medians.insert(name);
            }
    }

    // The time of `ours` over the time of `base`; 0 when either did not run (a filter left it out).
    double ratio(const std::string& ours, const std::string& base) const {
        const auto a = times.find(ours), b = times.find(base);
        if (a == times.end() || b == times.end() || b->second <= 0) return 0;
        return a->second / b->second;
    }

    // Prints "ours / base = r" when both ran.
    void print_ratio(const std::string& ours, const std::string& base) const {
        if (const double r = ratio(ours, base); r > 0) std::printf("%s / %s = %.3f\n", ours.c_str(), base.c_str(), r);
    }

    std::map<std::string, double> times;
    std::set<std::string> medians;
};
