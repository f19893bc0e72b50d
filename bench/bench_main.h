#pragma once
// The main of every benchmark: runs what the command line selects and exits
// with 1 when any benchmark reported an error (a missing input, a failed
// read), so a run that measured nothing never looks like a pass.
#include <benchmark/benchmark.h>

#include <vector>

namespace sorvane::bench {

class FailureCountingReporter : public ::benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (Failed(r)) ++failures_;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  int failures() const { return failures_; }

 private:
  // Google Benchmark 1.8 replaced `error_occurred` with `skipped`.
  template <class R>
  static bool Failed(const R& r) {
    if constexpr (requires { r.error_occurred; }) {
      return r.error_occurred;
    } else {
      return r.skipped == ::benchmark::internal::SkippedWithError;
    }
  }
  int failures_ = 0;
};

inline int RunBenchmarks(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FailureCountingReporter reporter;
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  return reporter.failures() > 0 ? 1 : 0;
}

}  // namespace sorvane::bench

#define SORVANE_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return ::sorvane::bench::RunBenchmarks(argc, argv); }
