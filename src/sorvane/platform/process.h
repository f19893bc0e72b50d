#pragma once
// One child process, started without a shell in a process group of its own,
// supervised by a single poll loop, and reaped on every path.
//
// Input is fed by the poll loop from a queue: `Write` never blocks, so it may
// be called while holding a lock even when the child does not read. Output is
// read by the same loop and goes to /dev/null, a capped buffer, or a sink
// called on the waiting thread with no lock of this object held.
//
// The leader is not reaped until the loop ends, so the process group keeps its
// identifier for as long as signals may be sent to it: a signal can never reach
// an unrelated process that reused the number.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"

namespace sorvane {

class ChildProcess {
 public:
  enum class In {
    Null,   // /dev/null
    Bytes,  // `input` then end of input
    Pipe,   // `input` first; the pipe stays open for Write until CloseInput
  };
  enum class Out {
    Null,     // /dev/null
    Capture,  // kept in memory up to `capture_limit` bytes, the rest drained
    Sink,     // every chunk handed to `sink`
    Merge,    // standard error only: the same destination as standard output
  };
  using SinkFn = std::function<void(std::string_view)>;

  struct Options {
    std::string program;            // path of the program; no search
    std::vector<std::string> args;  // arguments after the program name
    std::string dir;                // working folder; empty: the service's own
    std::optional<std::vector<std::string>> env;  // NAME=VALUE; none: the service's own
    In stdin_mode = In::Null;
    std::string input;
    Out stdout_mode = Out::Null;
    Out stderr_mode = Out::Null;
    size_t capture_limit = 1 << 20;  // per captured stream
    SinkFn sink;                     // shared by both streams in Sink mode
    size_t input_queue_limit = 1 << 20;
    // After a read that did not fill the buffer, wait this long before the
    // next read so output arrives in fewer, larger chunks (0: read at once).
    std::chrono::microseconds gather{0};
    // The program is a terminal wrapper whose child leads a session of its
    // own (the agent inside the terminal), beyond the reach of signals to
    // the group: every signal to the group also reaches every process of
    // the sessions led by the program's children.
    bool reach_sessions = false;
  };

  struct WaitOptions {
    ContextPtr ctx;  // none: no deadline and no cancellation
    // Runs once when the context ends before the process; by default the
    // whole group receives SIGKILL.
    std::function<void()> on_done;
    // How long output may keep flowing after `on_done`, or after the leader
    // exited, before the group is killed and the pipes are cut.
    std::chrono::milliseconds grace{3000};
    // Kill whatever is left of the group once the leader has exited.
    bool kill_group_at_exit = false;
  };

  struct Exit {
    bool exited = false;  // ended by exit(), with `code`
    int code = -1;
    int signal = 0;          // ended by this signal
    bool cancelled = false;  // the context ended before the process did
    bool abandoned = false;  // output still open at the end of the grace period
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool Success() const { return exited && code == 0 && !cancelled && !abandoned; }
  };

  static Result<std::unique_ptr<ChildProcess>> Start(Options opts);
  // Start, wait, and hand back the captured output (the usual short command).
  struct Outcome {
    Exit exit;
    std::string out;
    std::string err;
  };
  static Result<Outcome> Run(Options opts, const WaitOptions& wait);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Thread safe; never block.
  Status Write(std::string_view data);  // queue for the input pipe
  void CloseInput();                    // end of input once the queue drained
  void Signal(int sig);                 // to the whole group, until the reap
  void Terminate(std::chrono::milliseconds kill_after);  // SIGTERM now, SIGKILL later

  // Runs the loop until the leader exited and the output ended (or was cut),
  // then reaps. Call once, from one thread.
  Exit Wait(const WaitOptions& w);

  const std::string& Stdout() const { return out_buf_; }
  const std::string& Stderr() const { return err_buf_; }

  struct Waker;

 private:
  ChildProcess() = default;
  void SignalLocked(int sig);
  bool LeaderExitedLocked();
  void ReapOrHandOff();

  pid_t pid_ = -1;
  Options opts_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::shared_ptr<Waker> waker_;
  std::string out_buf_, err_buf_;

  std::mutex mu_;  // innermost lock: guards everything below
  int in_fd_ = -1;
  std::string pending_;
  size_t pending_pos_ = 0;
  bool close_input_ = false;
  std::string input_error_;
  bool reaped_ = false;
  bool leader_exited_ = false;
  int wait_status_ = 0;
  std::optional<std::chrono::steady_clock::time_point> kill_at_;
  // The sessions led by the program's children, found at the first signal
  // (once the wrapper is gone its children can no longer be told apart).
  std::vector<pid_t> sessions_;
};

}  // namespace sorvane
