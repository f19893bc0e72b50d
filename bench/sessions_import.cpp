// Import of a large native transcript: a Codex file of about 32 MiB and
// 100,000 records, mostly tool calls and their output, with a few thousand
// long visible messages carrying credentials to redact. An adoption reads and
// parses the file twice (selection and approval), so one import is half of
// the work the owner waits for.
//
// Reported: end-to-end throughput of the reader; the time of the JSON
// decoding and of the redaction alone over the same data (their share of the
// end-to-end time is the ratio of the per-iteration times); and the peak of
// live heap memory during one import next to the file size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "../tests/fixtures/transcripts.h"
#include "sorvane/core/ids.h"
#include "sorvane/sessions/transcript.h"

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

const char* kID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

struct Fixture {
  fixtures::TempDir dir;
  std::string root;
  std::string path;
  std::string content;
  std::vector<std::string> messages;  // raw text of the visible messages
  size_t records = 0;
  Project project;

  Fixture() {
    root = dir.Join("work/app");
    std::filesystem::create_directories(root);
    project = Project{"p-1", "app", root};
    fixtures::CodexTranscript t;
    t.Meta(kID, root);
    t.TurnContext(root);
    const size_t target = sessions::kTranscriptLimit - 64 * 1024;
    uint32_t seed = 1;
    while (t.lines() + 3 <= sessions::kRecordsPerFile && t.str().size() < target) {
      if (seed % 16 == 0) {
        // A long visible message, now and then with credentials in it.
        std::string text = fixtures::Filler(3200 + (seed % 7) * 250, seed);
        if (seed % 96 == 0) text += "\ncurl -H 'Authorization: Bearer abcdef123456' https://api.example.com";
        if (seed % 160 == 0) text += "\nexport OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx";
        if (seed % 224 == 0) text += "\n{\"password\": \"hunter2\", \"user\": \"me\"}";
        t.Message(seed % 48 == 0 ? "user" : "assistant", text);
        messages.push_back(std::move(text));
      } else {
        t.ToolCall("rg -n 'fn main' src", 20 + seed % 60, seed);
      }
      seed++;
    }
    content = t.str();
    records = t.lines();
    path = dir.Write("sessions/rollout-2025-03-01T10-00-00-" + std::string(kID) + ".jsonl", content);
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

void BM_ImportEndToEnd(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    auto r = sessions::ReadSelectedSession(Context::Background(), "codex", f.path, f.project);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content.size()));
  state.counters["file_MiB"] = static_cast<double>(f.content.size()) / (1 << 20);
  state.counters["records"] = static_cast<double>(f.records);
  state.counters["visible_messages"] = static_cast<double>(f.messages.size());
}

// A record decoder over every line of the file.
template <class Decode>
void DecodeEveryLine(benchmark::State& state, Decode decode) {
  Fixture& f = Data();
  for (auto _ : state) {
    std::string_view rest(f.content);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      auto r = decode(rest.substr(0, nl));
      benchmark::DoNotOptimize(r);
      rest.remove_prefix(nl + 1);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content.size()));
}

// The parser alone.
void BM_DecodeRecords(benchmark::State& state) { DecodeEveryLine(state, sessions::DecodeSessionRecord); }

// The general JSON parser only (the fallback of the fast scanner), for
// comparison.
void BM_DecodeRecordsGeneralParser(benchmark::State& state) {
  DecodeEveryLine(state, sessions::DecodeSessionRecordGeneral);
}

// Redaction alone, over the text of every visible message.
void BM_RedactMessages(benchmark::State& state) {
  Fixture& f = Data();
  size_t bytes = 0;
  for (const auto& m : f.messages) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : f.messages) benchmark::DoNotOptimize(sessions::CleanSessionText(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["message_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

// Runtime-context detection alone, over the same texts.
void BM_RuntimeContextMessages(benchmark::State& state) {
  Fixture& f = Data();
  size_t bytes = 0;
  for (const auto& m : f.messages) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : f.messages) benchmark::DoNotOptimize(sessions::RuntimeSessionEnvelope(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Digest and text validation of the whole content.
void BM_DigestAndValidate(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sessions::ValidUtf8(f.content));
    benchmark::DoNotOptimize(Sha256Hex(f.content));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content.size()));
}

// Peak live heap during one import, against the file size.
void BM_ImportPeakMemory(benchmark::State& state) {
  Fixture& f = Data();
  int64_t extra = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    auto r = sessions::ReadSelectedSession(Context::Background(), "codex", f.path, f.project);
    benchmark::DoNotOptimize(r);
    extra = g_peak.load() - base;
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["over_file_KiB"] = static_cast<double>(extra - static_cast<int64_t>(f.content.size())) / 1024;
}

BENCHMARK(BM_ImportEndToEnd)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodeRecordsGeneralParser)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RedactMessages)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RuntimeContextMessages)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DigestAndValidate)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ImportPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
