// orlundy-sorvane-pty -q /dev/null PROGRAM [ARGS...]
//
// Runs PROGRAM inside a new pseudo-terminal, with the argument form of the BSD
// `script` program that macOS ships: standard input goes to the terminal, the
// terminal's output goes to standard output, the typescript is discarded, and
// the program's exit status (or its terminating signal) becomes ours. Used
// where the system's `script` lacks that form. No shell is involved: PROGRAM is
// executed directly.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#include <sys/prctl.h>
#endif

#include <chrono>
#include <string>

namespace {

int g_sig_w = -1;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char c = static_cast<unsigned char>(sig);
  ssize_t n = write(g_sig_w, &c, 1);
  (void)n;
  errno = saved;
}

int Usage() {
  fprintf(stderr, "usage: orlundy-sorvane-pty [-q] /dev/null command [args ...]\n");
  return 64;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      pollfd pf{fd, POLLOUT, 0};
      poll(&pf, 1, 100);
      continue;
    }
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

struct termios g_saved_tty;
bool g_tty_raw = false;

void RestoreTty() {
  if (g_tty_raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
  g_tty_raw = false;
}

const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    // Only "quiet" is meaningful here: nothing is printed at start or end.
    for (const char* f = argv[i] + 1; *f; f++)
      if (*f != 'q') return Usage();
  }
  // The typescript file: only discarding it is supported.
  if (i >= argc || strcmp(argv[i], "/dev/null") != 0) return Usage();
  i++;
  if (i >= argc) return Usage();
  char** command = argv + i;

  bool stdin_tty = isatty(STDIN_FILENO) == 1;
  struct termios tio {};
  struct winsize ws {};
  bool have_ws = false;
  if (stdin_tty && tcgetattr(STDIN_FILENO, &tio) == 0) {
    g_saved_tty = tio;
    have_ws = ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0;
  } else {
    stdin_tty = false;
  }

  int sig_pipe[2];
  if (pipe(sig_pipe) != 0) {
    perror("orlundy-sorvane-pty: pipe");
    return 1;
  }
  for (int fd : sig_pipe) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_sig_w = sig_pipe[1];
  // Block the signals we forward until the handlers are in place, so none is
  // lost between the fork and the loop.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : kForwarded) sigaddset(&block, s);
  sigaddset(&block, SIGCHLD);
  sigaddset(&block, SIGWINCH);
  sigprocmask(SIG_BLOCK, &block, &old);

  pid_t parent = getpid();
  int master = -1;
  pid_t child = forkpty(&master, nullptr, stdin_tty ? &tio : nullptr, have_ws ? &ws : nullptr);
  if (child < 0) {
    perror("orlundy-sorvane-pty: forkpty");
    return 1;
  }
  if (child == 0) {
#if !defined(__APPLE__)
    // Killed outright, the wrapper takes the program with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
#else
    (void)parent;
#endif
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(sig_pipe[0]);
    close(sig_pipe[1]);
    execvp(command[0], command);
    fprintf(stderr, "orlundy-sorvane-pty: %s: %s\n", command[0], strerror(errno));
    _exit(1);
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kForwarded) sigaction(s, &sa, nullptr);
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGWINCH, &sa, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);

  if (stdin_tty) {
    struct termios raw = tio;
    cfmakeraw(&raw);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) g_tty_raw = true;
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  std::string to_master;
  constexpr size_t kQueueLimit = 1 << 16;
  bool stdin_open = true;
  bool master_open = true;
  bool child_done = false;
  int status = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point drain_until{};
  char buf[16384];

  auto reap = [&] {
    if (child_done) return;
    int st = 0;
    pid_t r = waitpid(child, &st, WNOHANG);
    if (r == child) {
      child_done = true;
      status = st;
      // What the program printed last is still in the terminal; read it,
      // but do not wait forever for background processes holding it open.
      drain_until = Clock::now() + std::chrono::seconds(1);
    }
  };

  while (master_open) {
    reap();
    if (child_done && Clock::now() >= drain_until) break;
    pollfd fds[3];
    int n = 0;
    fds[n++] = {sig_pipe[0], POLLIN, 0};
    int mi = n;
    short mev = POLLIN;
    if (!to_master.empty()) mev |= POLLOUT;
    fds[n++] = {master, mev, 0};
    int si = -1;
    if (stdin_open && !child_done && to_master.size() < kQueueLimit) {
      si = n;
      fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    int timeout = child_done ? 100 : -1;
    int r = poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (child_done) break;  // quiet terminal after the program ended
      continue;
    }
    if (fds[0].revents) {
      unsigned char sigs[64];
      ssize_t k;
      while ((k = read(sig_pipe[0], sigs, sizeof sigs)) > 0) {
        for (ssize_t j = 0; j < k; j++) {
          int s = sigs[j];
          if (s == SIGCHLD) {
            reap();
          } else if (s == SIGWINCH) {
            struct winsize w {};
            if (stdin_tty && ioctl(STDIN_FILENO, TIOCGWINSZ, &w) == 0) ioctl(master, TIOCSWINSZ, &w);
          } else if (!child_done) {
            // The program leads its own session and group inside the terminal.
            kill(-child, s);
          }
        }
      }
    }
    if (fds[mi].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t k = read(master, buf, sizeof buf);
      if (k > 0) {
        if (!WriteAll(STDOUT_FILENO, buf, static_cast<size_t>(k))) {
          // Nobody reads our output any more: stop the program.
          if (!child_done) kill(-child, SIGHUP);
          master_open = false;
        }
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        // EIO: every holder of the terminal's other side closed it.
        master_open = false;
      }
    }
    if (master_open && (fds[mi].revents & POLLOUT) && !to_master.empty()) {
      ssize_t k = write(master, to_master.data(), to_master.size());
      if (k > 0) to_master.erase(0, static_cast<size_t>(k));
    }
    if (si >= 0 && fds[si].revents) {
      ssize_t k = read(STDIN_FILENO, buf, sizeof buf);
      if (k > 0) {
        to_master.append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        stdin_open = false;
        // End of input becomes the terminal's end-of-file character, as a
        // person typing it would send it.
        struct termios t {};
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON)) to_master.push_back(static_cast<char>(t.c_cc[VEOF]));
      }
    }
  }

  close(master);
  if (!child_done) {
    // The terminal is gone; the program follows it.
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    status = st;
  }
  RestoreTty();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int s = WTERMSIG(status);
    // Pass the signal itself on, so our parent sees what the program saw.
    signal(s, SIG_DFL);
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, s);
    sigprocmask(SIG_UNBLOCK, &m, nullptr);
    raise(s);
    return 128 + s;
  }
  return 1;
}
