#pragma once
// What the two bridge benchmarks share: the load's shape, a scratch folder,
// this process's memory, and a keep-alive HTTP client over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach/mach.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sorvane/core/ids.h"
#include "sorvane/core/json.h"
#include "sorvane/engine/state.h"
#include "sorvane/http/http.h"

namespace bridge_bench {

constexpr int kClients = 32;
constexpr int kAgents = 4;
constexpr int64_t kOutputBytes = 1 << 20;  // per agent, past the 64 KiB tail
// About 15 s of output per agent.
inline const std::string kPrompt = "print=" + std::to_string(kOutputBytes) + " chunk=1024 pace=15000";
inline const char* kOrigin = "http://localhost:5173";

// A paired state, as the cloud stand-in of each benchmark confirms it at
// every heartbeat.
inline sorvane::State PairedState() {
  using namespace sorvane;
  State seed = DefaultState();
  Pairing p;
  p.device_id = NewID();
  p.user_id = "owner";
  p.origin = kOrigin;
  p.label = "Bench Mac";
  p.cloud_url = "https://cloud.invalid";
  p.public_key = "k";
  p.device_token = NewSecret();
  p.bridge_key = NewSecret();
  p.bridge_expires = Time::Now().Add(12 * kHour);
  seed.pairing = p;
  seed.owner_id = p.user_id;
  return seed;
}

inline char PatternAt(int64_t i) { return static_cast<char>('a' + i % 26); }

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/bridge-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Resident memory of this process in KiB, or -1 where it cannot be told.
inline int64_t ResidentKb() {
#if defined(__APPLE__)
  mach_task_basic_info info{};
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS)
    return -1;
  return static_cast<int64_t>(info.resident_size / 1024);
#else
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    long long v = 0;
    if (std::sscanf(line, "VmRSS: %lld kB", &v) == 1) {
      kb = v;
      break;
    }
  }
  std::fclose(f);
  return kb;
#endif
}

// Bytes the allocator has handed out and not taken back, in KiB, or -1
// where the C library does not tell. Set beside resident memory it tells a
// leak (both grow) from pages the allocator keeps (only resident memory).
// `held` is what the allocator holds from the system, in use or free.
inline int64_t HeapInUseKb(int64_t* held = nullptr) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  struct mallinfo2 m = mallinfo2();
  if (held) *held = static_cast<int64_t>((m.arena + m.hblkhd) / 1024);
  return static_cast<int64_t>((m.uordblks + m.hblkhd) / 1024);
#else
  if (held) *held = -1;
  return -1;
#endif
}

inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One page of a run's output, checked against the pattern the fake agents
// print. False for a page that is not one (the caller counts an error).
struct OutputPage {
  int64_t cursor = 0;  // where the next page starts
  int64_t lost = 0;    // bytes skipped by truncation or not as printed
  bool empty = true;
  bool finished = false;  // the run has ended and all it printed was read
  std::string state;
};
inline bool CheckOutputPage(const std::string& body, int64_t cursor, OutputPage& out) {
  auto page = sorvane::json::Parse(body);
  if (!page.ok()) return false;
  const std::string text = (*page)["text"].get<std::string>();
  out = OutputPage{};
  out.cursor = (*page)["cursor"].get<int64_t>();
  if ((*page)["truncated"].get<bool>()) out.lost += out.cursor - cursor - static_cast<int64_t>(text.size());
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] != PatternAt(cursor + static_cast<int64_t>(i))) out.lost++;
  out.empty = text.empty();
  out.state = (*page)["state"].get<std::string>();
  out.finished = out.state != "active" && out.empty;
  return true;
}

// The bridge port, shared with the port tests of every worktree: held for
// the benchmark's life, waiting for them rather than failing beside them.
// `why` says why it could not be had.
struct PortHold {
  int lock = -1;
  std::string why;
  PortHold() {
    lock = open("/tmp/port43127.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      why = "cannot take /tmp/port43127.lock";
    } else if (int probe = Connect(sorvane::http::kBridgePort); probe >= 0) {
      close(probe);
      why = "127.0.0.1:43127 is taken by another service";
    }
  }
  ~PortHold() {
    if (lock >= 0) close(lock);
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
};

// One request on a keep-alive connection, read into the caller's buffer
// (reused, so a client's memory does not grow with its requests). The
// status, 0 for a broken connection; `body` is the reply's body.
inline int Exchange(int fd, const std::string& request, std::string& raw, std::string& body) {
  raw.clear();
  body.clear();
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  char buf[65536];
  for (;;) {
    auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = raw.find("Content-Length: ");
      if (cl == std::string::npos) cl = raw.find("content-length: ");
      size_t len = cl != std::string::npos && cl < end ? std::strtoul(raw.c_str() + cl + 16, nullptr, 10) : 0;
      if (raw.size() >= end + 4 + len) {
        body.assign(raw, end + 4, len);
        return std::atoi(raw.c_str() + 9);
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    raw.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace bridge_bench
