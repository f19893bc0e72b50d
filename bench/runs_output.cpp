// Agent output under load: four agents run at once, each writing 100 MB in
// 100-byte writes, while a browser-like client keeps asking for the status
// and for output pages.
//
// Reported:
//   FourAgents/DevNull   the same four agents writing to /dev/null (baseline)
//   FourAgents/Engine    the agents as runs of the engine: every chunk read
//                        from an agent is appended to the run's retained tail
//                        under the engine lock, while a client asks for the
//                        status and a page of every run's output each
//                        millisecond
// Counters of the engine case: aggregate MB/s (bytes_per_second), slowdown
// against the baseline, the engine lock's hold time per chunk (p50, p99, max,
// in microseconds), the number and mean size of chunks, and how many status
// and output requests were served beside the agents.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "sorvane/service.h"
#include "sorvane/platform/platform.h"
#include "sorvane/platform/process.h"

namespace {

using namespace sorvane;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 4;
constexpr int64_t kBytesPerAgent = 100LL << 20;
const std::string kPrompt = "print=" + std::to_string(kBytesPerAgent) + " chunk=100";

std::string FakeAgent() { return ExecutableDir() + "/fake_codex"; }

// Without the fake agent there is nothing to measure.
bool HaveAgent(benchmark::State& state) {
  if (access(FakeAgent().c_str(), X_OK) == 0) return true;
  state.SkipWithError(("the fake agent is missing: " + FakeAgent() + " (build fake_codex)").c_str());
  return false;
}

double g_baseline_seconds = 0;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/runs-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void BM_DevNull(benchmark::State& state) {
  if (!HaveAgent(state)) return;
  TempDir work;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<std::thread> agents;
    for (int i = 0; i < kAgents; i++) {
      agents.emplace_back([&] {
        ChildProcess::Options o;
        o.program = FakeAgent();
        o.dir = work.path;
        o.stdin_mode = ChildProcess::In::Bytes;
        o.input = kPrompt + "\n";
        auto r = ChildProcess::Run(o, {});
        if (!r.ok() || !r->exit.Success()) failed = true;
      });
    }
    for (auto& t : agents) t.join();
    if (failed) return state.SkipWithError("an agent writing to /dev/null failed");
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    g_baseline_seconds = secs;
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(state.iterations() * kAgents * kBytesPerAgent);
}

void BM_Engine(benchmark::State& state) {
  if (!HaveAgent(state)) return;
  double p50 = 0, p99 = 0, pmax = 0, chunks = 0, mean = 0, requests = 0, secs_total = 0;
  for (auto _ : state) {
    TempDir dir, bin, work;
    std::filesystem::create_symlink(FakeAgent(), bin.path + "/codex");
    Platform plat = Platform::Default();
    plat.search_path = bin.path;
    std::mutex mu;
    std::vector<int64_t> held;
    held.reserve(1 << 22);
    ServiceDeps deps;
    deps.engine.platform = plat;
    deps.runs.on_output_chunk = [&](std::chrono::nanoseconds ns) {
      std::lock_guard<std::mutex> l(mu);
      held.push_back(ns.count());
    };
    auto made = Service::New(Store(dir.path + "/state"), std::move(deps));
    if (!made.ok()) return state.SkipWithError(made.error().text().c_str());
    auto& e = made.value()->runs;
    auto& engine = made.value()->engine();
    Settings s = engine.Snapshot().settings;
    s.concurrency = kAgents;
    for (auto& p : s.providers)
      if (p.id == "codex") p.enabled = true;
    if (!e.ApplySettings(s).ok()) return state.SkipWithError("settings");
    auto project = e.AddProject("work", work.path);
    if (!project.ok()) return state.SkipWithError(project.error().text().c_str());

    std::vector<std::string> ids;
    for (int i = 0; i < kAgents; i++) {
      auto run = e.Submit("codex", project->id, kPrompt, "");
      if (!run.ok()) return state.SkipWithError(run.error().text().c_str());
      ids.push_back(run->id);
    }
    std::atomic<bool> done{false};
    std::atomic<int64_t> served{0};
    // The paired browser, far busier than a real one: a status request and
    // an output page of every run each millisecond.
    std::thread browser([&] {
      std::vector<int64_t> cursors(ids.size(), 0);
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)engine.StatusObject();
        served++;
        for (size_t i = 0; i < ids.size(); i++) {
          auto page = e.Output(ids[i], cursors[i]);
          if (page.ok()) cursors[i] = page->cursor;
          served++;
        }
      }
    });

    auto t0 = Clock::now();
    for (auto& id : ids) {
      auto review = e.Approval(id);
      auto fp = json::Parse(review->at("fingerprint").text);
      if (!e.Approve(id, fp->get<std::string>()).ok()) std::abort();
    }
    for (;;) {
      auto snap = engine.Snapshot();
      bool all = std::all_of(snap.runs.begin(), snap.runs.end(), [](const Run& r) { return r.exit_code.has_value(); });
      if (all) {
        for (auto& r : snap.runs)
          if (r.state != "ready_for_review" || r.output_offset + static_cast<int64_t>(r.output.size()) != kBytesPerAgent)
            std::abort();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    browser.join();
    engine.Close();
    state.SetIterationTime(secs);
    secs_total += secs;

    std::sort(held.begin(), held.end());
    auto at = [&](double q) { return held.empty() ? 0.0 : held[static_cast<size_t>(q * (held.size() - 1))] / 1000.0; };
    p50 = at(0.50);
    p99 = at(0.99);
    pmax = at(1.0);
    chunks = static_cast<double>(held.size());
    mean = held.empty() ? 0 : static_cast<double>(kAgents * kBytesPerAgent) / held.size();
    requests = static_cast<double>(served.load());
  }
  state.SetBytesProcessed(state.iterations() * kAgents * kBytesPerAgent);
  state.counters["lock_p50_us"] = p50;
  state.counters["lock_p99_us"] = p99;
  state.counters["lock_max_us"] = pmax;
  state.counters["chunks"] = chunks;
  state.counters["mean_chunk_B"] = mean;
  state.counters["browser_requests"] = requests;
  if (g_baseline_seconds > 0)
    state.counters["slowdown"] = secs_total / static_cast<double>(state.iterations()) / g_baseline_seconds;
}

}  // namespace

BENCHMARK(BM_DevNull)->Name("FourAgents/DevNull")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Engine)->Name("FourAgents/Engine")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

SORVANE_BENCHMARK_MAIN();
