// `serve` looks once a second for new requests, holding the engine lock
// while every service lists what waits: measure that look (and the owner's
// `pending`) on the fullest state that can wait for approval.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "sorvane/core/ids.h"
#include "sorvane/engine/store.h"
#include "sorvane/service.h"

namespace sorvane {
namespace {

State FullState() {
  std::mt19937 rng(7);
  State s = DefaultState();
  for (int i = 0; i < 64; i++) s.projects.push_back(Project{NewID(), "project-" + std::to_string(i), "/Users/me/p"});
  // Every run awaits approval, each with the longest prompt a request takes.
  for (int i = 0; i < 200; i++) {
    Run r;
    r.id = NewID();
    r.provider = "codex";
    r.project_id = s.projects[static_cast<size_t>(i) % 64].id;
    r.prompt = std::string(24000, 'x');
    for (size_t k = 0; k < r.prompt.size(); k += 1 + rng() % 120) r.prompt[k] = '\n';
    r.state = "awaiting_approval";
    r.created_at = Time::FromUnix(1800000000 + i);
    r.updated_at = r.created_at;
    s.runs.push_back(std::move(r));
  }
  for (int i = 0; i < 32; i++) {
    Recipe r;
    r.id = NewID();
    r.name = "recipe-" + std::to_string(i);
    r.provider = "codex";
    r.project_id = s.projects[0].id;
    r.prompt = std::string(24000, 'y');
    r.every_minutes = 60;
    s.recipes.push_back(std::move(r));
    WorktreeRequest w;
    w.id = NewID();
    w.project_id = s.projects[0].id;
    w.alias = "wt-" + std::to_string(i);
    w.branch = "feature/" + std::to_string(i);
    w.commit = std::string(40, 'a');
    w.state = "awaiting_approval";
    s.worktrees.push_back(std::move(w));
  }
  SettingsRequest req;
  req.id = NewID();
  req.settings = s.settings;
  req.settings.concurrency = 4;
  s.pending_settings = req;
  return s;
}

// The service on a state folder that goes with it.
struct Bench {
  std::string dir = (std::filesystem::temp_directory_path() / ("owner-bench-" + NewID())).string();
  std::unique_ptr<Service> service;
  Bench() {
    if (!Store(dir).Save(FullState()).ok()) std::abort();
    auto s = Service::New(Store(dir));
    if (!s.ok()) std::abort();
    service = std::move(s.value());
  }
  ~Bench() {
    service->engine().Close();
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Service>& Fixture() {
  static Bench bench;
  return bench.service;
}

void BM_NoticeLook(benchmark::State& state) {
  auto& s = Fixture();
  s->owner.NewlyWaiting();
  size_t items = 0;
  for (auto _ : state) items = s->owner.NewlyWaiting().size();
  state.counters["new"] = static_cast<double>(items);
}
BENCHMARK(BM_NoticeLook)->Unit(benchmark::kMicrosecond);

void BM_PendingList(benchmark::State& state) {
  auto& s = Fixture();
  size_t items = 0;
  for (auto _ : state) items = s->owner.Pending().size();
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_PendingList)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvane

SORVANE_BENCHMARK_MAIN();
