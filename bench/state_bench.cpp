// Every change rewrites the whole state file and every copy is a JSON round
// trip, under the engine lock: measure both on a maximal state.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "sorvane/core/ids.h"
#include "sorvane/engine/store.h"

namespace sorvane {
namespace {

std::string Text(std::mt19937& rng, size_t n) {
  // Prose-like text where about one byte in thirty needs an escape
  // (line feeds, tabs, quotes, angle brackets, terminal escapes).
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;:/()=\n\"<\x1b";
  std::string s(n, ' ');
  for (auto& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

State MaximalState() {
  std::mt19937 rng(42);
  State s = DefaultState();
  for (int i = 0; i < 200; i++) {
    Run r;
    r.id = NewID();
    r.provider = "codex";
    r.project_id = NewID();
    r.prompt = Text(rng, 90000);
    r.state = "completed";
    r.created_at = Time::Now();
    r.updated_at = Time::Now();
    r.exit_code = 0;
    r.output = Text(rng, 65536);
    r.output_offset = 1 << 20;
    r.approved_fingerprint = NewSecret();
    s.runs.push_back(std::move(r));
  }
  for (auto& p : s.settings.providers) {
    if (p.id != "omp" && p.id != "cli") continue;
    p.executable = "/usr/local/bin/agent";
    for (int i = 0; i < 32; i++) p.args.push_back(Text(rng, 4096));
  }
  for (int i = 0; i < 64; i++) s.projects.push_back(Project{NewID(), "project " + std::to_string(i), "/Users/me/p"});
  return s;
}

const State& Fixture() {
  static State s = MaximalState();
  return s;
}

std::string BenchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/sv-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// Steady state: the engine encodes into one buffer that it keeps.
void BM_Encode(benchmark::State& st) {
  const State& s = Fixture();
  size_t bytes = 0;
  std::string out;
  for (auto _ : st) {
    json::MarshalTo(out, s);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["state_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_Clone(benchmark::State& st) {
  const State& s = Fixture();
  size_t bytes = json::Marshal(s).size();
  for (auto _ : st) benchmark::DoNotOptimize(json::Clone(s));
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
}

void BM_Save(benchmark::State& st) {
  Store store(BenchDir());
  const State& s = Fixture();
  std::string scratch;
  for (auto _ : st) {
    auto r = store.Save(s, scratch);
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
  }
}

// The floor for Save: the same bytes written to a new file and synced, then
// renamed, with no encoding.
void BM_RawWriteAndSync(benchmark::State& st) {
  std::string bytes = json::Marshal(Fixture());
  std::string tmp = BenchDir() + "/raw.tmp", dst = BenchDir() + "/raw.json";
  for (auto _ : st) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t off = 0;
    while (off < bytes.size()) off += static_cast<size_t>(write(fd, bytes.data() + off, bytes.size() - off));
    fsync(fd);
    close(fd);
    rename(tmp.c_str(), dst.c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * st.iterations());
}

void BM_Load(benchmark::State& st) {
  Store store(BenchDir());
  (void)store.Save(Fixture());
  for (auto _ : st) {
    auto r = store.Load();
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWriteAndSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane

BENCHMARK_MAIN();
