// The serving heartbeat task ticks the recipes after its periodic heartbeat.
// It binds the bridge port, and waits one heartbeat period (30 seconds).
#include <gtest/gtest.h>

#include "integration/runs_fixture.h"

namespace sorvane::workflows_tick_port_test {
namespace {

using namespace std::chrono_literals;

TEST(WorkflowsServer, PeriodicHeartbeatIsFollowedByTheRecipeTick) {
  State s = DefaultState();
  s.owner_id = testing::kOwner;
  s.pairing = testing::TestPairing();
  testing::RunsFixture f(s);
  f.Enable("codex");
  auto& wf = f.fixture().service().workflows;
  auto recipe = wf.RequestRecipe("nightly", "codex", f.Project(), "print=1", 15);
  ASSERT_TRUE(recipe.ok()) << recipe.error().text();
  auto review = wf.RecipeApproval(recipe->id);
  ASSERT_TRUE(review.ok());
  ASSERT_TRUE(wf.EnableRecipe(recipe->id, json::Parse(review->at("fingerprint").text)->get<std::string>()).ok());
  f.fixture().Advance(15 * kMinute);

  testing::ServeThread serve(f.fixture().service());
  // The heartbeat at the start verifies the pairing but is not followed by a
  // tick; the first periodic one is.
  ASSERT_TRUE(testing::WaitFor([&] { return !f.engine().VerifiedAt().IsZero(); }));
  EXPECT_TRUE(f.engine().Snapshot().runs.empty());
  EXPECT_TRUE(testing::WaitFor([&] { return !f.engine().Snapshot().runs.empty(); }, 60s)) << "no tick";
  serve.Stop();
  auto runs = f.engine().Snapshot().runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "awaiting_approval");
  EXPECT_EQ(f.engine().Snapshot().recipes[0].last_run_id, runs[0].id);
}

}  // namespace
}  // namespace sorvane::workflows_tick_port_test
