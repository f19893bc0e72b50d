// A stand-in for a native agent program. It records how it was started and
// obeys directives written in its prompt (or given as "--fake-DIRECTIVE"
// arguments, for registered commands whose arguments the owner chooses):
//
//   exit=N        end with exit status N
//   sleep=MS      sleep MS milliseconds before ending
//   print=N       print N bytes of the pattern "abc...z" repeated
//   chunk=N       write the pattern in writes of N bytes (default 4096)
//   pattern=HEX   print these bytes repeated instead of the alphabet
//   pace=US       sleep US microseconds after each write of the pattern
//   stderr        print one line on standard error
//   ignore-term   ignore SIGTERM
//   grandchild=MS leave a child process holding the output for MS milliseconds
//   orphan=MS     leave a process in a group of its own that ignores SIGTERM
//                 and SIGHUP for MS milliseconds (recorded as "orphan")
//   echo          read terminal lines and print "echo: LINE" until "quit"
//   no-read       never read standard input (arguments only)
//
// Only the text after the last "New request:" line counts, so a follow-up does
// not repeat its parent's directives. Each start appends one JSON line with
// "name", "argv", "cwd", "stdin" and "tty" to $SORVANE_FAKE_RECORD, or to
// ".fake-agent.jsonl" in the working folder.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/core/json.h"

namespace fake {

struct Directives {
  int exit_code = 0;
  long sleep_ms = 0;
  long long print = 0;
  long chunk = 4096;
  long pace_us = 0;
  std::string pattern = "abcdefghijklmnopqrstuvwxyz";
  bool stderr_line = false;
  bool ignore_term = false;
  long grandchild_ms = 0;
  long orphan_ms = 0;
  bool echo = false;
  bool no_read = false;
};

inline void Apply(Directives& d, const std::string& tok) {
  auto val = [&](const char* key) -> const char* {
    size_t n = strlen(key);
    return tok.compare(0, n, key) == 0 ? tok.c_str() + n : nullptr;
  };
  if (auto v = val("exit=")) d.exit_code = atoi(v);
  else if (auto v = val("sleep=")) d.sleep_ms = atol(v);
  else if (auto v = val("print=")) d.print = atoll(v);
  else if (auto v = val("chunk=")) d.chunk = atol(v) > 0 ? atol(v) : 1;
  else if (auto v = val("pace=")) d.pace_us = atol(v);
  else if (auto v = val("grandchild=")) d.grandchild_ms = atol(v);
  else if (auto v = val("orphan=")) d.orphan_ms = atol(v);
  else if (auto v = val("pattern=")) {
    std::string bytes;
    for (size_t i = 0; v[i] && v[i + 1]; i += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(v + i, 2), nullptr, 16)));
    if (!bytes.empty()) d.pattern = bytes;
  }
  else if (tok == "stderr") d.stderr_line = true;
  else if (tok == "ignore-term") d.ignore_term = true;
  else if (tok == "echo") d.echo = true;
  else if (tok == "no-read") d.no_read = true;
}

inline void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k <= 0) return;
    p += k;
    n -= static_cast<size_t>(k);
  }
}

inline std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t k;
  while ((k = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(k));
  return s;
}

// One line from a terminal (without its end), or nullopt at end of input.
// Typed lines drop carriage returns; a prompt keeps every byte.
inline bool ReadLine(int fd, std::string& line, bool keep_cr = false) {
  line.clear();
  char c;
  for (;;) {
    ssize_t k = read(fd, &c, 1);
    if (k <= 0) return !line.empty();
    if (c == '\n') return true;
    if (c != '\r' || keep_cr) line.push_back(c);
  }
}

inline void Record(const char* name, int argc, char** argv, const std::string& input, bool tty, pid_t orphan = 0) {
  using sorvane::json::Object;
  using sorvane::json::ToRaw;
  std::vector<std::string> args(argv, argv + argc);
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  Object rec{{"name", ToRaw(std::string(name))},
             {"argv", ToRaw(args)},
             {"cwd", ToRaw(std::string(cwd))},
             {"stdin", ToRaw(input)},
             {"tty", ToRaw(tty)},
             {"pid", ToRaw(static_cast<int64_t>(getpid()))}};
  if (orphan > 0) rec["orphan"] = ToRaw(static_cast<int64_t>(orphan));
  std::string line = sorvane::json::Marshal(rec) + "\n";
  const char* path = getenv("SORVANE_FAKE_RECORD");
  int fd = open(path && *path ? path : ".fake-agent.jsonl", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    WriteAll(fd, line.data(), line.size());
    close(fd);
  }
}

inline int Main(const char* name, int argc, char** argv) {
  Directives d;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--fake-", 0) == 0) Apply(d, a.substr(7));
  }
  if (d.ignore_term) signal(SIGTERM, SIG_IGN);
  bool tty = isatty(STDIN_FILENO) == 1;
  std::string input;
  if (!d.no_read) {
    // In a terminal the prompt is the first line and the rest is typing.
    if (tty) {
      ReadLine(STDIN_FILENO, input, true);
      input += "\n";
    } else {
      input = ReadAll(STDIN_FILENO);
    }
  }
  std::string request = input;
  auto marker = request.rfind("New request:\n");
  if (marker != std::string::npos) request = request.substr(marker + 13);
  std::istringstream words(request);
  for (std::string tok; words >> tok;) Apply(d, tok);
  if (d.ignore_term) signal(SIGTERM, SIG_IGN);
  pid_t orphan = 0;
  if (d.orphan_ms > 0) {
    orphan = fork();
    if (orphan == 0) {
      setpgid(0, 0);
      signal(SIGTERM, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      std::this_thread::sleep_for(std::chrono::milliseconds(d.orphan_ms));
      _exit(0);
    }
  }
  Record(name, argc, argv, input, tty, orphan);

  if (d.grandchild_ms > 0) {
    pid_t pid = fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(d.grandchild_ms));
      _exit(0);
    }
  }
  if (d.stderr_line) {
    const char* msg = "fake stderr line\n";
    WriteAll(STDERR_FILENO, msg, strlen(msg));
  }
  if (d.print > 0) {
    const long unit = static_cast<long>(d.pattern.size());
    std::string pattern;
    for (long i = 0; i < d.chunk + unit; i++) pattern.push_back(d.pattern[static_cast<size_t>(i % unit)]);
    long long done = 0;
    while (done < d.print) {
      long n = static_cast<long>(std::min<long long>(d.chunk, d.print - done));
      WriteAll(STDOUT_FILENO, pattern.data() + done % unit, static_cast<size_t>(n));
      done += n;
      if (d.pace_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(d.pace_us));
    }
  }
  if (d.echo) {
    std::string line;
    while (ReadLine(STDIN_FILENO, line)) {
      if (line == "quit") break;
      std::string out = "echo: " + line + "\n";
      WriteAll(STDOUT_FILENO, out.data(), out.size());
    }
  }
  if (d.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.sleep_ms));
  return d.exit_code;
}

}  // namespace fake
