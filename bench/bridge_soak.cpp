// The bridge's load held for minutes: does the service's memory stay flat?
//
// The service runs in this process, so resident memory is sampled for the
// whole process (the service with the benchmark's own clients). The clients
// keep nothing that grows with the requests they make (no latency lists, one
// reply buffer each), so what grows is the service's.
//
// The load is the bridge load's: 32 browser clients on keep-alive
// connections; four agents printing 1 MiB each at a steady pace, followed by
// cursor by four of the clients; the other 28 ask GET /v1/status without
// pause; the service's own 30-second heartbeat, confirmed each time by a
// cloud stand-in. When a round of four agents ends the next one is submitted
// and approved, so runs are made, run and pruned all along. The state starts
// with the run list full (200 finished runs, each with its 64 KiB tail), as
// on a Mac that has used the service for a while: each new run replaces the
// oldest, and the state the service holds does not grow by design.
//
// Resident memory is sampled every 5 s of real time. The first minute is
// warm-up; over the rest the least-squares slope of resident memory is
// reported, in KiB per minute and per minute as a fraction of the mean.
//
// Reported (Bridge/Soak):
//   seconds, warmup_seconds     the whole run and its excluded start
//   heartbeats                  cloud verifications seen (one at start, then
//                               one every 30 s)
//   beat_gap_min_s, _max_s      the shortest and longest gap between two
//   status_requests,            requests served to each kind of client
//   output_requests
//   runs                        agent runs submitted, approved and finished
//   errors, lost_bytes          any non-200 reply, broken connection or
//                               failed run; output a follower missed
//   rss_first_kb, rss_last_kb   the first and last sample after warm-up
//   rss_min_kb, rss_max_kb      over the samples after warm-up
//   rss_mean_kb
//   rss_slope_kb_per_min        least-squares slope after warm-up
//   rss_slope_frac_per_min      the slope over the mean
//   heap_mean_kb,               the same of the bytes the allocator has
//   heap_slope_kb_per_min       handed out (glibc only): what a leak grows
// Every sample is printed as a line "rss T_S KB heap KB held KB" (seconds
// since the load began; held: what the allocator holds from the system, in
// use or free), warm-up included.
//
//   bench_bridge_soak [--soak_seconds=N]   (default 360: a minute of warm-up
//                                           and five measured minutes)
// The run fails on any error or lost byte, when memory cannot be sampled,
// when fewer heartbeats came than the run's length calls for, when the
// allocator's bytes in use grow at a rate of more than 2% of their mean per
// measured span (a leak of a few KiB per run shows), and when resident memory
// grows at more than a tenth of its mean per span. Growth counts only where
// both halves of the span grow at that rate: a leak grows all along, while
// a pool that reaches its bound (the state writer's third buffer, some
// 15 MiB) steps once and stays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bridge_client.h"
#include "sorvane/core/ids.h"
#include "sorvane/http/http.h"
#include "sorvane/platform/platform.h"
#include "sorvane/runs/runs.h"
#include "sorvane/service.h"

namespace {

using namespace sorvane;
using Clock = std::chrono::steady_clock;

using namespace bridge_bench;
constexpr auto kSamplePeriod = std::chrono::seconds(5);
constexpr auto kHeartbeatPeriod = std::chrono::seconds(30);
constexpr int kDefaultSeconds = 360;
constexpr int kMaxWarmupSeconds = 60;
int g_seconds = kDefaultSeconds;

// Takes --soak_seconds=N off the command line before Google Benchmark sees
// it; the count of what is left, or -1 for a bad value.
int TakeSeconds(int argc, char** argv) {
  const char* flag = "--soak_seconds=";
  const size_t flag_len = std::strlen(flag);
  int out = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], flag, flag_len) == 0) {
      char* end = nullptr;
      long v = std::strtol(argv[i] + flag_len, &end, 10);
      if (end == argv[i] + flag_len || *end != '\0' || v < 30 || v > 24 * 3600) {
        std::fprintf(stderr, "%s: --soak_seconds takes 30 to 86400 seconds\n", argv[0]);
        return -1;
      }
      g_seconds = static_cast<int>(v);
      continue;
    }
    argv[out++] = argv[i];
  }
  argv[out] = nullptr;
  return out;
}

struct Sample {
  double t;  // seconds since the load began
  int64_t kb;
  int64_t heap_kb;
  int64_t held_kb;
};

// Least-squares slope of a sample's figure over t, per second.
double Slope(const std::vector<Sample>& s, int64_t Sample::*figure) {
  double n = static_cast<double>(s.size()), st = 0, sk = 0;
  for (const auto& x : s) {
    st += x.t;
    sk += static_cast<double>(x.*figure);
  }
  const double mt = st / n, mk = sk / n;
  double num = 0, den = 0;
  for (const auto& x : s) {
    num += (x.t - mt) * (static_cast<double>(x.*figure) - mk);
    den += (x.t - mt) * (x.t - mt);
  }
  return den > 0 ? num / den : 0;
}

// Both halves of the samples grow faster than `per_min`.
bool Grows(const std::vector<Sample>& s, int64_t Sample::*figure, double per_min) {
  const auto mid = s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2);
  const std::vector<Sample> first(s.begin(), mid), second(mid, s.end());
  return Slope(first, figure) * 60 > per_min && Slope(second, figure) * 60 > per_min;
}

// A run as a long-used service keeps it: finished, with a full tail.
Run FinishedRun(const std::string& project_id, Time at) {
  Run r;
  r.id = NewID();
  r.provider = "codex";
  r.project_id = project_id;
  r.prompt = kPrompt;
  r.state = "ready_for_review";
  r.created_at = at;
  r.updated_at = at;
  r.exit_code = 0;
  r.output_offset = kOutputBytes - static_cast<int64_t>(runs::kOutputTail);
  r.output.reserve(runs::kOutputTail);
  for (int64_t i = r.output_offset; i < kOutputBytes; i++) r.output.push_back(PatternAt(i));
  return r;
}

void BM_Soak(benchmark::State& state) {
  const std::string agent = ExecutableDir() + "/fake_codex";
  if (access(agent.c_str(), X_OK) != 0)
    return state.SkipWithError(("the fake agent is missing: " + agent + " (build fake_codex)").c_str());
  if (ResidentKb() < 0) return state.SkipWithError("resident memory cannot be sampled on this system");
  PortHold port;
  if (!port.why.empty()) return state.SkipWithError(port.why.c_str());

  const auto length = std::chrono::seconds(g_seconds);
  const int warmup_s = std::min(kMaxWarmupSeconds, g_seconds / 6);
  // One beat at start, then one each period.
  const int64_t beats_due = g_seconds / (kHeartbeatPeriod.count()) + 1;

  for (auto _ : state) {
    TempDir dir, bin, work;
    std::filesystem::create_symlink(agent, bin.path + "/codex");
    State seed = PairedState();
    const Pairing p = *seed.pairing;
    Project project;
    project.id = NewID();
    project.alias = "work";
    project.root = work.path;
    seed.projects.push_back(project);
    const Time seeded_at = Time::Now().Add(-24 * kHour);
    for (size_t i = 0; i < runs::kRunLimit; i++) seed.runs.push_back(FinishedRun(project.id, seeded_at));
    if (!Store(dir.path).Save(seed).ok()) return state.SkipWithError("cannot write the state");

    // Reserved for the whole run (and a last round past its end), so the
    // benchmark's own lists do not grow while memory is sampled.
    std::mutex beat_mu;
    std::vector<Clock::time_point> beat_times;
    beat_times.reserve(static_cast<size_t>(beats_due) + 16);
    ServiceDeps deps;
    deps.engine.platform.search_path = bin.path;
    deps.engine.cloud_call = [p, &beat_mu, &beat_times](const ContextPtr&, const Pairing&,
                                                         const json::Json&) -> Result<PairInfo> {
      std::lock_guard<std::mutex> l(beat_mu);
      beat_times.push_back(Clock::now());
      return PairInfo{p.device_id, p.user_id, p.origin, p.label};
    };
    auto beats = [&] {
      std::lock_guard<std::mutex> l(beat_mu);
      return beat_times.size();
    };
    auto made = Service::New(Store(dir.path), std::move(deps));
    if (!made.ok()) return state.SkipWithError(made.error().text().c_str());
    Service& svc = *made.value();
    Settings s = svc.engine().Snapshot().settings;
    s.concurrency = kAgents;
    for (auto& pr : s.providers)
      if (pr.id == "codex") pr.enabled = true;
    if (!svc.runs.ApplySettings(s).ok()) return state.SkipWithError("settings");

    auto serve_ctx = Context::Background();
    Status served;
    std::thread server([&] { served = http::Serve(serve_ctx, svc); });
    auto up = Clock::now() + std::chrono::seconds(20);
    while ((beats() == 0 || !http::SocketAnswers(http::SocketPath(dir.path), 200)) && Clock::now() < up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (beats() == 0) {
      serve_ctx->Cancel();
      server.join();
      return state.SkipWithError(("the service did not start: " + (served.ok() ? "" : served.error().text())).c_str());
    }
    const std::string headers = "Host: 127.0.0.1:43127\r\nOrigin: " + std::string(kOrigin) +
                                "\r\nX-Orlundy-User: " + p.user_id + "\r\nX-Orlundy-Device: " + p.device_id +
                                "\r\nAuthorization: Bearer " + p.bridge_key + "\r\n";

    std::atomic<bool> stop{false};
    std::atomic<int64_t> n_status{0}, n_output{0}, n_errors{0}, n_lost{0}, n_runs{0};
    const auto t0 = Clock::now();
    const auto deadline = t0 + length;
    auto since = [t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

    // The sampler wakes on a fixed schedule.
    std::vector<Sample> samples;
    samples.reserve(static_cast<size_t>(g_seconds / kSamplePeriod.count()) + 64);
    std::mutex stop_mu;
    std::condition_variable stop_cv;
    std::thread sampler([&] {
      auto next = t0;
      std::unique_lock<std::mutex> l(stop_mu);
      for (;;) {
        Sample x{since(), ResidentKb(), -1, -1};
        x.heap_kb = HeapInUseKb(&x.held_kb);
        samples.push_back(x);
        next += kSamplePeriod;
        if (stop_cv.wait_until(l, next, [&] { return stop.load(); })) return;
      }
    });

    std::vector<std::thread> status_clients;
    for (int c = kAgents; c < kClients; c++) {
      status_clients.emplace_back([&] {
        int fd = Connect(http::kBridgePort);
        if (fd < 0) {
          n_errors++;
          return;
        }
        const std::string request = "GET /v1/status HTTP/1.1\r\n" + headers + "\r\n";
        std::string raw, body;
        while (!stop) {
          int status = Exchange(fd, request, raw, body);
          n_status++;
          if (status != 200) {
            n_errors++;
            break;
          }
        }
        close(fd);
      });
    }

    // Rounds of four runs until the time is up; a round under way finishes.
    while (Clock::now() < deadline && n_errors == 0) {
      std::vector<std::string> ids;
      for (int i = 0; i < kAgents; i++) {
        auto run = svc.runs.Submit("codex", project.id, kPrompt, "");
        if (!run.ok()) {
          std::fprintf(stderr, "submit: %s\n", run.error().text().c_str());
          n_errors++;
          break;
        }
        auto review = svc.runs.Approval(run->id);
        auto fp = json::Parse(review.ok() ? review->at("fingerprint").text : std::string());
        if (!fp.ok() || !svc.runs.Approve(run->id, fp->get<std::string>()).ok()) {
          std::fprintf(stderr, "approve: %s\n", run->id.c_str());
          n_errors++;
          break;
        }
        ids.push_back(run->id);
      }
      if (ids.size() != kAgents) break;
      std::vector<std::thread> followers;
      for (const auto& id : ids) {
        followers.emplace_back([&, id] {
          int fd = Connect(http::kBridgePort);
          if (fd < 0) {
            n_errors++;
            return;
          }
          // Every byte of its run, in order, once.
          std::string raw, body, prefix = "GET /v1/runs/" + id + "/output?cursor=", suffix = " HTTP/1.1\r\n" + headers + "\r\n";
          int64_t cursor = 0;
          bool finished = false;
          const auto bound = Clock::now() + std::chrono::seconds(120);
          while (!finished && Clock::now() < bound) {
            int status = Exchange(fd, prefix + std::to_string(cursor) + suffix, raw, body);
            n_output++;
            OutputPage page;
            if (status != 200 || !CheckOutputPage(body, cursor, page)) {
              n_errors++;
              break;
            }
            n_lost += page.lost;
            cursor = page.cursor;
            finished = page.finished;
            if (finished && page.state != "ready_for_review") n_errors++;
            if (page.empty) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          if (!finished) n_errors++;
          n_lost += kOutputBytes - std::min(cursor, kOutputBytes);
          close(fd);
        });
      }
      for (auto& t : followers) t.join();
      n_runs += kAgents;
    }
    const double secs = since();
    {
      std::lock_guard<std::mutex> l(stop_mu);
      stop = true;
    }
    stop_cv.notify_all();
    sampler.join();
    for (auto& t : status_clients) t.join();
    serve_ctx->Cancel();
    server.join();
    if (!served.ok()) n_errors++;

    for (const auto& x : samples)
      std::printf("rss %.1f %lld heap %lld held %lld\n", x.t, static_cast<long long>(x.kb),
                  static_cast<long long>(x.heap_kb), static_cast<long long>(x.held_kb));
    std::vector<Sample> measured;
    for (const auto& x : samples)
      if (x.t >= warmup_s && x.kb >= 0) measured.push_back(x);
    state.SetIterationTime(secs);
    state.counters["seconds"] = secs;
    state.counters["warmup_seconds"] = warmup_s;
    {
      std::lock_guard<std::mutex> l(beat_mu);
      state.counters["heartbeats"] = static_cast<double>(beat_times.size());
      double lo = 0, hi = 0;
      for (size_t i = 1; i < beat_times.size(); i++) {
        double gap = std::chrono::duration<double>(beat_times[i] - beat_times[i - 1]).count();
        lo = i == 1 ? gap : std::min(lo, gap);
        hi = std::max(hi, gap);
      }
      state.counters["beat_gap_min_s"] = lo;
      state.counters["beat_gap_max_s"] = hi;
    }
    state.counters["status_requests"] = static_cast<double>(n_status.load());
    state.counters["output_requests"] = static_cast<double>(n_output.load());
    state.counters["runs"] = static_cast<double>(n_runs.load());
    state.counters["errors"] = static_cast<double>(n_errors.load());
    state.counters["lost_bytes"] = static_cast<double>(n_lost.load());
    if (n_errors > 0 || n_lost > 0) return state.SkipWithError("errors or lost output bytes during the soak");
    if (static_cast<int64_t>(beats()) < beats_due)
      return state.SkipWithError(("fewer heartbeats than " + std::to_string(beats_due) + " in the run").c_str());
    if (measured.size() < 3) return state.SkipWithError("too few memory samples after warm-up");
    double mean = 0;
    int64_t lo = measured.front().kb, hi = lo;
    for (const auto& x : measured) {
      mean += static_cast<double>(x.kb);
      lo = std::min(lo, x.kb);
      hi = std::max(hi, x.kb);
    }
    mean /= static_cast<double>(measured.size());
    const double slope_min = Slope(measured, &Sample::kb) * 60;
    const double span_min = (measured.back().t - measured.front().t) / 60;
    state.counters["rss_first_kb"] = static_cast<double>(measured.front().kb);
    state.counters["rss_last_kb"] = static_cast<double>(measured.back().kb);
    state.counters["rss_min_kb"] = static_cast<double>(lo);
    state.counters["rss_max_kb"] = static_cast<double>(hi);
    state.counters["rss_mean_kb"] = mean;
    state.counters["rss_slope_kb_per_min"] = slope_min;
    state.counters["rss_slope_frac_per_min"] = slope_min / mean;
    if (measured.front().heap_kb >= 0) {
      double heap_mean = 0;
      for (const auto& x : measured) heap_mean += static_cast<double>(x.heap_kb);
      heap_mean /= static_cast<double>(measured.size());
      state.counters["heap_mean_kb"] = heap_mean;
      state.counters["heap_slope_kb_per_min"] = Slope(measured, &Sample::heap_kb) * 60;
      if (Grows(measured, &Sample::heap_kb, heap_mean / 50 / span_min))
        return state.SkipWithError("the allocator's bytes in use grew by more than 2% over the measured span");
    }
    if (Grows(measured, &Sample::kb, mean / 10 / span_min))
      return state.SkipWithError("resident memory grew by more than a tenth over the measured span");
  }
}

}  // namespace

BENCHMARK(BM_Soak)->Name("Bridge/Soak")->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
  const int left = TakeSeconds(argc, argv);
  if (left < 0) return 1;
  return sorvane::bench::RunBenchmarks(left, argv);
}
