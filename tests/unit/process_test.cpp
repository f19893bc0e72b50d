/*
 * Runs real child processes and checks what a caller gets back: exit status, captured output,
 * input delivery, cancellation and the fate of leftover processes. Most tests fill in options with
 * a small shell script, then either use Run, which starts and waits in one call, or Start, with
 * Write, Terminate and Wait on the object it returns. A context passed to the wait carries
 * deadlines and cancellation, and the grace limits how long output held open by others is waited
 * for. The time limits are loose on purpose: they tell a prompt end from a hang or a full
 * 30-second sleep. The last tests cover the callbacks contexts keep and the search for programs
 * along a path.
 */
#include "sorvane/platform/process.h"

#include "sorvane/platform/platform.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sorvane::process_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CP = ChildProcess;

// Test programs are written in sh for brevity; the product never uses a shell.
CP::Options Sh(const std::string& script) {
  // Both streams are captured apart from each other; a test that needs something else changes the
  // returned options before starting.
  CP::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.stdout_mode = CP::Out::Capture;
  o.stderr_mode = CP::Out::Capture;
  return o;
}

// True once `pid` no longer runs: gone, or a zombie waiting for whoever
// inherited it (orphans are reaped by init at its own pace).
bool Gone(pid_t pid) { return testing::WaitFor([&] { return !testing::ProcessRunning(pid); }, 3s); }


// A child ended by a signal has not exited: its code is -1 and the signal number is set. In the
// last script the shell sends SIGTERM to itself.
TEST(ChildProcess, ExitStatusAndStreams) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", true, 0, 0, "out\n", "err\n"},
      {"exit 3", true, 3, 0, "", ""},
      {"kill -TERM $$", false, -1, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    auto r = CP::Run(Sh(c.script), {});
    ASSERT_TRUE(r.ok()) << c.script;
    EXPECT_EQ(r->exit.exited, c.exited) << c.script;
    EXPECT_EQ(r->exit.code, c.code) << c.script;
    EXPECT_EQ(r->exit.signal, c.signal) << c.script;
    EXPECT_EQ(r->exit.Success(), c.exited && c.code == 0) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
  }
}

// A program or folder that cannot be used is reported by Start itself, not as the exit code of a
// child. The message names the step that failed, so a bad folder reads as chdir even though the
// shell exists.
TEST(ChildProcess, StartFailuresAreErrors) {
  CP::Options missing;
  missing.program = "/nonexistent/agent";
  auto r = CP::Start(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "fork/exec /nonexistent/agent: no such file or directory");

  auto bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent/folder";
  auto r2 = CP::Start(bad_dir);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text(), "chdir /nonexistent/folder: no such file or directory");
}

TEST(ChildProcess, FolderEnvironmentMergeAndOwnGroup) {
  // The shell may print its folder with links resolved, and the comparison is textual, so the path
  // is resolved beforehand.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  // Prints five lines that are read back in this order. Merged error output shares the stream,
  // which is why "err" is expected in third place. ps pads its number with spaces, and tr removes
  // them so that it can equal the shell's own pid as text.
  auto o = Sh("pwd; echo \"$SORVANE_X\"; echo err >&2; ps -o pgid= -p $$ | tr -d ' '; echo $$");
  o.dir = dir;
  o.env = std::vector<std::string>{"SORVANE_X=yes", "PATH=/usr/bin:/bin"};
  o.stderr_mode = CP::Out::Merge;
  auto r = CP::Run(o, {});
  ASSERT_TRUE(r.ok());
  std::istringstream lines(r->out);
  std::string pwd, x, err, pgid, pid;
  std::getline(lines, pwd);
  std::getline(lines, x);
  std::getline(lines, err);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  EXPECT_EQ(pwd, dir);
  EXPECT_EQ(x, "yes");
  EXPECT_EQ(err, "err");
  EXPECT_EQ(pgid, pid) << "the child leads a process group of its own";
}

// The input exceeds what a pipe commonly holds (64 KiB), so it has to be fed while the child
// reads. wc prints only at end of input, so a result also proves that the input was closed.
TEST(ChildProcess, InputBytesLargerThanAPipe) {
  auto o = Sh("wc -c");
  o.stdin_mode = CP::In::Bytes;
  o.input = std::string(300000, 'p');
  auto r = CP::Run(o, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stoi(r->out), 300000);
}

// Writing into a pipe whose reader is gone fails, and that must not count against the child: it
// still ends as a success.
TEST(ChildProcess, UnreadInputNeverHangs) {
  // The child ends without reading a prompt far larger than the pipe.
  auto o = Sh("sleep 0.2");
  o.stdin_mode = CP::In::Bytes;
  o.input = std::string(500000, 'p');
  auto start = Clock::now();
  auto r = CP::Run(o, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exit.Success());
  EXPECT_LT(testing::SecondsSince(start), 15.0);
}

// The child never reads, so input gathers first in the pipe and then in a queue of at most 200000
// bytes. Once both are full, Write returns an error at once instead of waiting.
TEST(ChildProcess, WriteNeverBlocksAndIsBounded) {
  auto o = Sh("sleep 30");
  o.stdin_mode = CP::In::Pipe;
  o.input_queue_limit = 200000;
  auto started = CP::Start(o);
  ASSERT_TRUE(started.ok());
  auto& cp = *started;
  // Wait runs here while the main thread writes, so both must work on the same child at once. Its
  // deadline is also what ends the 30-second sleep.
  std::thread waiter([&] {
    auto ctx = Context::WithTimeout(nullptr, 1500ms);
    CP::WaitOptions w;
    w.ctx = ctx;
    auto ex = cp->Wait(w);
    EXPECT_TRUE(ex.cancelled);
  });
  auto start = Clock::now();
  std::string chunk(4096, 'k');
  Status last;
  int accepted = 0;
  // A hundred chunks of 4096 are 409600 bytes, more than the queue and a 64 KiB pipe hold
  // together, so a refusal must come before the loop runs out.
  for (int i = 0; i < 100 && last.ok(); i++) {
    last = cp->Write(chunk);
    if (last.ok()) accepted++;
  }
  EXPECT_LT(testing::SecondsSince(start), 10.0) << "writes never wait for the reader";
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().text(), "write |1: resource temporarily unavailable");
  // Only a lower bound, 48 whole chunks for the queue, because the amount the pipe itself takes
  // differs between systems.
  EXPECT_GE(accepted, 200000 / 4096);
  waiter.join();
  // Once the wait is over there is no child to feed, and a write reports an error.
  auto after = cp->Write("x");
  EXPECT_FALSE(after.ok());
}

// Input given in the options goes ahead of later writes, so "first" is read before "second". Each
// read ends at a newline, so the script finishes without seeing the end of its input.
TEST(ChildProcess, PipeInputReachesTheChildAndEnds) {
  auto o = Sh("read a; read b; echo \"$a-$b\"");
  o.stdin_mode = CP::In::Pipe;
  o.input = "first\n";
  auto started = CP::Start(o);
  ASSERT_TRUE(started.ok());
  auto& cp = *started;
  ASSERT_TRUE(cp->Write("second\n").ok());
  auto ex = cp->Wait({});
  EXPECT_TRUE(ex.Success());
  EXPECT_EQ(cp->Stdout(), "first-second\n");
}

// The shell prints the pid of a background sleep and then sleeps itself. Killing only the leader
// would leave that sleep running, so the test follows the printed pid as well as the exit status.
TEST(ChildProcess, DeadlineKillsTheGroup) {
  auto o = Sh("sleep 30 & echo $!; sleep 30");
  auto start = Clock::now();
  auto ctx = Context::WithTimeout(nullptr, 300ms);
  CP::WaitOptions w;
  w.ctx = ctx;
  auto r = CP::Run(o, w);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(testing::SecondsSince(start), 15.0);
  EXPECT_TRUE(r->exit.cancelled);
  EXPECT_EQ(r->exit.signal, SIGKILL);
  EXPECT_FALSE(r->exit.Success());
  // On a slow machine the deadline may come before the shell printed.
  if (!r->out.empty()) {
    EXPECT_TRUE(Gone(std::stoi(r->out)));
  }
}

// With a step of the caller's own, cancelling runs that step in place of the immediate kill.
// Terminate sends SIGTERM first, the shell dies of it well within the 5 seconds, and so the signal
// seen is SIGTERM and not SIGKILL.
TEST(ChildProcess, CancelRunsTheCallerStep) {
  auto o = Sh("sleep 30");
  auto ctx = Context::WithCancel(nullptr);
  auto started = CP::Start(o);
  ASSERT_TRUE(started.ok());
  auto& cp = *started;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  CP::WaitOptions w;
  w.ctx = ctx;
  w.on_done = [&] { cp->Terminate(5s); };
  auto ex = cp->Wait(w);
  canceller.join();
  EXPECT_TRUE(ex.cancelled);
  EXPECT_EQ(ex.signal, SIGTERM);
}

// The shell ignores SIGTERM, and an ignored signal stays ignored in the sleep it starts, so only
// SIGKILL can end them. "ready" is printed after the trap is set; terminating earlier could end
// the shell with SIGTERM.
TEST(ChildProcess, TerminateEscalatesToKill) {
  auto o = Sh("trap '' TERM; echo ready; sleep 30");
  o.stdout_mode = CP::Out::Sink;
  std::atomic<bool> ready{false};
  o.sink = [&](std::string_view) { ready = true; };
  auto started = CP::Start(o);
  ASSERT_TRUE(started.ok());
  auto& cp = *started;
  // Wait occupies the main thread, so Terminate has to come from another one.
  std::thread t([&] {
    while (!ready) std::this_thread::sleep_for(5ms);
    cp->Terminate(300ms);
    cp->Terminate(300ms);  // twice is harmless
  });
  auto start = Clock::now();
  auto ex = cp->Wait({});
  t.join();
  EXPECT_EQ(ex.signal, SIGKILL);
  EXPECT_LT(testing::SecondsSince(start), 15.0);
}

// The background sleep inherits the output, so its end does not come when the shell exits. After
// the grace the wait gives up, kills the leftover and marks the result abandoned, which rules out
// success even with exit code 0. Output read before the cut is kept, and the pid comes from it.
TEST(ChildProcess, LeftoverHoldingOutputIsCutAfterGrace) {
  // The leader exits at once; its background child keeps the pipe open.
  auto o = Sh("sleep 30 & echo $!");
  CP::WaitOptions w;
  w.grace = 300ms;
  auto start = Clock::now();
  auto r = CP::Run(o, w);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(testing::SecondsSince(start), 15.0);
  EXPECT_TRUE(r->exit.exited);
  EXPECT_TRUE(r->exit.abandoned);
  EXPECT_FALSE(r->exit.Success());
  EXPECT_TRUE(Gone(std::stoi(r->out)));
}

// A deadline that passes inside the grace after the leader's exit must not
// turn the wait into a busy loop until the grace ends.
TEST(ChildProcess, DeadlineInsideTheGraceAfterExitDoesNotSpin) {
  auto o = Sh("sleep 3 & exit 0");  // the leftover holds the output open
  auto cp = CP::Start(o);
  ASSERT_TRUE(cp.ok());
  CP::WaitOptions w;
  w.ctx = Context::WithTimeout(nullptr, 300ms);
  w.grace = 2000ms;
  // Processor time of this thread alone: time slept inside Wait adds nothing to it, while a loop
  // there adds all of its running time.
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  auto t0 = Clock::now();
  auto ex = cp.value()->Wait(w);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  double cpu = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_TRUE(ex.exited);
  EXPECT_TRUE(ex.abandoned);
  // An early return would use little processor time as well and make the next check meaningless,
  // so this one ends the test.
  ASSERT_GE(Clock::now() - t0, 1900ms) << "the grace was not waited for";
  // Spinning for the 1.7 s between the deadline and the end of the grace
  // burns that much processor time; sleeping in poll burns next to none.
  EXPECT_LT(cpu, 0.5) << "processor seconds spent waiting";
}

// Here the leftover is killed as soon as the leader exits, and the result still counts as a
// success. Neither stream is captured, so no output holds up the wait; the pid travels through a
// file in the working folder instead.
TEST(ChildProcess, LeftoversDieWithTheLeaderWhenAsked) {
  auto o = Sh("sleep 30 & echo $! > pid; exit 0");
  // The test's own pid in the name keeps test processes that run side by side apart.
  auto dir = std::filesystem::temp_directory_path() / ("cp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  o.dir = dir.string();
  o.stdout_mode = CP::Out::Null;
  o.stderr_mode = CP::Out::Null;
  CP::WaitOptions w;
  w.kill_group_at_exit = true;
  auto start = Clock::now();
  auto r = CP::Run(o, w);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exit.Success());
  EXPECT_LT(testing::SecondsSince(start), 15.0);
  std::ifstream f(dir / "pid");
  pid_t pid = 0;
  f >> pid;
  // A missing or empty file leaves 0, which is not the pid of the leftover and would say nothing
  // about it.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid));
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, SinkSeesEveryByteInOrderAndCaptureIsCapped) {
  // Read at once, and left to gather between reads.
  for (auto gather : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
    auto o = Sh("i=0; while [ $i -lt 2000 ]; do printf '%05d\\n' $i; i=$((i+1)); done");
    std::string got;
    o.stdout_mode = CP::Out::Sink;
    o.sink = [&](std::string_view s) { got.append(s); };
    o.gather = gather;
    auto r = CP::Run(o, {});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->exit.Success());
    ASSERT_EQ(got.size(), 12000u);
    // Each line is six bytes, so line i starts at i * 6. Adding 100000 and dropping the first
    // digit pads the number with zeros: 397 becomes 100397 and then "00397". Checking every 397th
    // line is enough to notice lost or reordered bytes.
    for (int i = 0; i < 2000; i += 397) EXPECT_EQ(got.substr(i * 6, 5), std::to_string(100000 + i).substr(1));
  }

  // Past the limit the output is still read and thrown away. If reading stopped, head could block
  // on a full pipe or die from a closed one; it must instead end as a success, with only the flag
  // telling of the cut.
  auto c = Sh("head -c 100000 /dev/zero");
  c.capture_limit = 1000;
  auto rc = CP::Run(c, {});
  ASSERT_TRUE(rc.ok());
  EXPECT_TRUE(rc->exit.Success());
  EXPECT_EQ(rc->out.size(), 1000u);
  EXPECT_TRUE(rc->exit.stdout_truncated);
}

TEST(ChildProcess, DestructorEndsARunningChild) {
  pid_t pid;
  {
    auto started = CP::Start(Sh("sleep 30"));
    ASSERT_TRUE(started.ok());
    pid = (*started)->Pid();
  }
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that was not
  // reaped would still be found, so a failing call proves both steps.
  EXPECT_NE(kill(pid, 0), 0) << "killed and reaped";
}

// A long-lived context (the server's, a request's) sees many children and
// waits come and go: none of them may leave a callback behind, and the ones
// still alive must still be cancelled with it.
TEST(ContextRegistrations, FinishedChildrenAndWaitsTakeTheirCallbacksBack) {
  auto base = Context::WithCancel(nullptr);
  // The timer of one hour cannot fire during the test, so only the destruction of the two contexts
  // can take their callbacks off the base.
  for (int i = 0; i < 1000; i++) {
    auto child = Context::WithCancel(base);
    auto timed = Context::WithTimeout(child, 1h);
  }
  EXPECT_EQ(base->PendingCallbacks(), 0u);

  CP::WaitOptions w;
  w.ctx = base;
  for (int i = 0; i < 3; i++) {
    auto r = CP::Run(Sh("exit 0"), w);
    ASSERT_TRUE(r.ok());
  }
  EXPECT_EQ(base->PendingCallbacks(), 0u);

  auto live = Context::WithCancel(base);
  auto grandchild = Context::WithTimeout(live, 1h);
  // The base knows only its direct child; the grandchild is registered with that child. Cancelling
  // therefore travels from base to live to grandchild.
  EXPECT_EQ(base->PendingCallbacks(), 1u);
  base->Cancel();
  EXPECT_TRUE(live->Cancelled());
  EXPECT_TRUE(grandchild->Cancelled());
  // A child of a context that is already cancelled starts cancelled.
  EXPECT_TRUE(Context::WithCancel(base)->Cancelled());
}

// An absolute entry wins if it holds an executable file. A match through a relative entry is an
// error of its own, and so is one through an empty entry, which stands for the current folder, as
// after the colon in "/nonexistent:". A name with a slash is refused even though that file exists.
TEST(LookPath, OnlyAbsoluteHitsAreRunnable) {
  testing::TempDir d;
  std::filesystem::create_directories(d / "bin");
  for (const char* f : {"bin/tool", "tool"}) {
    std::ofstream(d / f) << "#!/bin/sh\n";
    std::filesystem::permissions(d / f, std::filesystem::perms::owner_all);
  }
  // Written without execute permission, so the search must pass over it as if it were absent.
  std::ofstream(d / "bin/plain") << "not executable\n";
  // The current folder belongs to the whole process. It is moved so that the relative entries have
  // something to find, and put back at the end for the tests that follow.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path());
  struct Case {
    std::string name, path, want_path, want_error;
  } cases[] = {
      {"tool", "/nonexistent:" + d / "bin", d / "bin/tool", ""},
      {"tool", "bin", "", "exec: \"tool\": cannot run executable found relative to current directory"},
      {"tool", "/nonexistent:", "", "exec: \"tool\": cannot run executable found relative to current directory"},
      {"tool", "/nonexistent", "", "exec: \"tool\": executable file not found in $PATH"},
      {"plain", d / "bin", "", "exec: \"plain\": executable file not found in $PATH"},
      {"bin/tool", d.path(), "", "exec: \"bin/tool\": not a program name"},
  };
  for (const auto& c : cases) {
    auto r = LookPath(c.name, c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, c.want_path);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().text(), c.want_error) << c.path;
    }
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace sorvane::process_test
