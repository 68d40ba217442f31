#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A benchmark's median wall and CPU time in milliseconds (its only run's when it ran once).
struct Median {
  double wall_ms = 0;
  double cpu_ms = 0;
};
using Medians = std::map<std::string, Median>;

// The console table, then a summary that compares the medians with their baseline and target.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::function<void(const Medians&)> summary)
      : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median" || (run.aggregate_name.empty() && run.repetitions <= 1))
        medians_[run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                                run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(medians_);
  }

 private:
  std::function<void(const Medians&)> summary_;
  Medians medians_;
};
