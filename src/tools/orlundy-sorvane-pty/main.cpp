// orlundy-sorvane-pty [-q] [-i BYTES] /dev/null PROGRAM [ARGS...]
//
// Runs PROGRAM inside a new pseudo-terminal, with the argument form of the BSD
// `script` program that macOS ships: standard input goes to the terminal, the
// terminal's output goes to standard output, the typescript is discarded, and
// the program's exit status (or its terminating signal) becomes ours. Used
// where the system's `script` lacks that form. No shell is involved: PROGRAM is
// executed directly.
//
// -i BYTES: the first BYTES of input (an approved prompt) reach the program
// byte for byte. The terminal's line editing would cut a line longer than its
// line buffer and act on control bytes as keys, so the terminal does no input
// processing until the program has read those bytes; then it gets back the
// usual settings (unless the program chose its own meanwhile) and later
// input, typed by a person, is edited as usual.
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

#include <algorithm>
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
  fprintf(stderr, "usage: orlundy-sorvane-pty [-q] [-i bytes] /dev/null command [args ...]\n");
  return 64;
}

// Input settings that hand every byte to the program as it is: no line
// editing, no signal keys, no flow control, no translation of line ends.
// Output and echo stay as they were.
struct termios RawInput(struct termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

bool SameInput(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Whether the program has read everything written to the terminal so far.
// (Polling the terminal also pushes along input the kernel still holds in
// transit, so the answer covers every byte written.)
bool InputDrained(int slave) {
  pollfd p{slave, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) return false;
  int n = 0;
  return ioctl(slave, FIONREAD, &n) == 0 && n == 0;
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
  long long raw_bytes = 0;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    if (strcmp(argv[i], "-i") == 0) {
      if (i + 1 >= argc) return Usage();
      char* end = nullptr;
      errno = 0;
      raw_bytes = strtoll(argv[++i], &end, 10);
      if (errno != 0 || !end || *end != '\0' || raw_bytes < 0) return Usage();
      continue;
    }
    // "Quiet" is the wrapper's only mode: nothing is printed at start or end.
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
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, stdin_tty ? &tio : nullptr, have_ws ? &ws : nullptr) != 0) {
    perror("orlundy-sorvane-pty: openpty");
    return 1;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // The usual settings, given back once the raw prefix has been read.
  struct termios cooked {};
  struct termios raw_input {};
  bool raw_phase = false;
  if (raw_bytes > 0 && tcgetattr(slave, &cooked) == 0) {
    raw_input = RawInput(cooked);
    raw_phase = tcsetattr(slave, TCSANOW, &raw_input) == 0;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("orlundy-sorvane-pty: fork");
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
    // A session of its own with the terminal as its controlling terminal.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    close(master);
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

  // The wrapper keeps its end of the terminal only while it watches the raw
  // prefix being read: the terminal reports its end once nobody holds it.
  if (!raw_phase) {
    close(slave);
    slave = -1;
  }
  long long raw_left = raw_phase ? raw_bytes : 0;
  bool eof_pending = false;
  auto end_raw_phase = [&] {
    struct termios now {};
    // A program that chose its own settings keeps them.
    if (tcgetattr(slave, &now) == 0 && SameInput(now, raw_input)) tcsetattr(slave, TCSANOW, &cooked);
    close(slave);
    slave = -1;
    raw_phase = false;
  };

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
    if (raw_phase && (child_done || (raw_left == 0 && InputDrained(slave)))) end_raw_phase();
    if (eof_pending && !raw_phase) {
      // End of input becomes the terminal's end-of-file character, as a
      // person typing it would send it.
      struct termios t {};
      if (tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON)) to_master.push_back(static_cast<char>(t.c_cc[VEOF]));
      eof_pending = false;
    }
    if (child_done && Clock::now() >= drain_until) break;
    // While the raw prefix is being read, nothing after it is written yet.
    const size_t writable = raw_phase ? std::min<size_t>(to_master.size(), static_cast<size_t>(raw_left))
                                      : to_master.size();
    pollfd fds[3];
    int n = 0;
    fds[n++] = {sig_pipe[0], POLLIN, 0};
    int mi = n;
    short mev = POLLIN;
    if (writable > 0) mev |= POLLOUT;
    fds[n++] = {master, mev, 0};
    int si = -1;
    if (stdin_open && !child_done && to_master.size() < kQueueLimit) {
      si = n;
      fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    // Waiting for the program to read the raw prefix: look again shortly.
    int timeout = child_done ? 100 : raw_phase && raw_left == 0 ? 10 : -1;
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
    if (master_open && (fds[mi].revents & POLLOUT) && writable > 0) {
      ssize_t k = write(master, to_master.data(), writable);
      if (k > 0) {
        to_master.erase(0, static_cast<size_t>(k));
        if (raw_phase) raw_left -= k;
      }
    }
    if (si >= 0 && fds[si].revents) {
      ssize_t k = read(STDIN_FILENO, buf, sizeof buf);
      if (k > 0) {
        to_master.append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        stdin_open = false;
        eof_pending = true;
      }
    }
  }

  close(master);
  if (slave >= 0) close(slave);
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
