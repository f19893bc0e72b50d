// The bridge under load, through real sockets: 32 browser clients on
// keep-alive connections, four agents printing output that four of the
// clients follow by cursor, and the heartbeat, for a bounded time.
//
// Reported (Bridge/Load):
//   status_p50_us, status_p99_us  GET /v1/status as the 28 other clients see
//                                 it in the first 6 s of the agents' output
//   bare_p50_us, bare_p99_us      the same clients after that, while the
//                                 agents still print, against a bare fixed
//                                 reply on another loopback port (the floor
//                                 of the client, the sockets and the
//                                 scheduler under the same load)
//   status_to_bare_p50, _p99      the ratios of the two
//   requests, errors              requests served; any non-200 reply or broken
//                                 connection counts as an error
//   lost_bytes                    output bytes that a cursor follower missed or
//                                 got wrong (the stream is known in advance)
//   rss_start_kb, rss_mid_kb,     resident memory of the process (service and
//   rss_end_kb                    clients) once serving, halfway through the
//                                 load and at its end (Linux; absent elsewhere)
// The run fails when there is any error or lost byte.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bridge_client.h"
#include "sorvane/http/http.h"
#include "sorvane/platform/platform.h"
#include "sorvane/service.h"

namespace {

using namespace sorvane;
using Clock = std::chrono::steady_clock;

using namespace bridge_bench;
constexpr auto kBound = std::chrono::seconds(60);

// One request on a keep-alive connection; the body of a 200 reply, or
// nothing (status 0 for a broken connection).
struct Reply {
  int status = 0;
  std::string body;
};
Reply Exchange(int fd, const std::string& request) {
  Reply rep;
  std::string raw;
  rep.status = bridge_bench::Exchange(fd, request, raw, rep.body);
  return rep;
}

// A fixed reply on its own port, served like the bridge: a thread per
// connection, keep-alive.
class BareServer {
 public:
  BareServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 128);
    accept_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([c] {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{}\n";
          std::string in;
          char buf[8192];
          for (;;) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            for (size_t at; (at = in.find("\r\n\r\n")) != std::string::npos;) {
              in.erase(0, at + 4);
              if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            }
          }
          close(c);
        });
      }
    });
  }
  ~BareServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

double At(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_Load(benchmark::State& state) {
  const std::string agent = ExecutableDir() + "/fake_codex";
  if (access(agent.c_str(), X_OK) != 0)
    return state.SkipWithError(("the fake agent is missing: " + agent + " (build fake_codex)").c_str());
  PortHold port;
  if (!port.why.empty()) return state.SkipWithError(port.why.c_str());
  double p50 = 0, p99 = 0, bare50 = 0, bare99 = 0;
  int64_t requests = 0, errors = 0, lost = 0;
  for (auto _ : state) {
    TempDir dir, bin, work;
    std::filesystem::create_symlink(agent, bin.path + "/codex");
    State seed = PairedState();
    const Pairing p = *seed.pairing;
    if (!Store(dir.path).Save(seed).ok()) return state.SkipWithError("cannot write the state");
    std::atomic<int64_t> beats{0};
    ServiceDeps deps;
    deps.engine.platform.search_path = bin.path;
    deps.engine.cloud_call = [p, &beats](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> {
      beats++;
      return PairInfo{p.device_id, p.user_id, p.origin, p.label};
    };
    auto made = Service::New(Store(dir.path), std::move(deps));
    if (!made.ok()) return state.SkipWithError(made.error().text().c_str());
    Service& svc = *made.value();
    Settings s = svc.engine().Snapshot().settings;
    s.concurrency = kAgents;
    for (auto& pr : s.providers)
      if (pr.id == "codex") pr.enabled = true;
    if (!svc.runs.ApplySettings(s).ok()) return state.SkipWithError("settings");
    auto project = svc.runs.AddProject("work", work.path);
    if (!project.ok()) return state.SkipWithError(project.error().text().c_str());

    auto serve_ctx = Context::Background();
    Status served;
    std::thread server([&] { served = http::Serve(serve_ctx, svc); });
    // Serving, and verified by the first heartbeat.
    auto up = Clock::now() + std::chrono::seconds(20);
    while ((beats == 0 || !http::SocketAnswers(http::SocketPath(dir.path), 200)) && Clock::now() < up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (beats == 0) {
      serve_ctx->Cancel();
      server.join();
      return state.SkipWithError(("the service did not start: " + (served.ok() ? "" : served.error().text())).c_str());
    }
    std::string headers = "Host: 127.0.0.1:43127\r\nOrigin: " + std::string(kOrigin) + "\r\nX-Orlundy-User: " +
                          p.user_id + "\r\nX-Orlundy-Device: " + p.device_id + "\r\nAuthorization: Bearer " +
                          p.bridge_key + "\r\n";

    const int64_t rss_start = ResidentKb();
    std::vector<std::string> ids;
    for (int i = 0; i < kAgents; i++) {
      auto run = svc.runs.Submit("codex", project->id, kPrompt, "");
      if (!run.ok()) std::abort();
      auto review = svc.runs.Approval(run->id);
      auto fp = json::Parse(review->at("fingerprint").text);
      if (!svc.runs.Approve(run->id, fp->get<std::string>()).ok()) std::abort();
      ids.push_back(run->id);
    }

    std::atomic<bool> stop{false};
    std::atomic<int64_t> n_requests{0}, n_errors{0}, n_lost{0};
    std::mutex mu;
    std::vector<double> latencies, bare;
    BareServer bare_server;
    auto deadline = Clock::now() + kBound;
    // The agents print for about 15 s on this machine: statuses for the
    // first 6 s, the bare reply after.
    const auto switch_at = Clock::now() + std::chrono::seconds(6);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
      clients.emplace_back([&, c] {
        int fd = Connect(http::kBridgePort);
        if (fd < 0) {
          n_errors++;
          return;
        }
        if (c < kAgents) {
          // A cursor follower: every byte of its run, in order, once.
          const std::string& id = ids[static_cast<size_t>(c)];
          int64_t cursor = 0;
          bool finished = false;
          while (!finished && Clock::now() < deadline) {
            auto r = Exchange(fd, "GET /v1/runs/" + id + "/output?cursor=" + std::to_string(cursor) +
                                      " HTTP/1.1\r\n" + headers + "\r\n");
            n_requests++;
            OutputPage page;
            if (r.status != 200 || !CheckOutputPage(r.body, cursor, page)) {
              n_errors++;
              break;
            }
            n_lost += page.lost;
            cursor = page.cursor;
            finished = page.finished;
            if (page.empty) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          n_lost += kOutputBytes - std::min(cursor, kOutputBytes);
        } else {
          // The status first, then the bare reply from the same client
          // threads once `switch_at` has passed, while the agents still
          // print: the two are measured under the same load.
          int bare_fd = -1;
          std::vector<double> mine, mine_bare;
          const std::string request = "GET /v1/status HTTP/1.1\r\n" + headers + "\r\n";
          while (!stop && Clock::now() < deadline) {
            const bool to_bare = Clock::now() >= switch_at;
            if (to_bare && bare_fd < 0 && (bare_fd = Connect(bare_server.port())) < 0) {
              n_errors++;
              break;
            }
            auto t0 = Clock::now();
            auto r = Exchange(to_bare ? bare_fd : fd, request);
            (to_bare ? mine_bare : mine).push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!to_bare) n_requests++;
            if (r.status != 200) {
              n_errors++;
              break;
            }
          }
          if (bare_fd >= 0) close(bare_fd);
          std::lock_guard<std::mutex> l(mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
          bare.insert(bare.end(), mine_bare.begin(), mine_bare.end());
        }
        close(fd);
      });
    }
    auto t0 = Clock::now();
    // Halfway through the agents' output, as far as the pace tells.
    int64_t rss_mid = -1;
    std::thread sampler([&] {
      while (!stop && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (rss_mid < 0 && Clock::now() - t0 > std::chrono::seconds(1)) rss_mid = ResidentKb();
      }
    });
    for (int c = 0; c < kAgents; c++) clients[static_cast<size_t>(c)].join();
    stop = true;
    sampler.join();
    const int64_t rss_end = ResidentKb();
    for (size_t c = kAgents; c < clients.size(); c++) clients[c].join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    serve_ctx->Cancel();
    server.join();
    if (!served.ok()) n_errors++;

    state.SetIterationTime(secs);
    p50 = At(latencies, 0.50);
    p99 = At(latencies, 0.99);
    bare50 = At(bare, 0.50);
    bare99 = At(bare, 0.99);
    requests = n_requests;
    errors = n_errors;
    lost = n_lost;
    state.counters["heartbeats"] = static_cast<double>(beats.load());
    if (rss_start >= 0) {
      state.counters["rss_start_kb"] = static_cast<double>(rss_start);
      state.counters["rss_mid_kb"] = static_cast<double>(rss_mid);
      state.counters["rss_end_kb"] = static_cast<double>(rss_end);
    }
  }
  state.counters["status_p50_us"] = p50;
  state.counters["status_p99_us"] = p99;
  state.counters["bare_p50_us"] = bare50;
  state.counters["bare_p99_us"] = bare99;
  if (bare50 > 0 && bare99 > 0) {
    state.counters["status_to_bare_p50"] = p50 / bare50;
    state.counters["status_to_bare_p99"] = p99 / bare99;
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["lost_bytes"] = static_cast<double>(lost);
  if (errors > 0 || lost > 0) return state.SkipWithError("errors or lost output bytes under load");
  if (bare50 == 0) state.SkipWithError("the agents stopped printing before the bare reply was measured");
}

}  // namespace

BENCHMARK(BM_Load)->Name("Bridge/Load")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

SORVANE_BENCHMARK_MAIN();
