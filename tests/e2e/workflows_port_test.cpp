// Worktrees and recipes through the real executable: the browser asks on the
// bridge, the owner reviews and approves with the command line, the real Git
// makes the worktree, and the new project runs a fake agent.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/git_repo.h"
#include "sorvane/core/json.h"
#include "sorvane/engine/store.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::workflows_port_test {
namespace {

using namespace std::chrono_literals;

class PairedService : public testing::PairedService {
 public:
  PairedService() : testing::PairedService("WORKFLOWS", "workflows-user") {}

  std::string AddProject(const std::string& alias, const std::string& root) {
    auto added = Cli({"project", "add", alias, root}, "APPROVE\n");
    EXPECT_EQ(added.exit_code, 0) << added.err;
    return json::Json::parse(added.out).value("id", "");
  }
  json::Json Listed(const std::string& list, const std::string& id) {
    auto listed = Bridge("GET", "/v1/workflows");
    for (auto& w : listed.body[list])
      if (w["id"] == id) return w;
    return {};
  }
};

const char* kUsage = "Orlundy Sorvane: usage: approve-worktree REQUEST_ID or approve-recipe RECIPE_ID\n";

TEST(WorkflowsEndToEnd, WorktreeRequestReviewApproveAndRun) {
  PairedService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  const std::string repo = s.root();
  const std::string commit = testing::MakeRepo(repo);
  const std::string project = s.AddProject("src", repo);
  EXPECT_EQ(s.Bridge("GET", "/v1/workflows").body, json::Json::parse(R"({"recipes":null,"worktrees":null})"));

  auto asked = s.Bridge("POST", "/v1/worktrees",
                        json::Json{{"project_id", project}, {"alias", "feature"}, {"branch", "feature/one"}}.dump());
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body["commit"], commit);
  const std::string id = asked.body["id"];
  auto refused_input = s.Bridge("POST", "/v1/worktrees",
                                json::Json{{"project_id", project}, {"alias", "x"}, {"branch", "-x"}}.dump());
  EXPECT_EQ(refused_input.status, 400);
  EXPECT_EQ(refused_input.body["error"], "Use a short project alias and a valid Git branch name");

  EXPECT_EQ(s.Cli({"approve-worktree"}).err, kUsage);
  EXPECT_EQ(s.Cli({"approve-worktree", id, "again"}).err, kUsage);
  EXPECT_EQ(s.Cli({"approve-worktree", "unknown"}).err, "Orlundy Sorvane: Worktree is not awaiting local approval\n");

  const std::string question =
      "Create this isolated Git worktree and branch at the exact reviewed commit?\nType APPROVE to continue: ";
  auto declined = s.Cli({"approve-worktree", id}, "no\n");
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_EQ(declined.err, question + "Orlundy Sorvane: not approved\n");
  EXPECT_EQ(s.Listed("worktrees", id)["state"], "awaiting_approval");
  auto review = json::Json::parse(declined.out);
  EXPECT_EQ(review["destination"], s.dir() + "/worktrees/" + id);
  EXPECT_EQ(review["request"]["branch"], "feature/one");
  EXPECT_EQ(review["project"]["root"], repo);
  EXPECT_EQ(declined.out.rfind("{\n  \"destination\": ", 0), 0u) << declined.out;

  auto approved = s.Cli({"approve-worktree", id}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(approved.err, question);
  EXPECT_EQ(approved.out, declined.out) << "the review, and nothing more";

  auto listed = s.Listed("worktrees", id);
  EXPECT_EQ(listed["state"], "completed");
  const std::string created = listed["created_project_id"];
  const std::string dest = std::filesystem::canonical(s.dir()).string() + "/worktrees/" + id;
  EXPECT_EQ(testing::GitText(dest, {"rev-parse", "HEAD"}), commit);
  EXPECT_EQ(testing::GitText(dest, {"symbolic-ref", "--short", "HEAD"}), "feature/one");
  bool found = false;
  auto status = s.Bridge("GET", "/v1/status");
  for (auto& p : status.body["projects"])
    if (p["id"] == created) found = p["alias"] == "feature" && p["root"] == dest;
  EXPECT_TRUE(found) << "the new project is registered with the worktree as root";
  EXPECT_EQ(s.Cli({"approve-worktree", id}, "APPROVE\n").err,
            "Orlundy Sorvane: Worktree is not awaiting local approval\n");

  // A run in the new project, as in any other.
  ASSERT_EQ(s.Cli({"provider", "set", "codex"}, "APPROVE\n").exit_code, 0);
  auto run = s.Bridge("POST", "/v1/runs",
                      json::Json{{"provider", "codex"}, {"project_id", created}, {"prompt", "print=3"}, {"parent_id", ""}}
                          .dump());
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string run_id = run.body["id"];
  ASSERT_EQ(s.Cli({"approve", run_id}, "APPROVE\n").exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] {
    auto runs = s.Bridge("GET", "/v1/runs");
    for (auto& r : runs.body)
      if (r["id"] == run_id) return r["state"] == "ready_for_review";
    return false;
  }));
  auto record = json::Json::parse(testing::ReadFile(dest + "/.fake-agent.jsonl"));
  EXPECT_EQ(record["cwd"], dest);
}

TEST(WorkflowsEndToEnd, RecipeRequestEnableAndDisable) {
  PairedService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  const std::string project = s.AddProject("work", s.root());
  ASSERT_EQ(s.Cli({"provider", "set", "codex"}, "APPROVE\n").exit_code, 0);

  auto asked = s.Bridge("POST", "/v1/recipes",
                        json::Json{{"name", "nightly"},
                                   {"provider", "codex"},
                                   {"project_id", project},
                                   {"prompt", "check the build"},
                                   {"every_minutes", 60}}
                            .dump());
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body["enabled"], false);
  const std::string id = asked.body["id"];

  EXPECT_EQ(s.Cli({"approve-recipe"}).err, kUsage);
  EXPECT_EQ(s.Cli({"approve-recipe", "unknown"}).err, "Orlundy Sorvane: Recipe unavailable\n");
  const std::string question =
      "Enable this recurring local request? Each generated agent run still requires its own local approval.\n"
      "Type APPROVE to continue: ";
  auto declined = s.Cli({"approve-recipe", id}, "\n");
  EXPECT_EQ(declined.err, question + "Orlundy Sorvane: not approved\n");
  EXPECT_EQ(s.Listed("recipes", id)["enabled"], false);
  auto review = json::Json::parse(declined.out);
  EXPECT_EQ(review["recipe"]["prompt"], "check the build");
  EXPECT_EQ(review["provider"]["id"], "codex");
  EXPECT_EQ(review["project"]["root"], s.root());

  auto approved = s.Cli({"approve-recipe", id}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(approved.err, question);
  EXPECT_EQ(approved.out, declined.out);
  auto listed = s.Listed("recipes", id);
  EXPECT_EQ(listed["enabled"], true);
  auto next = Time::Parse(listed["next_run"].get<std::string>());
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->After(Time::Now().Add(58 * kMinute)));
  EXPECT_TRUE(s.Bridge("GET", "/v1/runs").body.empty()) << "enabling submits no run";

  EXPECT_EQ(s.Bridge("POST", "/v1/recipes/" + id + "/disable").body, json::Json::parse(R"({"disabled":true})"));
  EXPECT_EQ(s.Listed("recipes", id)["enabled"], false);
  auto disk = Store(s.dir()).Load();
  ASSERT_TRUE(disk.ok());
  ASSERT_EQ(disk->recipes.size(), 1u);
  EXPECT_FALSE(disk->recipes[0].enabled);
}

}  // namespace
}  // namespace sorvane::workflows_port_test
