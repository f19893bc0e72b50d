// Every change rewrites the whole state file and every copy is a JSON round
// trip, under the engine lock: measure both on a maximal state (about 33 MiB
// once encoded), and the start of the service that reads it.
//
// Reported, besides each benchmark's own figures, as ratios against a
// reference measured in the same run (so they hold on a loaded machine):
//   encode MB/s, load MB/s         canonical encoding and reading of the file,
//                                  by the clock and by this thread's
//                                  processor time
//   save / raw write               Store::Save against a plain write, flush and
//                                  rename of the same bytes
//   engine save / raw write        a change saved by the engine, the same way
//   lock hold / encode             how long a save held the engine lock,
//                                  against the encoding alone
//   serve ready / load             `orlundy-sorvane serve` from exec until its
//                                  control socket answers, against Store::Load
//                                  in a fresh process of its own (both start
//                                  with no memory to reuse), by the clock and
//                                  by the processor time the two processes used
// Serve-ready runs the real executable beside this program and binds the
// bridge port, under the same lock file the port tests take. Without the
// executable the run fails. On a machine shared with other work the clock
// figures include waiting for a processor; the processor-time ones do not.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "sorvane/core/ids.h"
#include "sorvane/engine/engine.h"
#include "sorvane/engine/store.h"

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;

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

const std::string& FixtureBytes() {
  static std::string b = json::Marshal(Fixture());
  return b;
}

struct TempDir {
  std::string path;
  explicit TempDir(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Seconds per iteration of each benchmark, for the ratios printed at the end.
std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> m;
  return m;
}
void Note(const std::string& name, double seconds) { Seconds()[name] = seconds; }

// A benchmark that cannot run is skipped with an error, which fails the
// whole run (see bench_main.h).
void Fail(benchmark::State& st, const std::string& why) {
  st.SkipWithError(why.c_str());
}

std::string g_self;  // argv[0]

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor time of this thread: on a machine shared with other work the
// clock also counts the waits for a processor.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Steady state: the engine encodes into buffers it keeps.
void BM_Encode(benchmark::State& st) {
  const State& s = Fixture();
  size_t bytes = 0;
  std::string out;
  double total = 0, cpu = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    const double c0 = ThreadCpu();
    json::MarshalTo(out, s);
    cpu += ThreadCpu() - c0;
    total += Since(t0);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["state_MiB"] = static_cast<double>(bytes) / (1 << 20);
  Note("encode", total / static_cast<double>(st.iterations()));
  Note("encode cpu", cpu / static_cast<double>(st.iterations()));
}

void BM_Clone(benchmark::State& st) {
  const State& s = Fixture();
  for (auto _ : st) benchmark::DoNotOptimize(json::Clone(s));
  st.SetBytesProcessed(static_cast<int64_t>(FixtureBytes().size()) * st.iterations());
}

void BM_Save(benchmark::State& st) {
  TempDir dir("sv-bench-save");
  Store store(dir.path);
  const State& s = Fixture();
  std::string scratch;
  (void)store.Save(s, scratch);  // a running service's buffer is warm
  double total = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto r = store.Save(s, scratch);
    total += Since(t0);
    if (!r.ok()) Fail(st, r.error().text());
  }
  Note("save", total / static_cast<double>(st.iterations()));
}

// The floor for Save: the same bytes written to a new file and synced, then
// renamed, with no encoding.
void BM_RawWriteAndSync(benchmark::State& st) {
  TempDir dir("sv-bench-raw");
  const std::string& bytes = FixtureBytes();
  std::string tmp = dir.path + "/raw.tmp", dst = dir.path + "/raw.json";
  double total = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t off = 0;
    while (off < bytes.size()) off += static_cast<size_t>(write(fd, bytes.data() + off, bytes.size() - off));
    fsync(fd);
    close(fd);
    rename(tmp.c_str(), dst.c_str());
    total += Since(t0);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * st.iterations());
  Note("raw", total / static_cast<double>(st.iterations()));
}

void BM_Load(benchmark::State& st) {
  TempDir dir("sv-bench-load");
  Store store(dir.path);
  (void)store.Save(Fixture());
  double total = 0, cpu = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    const double c0 = ThreadCpu();
    auto r = store.Load();
    cpu += ThreadCpu() - c0;
    total += Since(t0);
    if (!r.ok()) Fail(st, r.error().text());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(FixtureBytes().size()) * st.iterations());
  Note("load", total / static_cast<double>(st.iterations()));
  Note("load cpu", cpu / static_cast<double>(st.iterations()));
}

// A change saved through the engine: the caller waits for the disk, the
// lock is held for the encoding only.
void BM_EngineSave(benchmark::State& st) {
  TempDir dir("sv-bench-engine");
  if (!Store(dir.path).Save(Fixture()).ok()) {
    Fail(st, "cannot write the state");
    return;
  }
  std::vector<double> holds;
  EngineDeps deps;
  deps.on_save_hold = [&holds](std::chrono::nanoseconds d) { holds.push_back(std::chrono::duration<double>(d).count()); };
  auto engine = Engine::New(Store(dir.path), std::move(deps));
  if (!engine.ok()) {
    Fail(st, engine.error().text());
    return;
  }
  int i = 0;
  // A running service's buffers are warm.
  for (int k = 0; k < 3; k++) {
    auto l = engine.value()->Lock();
    l.state().owner_id = ++i % 2 ? "owner-a" : "owner-b";
    (void)l.Save();
  }
  holds.clear();
  double total = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto l = engine.value()->Lock();
    l.state().owner_id = ++i % 2 ? "owner-a" : "owner-b";
    auto saved = l.Save();
    total += Since(t0);
    if (!saved.ok()) Fail(st, saved.error().text());
  }
  double held = 0, most = 0;
  for (double h : holds) {
    held += h;
    most = std::max(most, h);
  }
  if (!holds.empty()) held /= static_cast<double>(holds.size());
  st.counters["hold_ms"] = held * 1e3;
  st.counters["hold_max_ms"] = most * 1e3;
  Note("engine save", total / static_cast<double>(st.iterations()));
  Note("hold", held);
}

// Built beside this program.
std::string Executable() {
  auto dir = std::filesystem::path(g_self).parent_path();
  return (dir.empty() ? std::filesystem::path(".") : dir).string() + "/orlundy-sorvane";
}

double Cpu(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

bool Answers(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// From exec until the control socket answers: the service has loaded the
// state, recovered, saved and listens on both servers.
void BM_ServeReady(benchmark::State& st) {
  const std::string exe = Executable();
  if (access(exe.c_str(), X_OK) != 0) {
    Fail(st, "the service executable is missing: " + exe);
    return;
  }
  TempDir dir("sv-bench-serve");
  if (!Store(dir.path).Save(Fixture()).ok()) {
    Fail(st, "cannot write the state");
    return;
  }
  // The bridge port, shared with the port tests of every worktree.
  int lock = open("/tmp/port43127.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    Fail(st, "cannot take /tmp/port43127.lock");
    return;
  }
  const std::string sock = dir.path + "/control.sock";
  double total = 0, cpu = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(exe.c_str(), exe.c_str(), "--state-dir", dir.path.c_str(), "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    bool ready = false;
    while (Since(t0) < 60) {
      if (Answers(sock)) {
        ready = true;
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    total += Since(t0);
    if (pid > 0) {
      // Killed outright: a stop's own save is no part of the start.
      kill(pid, SIGKILL);
      rusage use{};
      wait4(pid, nullptr, 0, &use);
      cpu += Cpu(use);
      unlink(sock.c_str());
    }
    if (!ready) {
      Fail(st, "the service did not start (is the bridge port taken?)");
      break;
    }
  }
  close(lock);
  Note("serve ready", total / static_cast<double>(st.iterations()));
  Note("serve ready cpu", cpu / static_cast<double>(st.iterations()));
}

// Store::Load at the start of a process, as `serve` meets it: this program
// run again to load the file and exit.
void BM_LoadFresh(benchmark::State& st) {
  TempDir dir("sv-bench-fresh");
  if (!Store(dir.path).Save(Fixture()).ok()) {
    Fail(st, "cannot write the state");
    return;
  }
  double total = 0, cpu = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execl(g_self.c_str(), g_self.c_str(), "--load-once", dir.path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    total += Since(t0);
    cpu += Cpu(use);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Fail(st, "the state did not load in a process of its own");
      break;
    }
  }
  Note("load fresh", total / static_cast<double>(st.iterations()));
  Note("load fresh cpu", cpu / static_cast<double>(st.iterations()));
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWriteAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ServeReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void PrintRatios() {
  auto& s = Seconds();
  auto has = [&](const char* k) { return s.count(k) && s[k] > 0; };
  const double mib = static_cast<double>(FixtureBytes().size()) / 1e6;
  std::printf("\nstate file: %.1f MB\n", mib);
  if (has("encode") && has("encode cpu"))
    std::printf("encode:                  %8.0f MB/s (wall), %.0f MB/s (processor time)\n", mib / s["encode"],
                mib / s["encode cpu"]);
  if (has("load") && has("load cpu"))
    std::printf("load:                    %8.0f MB/s (wall), %.0f MB/s (processor time)\n", mib / s["load"],
                mib / s["load cpu"]);
  if (has("load fresh cpu"))
    std::printf("load in a fresh process: %8.0f MB/s (processor time)\n", mib / s["load fresh cpu"]);
  if (has("save") && has("raw")) std::printf("save / raw write:        %8.2fx\n", s["save"] / s["raw"]);
  if (has("engine save") && has("raw"))
    std::printf("engine save / raw write: %8.2fx\n", s["engine save"] / s["raw"]);
  if (has("hold") && has("encode")) std::printf("lock hold / encode:      %8.2fx\n", s["hold"] / s["encode"]);
  if (has("serve ready") && has("load fresh"))
    std::printf("serve ready / load:      %8.2fx (clock), %.2fx (processor time)\n",
                s["serve ready"] / s["load fresh"], s["serve ready cpu"] / s["load fresh cpu"]);
}

}  // namespace
}  // namespace sorvane

namespace {

// Started again with --load-once to time a fresh process's load.
int LoadOnceChild(int argc, char** argv) {
  sorvane::g_self = argv[0];
  if (argc == 3 && std::string(argv[1]) == "--load-once") return sorvane::Store(argv[2]).Load().ok() ? 0 : 1;
  return -1;
}

}  // namespace

SORVANE_BENCHMARK_MAIN_WITH(LoadOnceChild, sorvane::PrintRatios);
