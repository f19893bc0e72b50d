#include "sorvane/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "sorvane/core/result.h"
#include "sorvane/platform/fd.h"

extern char** environ;

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 65536;
// While output pipes are open their end usually announces the exit; polling
// for it matters only when nothing else will.
constexpr milliseconds kExitPollMax{50};
constexpr milliseconds kExitPollMaxWithOutput{500};
// After the group was killed outright, how long the leader may take to die
// before a background reaper takes it over.
constexpr milliseconds kReapBound{2000};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool SetFlags(int fd, bool nonblock) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (nonblock && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return false;
  return true;
}

int MakePipe(int fds[2]) {
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
#else
  if (pipe(fds) != 0) return errno;
  SetFlags(fds[0], false);
  SetFlags(fds[1], false);
#endif
  return 0;
}

int OpenNull(int flags) { return open("/dev/null", flags | O_CLOEXEC); }

// Writing into a pipe whose reader is gone must be an error value, not the
// death of the service.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Descriptors that belong to a start in progress: closed unless released.
struct FdSet {
  std::vector<UniqueFd> fds;
  int Add(int fd) {
    fds.emplace_back(fd);
    return fd;
  }
  void Release(int fd) {
    for (auto& f : fds)
      if (f.get() == fd) (void)f.release();
  }
};

ChildProcess::Exit Decode(int status) {
  ChildProcess::Exit e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

}  // namespace

struct ChildProcess::Waker {
  UniqueFd r, w;
  void Wake() const {
    char c = 1;
    // A full pipe already holds a pending wake-up.
    ssize_t n = write(w.get(), &c, 1);
    (void)n;
  }
  void Drain() const {
    char buf[256];
    while (read(r.get(), buf, sizeof buf) > 0) {
    }
  }
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(Options opts) {
  IgnoreSigpipe();
  if (!opts.dir.empty()) {
    struct stat st {};
    if (stat(opts.dir.c_str(), &st) != 0) return SysError("chdir", opts.dir, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("chdir", opts.dir, ENOTDIR);
  }
  std::unique_ptr<ChildProcess> cp(new ChildProcess());
  FdSet parent, child;

  auto waker = std::make_shared<Waker>();
  {
    int fds[2];
    if (int err = MakePipe(fds)) return SysError("pipe", "", err);
    waker->r.reset(fds[0]);
    waker->w.reset(fds[1]);
    SetFlags(fds[0], true);
    SetFlags(fds[1], true);
  }

  int child_in = -1, child_out = -1, child_err = -1;
  // The parent's ends stay owned by `parent` until the spawn succeeded: on a
  // failed start they are closed exactly once, there.
  int in_fd = -1, out_fd = -1, err_fd = -1;
  if (opts.stdin_mode == In::Null) {
    child_in = child.Add(OpenNull(O_RDONLY));
    if (child_in < 0) return SysError("open", "/dev/null", errno);
  } else {
    int fds[2];
    if (int err = MakePipe(fds)) return SysError("pipe", "", err);
    child_in = child.Add(fds[0]);
    in_fd = parent.Add(fds[1]);
    SetFlags(in_fd, true);
  }
  auto output = [&](Out mode, int& parent_fd) -> Status {
    if (mode == Out::Null) {
      int fd = OpenNull(O_WRONLY);
      if (fd < 0) return SysError("open", "/dev/null", errno);
      return (void)child.Add(fd), Status();
    }
    int fds[2];
    if (int err = MakePipe(fds)) return SysError("pipe", "", err);
    parent_fd = parent.Add(fds[0]);
    child.Add(fds[1]);
    SetFlags(parent_fd, true);
    return {};
  };
  Out out_mode = opts.stdout_mode == Out::Merge ? Out::Null : opts.stdout_mode;
  {
    SORVANE_TRY(output(out_mode, out_fd));
    child_out = child.fds.back().get();
  }
  if (opts.stderr_mode == Out::Merge) {
    child_err = child_out;
  } else {
    SORVANE_TRY(output(opts.stderr_mode, err_fd));
    child_err = child.fds.back().get();
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  posix_spawn_file_actions_adddup2(&fa, child_in, 0);
  posix_spawn_file_actions_adddup2(&fa, child_out, 1);
  posix_spawn_file_actions_adddup2(&fa, child_err, 2);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Only the three standard descriptors reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_setflags(&at, flags);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&at, &mask);
  // Dispositions the service chose for itself (SIGPIPE ignored) are not the
  // child's business.
  sigset_t def;
  sigfillset(&def);
  sigdelset(&def, SIGKILL);
  sigdelset(&def, SIGSTOP);
  posix_spawnattr_setsigdefault(&at, &def);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, opts.program.c_str(), &fa, &at, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return SysError("fork/exec", opts.program, rc);

  cp->pid_ = pid;
  parent.Release(in_fd);
  parent.Release(out_fd);
  parent.Release(err_fd);
  cp->in_fd_ = in_fd;
  cp->out_fd_ = out_fd;
  cp->err_fd_ = err_fd;
  cp->waker_ = std::move(waker);
  if (opts.stdin_mode != In::Null) {
    cp->pending_ = std::move(opts.input);
    cp->close_input_ = opts.stdin_mode == In::Bytes;
  }
  cp->opts_ = std::move(opts);
  return cp;
}

Result<ChildProcess::Outcome> ChildProcess::Run(Options opts, const WaitOptions& wait) {
  auto started = Start(std::move(opts));
  if (!started.ok()) return started.error();
  auto& cp = started.value();
  Outcome o;
  o.exit = cp->Wait(wait);
  o.out = std::move(cp->out_buf_);
  o.err = std::move(cp->err_buf_);
  return o;
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard<std::mutex> l(mu_);
    SignalLocked(SIGKILL);
    CloseFd(in_fd_);
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  ReapOrHandOff();
}

void ChildProcess::ReapOrHandOff() {
  std::lock_guard<std::mutex> l(mu_);
  if (reaped_ || pid_ <= 0) return;
  auto until = Clock::now() + kReapBound;
  while (!LeaderExitedLocked() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  reaped_ = true;
  if (leader_exited_) {
    int st = 0;
    waitpid(pid_, &st, 0);
    return;
  }
  // A process stuck in the kernel: never block the caller on it.
  pid_t pid = pid_;
  std::thread([pid] {
    int st = 0;
    waitpid(pid, &st, 0);
  }).detach();
}

void ChildProcess::SignalLocked(int sig) {
  if (!reaped_ && pid_ > 0) killpg(pid_, sig);
}

bool ChildProcess::LeaderExitedLocked() {
  if (leader_exited_) return true;
  siginfo_t si{};
  // WNOWAIT leaves the zombie in place: the group identifier stays reserved
  // until the reap.
  if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) {
    leader_exited_ = true;
  }
  return leader_exited_;
}

void ChildProcess::Signal(int sig) {
  std::lock_guard<std::mutex> l(mu_);
  SignalLocked(sig);
}

void ChildProcess::Terminate(milliseconds kill_after) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reaped_) return;
    SignalLocked(SIGTERM);
    auto at = Clock::now() + kill_after;
    if (!kill_at_ || at < *kill_at_) kill_at_ = at;
  }
  waker_->Wake();
}

Status ChildProcess::Write(std::string_view data) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!input_error_.empty()) return Err(input_error_);
    if (in_fd_ < 0 || close_input_) return Err("write |1: file already closed");
    if (pending_.size() - pending_pos_ + data.size() > opts_.input_queue_limit)
      return SysError("write", "|1", EAGAIN);
    pending_.append(data);
  }
  waker_->Wake();
  return {};
}

void ChildProcess::CloseInput() {
  {
    std::lock_guard<std::mutex> l(mu_);
    close_input_ = true;
  }
  waker_->Wake();
}

ChildProcess::Exit ChildProcess::Wait(const WaitOptions& w) {
  Exit ex;
  // The context may outlive this wait (a request's context serves several
  // children), so the wake-up is taken back on every return path.
  struct Unregister {
    const ContextPtr& ctx;
    Context::Registration id = 0;
    ~Unregister() {
      if (ctx) ctx->RemoveOnCancel(id);
    }
  } unregister{w.ctx};
  if (w.ctx) {
    std::weak_ptr<Waker> weak = waker_;
    unregister.id = w.ctx->OnCancel([weak] {
      if (auto k = weak.lock()) k->Wake();
    });
  }
  auto deliver = [&](bool is_out, const char* data, size_t n) {
    Out mode = is_out ? opts_.stdout_mode : opts_.stderr_mode;
    if (mode == Out::Sink) {
      if (opts_.sink) opts_.sink(std::string_view(data, n));
    } else if (mode == Out::Capture) {
      std::string& buf = is_out ? out_buf_ : err_buf_;
      bool& truncated = is_out ? ex.stdout_truncated : ex.stderr_truncated;
      size_t room = opts_.capture_limit > buf.size() ? opts_.capture_limit - buf.size() : 0;
      if (n > room) truncated = true;
      buf.append(data, std::min(n, room));
    }
  };

  bool done_handled = false;
  bool exit_seen = false;
  std::optional<Clock::time_point> cut_at;
  bool cut = false;
  auto exit_poll = milliseconds(1);
  auto next_exit_check = Clock::now();
  std::vector<char> buf(kReadChunk);
  // After a small read, output is left to gather in the pipe for a moment:
  // fewer, larger chunks for the same bytes.
  std::optional<Clock::time_point> gather_until;

  auto earliest = [](std::optional<Clock::time_point>& slot, Clock::time_point t) {
    if (!slot || t < *slot) slot = t;
  };

  for (;;) {
    auto now = Clock::now();
    bool exited = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (kill_at_ && now >= *kill_at_) {
        SignalLocked(SIGKILL);
        kill_at_.reset();
      }
      if (now >= next_exit_check || (out_fd_ < 0 && err_fd_ < 0)) {
        exited = LeaderExitedLocked();
        next_exit_check = now + exit_poll;
        exit_poll = std::min(exit_poll * 2, out_fd_ < 0 && err_fd_ < 0 ? kExitPollMax : kExitPollMaxWithOutput);
      } else {
        exited = leader_exited_;
      }
    }
    if (!exited && !done_handled && w.ctx && w.ctx->Done()) {
      done_handled = true;
      ex.cancelled = true;
      if (w.on_done) w.on_done();
      else Signal(SIGKILL);
      earliest(cut_at, now + w.grace);
    }
    if (exited && !exit_seen) {
      exit_seen = true;
      if (w.kill_group_at_exit) Signal(SIGKILL);
      if (out_fd_ >= 0 || err_fd_ >= 0) earliest(cut_at, now + w.grace);
    }
    if (cut_at && now >= *cut_at && !cut) {
      cut = true;
      Signal(SIGKILL);
      if (out_fd_ >= 0 || err_fd_ >= 0) ex.abandoned = true;
      CloseFd(out_fd_);
      CloseFd(err_fd_);
      exit_poll = milliseconds(1);
    }
    if (exited && out_fd_ < 0 && err_fd_ < 0) break;
    if (cut && now >= *cut_at + kReapBound) break;  // the leader would not die

    pollfd fds[4];
    int nfds = 0;
    fds[nfds++] = {waker_->r.get(), POLLIN, 0};
    int out_i = -1, err_i = -1, in_i = -1;
    std::optional<Clock::time_point> wake_at;
    if (gather_until && (now >= *gather_until || exited || cut)) gather_until.reset();
    if (gather_until) {
      wake_at = gather_until;
    } else {
      if (out_fd_ >= 0) {
        out_i = nfds;
        fds[nfds++] = {out_fd_, POLLIN, 0};
      }
      if (err_fd_ >= 0) {
        err_i = nfds;
        fds[nfds++] = {err_fd_, POLLIN, 0};
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (in_fd_ >= 0 && pending_pos_ < pending_.size()) {
        in_i = nfds;
        fds[nfds++] = {in_fd_, POLLOUT, 0};
      } else if (in_fd_ >= 0 && close_input_) {
        CloseFd(in_fd_);
      }
      if (kill_at_) earliest(wake_at, *kill_at_);
    }
    if (!exited) earliest(wake_at, next_exit_check);
    if (cut_at) earliest(wake_at, cut ? *cut_at + kReapBound : *cut_at);
    if (!done_handled && w.ctx && w.ctx->Deadline()) earliest(wake_at, *w.ctx->Deadline());
    int timeout = -1;
    if (wake_at) {
      auto d = std::chrono::ceil<milliseconds>(*wake_at - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(d, 0, 60000));
    }
    int n = poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents) waker_->Drain();
    auto read_from = [&](int idx, int& fd, bool is_out) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = read(fd, buf.data(), buf.size());
      if (r > 0) {
        deliver(is_out, buf.data(), static_cast<size_t>(r));
        if (opts_.gather.count() > 0 && static_cast<size_t>(r) < buf.size() / 2)
          gather_until = Clock::now() + opts_.gather;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(fd);
        exit_poll = milliseconds(1);
        next_exit_check = Clock::now();
      }
    };
    read_from(out_i, out_fd_, true);
    read_from(err_i, err_fd_, false);
    if (in_i >= 0 && fds[in_i].revents) {
      std::lock_guard<std::mutex> l(mu_);
      while (in_fd_ >= 0 && pending_pos_ < pending_.size()) {
        ssize_t k = write(in_fd_, pending_.data() + pending_pos_, pending_.size() - pending_pos_);
        if (k > 0) {
          pending_pos_ += static_cast<size_t>(k);
        } else if (k < 0 && errno == EAGAIN) {
          break;
        } else if (k < 0 && errno == EINTR) {
          continue;
        } else {
          input_error_ = SysError("write", "|1", k < 0 ? errno : EPIPE).text();
          CloseFd(in_fd_);
        }
      }
      if (pending_pos_ >= pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
      }
    }
  }

  {
    std::lock_guard<std::mutex> l(mu_);
    CloseFd(in_fd_);
    if (input_error_.empty()) input_error_ = "write |1: file already closed";
    kill_at_.reset();
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  std::lock_guard<std::mutex> l(mu_);
  if (leader_exited_ && !reaped_) {
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) {
      Exit d = Decode(st);
      ex.exited = d.exited;
      ex.code = d.code;
      ex.signal = d.signal;
    }
    reaped_ = true;
  } else if (!reaped_) {
    // Whatever ended the loop (a stubborn leader, a failed poll), nothing may
    // keep running unwatched once this process is marked reaped.
    SignalLocked(SIGKILL);
    reaped_ = true;
    ex.signal = SIGKILL;
    pid_t pid = pid_;
    std::thread([pid] {
      int st = 0;
      waitpid(pid, &st, 0);
    }).detach();
  }
  return ex;
}

}  // namespace sorvane
