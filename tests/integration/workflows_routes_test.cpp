// The worktree, recipe and workflows endpoints through the router, without
// sockets.
#include <gtest/gtest.h>

#include "fixtures/git_repo.h"
#include "integration/runs_fixture.h"
#include "sorvane/http/http.h"

namespace sorvane::workflows_routes_test {
namespace {

using http::Api;
using testing::ErrorOf;
using testing::RunsFixture;

// Each request carries the same caller record, so a differing outcome for the same request comes
// from the `api` it is sent to. The JSON content type is sent just when there is a body; the GETs
// and the disable POST go without one.
testing::RouteReply Call(Service& s, Api api, const std::string& method, const std::string& target,
                         const std::string& body = "") {
  return testing::RouteRequest(s, api, {HealthCaller{"owner", "device", "origin", "key"}}, method, target, body,
                               body.empty() ? "" : "application/json");
}

// Follows one worktree from request to project: the bridge asks for it, the admin side reads the
// review, and the fingerprint from that review is what approves it. The steps build on each other
// through `id` and `fp`, so their order matters.
TEST(WorkflowsRoutes, WorktreeRoad) {
  RunsFixture f;
  Service& s = f.fixture().service();
  testing::TempDir t;
  // Resolved first because the review's project root is compared with this string below. Where the
  // temporary folder sits behind a symbolic link, as /tmp does on macOS, the unresolved path would
  // not match.
  const std::string repo = std::filesystem::canonical(t.path()).string() + "/repo";
  const std::string commit = testing::MakeRepo(repo);
  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());

  auto empty = Call(s, Api::Bridge, "GET", "/v1/workflows");
  ASSERT_EQ(empty.status, 200);
  // An empty list is sent as null, not as [].
  EXPECT_EQ(empty.body, json::Json::parse(R"({"recipes":null,"worktrees":null})"));

  // Git forbids two consecutive dots in a branch name, so "a..b" is what fails here; the alias is
  // as short as the one in the next request.
  auto bad = Call(s, Api::Bridge, "POST", "/v1/worktrees",
                  R"({"project_id":")" + src->id + R"(","alias":"x","branch":"a..b"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "Use a short project alias and a valid Git branch name");
  auto extra = Call(s, Api::Bridge, "POST", "/v1/worktrees",
                    R"({"project_id":")" + src->id + R"(","alias":"x","branch":"b","base":"HEAD"})");
  EXPECT_EQ(extra.status, 400) << "bodies are decoded strictly";

  auto req = Call(s, Api::Bridge, "POST", "/v1/worktrees",
                  R"({"project_id":")" + src->id + R"(","alias":"feature","branch":"feature/one"})");
  ASSERT_EQ(req.status, 200) << req.body;
  EXPECT_EQ(req.body["state"], "awaiting_approval");
  // The request already holds the commit MakeRepo returned, before anyone has approved it.
  EXPECT_EQ(req.body["commit"], commit);
  // The key is left out until approval creates a project; the listing at the end then carries it.
  EXPECT_FALSE(req.body.contains("created_project_id"));
  const std::string id = req.body["id"];

  EXPECT_EQ(Call(s, Api::Bridge, "GET", "/v1/worktrees/" + id).status, 404) << "the review is the owner's";
  auto review = Call(s, Api::Admin, "GET", "/admin/worktrees/" + id);
  ASSERT_EQ(review.status, 200);
  // Comparing the complete key list makes an added field fail as well as a missing one.
  std::vector<std::string> keys;
  for (auto& [k, v] : review.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"destination", "fingerprint", "project", "request"}));
  EXPECT_EQ(review.body["destination"], f.fixture().dir() + "/worktrees/" + id);
  EXPECT_EQ(review.body["project"]["root"], repo);
  const std::string fp = review.body["fingerprint"];

  const std::string body = R"({"fingerprint":")" + fp + R"("})";
  // The fingerprint is the right one, so the 404 is due to the bridge side alone. The attempt
  // leaves the request pending, as the admin approval that follows still succeeds.
  EXPECT_EQ(Call(s, Api::Bridge, "POST", "/v1/worktrees/" + id + "/approve", body).status, 404);
  auto created = Call(s, Api::Admin, "POST", "/admin/worktrees/" + id + "/approve", body);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body["alias"], "feature");
  const std::string root = created.body["root"];
  // The review gave the destination under the folder path as configured, while the created project
  // reports the resolved path. The two strings can differ when the folder is behind a link.
  EXPECT_EQ(root, std::filesystem::canonical(f.fixture().dir()).string() + "/worktrees/" + id);
  // A fingerprint works once: the first approval moved the request out of its waiting state, so
  // repeating the same body is refused and the review can no longer be opened.
  auto again = Call(s, Api::Admin, "POST", "/admin/worktrees/" + id + "/approve", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorOf(again), "Worktree approval changed; review it locally again");
  auto gone = Call(s, Api::Admin, "GET", "/admin/worktrees/" + id);
  EXPECT_EQ(ErrorOf(gone), "Worktree is not awaiting local approval");

  auto listed = Call(s, Api::Admin, "GET", "/admin/workflows");
  ASSERT_EQ(listed.body["worktrees"].size(), 1u);
  EXPECT_EQ(listed.body["worktrees"][0]["state"], "completed");
  EXPECT_EQ(listed.body["worktrees"][0]["created_project_id"], created.body["id"]);
  EXPECT_TRUE(listed.body["recipes"].is_null());
}

// Follows one recipe from request through approval to disabling, and shows which steps the bridge
// may take and which belong to the admin side.
TEST(WorkflowsRoutes, RecipeRoad) {
  RunsFixture f;
  Service& s = f.fixture().service();
  f.Enable("codex");
  const std::string project = f.Project();

  // Intervals out of range get the recipe's own text, also past 32 bits.
  for (const char* every : {"14", "4294967311", "-4294967236", "9223372036854775807"}) {
    // 14 is one below the minimum. 4294967311 is 2^32 + 15 and -4294967236 is -2^32 + 60, so cut
    // to 32 bits they would become 15 and 60 and pass as valid. The last value is the largest
    // signed 64-bit integer.
    auto bad = Call(s, Api::Bridge, "POST", "/v1/recipes",
                    R"({"name":"n","provider":"codex","project_id":")" + project +
                        R"(","prompt":"p","every_minutes":)" + every + "}");
    EXPECT_EQ(bad.status, 400) << every;
    EXPECT_EQ(ErrorOf(bad), "Recipe requires a name, bounded prompt and interval of 15 minutes through 30 days")
        << every;
  }

  auto made = Call(s, Api::Bridge, "POST", "/v1/recipes",
                   R"({"name":"nightly","provider":"codex","project_id":")" + project +
                       R"(","prompt":"check the build","every_minutes":60})");
  ASSERT_EQ(made.status, 200) << made.body;
  // A new recipe starts disabled with the zero time as its next run, and has no last run id until
  // it has run.
  EXPECT_EQ(made.body["enabled"], false);
  EXPECT_EQ(made.body["next_run"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(made.body.contains("last_run_id"));
  const std::string id = made.body["id"];

  EXPECT_EQ(Call(s, Api::Bridge, "GET", "/v1/recipes/" + id).status, 404);
  auto review = Call(s, Api::Admin, "GET", "/admin/recipes/" + id);
  ASSERT_EQ(review.status, 200);
  std::vector<std::string> keys;
  for (auto& [k, v] : review.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "project", "provider", "recipe"}));
  const std::string body = R"({"fingerprint":")" + review.body["fingerprint"].get<std::string>() + R"("})";
  EXPECT_EQ(Call(s, Api::Bridge, "POST", "/v1/recipes/" + id + "/approve", body).status, 404);
  auto enabled = Call(s, Api::Admin, "POST", "/admin/recipes/" + id + "/approve", body);
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(enabled.body, json::Json::parse(R"({"enabled":true})"));
  auto stale = Call(s, Api::Admin, "POST", "/admin/recipes/" + id + "/approve", body);
  EXPECT_EQ(ErrorOf(stale), "Recipe approval changed; review locally again") << "enabling changed the recipe";

  // The bridge can list recipes although it was refused the single recipe's review above.
  auto listed = Call(s, Api::Bridge, "GET", "/v1/workflows");
  ASSERT_EQ(listed.body["recipes"].size(), 1u);
  EXPECT_EQ(listed.body["recipes"][0]["enabled"], true);
  EXPECT_TRUE(listed.body["worktrees"].is_null());

  // Disabling works from the bridge and needs no fingerprint, unlike enabling.
  auto disabled = Call(s, Api::Bridge, "POST", "/v1/recipes/" + id + "/disable");
  ASSERT_EQ(disabled.status, 200);
  EXPECT_EQ(disabled.body, json::Json::parse(R"({"disabled":true})"));
  EXPECT_EQ(ErrorOf(Call(s, Api::Admin, "POST", "/admin/recipes/unknown/disable")), "Recipe unavailable");
}

}  // namespace
}  // namespace sorvane::workflows_routes_test
