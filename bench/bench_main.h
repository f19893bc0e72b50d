#pragma once
// The main of every benchmark: runs what the command line selects and exits
// with 1 when any benchmark reported an error (a missing input, a failed
// read), so a run that measured nothing never looks like a pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <type_traits>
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
      // Named through the member's type so that 1.7, which lacks it, never looks it up.
      using Skipped = std::remove_cvref_t<decltype(r.skipped)>;
      return r.skipped == Skipped::SkippedWithError;
    }
  }
  int failures_ = 0;
};

// A program that doubles as its own child (started again with other
// arguments) handles that in `before`, which returns the exit code or -1 to
// run the benchmarks; `after` prints figures gathered across benchmarks.
struct MainHooks {
  int (*before)(int argc, char** argv) = nullptr;
  void (*after)() = nullptr;
};

inline int RunBenchmarks(int argc, char** argv, MainHooks hooks = {}) {
  if (hooks.before) {
    if (int code = hooks.before(argc, argv); code >= 0) return code;
  }
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FailureCountingReporter reporter;
  const size_t ran = ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  if (hooks.after) hooks.after();
  if (ran == 0) {
    std::fprintf(stderr, "%s: no benchmark matched, nothing was measured\n", argv[0]);
    return 1;
  }
  return reporter.failures() > 0 ? 1 : 0;
}

}  // namespace sorvane::bench

#define SORVANE_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return ::sorvane::bench::RunBenchmarks(argc, argv); }

#define SORVANE_BENCHMARK_MAIN_WITH(before, after) \
  int main(int argc, char** argv) { return ::sorvane::bench::RunBenchmarks(argc, argv, {before, after}); }
