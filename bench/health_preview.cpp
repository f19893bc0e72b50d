// Previews of a large Apple Health export, the way the service reads one:
// a generated two-year history of an iPhone and Apple Watch wearer (about
// 1 GB of export.xml: heart rate every five minutes, energy every minute,
// both devices' steps and distance, sleep stages, iOS 16-style workouts)
// and the iPhone's export.zip of it, written at benchmark time into a
// temporary folder (or --dir DIR, which keeps them for the next run).
//
// Each case runs in a fresh process of this program, so its peak resident
// memory is its own: previews with a 28- and a 90-day window from the XML,
// a 28-day preview from the archive, a 28-day preview of a three-month
// history (memory should not follow the size of the file), and expat alone
// over the same bytes in the same pieces (no handlers, then empty element
// handlers). Reported: CPU and wall seconds, throughput, the ratio of each
// preview's CPU time to plain expat's, and the peak resident size next to
// that of a process that reads nothing.
//
//   bench_health_preview [--dir DIR] [--days N] [--repeat N] [--no-zip]
//
// With --repeat, each case runs that many times; the least CPU time and the
// largest peak are reported (the machine may be shared).
//
// Exits non-zero when an input cannot be written or a case fails.
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../tests/fixtures/health_exports.h"
#include "sorvane/health/projection.h"
#include "sorvane/health/sources.h"

extern char** environ;

namespace {

using namespace sorvane;
namespace fx = fixtures::health;
namespace fs = std::filesystem;

// The history ends the day before this instant.
const Time kNow = *Time::Parse("2024-03-10T20:00:00Z");
constexpr int kCaseSeconds = 600;  // each case's own deadline

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double MaxRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
#ifdef __APPLE__
  return static_cast<double>(u.ru_maxrss) / (1 << 20);  // bytes
#else
  return static_cast<double>(u.ru_maxrss) / 1024;  // KiB
#endif
}

// ---- the child: one case, its figures on standard output ----

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}

int Child(const std::string& mode, const std::string& path, int days) {
  auto wall = std::chrono::steady_clock::now();
  double cpu = CpuSeconds();
  std::string detail;
  bool ok = true;
  if (mode == "idle") {
  } else if (mode == "expat" || mode == "expat-handlers") {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (mode == "expat-handlers") XML_SetElementHandler(parser, NoStart, NoEnd);
    for (ok = fd >= 0;;) {
      void* buf = ok ? XML_GetBuffer(parser, static_cast<int>(health::kXmlReadChunk)) : nullptr;
      ssize_t n = buf ? ::read(fd, buf, health::kXmlReadChunk) : -1;
      if (n < 0 || XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
        ok = false;
        detail = XML_ErrorString(XML_GetErrorCode(parser));
        break;
      }
      if (n == 0) break;
    }
    XML_ParserFree(parser);
    if (fd >= 0) ::close(fd);
  } else {
    HealthSource r;
    r.id = "apple-health-export";
    r.owner_id = "0b7e5f8e-2b1c-4c8e-9a51-3f0d6c2e9a11";
    r.generation = "bench";
    r.path = path;
    r.requested_at = kNow;
    r.approved_at = kNow;
    auto got = health::ReadApprovedHealthSource(Context::Background(), r, {kNow, days}, nullptr);
    ok = got.ok();
    if (ok) {
      detail = std::to_string(got->projection.measurements.size()) + " measurements, " +
               std::to_string(got->projection.workouts.size()) + " workouts, " +
               std::to_string(got->projection.rejected_count) + " rejected (counted up to 2000)";
    } else {
      detail = got.error().text();
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  printf("ok=%d cpu=%.3f wall=%.3f maxrss_mib=%.1f detail=%s\n", ok ? 1 : 0, CpuSeconds() - cpu, seconds, MaxRssMiB(),
         detail.c_str());
  return ok ? 0 : 1;
}

// ---- the parent ----

struct Figures {
  bool ok = false;
  double cpu = 0, wall = 0, rss = 0;
  std::string detail;
};

// Runs one case in its own process group and reads its one line, both
// bounded; the group is killed at the deadline.
Figures RunCase(const std::string& self, const std::string& mode, const std::string& path, int days) {
  Figures f;
  int out[2];
  if (pipe(out) != 0) return f;
  std::vector<std::string> args = {self, "--child", mode, path, std::to_string(days)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    f.detail = "cannot start: " + std::string(strerror(rc));
    return f;
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCaseSeconds);
  char buf[4096];
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    if (line.size() < 65536) line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    f.detail = "killed after " + std::to_string(kCaseSeconds) + " s";
    return f;
  }
  int ok = 0;
  char detail[1024] = "";
  if (sscanf(line.c_str(), "ok=%d cpu=%lf wall=%lf maxrss_mib=%lf detail=%1023[^\n]", &ok, &f.cpu, &f.wall, &f.rss,
             detail) < 4) {
    f.detail = "no figures from the case: " + line;
    return f;
  }
  f.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.detail = detail;
  return f;
}

// Writes the history of `days` days ending the day before kNow.
bool WriteHistory(const std::string& path, int days, uint64_t& bytes, int64_t& records) {
  const int64_t today = kNow.UnixSec() / 86400;
  // Written by iOS 16 for the last year and a half; clean of the quirks
  // only so that plain expat can read the same bytes.
  fx::WearerHistory history(today - days, days, today - days / 4 * 3, false);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  bytes = history.Write(out);
  records = history.records();
  out.close();
  return static_cast<bool>(out);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], atoi(argv[4]));

  std::string dir;
  int days = 730, repeat = 1;
  bool zip = true, keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i], keep = true;
    else if (a == "--days" && i + 1 < argc) days = atoi(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, atoi(argv[++i]));
    else if (a == "--no-zip") zip = false;
    // scripts/bench.sh hands Google Benchmark's options to every benchmark.
    else if (a.rfind("--benchmark_", 0) == 0) continue;
    else {
      fprintf(stderr, "usage: %s [--dir DIR] [--days N] [--repeat N] [--no-zip]\n", argv[0]);
      return 2;
    }
  }
  char self_buf[PATH_MAX];
  if (!realpath(argv[0], self_buf)) {
    fprintf(stderr, "cannot find this program (%s)\n", argv[0]);
    return 1;
  }
  const std::string self = self_buf;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "health-preview-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      fprintf(stderr, "cannot make a temporary folder: %s\n", strerror(errno));
      return 1;
    }
    dir = tmpl;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) {
    fprintf(stderr, "cannot use %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  dir = real;
  const std::string big = dir + "/export-" + std::to_string(days) + "d.xml";
  const std::string small = dir + "/export-90d.xml";
  const std::string archive = dir + "/export-" + std::to_string(days) + "d.zip";

  auto generate = [&](const std::string& path, int n) {
    if (Exists(path)) {
      printf("reusing %s (%.0f MB)\n", path.c_str(), static_cast<double>(SizeOf(path)) / 1e6);
      return true;
    }
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    int64_t records = 0;
    if (!WriteHistory(path, n, bytes, records)) {
      fprintf(stderr, "cannot write the export %s: %s\n", path.c_str(), strerror(errno));
      fs::remove(path, ec);
      return false;
    }
    printf("wrote %s: %d days, %.0f MB, %lld records in %.1f s\n", path.c_str(), n, static_cast<double>(bytes) / 1e6,
           static_cast<long long>(records),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return true;
  };
  if (!generate(big, days) || !generate(small, 90)) return 1;
  if (zip && !Exists(archive)) {
    auto t0 = std::chrono::steady_clock::now();
    if (!fx::WriteZip(archive, fx::IPhoneArchive("export.xml", big, true))) {
      fprintf(stderr, "cannot write the archive %s\n", archive.c_str());
      fs::remove(archive, ec);
      return 1;
    }
    printf("wrote %s: %.0f MB in %.1f s\n", archive.c_str(), static_cast<double>(SizeOf(archive)) / 1e6,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  struct Case {
    std::string name, mode, path;
    int days;
  };
  std::vector<Case> cases = {
      {"process that reads nothing", "idle", big, 0},
      {"expat alone, no handlers", "expat", big, 0},
      {"expat alone, empty element handlers", "expat-handlers", big, 0},
      {"preview, 28 days", "preview", big, 28},
      {"preview, 90 days", "preview", big, 90},
      {"preview, 28 days, of 90 days of history", "preview", small, 28},
  };
  if (zip) cases.push_back({"preview, 28 days, from export.zip", "preview", archive, 28});

  const double mb = static_cast<double>(SizeOf(big)) / 1e6;
  std::map<std::string, Figures> got;
  bool failed = false;
  printf("\n%-44s %9s %9s %10s %9s %11s  %s\n", "case", "cpu s", "wall s", "MB/s cpu", "x expat", "maxrss MiB",
         "detail");
  for (const auto& c : cases) {
    Figures f = RunCase(self, c.mode, c.path, c.days);
    for (int r = 1; r < repeat && f.ok; r++) {
      Figures again = RunCase(self, c.mode, c.path, c.days);
      if (!again.ok) {
        f = again;
        break;
      }
      if (again.cpu < f.cpu) f.cpu = again.cpu, f.wall = again.wall;
      f.rss = std::max(f.rss, again.rss);
    }
    got[c.mode + std::to_string(c.days) + c.path] = f;
    failed |= !f.ok;
    const Figures& plain = got["expat0" + big];
    const double file_mb = c.path == small ? static_cast<double>(SizeOf(small)) / 1e6 : mb;
    std::string ratio = plain.ok && plain.cpu > 0 && c.path == big && c.mode == "preview"
                            ? std::to_string(f.cpu / plain.cpu).substr(0, 5)
                            : "";
    printf("%-44s %9.2f %9.2f %10.0f %9s %11.1f  %s%s\n", c.name.c_str(), f.cpu, f.wall,
           c.mode == "idle" || f.cpu <= 0 ? 0.0 : file_mb / f.cpu, ratio.c_str(), f.rss, f.ok ? "" : "FAILED: ",
           f.detail.c_str());
  }
  printf("\nexport: %.0f MB of XML; the aims are at most 1.2 times plain expat's CPU time and a flat peak under "
         "32 MiB above the idle process\n",
         mb);
  if (!keep) fs::remove_all(dir, ec);
  return failed ? 1 : 0;
}
