/*
 * Starts programs as child processes, exchanges raw HTTP with them and handles the files and waits
 * around that. RunProgram and Background both get the child's environment from MakeEnv, then fork
 * and exec: the first pumps pipes until the output ends or the deadline passes, the second sends
 * output to a log file and leaves the child running. ServiceProcess adds a wait for the control
 * socket on top of Background. HttpUnix and HttpTcp connect and hand the descriptor to Exchange,
 * which also closes it.
 */
#include "support/testutil.h"

#include "sorvane/http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sorvane::testing {

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/sv-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : parent;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or mode-000 entries behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

extern "C" char** environ;

// Copies this process's environment without the names that `extra` sets, then appends `extra`.
// Names are compared up to and including "=", so TZ=UTC displaces TZ=CET but not TZDIR=/x. The
// result points into `storage`, which must stay alive and unchanged until the exec.
std::vector<char*> MakeEnv(const std::vector<std::string>& extra, std::vector<std::string>& storage) {
  storage.clear();
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    bool overridden = false;
    for (const auto& x : extra)
      if (s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
    if (!overridden) storage.push_back(s);
  }
  for (const auto& x : extra) storage.push_back(x);
  std::vector<char*> out;
  // Pointers are taken only once `storage` is full, because a later push_back could move the
  // strings.
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcResult RunProgram(const std::vector<std::string>& argv, const ProcOptions& opts) {
  ProcResult res;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return res;
  std::vector<std::string> env_storage;
  auto envp = MakeEnv(opts.env, env_storage);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads its own process group, so that the kill(-pid) on timeout also reaches
    // descendants that stayed in it.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A write end of its own stdin left open here would keep the child from ever seeing end of
    // file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held out[1] or err[1], its reads could not reach end of file and the loop
  // would run to the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A blocking write of a large input could deadlock with a child that is itself stuck on a full
  // output pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (opts.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  // Output ends when the last holder of a write end closes it, so a descendant that inherited one
  // keeps the loop going after the child has exited.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 200)));
    for (auto& p : fds) {
      if (p.fd == in[1] && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = write(in[1], opts.input.data() + written, opts.input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == opts.input.size()) {
          close(in[1]);
          in[1] = -1;
        }
      } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          if (p.fd == out[0]) out_open = false;
          else err_open = false;
        } else {
          (p.fd == out[0] ? res.out : res.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

// Output goes to a file, not a pipe, so the child cannot block on output that nobody reads and
// Output can look at any moment.
Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  char tmpl[] = "/tmp/sv-log-XXXXXX";
  int fd = mkstemp(tmpl);
  log_ = tmpl;
  std::vector<std::string> env_storage;
  auto envp = MakeEnv(env, env_storage);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Both descriptors share one file offset, so stdout and stderr follow each other in the log
    // rather than overwrite.
    dup2(fd, 1);
    dup2(fd, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fd);
}

Background::~Background() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(log_.c_str());
}

void Background::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) kill(pid_, sig);
}

// Polls without blocking, at least once even for a zero timeout. *exit_code is written only by the
// call that reaps the child, as -1 after death by signal; a later call returns true and leaves it
// alone.
bool Background::Wait(std::chrono::milliseconds timeout, int* exit_code) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Background::Output() { return ReadFile(log_); }

bool ProcessRunning(int pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // In a line like `42 (a) b) Z 1` the name itself holds a parenthesis, so the last one counts,
  // and the state letter is two past it. Without a readable line the process counts as running.
  auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

std::string AgentPattern(int64_t from, int64_t n) {
  std::string s;
  // Each byte depends only on its absolute offset: from 25, three bytes are "zab".
  for (int64_t i = from; i < from + n; i++) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // open applies the umask and ignores the mode for a file that already exists; this sets the
  // exact bits.
  fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
}

int FileMode(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not its target.
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string BinaryPath(const std::string& name) { return std::string(SORVANE_BINARY_DIR) + "/" + name; }

ProcResult RunCli(const std::string& binary, const std::string& state_dir, const std::vector<std::string>& args,
                  const std::string& input) {
  std::vector<std::string> argv{binary, "--state-dir", state_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcOptions o;
  o.input = input;
  return RunProgram(argv, o);
}

ServiceProcess::ServiceProcess(const std::string& binary, const std::string& state_dir)
    : proc_({binary, "--state-dir", state_dir, "serve"}) {
  std::string sock = state_dir + "/control.sock";
  // A service that never answers shows only in ready(), after WaitFor's default timeout.
  ready_ = WaitFor([&] { return http::SocketAnswers(sock, 200); });
}

ServiceProcess::~ServiceProcess() {
  proc_.Signal(SIGTERM);
  // If these ten seconds are not enough, the destructor of proc_ kills the process.
  proc_.Wait(std::chrono::seconds(10));
}

namespace {

// Owns fd from here on. The reply is read until the connection ends, which is why the request asks
// for Connection: close, and chunked bodies are not decoded. Without a complete head the status
// stays 0.
HttpReply Exchange(int fd, const std::string& method, const std::string& target,
                   const std::map<std::string, std::string>& headers, const std::string& body, const std::string& host) {
  HttpReply rep;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "host") == 0) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: " + host + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. The reply is still read
    // after that, since a server may answer before it has taken the whole body.
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return rep;
  std::istringstream hs(raw.substr(0, end));
  std::string line;
  std::getline(hs, line);
  // In `HTTP/1.1 404 Not Found` the code is the three characters from index 9.
  if (line.size() > 12) rep.status = std::stoi(line.substr(9, 3));
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c);
    for (auto& ch : k) ch = static_cast<char>(tolower(ch));
    std::string v = line.substr(c + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    rep.headers[k] = v;
  }
  rep.body = raw.substr(end + 4);
  return rep;
}

}  // namespace

HttpReply HttpUnix(const std::string& socket_path, const std::string& method, const std::string& target,
                   const std::map<std::string, std::string>& headers, const std::string& body) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  return Exchange(fd, method, target, headers, body, "unix");
}

HttpReply HttpTcp(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  return Exchange(fd, method, target, headers, body, "127.0.0.1:" + std::to_string(port));
}

}  // namespace sorvane::testing
