// A leader that its parent traces: a traced stop is reported by the wait for
// exits, and must not be taken for the leader's end.
#include <gtest/gtest.h>
#include <signal.h>

#include "sorvane/platform/process.h"
#include "support/testutil.h"

namespace sorvane::process_trace_test {
namespace {

using namespace std::chrono_literals;

#if defined(__linux__)
TEST(ChildProcess, ATracedStopIsNoExit) {
  ChildProcess::Options o;
  o.program = testing::BinaryPath("fake_traced_stop");
  auto cp = ChildProcess::Start(o);
  ASSERT_TRUE(cp.ok()) << cp.error().text();
  const pid_t pid = cp.value()->Pid();
  ChildProcess::WaitOptions w;
  w.ctx = Context::WithTimeout(nullptr, 1500ms);
  auto ex = cp.value()->Wait(w);
  // Still there at the deadline: killed like any leader that did not end.
  EXPECT_TRUE(ex.cancelled);
  EXPECT_EQ(ex.signal, SIGKILL);
  EXPECT_FALSE(ex.exited);
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(pid); }, 5s)) << "the traced leader was left behind";
}
#endif

}  // namespace
}  // namespace sorvane::process_trace_test
