// Import of large native transcripts, end to end through the reader:
//   - a Codex file of about 32 MiB and 100,000 records, mostly tool calls and
//     their output, with a few thousand long visible messages carrying
//     credentials to redact;
//   - Claude Code sessions of 32 MiB and 512 MiB as the agent writes them:
//     tool calls with long output, thinking, the program's own records, and
//     pasted screenshots kept inline as base64 lines of 1-8 MB, which the
//     reader passes over.
// An adoption reads and parses the file twice (selection and approval), so
// one import is half of the work the owner waits for.
//
// Reported: end-to-end throughput of the reader next to SHA-256 alone over
// the same bytes (the floor of any reader that digests the file), the time
// of the JSON decoding and of the redaction alone, and the peak of live heap
// memory during one import next to the file size. The files are generated
// when the benchmark starts; a case that cannot build or read its file fails
// the run.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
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

const char* kCodexID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const char* kClaudeID = "5c1e9a70-3b2d-4f6e-9a1b-2c3d4e5f6a7b";

// A case that cannot measure what it names is skipped with an error, which
// fails the whole run (see bench_main.h).
void Fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
}

struct Transcript {
  std::string provider;
  std::string path;
  size_t bytes = 0;
  size_t records = 0;
  size_t screenshots = 0;
  std::string error;  // why the file could not be made
};

struct Files {
  fixtures::TempDir dir;
  std::string root;
  Project project;
  Transcript codex;
  std::string codex_content;          // kept for the parts measured alone
  std::vector<std::string> messages;  // raw text of the Codex visible messages

  Files() {
    root = dir.Join("work/app");
    std::filesystem::create_directories(root + "/src/ui");
    project = Project{"p-1", "app", root};
    MakeCodex();
  }

  void MakeCodex() {
    fixtures::CodexTranscript t;
    t.Meta(kCodexID, root);
    t.TurnContext(root);
    const size_t target = (32u << 20) - 64 * 1024;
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
    codex_content = t.str();
    codex.provider = "codex";
    codex.records = t.lines();
    codex.bytes = codex_content.size();
    codex.path = dir.Write("sessions/rollout-2025-03-01T10-00-00-" + std::string(kCodexID) + ".jsonl", codex_content);
  }

  // Written record by record, so even the large file is never held whole.
  Transcript MakeClaude(size_t target, const std::string& folder) {
    Transcript out;
    out.provider = "claude";
    out.path = dir.Join(folder + "/" + kClaudeID + ".jsonl");
    std::filesystem::create_directories(dir.Join(folder));
    std::ofstream file(out.path, std::ios::binary | std::ios::trunc);
    uint32_t seed = 1;
    auto flush = [&](fixtures::ClaudeTranscript& t) {
      file << t.str();
      out.bytes += t.str().size();
      out.records += t.lines();
    };
    while (out.bytes < target && out.records + 16 < sessions::kRecordsPerFile) {
      fixtures::ClaudeTranscript t(kClaudeID, root);
      if (seed == 1) {
        t.UserMarked("Caveat: The messages below were generated by the user while running local commands.",
                     {{"isMeta", true}});
        t.User("<command-name>/clear</command-name>\n<command-message>clear</command-message>\n"
               "<command-args></command-args>");
      }
      if (seed % 25 == 0) {
        t.UserWithImage((1 + seed % 8) * 1024 * 1024 + 65536, "this is what the page shows now", seed);
        out.screenshots++;
      } else {
        t.User("Please look at step " + std::to_string(seed) + " of the dashboard loading: " +
               fixtures::Filler(200 + seed % 400, seed));
      }
      t.AssistantThinking(fixtures::Filler(1500 + seed % 1500, seed + 1),
                          "Checking the loader. " + fixtures::Filler(600 + seed % 900, seed + 2));
      t.ToolUse("cd src/ui && rg -n 'useDashboard' .");
      t.Cwd(root + "/src/ui");
      t.BashResult("\x1b[35msrc/ui/dashboard.tsx\x1b[0m:" + fixtures::Filler(8000 + (seed % 13) * 4000, seed + 3));
      if (seed % 7 == 0) {
        t.Sidechain(true).User("Find every caller of useDashboard").Assistant("Three callers.").Sidechain(false);
      }
      t.Cwd(root);
      t.Assistant("The dashboard waits for " + std::to_string(seed % 9 + 2) +
                  " requests in a row; Authorization: Bearer abc" + std::to_string(seed) + " was in the log.");
      flush(t);
      seed++;
    }
    file.close();
    if (!file) out.error = "cannot write " + out.path;
    else if (out.bytes < target) out.error = "the record limit came before the size";
    return out;
  }
};

Files& Data() {
  static Files f;
  return f;
}

// The Claude files are made when a case first asks for them.
Transcript& Pick(int which) {
  Files& f = Data();
  if (which == 0) return f.codex;
  if (which == 1) {
    static Transcript claude = f.MakeClaude(32u << 20, "claude-32");
    return claude;
  }
  static Transcript large = f.MakeClaude(512u << 20, "claude-512");
  return large;
}
const char* kNames[] = {"codex_32MiB", "claude_32MiB", "claude_512MiB"};

void BM_ImportEndToEnd(benchmark::State& state) {
  Files& f = Data();
  Transcript& t = Pick(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  if (!t.error.empty()) return Fail(state, t.error);
  for (auto _ : state) {
    auto r = sessions::ReadSelectedSession(Context::Background(), t.provider, t.path, f.project);
    if (!r.ok()) return Fail(state, r.error().text());
    if (static_cast<size_t>(r->skipped_records) != t.screenshots) return Fail(state, "screenshots were not passed over");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
  state.counters["file_MiB"] = static_cast<double>(t.bytes) / (1 << 20);
  state.counters["records"] = static_cast<double>(t.records);
  state.counters["skipped"] = static_cast<double>(t.screenshots);
}

// Peak live heap during one import, against the file size.
void BM_ImportPeakMemory(benchmark::State& state) {
  Files& f = Data();
  Transcript& t = Pick(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  if (!t.error.empty()) return Fail(state, t.error);
  int64_t extra = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    auto r = sessions::ReadSelectedSession(Context::Background(), t.provider, t.path, f.project);
    if (!r.ok()) return Fail(state, r.error().text());
    benchmark::DoNotOptimize(r);
    extra = g_peak.load() - base;
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["file_MiB"] = static_cast<double>(t.bytes) / (1 << 20);
}

// SHA-256 alone over the bytes of the Codex file: the reference the
// end-to-end figure is compared with.
void BM_Sha256Alone(benchmark::State& state) {
  Files& f = Data();
  for (auto _ : state) benchmark::DoNotOptimize(Sha256Hex(f.codex_content));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.codex_content.size()));
}

// A record decoder over every line of the Codex file.
template <class Decode>
void DecodeEveryLine(benchmark::State& state, Decode decode) {
  Files& f = Data();
  for (auto _ : state) {
    std::string_view rest(f.codex_content);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      auto r = decode(rest.substr(0, nl));
      benchmark::DoNotOptimize(r);
      rest.remove_prefix(nl + 1);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.codex_content.size()));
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
  Files& f = Data();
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
  Files& f = Data();
  size_t bytes = 0;
  for (const auto& m : f.messages) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : f.messages) benchmark::DoNotOptimize(sessions::RuntimeSessionEnvelope(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Digest and text validation of the whole content.
void BM_DigestAndValidate(benchmark::State& state) {
  Files& f = Data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sessions::ValidUtf8(f.codex_content));
    benchmark::DoNotOptimize(Sha256Hex(f.codex_content));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.codex_content.size()));
}

BENCHMARK(BM_ImportEndToEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ImportEndToEnd)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodeRecordsGeneralParser)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RedactMessages)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RuntimeContextMessages)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DigestAndValidate)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ImportPeakMemory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

SORVANE_BENCHMARK_MAIN();
