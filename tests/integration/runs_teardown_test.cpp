// A service destroyed without being closed first, while a run's task pumps
// the queue: the teardown and the task must not race over the run tasks.
// (The race shows under the thread sanitizer; every build checks the end.)
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "sorvane/service.h"
#include "support/testutil.h"

namespace sorvane::runs_teardown_test {
namespace {

using namespace std::chrono_literals;

TEST(RunsTeardown, DestroyingTheServiceWithoutCloseWhileTheQueueStartsARun) {
  testing::TempDir state, bin, project;
  std::filesystem::create_symlink(testing::BinaryPath("fake_codex"), bin / "codex");

  // The queue pump asks for the timeout unit under the engine lock just
  // before it starts a run: the second ask (the queued run, started by the
  // first run's task as it ends) waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  int asks = 0;
  bool pumping = false, released = false;
  const auto test_thread = std::this_thread::get_id();
  ServiceDeps deps;
  deps.engine.platform.search_path = bin.path();
  deps.runs.timeout_unit = [&] {
    std::unique_lock<std::mutex> l(mu);
    if (++asks == 2 && std::this_thread::get_id() != test_thread) {
      pumping = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    return kMinute;
  };
  auto made = Service::New(Store(state.path()), std::move(deps));
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::unique_ptr<Service> service = std::move(made.value());
  Settings s = service->engine().Snapshot().settings;
  for (auto& p : s.providers)
    if (p.id == "codex") p.enabled = true;
  ASSERT_TRUE(service->runs.ApplySettings(s).ok());
  auto p = service->runs.AddProject("work", project.path());
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto approve = [&](const std::string& prompt) {
    auto run = service->runs.Submit("codex", p->id, prompt, "");
    EXPECT_TRUE(run.ok());
    auto review = service->runs.Approval(run->id);
    EXPECT_TRUE(review.ok());
    auto fp = json::Parse(review->at("fingerprint").text);
    EXPECT_TRUE(service->runs.Approve(run->id, fp->get<std::string>()).ok());
    return run->id;
  };
  // The second run waits in the queue while the first one sleeps.
  approve("sleep=2000");
  approve("sleep=60000");
  {
    std::unique_lock<std::mutex> l(mu);
    if (asks >= 2 && !pumping) GTEST_SKIP() << "the first run ended before the second was approved";
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return pumping; })) << "the queued run was never pumped";
  }
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  });
  auto t0 = std::chrono::steady_clock::now();
  service.reset();
  release.join();
  EXPECT_LT(testing::SecondsSince(t0), 30.0);

  // Nothing is left running, and the file shows the queued run interrupted
  // or never started, never active.
  auto disk = Store(state.path()).Load();
  ASSERT_TRUE(disk.ok());
  for (const auto& r : disk->runs) EXPECT_NE(r.state, "active") << r.id;
  std::istringstream lines(testing::ReadFile(project / ".fake-agent.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto rec = json::Parse(line);
    ASSERT_TRUE(rec.ok()) << line;
    const int pid = (*rec)["pid"].get<int>();
    EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(pid); }, 10s)) << "agent " << pid;
  }
}

}  // namespace
}  // namespace sorvane::runs_teardown_test
