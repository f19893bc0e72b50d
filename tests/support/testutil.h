#pragma once
// Small helpers shared by the tests: temporary folders, running programs with
// input and a deadline, and waiting for a condition.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "sorvane/core/result.h"

namespace sorvane::testing {

// The error text of a result or status, or "" when it succeeded.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}

// Sets (or removes, for nullopt) one variable of this process, which the
// children it starts inherit, and puts the old value back at scope exit.
// The time zone is read again both ways, for tests that set TZ.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
    tzset();
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
    tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};


// A fresh folder under /tmp (short, for Unix socket paths), removed on scope exit.
class TempDir {
 public:
  TempDir();
  // A fresh folder inside `parent` instead.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProcResult {
  int exit_code = -1;  // -1 when killed by a signal or not started
  int signal = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcOptions {
  std::string input;
  std::vector<std::string> env;  // extra NAME=VALUE entries
  std::string cwd;
  std::chrono::milliseconds timeout{30000};
};

ProcResult RunProgram(const std::vector<std::string>& argv, const ProcOptions& opts = {});

// A program left running in the background (for `serve`).
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Background();  // SIGKILLs it when still running
  int pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; false on timeout.
  bool Wait(std::chrono::milliseconds timeout, int* exit_code = nullptr);
  std::string Output();  // what it wrote so far to stdout and stderr

 private:
  int pid_ = -1;
  std::string log_;
  bool reaped_ = false;
};

// The default is generous for sanitizer builds on a loaded machine; it only
// costs time when the condition never comes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// Alive and not a zombie (an orphan may wait a while for init to reap it).
bool ProcessRunning(int pid);
// The bytes the fake agents print: the alphabet repeated, from offset `from`.
std::string AgentPattern(int64_t from, int64_t n);
double SecondsSince(std::chrono::steady_clock::time_point t);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, int mode = 0600);
int FileMode(const std::string& path);  // permission bits, or -1
bool Exists(const std::string& path);

// The built product and fakes.
std::string BinaryPath(const std::string& name = "orlundy-sorvane");

// One command-line call: BINARY --state-dir DIR ARGS..., with `input` on stdin.
ProcResult RunCli(const std::string& binary, const std::string& state_dir, const std::vector<std::string>& args,
                  const std::string& input = "");

// `BINARY --state-dir DIR serve` in the background, ready once the control
// socket answers; stopped with SIGTERM at scope exit.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const std::string& state_dir);
  ~ServiceProcess();
  bool ready() const { return ready_; }
  Background& proc() { return proc_; }

 private:
  Background proc_;
  bool ready_ = false;
};

// One HTTP exchange over a Unix socket or 127.0.0.1:port, raw headers in and
// out, for tests that must control every byte.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
HttpReply HttpUnix(const std::string& socket, const std::string& method, const std::string& target,
                   const std::map<std::string, std::string>& headers = {}, const std::string& body = "");
HttpReply HttpTcp(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

}  // namespace sorvane::testing
