// Projection of an Apple Health export: a generated export.xml of nearly
// 64 MiB with the document type, about 150,000 records of seven years
// (records with metadata, sleep stages, workouts, activity summaries), of
// which the last 28 days are admitted. (bench_health_preview measures whole
// previews of a gigabyte-sized history in their own processes.)
//
// Reported: the end-to-end throughput of the projection from an open file;
// the same file parsed by expat with no handlers, in the same chunks, and
// the ratio of the two (thread CPU time, so a busy machine does not skew it); the peak of memory during one projection, as two
// figures: live C++ heap (a counting operator new) and the tokenizer's own
// allocations (the projector's expat memory budget, which sees every byte
// expat asks for), next to the process's maximum resident size; and the time
// to refuse a file over the size limit, which is judged from its size alone.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <expat.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <time.h>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "../tests/fixtures/health_exports.h"
#include "../tests/fixtures/transcripts.h"
#include "sorvane/health/projection.h"

// ---- live heap accounting for the peak-memory figure ----
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
void Track(int64_t delta) {
  int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void* Allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void Release(void* p) {
  if (!p) return;
  Track(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

using namespace sorvane;
namespace fx = fixtures::health;

const Time kNow = *Time::Parse("2024-03-10T12:00:00Z");
constexpr int kDays = 28;

std::string AppleTime(const Time& t) {
  // The export's own form, in the UTC+01:00 zone of the fixture's owner.
  std::string s = Time::FromUnix(t.UnixSec(), 0, 3600).Format();  // 2024-03-01T08:00:00+01:00
  return s.substr(0, 10) + " " + s.substr(11, 8) + " +0100";
}

struct Fixture {
  fixtures::TempDir dir;
  std::string path, over_path;
  uint64_t bytes = 0;
  int64_t records = 0;
  std::string error;

  Fixture() {
    path = dir.Join("export.xml");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    fx::AppleExport e(&out);
    e.Begin(AppleTime(kNow));
    // Records of about 460 bytes (the owner's device has a long name) and
    // three tokens each, one about every 26 minutes, newest first: some 1,500
    // of them fall in the window, and the file stays under the token limit.
    const uint64_t target = (uint64_t{64} << 20) - (256 << 10);
    const int64_t step = 26 * kMinute + 17 * kSecond;
    const std::string source = "Anna Lindqvist’s Apple Watch Ultra 2";
    Time t = kNow.Add(-10 * kMinute);
    for (int64_t i = 0; e.bytes() < target; i++, t = t.Add(-step)) {
      std::string start = AppleTime(t), end = AppleTime(t.Add(5 * kMinute));
      switch (i % 16) {
        case 0:
        case 5:
        case 10:
          e.Record("HKQuantityTypeIdentifierStepCount", "count", std::to_string(40 + i % 900), start, end, 0, source);
          break;
        case 1:
        case 6:
        case 11:
          e.Record("HKQuantityTypeIdentifierHeartRate", "count/min", std::to_string(55 + i % 70), start, end,
                   i % 48 == 1 ? 2 : 0, source);
          break;
        case 2:
        case 7: e.Record("HKQuantityTypeIdentifierActiveEnergyBurned", "Cal", "0.734", start, end, 0, source); break;
        case 3: e.Record("HKQuantityTypeIdentifierBasalEnergyBurned", "Cal", "1.21", start, end, 0, source); break;
        case 4:
          e.Record("HKQuantityTypeIdentifierDistanceWalkingRunning", "km", "0.0412", start, end, 0, source);
          break;
        case 8:
          e.Record("HKQuantityTypeIdentifierHeartRateVariabilitySDNN", "ms", "48.2", start, end, 0, source);
          break;
        case 9:
          e.Record("HKCategoryTypeIdentifierSleepAnalysis", "", "HKCategoryValueSleepAnalysisAsleepCore", start,
                   AppleTime(t.Add(50 * kMinute)), 0, source);
          break;
        case 12: e.Record("HKQuantityTypeIdentifierOxygenSaturation", "%", "0.97", start, end, 0, source); break;
        case 13:
          if (i % 160 == 13)
            e.Workout("HKWorkoutActivityTypeRunning", start, AppleTime(t.Add(41 * kMinute)), "7.3", "km", "498", "Cal");
          else
            e.Record("HKQuantityTypeIdentifierStepCount", "count", "12", start, end, 0, source);
          break;
        case 14: e.Record("HKQuantityTypeIdentifierBodyMass", "lb", "154.3", start, end, 0, source); break;
        default:
          if (i % 96 == 15) e.ActivitySummary(start.substr(0, 10));
          else e.Record("HKQuantityTypeIdentifierRestingHeartRate", "count/min", "52", start, end, 0, source);
      }
      records++;
    }
    e.End();
    out.close();
    bytes = e.bytes();
    if (!out) error = "cannot write the export to " + path;
    over_path = dir.Join("over.xml");
    if (error.empty() && !fx::SparseFile(over_path, health::kXmlInputLimit + 1))
      error = "cannot make the over-limit file " + over_path;
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

int64_t MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

struct Run {
  Status status;
  health::XmlWalkStats stats;
  HealthLocalProjection projection;
};

std::string Failure(const Run& r) {
  return "projection failed: " + r.status.error().text() + " after " + std::to_string(r.stats.tokens) + " tokens, " +
         std::to_string(r.stats.bytes) + " bytes, " + std::to_string(r.projection.measurements.size()) +
         " measurements, " + std::to_string(r.projection.workouts.size()) + " workouts, " +
         std::to_string(r.projection.duplicates_ignored) + " duplicates";
}

Run Project(const std::string& path) {
  Run r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.status = Err("cannot open " + path);
    return r;
  }
  health::HealthProjector p("apple_health", kNow, kDays);
  r.status = p.AppleXMLFile(Context::Background(), fd);
  ::close(fd);
  if (r.status.ok()) r.status = p.Finish();
  r.stats = p.xml_stats();
  r.projection = p.TakeProjection();
  return r;
}

// Expat alone: the same chunks, no handlers.
bool PlainExpat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  bool ok = true;
  for (;;) {
    void* buf = XML_GetBuffer(parser, static_cast<int>(health::kXmlReadChunk));
    ssize_t n = buf ? ::read(fd, buf, health::kXmlReadChunk) : -1;
    if (n < 0 || XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  XML_ParserFree(parser);
  ::close(fd);
  return ok;
}

// CPU time of this thread: the machine may be shared, and the ratio should
// compare work, not waiting.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ProjectExport(benchmark::State& state) {
  Fixture& f = Data();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double projected = 0, plain = 0;
  Run last;
  for (auto _ : state) {
    double t0 = ThreadSeconds();
    last = Project(f.path);
    projected += ThreadSeconds() - t0;
    if (!last.status.ok()) {
      state.SkipWithError(Failure(last).c_str());
      return;
    }
    state.PauseTiming();
    double t1 = ThreadSeconds();
    bool ok = PlainExpat(f.path);
    plain += ThreadSeconds() - t1;
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("plain expat refused the export");
      return;
    }
  }
  auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["file_MiB"] = static_cast<double>(f.bytes) / (1 << 20);
  state.counters["records"] = static_cast<double>(f.records);
  state.counters["tokens"] = static_cast<double>(last.stats.tokens);
  state.counters["measurements"] = static_cast<double>(last.projection.measurements.size());
  state.counters["workouts"] = static_cast<double>(last.projection.workouts.size());
  state.counters["rejected"] = last.projection.rejected_count;
  state.counters["projection_cpu_ms"] = projected / n * 1000;
  state.counters["plain_expat_cpu_ms"] = plain / n * 1000;
  state.counters["ratio_to_plain_expat"] = projected / plain;
}

// Peak memory of one projection: live C++ heap above what was live before,
// and the tokenizer's peak, next to the process's maximum resident size.
void BM_ProjectExportPeakMemory(benchmark::State& state) {
  Fixture& f = Data();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int64_t heap = 0;
  size_t tokenizer = 0;
  int64_t rss_before = MaxRssKiB();
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    Run r = Project(f.path);
    if (!r.status.ok()) {
      state.SkipWithError(Failure(r).c_str());
      return;
    }
    heap = g_peak.load() - base;
    tokenizer = r.stats.tokenizer_peak_bytes;
  }
  state.counters["peak_heap_KiB"] = static_cast<double>(heap) / 1024;
  state.counters["peak_tokenizer_KiB"] = static_cast<double>(tokenizer) / 1024;
  state.counters["maxrss_MiB"] = static_cast<double>(MaxRssKiB()) / 1024;
  state.counters["maxrss_growth_MiB"] = static_cast<double>(MaxRssKiB() - rss_before) / 1024;
  state.counters["file_MiB"] = static_cast<double>(f.bytes) / (1 << 20);
}

// A file over the limit is refused from its size: open, examine, close.
void BM_RefuseOverLimitFile(benchmark::State& state) {
  Fixture& f = Data();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    int fd = ::open(f.over_path.c_str(), O_RDONLY | O_CLOEXEC);
    health::HealthProjector p("apple_health", kNow, kDays);
    Status st = p.AppleXMLFile(Context::Background(), fd);
    ::close(fd);
    if (st.ok() || st.error().text() != health::HealthProjector::kHistoryLimit || p.xml_stats().bytes != 0) {
      state.SkipWithError("the over-limit file was not refused from its size");
      return;
    }
  }
  state.counters["file_MiB"] = static_cast<double>(health::kXmlInputLimit + 1) / (1 << 20);
}

BENCHMARK(BM_ProjectExport)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ProjectExportPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RefuseOverLimitFile)->Unit(benchmark::kMicrosecond);

}  // namespace

SORVANE_BENCHMARK_MAIN();
