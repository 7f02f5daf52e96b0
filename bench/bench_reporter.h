// A Google Benchmark reporter that keeps the console table and remembers, per benchmark, the
// CPU and real time of one iteration in seconds: the median of the repetitions when a benchmark
// is repeated, else its single run. Benchmarks are named "function/args", plus "/real_time"
// for those timed by the wall clock.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace karvello::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
            const Times t{r.GetAdjustedCPUTime() / unit, r.GetAdjustedRealTime() / unit};
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") median_[Key(r)] = t;
            } else if (r.iterations > 0) {
                single_[Key(r)] = t;
            }
        }
    }
    double Cpu(const std::string& name) const { return Find(name).cpu; }
    double Real(const std::string& name) const { return Find(name).real; }
    // The names of the benchmarks that ran, in order.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& [name, t] : median_) names.insert(name);
        for (const auto& [name, t] : single_) names.insert(name);
        return names;
    }

private:
    // "name/args[/real_time]", without the "repeats:N" that repetitions add to the name.
    static std::string Key(const Run& r) {
        std::string k = r.run_name.function_name;
        if (!r.run_name.args.empty()) k += "/" + r.run_name.args;
        if (!r.run_name.time_type.empty()) k += "/" + r.run_name.time_type;
        return k;
    }
    struct Times {
        double cpu = NAN;
        double real = NAN;
    };
    Times Find(const std::string& name) const {
        if (const auto it = median_.find(name); it != median_.end()) return it->second;
        if (const auto it = single_.find(name); it != single_.end()) return it->second;
        return {};
    }
    std::map<std::string, Times> median_;
    std::map<std::string, Times> single_;
};

}  // namespace karvello::bench
