// Worktree requests over a real kernel, with the real /usr/bin/git on
// repositories made in temporary folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fixtures/full_state.h"
#include "fixtures/git_repo.h"
#include "integration/runs_fixture.h"
#include "sorvane/engine/budget.h"
#include "sorvane/engine/store.h"
#include "sorvane/workflows/rules.h"

namespace sorvane::workflows_engine_test {
namespace {

using namespace std::chrono_literals;
using testing::BranchExists;
using testing::Exists;
using testing::Git;
using testing::GitText;
using testing::MakeRepo;
using testing::ReadFile;
using testing::RunsFixture;
using testing::TempDir;
using testing::WaitFor;
using testing::Worktrees;
using testing::WriteScript;

const char* kGitFailed = "Git could not complete the worktree operation; inspect the repository locally";
const char* kBadInput = "Use a short project alias and a valid Git branch name";
const char* kChanged = "Worktree approval changed; review it locally again";

std::string Real(const std::string& path) { return std::filesystem::canonical(path).string(); }

std::string FingerprintOf(const Result<json::Object>& review) {
  EXPECT_TRUE(review.ok()) << review.error().text();
  if (!review.ok()) return "";
  auto fp = json::Parse(review->at("fingerprint").text);
  return fp.ok() ? fp->get<std::string>() : "";
}

std::optional<WorktreeRequest> RequestOf(Engine& e, const std::string& id) {
  for (auto& w : e.Snapshot().worktrees)
    if (w.id == id) return w;
  return std::nullopt;
}

// A service of its own, for what the shared fixture does not vary: the Git
// deadlines and the state folder's form.
std::unique_ptr<Service> NewService(const std::string& dir, WorkflowsDeps wf = {}) {
  ServiceDeps deps;
  deps.workflows = wf;
  auto s = Service::New(Store(dir), std::move(deps));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return s.ok() ? std::move(s.value()) : nullptr;
}

// Requests and approves in one step; the created project or the failure.
Result<Project> RequestAndApprove(Service& s, const std::string& project, const std::string& alias,
                                  const std::string& branch, const ContextPtr& ctx = Context::Background()) {
  auto req = s.workflows.RequestWorktree(Context::Background(), project, alias, branch);
  if (!req.ok()) return req.error();
  return s.workflows.ApproveWorktree(ctx, req->id, FingerprintOf(s.workflows.WorktreeApproval(req->id)));
}

// A repository whose checkout of README waits at a gate: its smudge filter
// notes its process ID in `pids`, then waits until `gate` exists (at most 20
// seconds), so a test can act while Git is in the middle of a creation.
void MakeGatedRepo(const TempDir& t, const std::string& repo) {
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/README", "hello\n", 0644);
  testing::WriteFile(repo + "/.gitattributes", "README filter=gate\n", 0644);
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "gated checkout"});
  WriteScript(t / "gate-filter", "echo $$ >> '" + (t / "pids") + "'\ni=0\nwhile [ ! -e '" + (t / "gate") +
                                     "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nexec cat\n");
  Git(repo, {"config", "filter.gate.smudge", t / "gate-filter"});
}

// Nothing of a failed creation is left that could block the next request.
void ExpectNothingHalfMade(const std::string& repo, const std::string& branch, const std::string& dest) {
  EXPECT_FALSE(BranchExists(repo, branch)) << "stray branch " << branch;
  EXPECT_FALSE(Exists(dest)) << "stray folder " << dest;
  EXPECT_EQ(Worktrees(repo), std::vector<std::string>{repo}) << "stray worktree entry";
}

TEST(Worktrees, RequestReviewApproveAndRunInTheNewProject) {
  RunsFixture f;
  Service& s = f.fixture().service();
  TempDir t;
  const std::string repo = Real(t.path()) + "/src";
  const std::string commit = MakeRepo(repo);
  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(json::Marshal(s.workflows.Workflows()), R"({"recipes":null,"worktrees":null})");

  auto req = s.workflows.RequestWorktree(Context::Background(), src->id, "feature", "feature/one");
  ASSERT_TRUE(req.ok()) << req.error().text();
  EXPECT_EQ(req->id.size(), 36u);
  EXPECT_EQ(json::Marshal(*req), R"({"id":")" + req->id + R"(","project_id":")" + src->id +
                                     R"(","alias":"feature","branch":"feature/one","commit":")" + commit +
                                     R"(","state":"awaiting_approval"})");
  auto listed = json::Parse(json::Marshal(s.workflows.Workflows()));
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value()["recipes"].is_null());
  EXPECT_EQ(listed.value()["worktrees"].size(), 1u);

  auto review = s.workflows.WorktreeApproval(req->id);
  ASSERT_TRUE(review.ok());
  EXPECT_EQ(review->at("destination").text, json::Marshal(f.fixture().dir() + "/worktrees/" + req->id));
  EXPECT_EQ(review->at("project").text, json::Marshal(*src));
  EXPECT_EQ(review->at("request").text, json::Marshal(*req));
  const std::string fp = FingerprintOf(review);
  EXPECT_EQ(fp, workflows::WorktreeFingerprint(*req, *src));

  auto wrong = s.workflows.ApproveWorktree(Context::Background(), req->id, std::string(64, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kChanged);
  EXPECT_EQ(RequestOf(f.engine(), req->id)->state, "awaiting_approval");

  auto created = s.workflows.ApproveWorktree(Context::Background(), req->id, fp);
  ASSERT_TRUE(created.ok()) << created.error().text();
  const std::string dest = Real(f.fixture().dir()) + "/worktrees/" + req->id;
  EXPECT_EQ(created->alias, "feature");
  EXPECT_EQ(created->root, dest);
  EXPECT_EQ(testing::FileMode(f.fixture().dir() + "/worktrees"), 0700);
  EXPECT_EQ(GitText(dest, {"rev-parse", "HEAD"}), commit);
  EXPECT_EQ(GitText(dest, {"symbolic-ref", "--short", "HEAD"}), "feature/one");
  EXPECT_EQ(ReadFile(dest + "/README"), "hello\n");
  EXPECT_EQ(Worktrees(repo), (std::vector<std::string>{repo, dest}));

  auto disk = Store(f.fixture().dir()).Load();
  ASSERT_TRUE(disk.ok());
  ASSERT_EQ(disk->projects.size(), 2u);
  EXPECT_EQ(json::Marshal(disk->projects[1]), json::Marshal(*created));
  ASSERT_EQ(disk->worktrees.size(), 1u);
  EXPECT_EQ(disk->worktrees[0].state, "completed");
  EXPECT_EQ(disk->worktrees[0].created_project_id, created->id);
  EXPECT_TRUE(disk->worktrees[0].error.empty());

  auto again = s.workflows.ApproveWorktree(Context::Background(), req->id, fp);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), kChanged);
  auto gone = s.workflows.WorktreeApproval(req->id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "Worktree is not awaiting local approval");

  // The new project is a project like any other: a run works in the worktree.
  f.Enable("codex");
  auto run = f.runs().Submit("codex", created->id, "print=3", "");
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_TRUE(f.runs().Approve(run->id, f.Fingerprint(run->id)).ok());
  EXPECT_EQ(f.WaitEnd(run->id).state, "ready_for_review");
  auto record = json::Parse(ReadFile(dest + "/.fake-agent.jsonl"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value()["cwd"], dest);
}

// Bad input and the stored limits are refused before any Git runs: the Git
// here only leaves a mark.
TEST(Worktrees, RefusalsComeBeforeGitRuns) {
  TempDir t;
  WriteScript(t / "git", "echo ran >> '" + (t / "ran") + "'\nexit 1\n");
  Platform platform = Platform::Default();
  platform.git = t / "git";
  std::filesystem::create_directories(t / "src");

  testing::EngineFixture f(std::nullopt, platform);
  auto& wf = f.service().workflows;
  auto src = f.runs().AddProject("src", t / "src");
  ASSERT_TRUE(src.ok());
  {
    // An earlier failed request releases its alias; an interrupted one holds it.
    auto l = f.engine().Lock();
    struct Earlier {
      const char *id, *alias, *state;
    } earlier[] = {{"w1", "released", "failed"}, {"w2", "held", "interrupted"}};
    for (const auto& e : earlier) {
      WorktreeRequest w;
      w.id = e.id;
      w.project_id = src->id;
      w.alias = e.alias;
      w.branch = "b";
      w.state = e.state;
      l.state().worktrees.push_back(w);
    }
    ASSERT_TRUE(l.Save().ok());
  }
  struct Case {
    std::string project, alias, branch, error;
    bool git_runs = false;
  } cases[] = {
      {src->id, "", "b", kBadInput},
      {src->id, "   ", "b", kBadInput},
      {src->id, "a/b", "b", kBadInput},
      {src->id, std::string(65, 'a'), "b", kBadInput},
      {src->id, "ok", "a//b", kBadInput},
      {src->id, "ok", "a..b", kBadInput},
      {src->id, "ok", "-x", kBadInput},
      {src->id, "ok", "x" + std::string(101, 'y'), kBadInput},
      {src->id, "ok", "", kBadInput},
      {"unknown", "ok", "b", "Register the source project locally first"},
      {src->id, "src", "b", "Project alias already registered"},
      {src->id, "held", "b", "Worktree alias already requested"},
      {src->id, "released", "b", kGitFailed, true},
      {src->id, "fresh", "feature/one", kGitFailed, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(t / "ran");
    auto r = f.service().workflows.RequestWorktree(Context::Background(), c.project, c.alias, c.branch);
    ASSERT_FALSE(r.ok()) << c.alias << " " << c.branch;
    EXPECT_EQ(r.error().text(), c.error) << c.alias << " " << c.branch;
    EXPECT_EQ(Exists(t / "ran"), c.git_runs) << c.alias << " " << c.branch;
  }

  // The 32-request limit.
  {
    auto l = f.engine().Lock();
    while (l.state().worktrees.size() < 32) {
      WorktreeRequest w;
      w.id = NewID();
      w.alias = "filler";
      w.state = "failed";
      l.state().worktrees.push_back(w);
    }
  }
  std::filesystem::remove(t / "ran");
  auto full = wf.RequestWorktree(Context::Background(), src->id, "fresh", "b");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "Local project/worktree request limit reached");
  EXPECT_FALSE(Exists(t / "ran"));

  // The 64-project limit counts a request being created as a project.
  testing::EngineFixture g(std::nullopt, platform);
  {
    auto l = g.engine().Lock();
    for (int i = 0; i < 63; i++) l.state().projects.push_back(Project{NewID(), "p" + std::to_string(i), t / "src"});
    WorktreeRequest w;
    w.id = NewID();
    w.alias = "on its way";
    w.state = "creating";
    l.state().worktrees.push_back(w);
  }
  auto counted = g.service().workflows.RequestWorktree(Context::Background(),
                                                       g.engine().Snapshot().projects[0].id, "fresh", "b");
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error().text(), "Local project/worktree request limit reached");
  EXPECT_FALSE(Exists(t / "ran"));
}

// What Git itself refuses ends in its failure text, and nothing is stored.
TEST(Worktrees, GitRefusalsAtRequest) {
  testing::EngineFixture f;
  TempDir t;
  MakeRepo(t / "repo");
  testing::InitRepo(t / "empty");
  std::filesystem::create_directories(t / "plain");
  struct Case {
    std::string name, root, branch;
  } cases[] = {
      {"a name Git refuses", t / "repo", "topic.lock"},
      {"a repository without a commit", t / "empty", "b"},
      {"a folder that is no repository", t / "plain", "b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = f.runs().AddProject("p" + std::to_string(n++), c.root);
    ASSERT_TRUE(p.ok());
    auto r = f.service().workflows.RequestWorktree(Context::Background(), p->id, "alias", c.branch);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), kGitFailed) << c.name;
  }
  EXPECT_TRUE(f.engine().Snapshot().worktrees.empty());
  auto ok = f.service().workflows.RequestWorktree(Context::Background(), f.engine().Snapshot().projects[0].id,
                                                  "alias", "x" + std::string(100, 'y'));
  EXPECT_TRUE(ok.ok()) << "a 101-character branch passes";
}

// Approval checks again what may have changed since the request.
TEST(Worktrees, ApprovalRechecksAliasLimitAndFingerprint) {
  testing::EngineFixture f;
  auto& wf = f.service().workflows;
  TempDir t;
  MakeRepo(t / "repo");
  std::filesystem::create_directories(t / "other");
  auto src = f.runs().AddProject("src", t / "repo");
  ASSERT_TRUE(src.ok());
  auto approve = [&](const std::string& id, const std::string& fp) {
    return wf.ApproveWorktree(Context::Background(), id, fp);
  };

  // The alias was registered by the owner after the request.
  auto dup = wf.RequestWorktree(Context::Background(), src->id, "dup", "dup");
  ASSERT_TRUE(dup.ok());
  const std::string dup_fp = FingerprintOf(wf.WorktreeApproval(dup->id));
  ASSERT_TRUE(f.runs().AddProject("dup", t / "other").ok());
  auto refused = approve(dup->id, dup_fp);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Project alias already registered");
  EXPECT_EQ(RequestOf(f.engine(), dup->id)->state, "awaiting_approval");
  EXPECT_FALSE(BranchExists(t / "repo", "dup"));

  // The source project's record changed after the review.
  auto moved = wf.RequestWorktree(Context::Background(), src->id, "moved", "moved");
  ASSERT_TRUE(moved.ok());
  const std::string old_fp = FingerprintOf(wf.WorktreeApproval(moved->id));
  {
    auto l = f.engine().Lock();
    l.state().projects[0].alias = "renamed";
  }
  auto stale = approve(moved->id, old_fp);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), kChanged);
  EXPECT_NE(FingerprintOf(wf.WorktreeApproval(moved->id)), old_fp);

  // Projects were registered since the request, and another request is being
  // created: together they reach 64.
  auto late = wf.RequestWorktree(Context::Background(), src->id, "late", "late");
  auto busy = wf.RequestWorktree(Context::Background(), src->id, "busy", "busy");
  ASSERT_TRUE(late.ok() && busy.ok());
  const std::string late_fp = FingerprintOf(wf.WorktreeApproval(late->id));
  {
    auto l = f.engine().Lock();
    while (l.state().projects.size() < 63)
      l.state().projects.push_back(Project{NewID(), "p" + std::to_string(l.state().projects.size()), t / "other"});
    for (auto& w : l.state().worktrees)
      if (w.id == busy->id) w.state = "creating";
  }
  auto limited = approve(late->id, late_fp);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().text(), "Local project limit reached");
  EXPECT_EQ(RequestOf(f.engine(), late->id)->state, "awaiting_approval");
  {
    auto l = f.engine().Lock();
    for (auto& w : l.state().worktrees)
      if (w.id == busy->id) w.state = "failed";
  }
  auto room = approve(late->id, late_fp);
  EXPECT_TRUE(room.ok()) << "the 64th project: " << room.error().text();
}

// A destination that cannot be used, and a branch the owner already has,
// end in "failed" with their texts; nothing of the owner's is touched.
TEST(Worktrees, CreationFailuresLeaveTheOwnersThingsAlone) {
  testing::EngineFixture f;
  auto& wf = f.service().workflows;
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  MakeRepo(repo);
  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());
  const std::string worktrees = Real(f.dir()) + "/worktrees";
  auto request = [&](const std::string& alias, const std::string& branch) {
    auto r = wf.RequestWorktree(Context::Background(), src->id, alias, branch);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->id : "";
  };
  auto approve = [&](const std::string& id) {
    return wf.ApproveWorktree(Context::Background(), id, FingerprintOf(wf.WorktreeApproval(id)));
  };
  auto expect_failed = [&](const std::string& id, const Result<Project>& r, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), text);
    auto disk = Store(f.dir()).Load();
    ASSERT_TRUE(disk.ok());
    for (auto& w : disk->worktrees)
      if (w.id == id) {
        EXPECT_EQ(w.state, "failed");
        EXPECT_EQ(w.error, text);
      }
    EXPECT_EQ(disk->projects.size(), 1u);
  };

  // Something stands at the destination already.
  const std::string taken = request("taken", "taken");
  std::filesystem::create_directories(worktrees + "/" + taken);
  testing::WriteFile(worktrees + "/" + taken + "/keep", "mine");
  expect_failed(taken, approve(taken), "Worktree destination already exists");
  EXPECT_EQ(ReadFile(worktrees + "/" + taken + "/keep"), "mine");
  EXPECT_FALSE(BranchExists(repo, "taken"));

  // The branch exists already: Git refuses it, and it keeps its commit.
  Git(repo, {"branch", "keep"});
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "second"});
  const std::string keep_commit = GitText(repo, {"rev-parse", "keep"});
  const std::string kept = request("kept", "keep");
  expect_failed(kept, approve(kept), kGitFailed);
  EXPECT_EQ(GitText(repo, {"rev-parse", "keep"}), keep_commit);
  EXPECT_FALSE(Exists(worktrees + "/" + kept));
  EXPECT_EQ(Worktrees(repo), std::vector<std::string>{repo});

  // "worktrees" became a link.
  const std::string linked = request("linked", "linked");
  std::filesystem::rename(worktrees, Real(f.dir()) + "/moved-away");
  std::filesystem::create_directory_symlink(Real(f.dir()) + "/moved-away", worktrees);
  expect_failed(linked, approve(linked), "Worktree parent must be a real local directory");
  EXPECT_FALSE(Exists(Real(f.dir()) + "/moved-away/" + linked));
  ExpectNothingHalfMade(repo, "linked", worktrees + "/" + linked);

  // A failed alias may be asked for again.
  std::filesystem::remove(worktrees);
  const std::string retry = request("taken", "taken");
  EXPECT_TRUE(approve(retry).ok());
}

// Git stopped in the middle of a checkout, by the deadline or by the request
// going away, takes its whole process group with it, and the half-made
// worktree and branch are taken back.
TEST(Worktrees, StoppedCreationLeavesNothingHalfMade) {
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/README", "hello\n", 0644);
  testing::WriteFile(repo + "/.gitattributes", "README filter=slow\n", 0644);
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "slow checkout"});
  WriteScript(t / "slow", "echo $$ >> '" + (t / "pids") + "'\nexec sleep 30\n");
  Git(repo, {"config", "filter.slow.smudge", t / "slow"});

  struct Case {
    std::string name;
    std::chrono::milliseconds deadline;
    bool cancel;
  } cases[] = {
      {"deadline", 3s, false},
      {"request gone", 0ms, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir state;
    WorkflowsDeps deps;
    deps.create_timeout = c.deadline;
    auto s = NewService(state.path(), deps);
    ASSERT_TRUE(s);
    auto src = s->runs.AddProject("src", repo);
    ASSERT_TRUE(src.ok());
    std::filesystem::remove(t / "pids");
    const std::string branch = "slow/" + std::to_string(n++);
    auto req = s->workflows.RequestWorktree(Context::Background(), src->id, "slow", branch);
    ASSERT_TRUE(req.ok()) << req.error().text();
    auto ctx = Context::Background();
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        WaitFor([&] { return !ReadFile(t / "pids").empty(); }, 20s);
        ctx->Cancel();
      });
    }
    auto r = s->workflows.ApproveWorktree(ctx, req->id, FingerprintOf(s->workflows.WorktreeApproval(req->id)));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), kGitFailed) << c.name;
    EXPECT_EQ(RequestOf(s->engine(), req->id)->state, "failed");

    const int pid = atoi(ReadFile(t / "pids").c_str());
    ASSERT_GT(pid, 0) << c.name << ": the filter never ran";
    EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(pid); }, 10s)) << c.name << ": filter left running";
    ExpectNothingHalfMade(repo, branch, Real(state.path()) + "/worktrees/" + req->id);

    // Nothing blocks the same alias and branch once the checkout is quick.
    Git(repo, {"config", "filter.slow.smudge", "cat"});
    auto retry = RequestAndApprove(*s, src->id, "slow", branch);
    EXPECT_TRUE(retry.ok()) << c.name << ": " << retry.error().text();
    Git(repo, {"worktree", "remove", "--force", retry.ok() ? retry->root : ""});
    Git(repo, {"config", "filter.slow.smudge", t / "slow"});
  }
}

// Git reports a checkout's commit subject unless asked to be quiet; a long
// subject must not turn a created worktree into a failure.
TEST(Worktrees, LongCommitSubject) {
  testing::EngineFixture f;
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  MakeRepo(repo, std::string(5000, 's'));
  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());
  auto created = RequestAndApprove(f.service(), src->id, "long", "long");
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(GitText(created->root, {"log", "-1", "--format=%s"}), std::string(5000, 's'));
}

// Of the commands the repository's own configuration names, hooks and the
// file-system monitor that a checkout would ask never run. Its filters do,
// by design: the worktree holds the files the owner's own `git worktree add`
// would give (a large-file smudge filter's content, for example).
TEST(Worktrees, HooksAndMonitorStayOffWhileFiltersRunAsForTheOwner) {
  testing::EngineFixture f;
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/README", "hello\n", 0644);
  testing::WriteFile(repo + "/.gitattributes", "README filter=upper\n", 0644);
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "filtered"});
  WriteScript(t / "upper", "echo filter >> '" + (t / "filter-ran") + "'\nexec tr a-z A-Z\n");
  Git(repo, {"config", "filter.upper.smudge", t / "upper"});
  WriteScript(repo + "/.git/hooks/post-checkout", "echo hook >> '" + (t / "hook") + "'\n");
  WriteScript(t / "monitor", "echo monitor >> '" + (t / "monitor-ran") + "'\nexit 1\n");
  Git(repo, {"config", "core.fsmonitor", t / "monitor"});

  // Plain Git runs all three, so the test would see them.
  Git(repo, {"worktree", "add", "-q", "-b", "plain", t / "plain"});
  ASSERT_TRUE(Exists(t / "hook"));
  ASSERT_TRUE(Exists(t / "monitor-ran"));
  ASSERT_TRUE(Exists(t / "filter-ran"));
  ASSERT_EQ(ReadFile(t / "plain/README"), "HELLO\n");
  for (const char* mark : {"hook", "monitor-ran", "filter-ran"}) std::filesystem::remove(t / mark);

  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());
  auto created = RequestAndApprove(f.service(), src->id, "quiet", "quiet");
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_FALSE(Exists(t / "hook")) << "a hook ran";
  EXPECT_FALSE(Exists(t / "monitor-ran")) << "the file-system monitor ran";
  EXPECT_TRUE(Exists(t / "filter-ran")) << "the repository's filter did not run";
  EXPECT_EQ(ReadFile(created->root + "/README"), ReadFile(t / "plain/README")) << "not what the owner's Git gives";
}

// Git's variables in the service's own environment reach no Git call: a
// GIT_DIR would point every call at another repository, and configuration
// given through the environment would add commands the repository never
// named.
TEST(Worktrees, TheServicesGitVariablesReachNoGitCall) {
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/README", "hello\n", 0644);
  testing::WriteFile(repo + "/.gitattributes", "README filter=injected\n", 0644);
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "source"});
  const std::string commit = GitText(repo, {"rev-parse", "HEAD"});
  const std::string other = Real(t.path()) + "/other";
  const std::string other_commit = MakeRepo(other, "another repository");
  WriteScript(t / "injected", "echo ran >> '" + (t / "injected-ran") + "'\nexec cat\n");

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
  } cases[] = {
      {"another repository", {{"GIT_DIR", other + "/.git"}, {"GIT_WORK_TREE", other}}},
      {"configuration from the environment",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "filter.injected.smudge"}, {"GIT_CONFIG_VALUE_0", t / "injected"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::EngineFixture f;
    auto src = f.runs().AddProject("src", repo);
    ASSERT_TRUE(src.ok());
    std::filesystem::remove(t / "injected-ran");
    const std::string branch = "env/" + std::to_string(n++);
    for (const auto& [name, value] : c.vars) setenv(name.c_str(), value.c_str(), 1);
    auto req = f.service().workflows.RequestWorktree(Context::Background(), src->id, "env", branch);
    Result<Project> created = Err("not requested");
    if (req.ok())
      created = f.service().workflows.ApproveWorktree(Context::Background(), req->id,
                                                      FingerprintOf(f.service().workflows.WorktreeApproval(req->id)));
    for (const auto& [name, value] : c.vars) unsetenv(name.c_str());

    ASSERT_TRUE(req.ok()) << c.name << ": " << req.error().text();
    EXPECT_EQ(req->commit, commit) << c.name;
    EXPECT_NE(req->commit, other_commit) << c.name;
    ASSERT_TRUE(created.ok()) << c.name << ": " << created.error().text();
    EXPECT_EQ(GitText(created->root, {"rev-parse", "HEAD"}), commit) << c.name;
    EXPECT_EQ(ReadFile(created->root + "/README"), "hello\n") << c.name;
    EXPECT_FALSE(Exists(t / "injected-ran")) << c.name << ": a filter from the environment ran";
    EXPECT_TRUE(BranchExists(repo, branch)) << c.name;
    EXPECT_FALSE(BranchExists(other, branch)) << c.name;
  }
}

// While Git creates a worktree, the request holds its place under the
// project limit and its alias, also against the owner's own registrations:
// the created project never makes a 65th, nor a second of one alias.
TEST(Worktrees, ProjectAddWhileGitRuns) {
  testing::EngineFixture f;
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  MakeGatedRepo(t, repo);
  std::filesystem::create_directories(t / "other");
  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());
  for (int i = 0; i < 61; i++) ASSERT_TRUE(f.runs().AddProject("p" + std::to_string(i), t / "other").ok());
  auto req = f.service().workflows.RequestWorktree(Context::Background(), src->id, "feature", "feature");
  ASSERT_TRUE(req.ok()) << req.error().text();
  const std::string fp = FingerprintOf(f.service().workflows.WorktreeApproval(req->id));

  Result<Project> created = Err("not approved");
  std::thread approval([&] { created = f.service().workflows.ApproveWorktree(Context::Background(), req->id, fp); });
  const bool in_checkout = WaitFor([&] { return !ReadFile(t / "pids").empty(); }, 20s);
  // 62 projects and one on its way.
  auto same_alias = f.runs().AddProject("feature", t / "other");
  auto last = f.runs().AddProject("last", t / "other");
  auto over = f.runs().AddProject("over", t / "other");
  testing::WriteFile(t / "gate", "");
  approval.join();
  ASSERT_TRUE(in_checkout) << "the checkout never started";

  ASSERT_FALSE(same_alias.ok());
  EXPECT_EQ(same_alias.error().text(), "project alias already registered");
  EXPECT_TRUE(last.ok()) << last.error().text();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "project limit reached");
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto disk = Store(f.dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->projects.size(), 64u);
  std::set<std::string> aliases;
  for (const auto& p : disk->projects) EXPECT_TRUE(aliases.insert(p.alias).second) << "twice: " << p.alias;
  EXPECT_EQ(disk->worktrees[0].state, "completed");
}

// Two requests name one branch and their approvals overlap: the second one's
// Git runs after the first made the branch and is refused. Its clean-up must
// leave the first one's branch, and the first creation completes.
TEST(Worktrees, OverlappingApprovalsOfOneBranch) {
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  MakeGatedRepo(t, repo);
  // A Git that holds back the second request's creation until told, then
  // runs the real one.
  WriteScript(t / "git", "case \"$*\" in *\"worktree add\"*\"$(cat '" + (t / "held-id") +
                             "')\"*)\n  touch '" + (t / "held") + "'\n  i=0\n  while [ ! -e '" + (t / "release") +
                             "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done ;;\nesac\nexec " +
                             testing::kGit + " \"$@\"\n");
  Platform platform = Platform::Default();
  platform.git = t / "git";
  testing::EngineFixture f(std::nullopt, platform);
  auto& wf = f.service().workflows;
  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());
  testing::WriteFile(t / "held-id", "no request yet");
  auto first = wf.RequestWorktree(Context::Background(), src->id, "first", "shared");
  auto second = wf.RequestWorktree(Context::Background(), src->id, "second", "shared");
  ASSERT_TRUE(first.ok() && second.ok());
  testing::WriteFile(t / "held-id", second->id);
  const std::string first_fp = FingerprintOf(wf.WorktreeApproval(first->id));
  const std::string second_fp = FingerprintOf(wf.WorktreeApproval(second->id));

  // The second approval starts first and is held just before its Git; the
  // first one's Git makes the branch and stops in its checkout; then the
  // second one's Git runs.
  Result<Project> made_first = Err("not approved"), made_second = Err("not approved");
  std::thread second_approval([&] { made_second = wf.ApproveWorktree(Context::Background(), second->id, second_fp); });
  const bool held = WaitFor([&] { return Exists(t / "held"); }, 20s);
  std::thread first_approval([&] { made_first = wf.ApproveWorktree(Context::Background(), first->id, first_fp); });
  const bool in_checkout = WaitFor([&] { return !ReadFile(t / "pids").empty(); }, 20s);
  testing::WriteFile(t / "release", "");
  second_approval.join();
  const bool branch_kept = BranchExists(repo, "shared");
  testing::WriteFile(t / "gate", "");
  first_approval.join();
  ASSERT_TRUE(held && in_checkout) << "the approvals did not overlap";

  ASSERT_FALSE(made_second.ok());
  EXPECT_EQ(made_second.error().text(), kGitFailed);
  EXPECT_EQ(RequestOf(f.engine(), second->id)->state, "failed");
  EXPECT_TRUE(branch_kept) << "the failed creation deleted the other one's branch";
  ASSERT_TRUE(made_first.ok()) << made_first.error().text();
  EXPECT_EQ(GitText(made_first->root, {"symbolic-ref", "--short", "HEAD"}), "shared");
  EXPECT_EQ(GitText(repo, {"rev-parse", "shared"}), first->commit);
  EXPECT_EQ(Worktrees(repo), (std::vector<std::string>{repo, made_first->root}));
}

// A created worktree that the state file has no room to register is taken
// back whole, as a failed creation is: no project names it, so it would only
// block its branch.
TEST(Worktrees, CreatedButNotRegisteredIsTakenBack) {
  const std::string parent = testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp";
  testing::EngineFixture f(std::nullopt, Platform::Default(), parent, testing::kFullStateLimit);
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  MakeGatedRepo(t, repo);
  auto src = f.runs().AddProject("src", repo);
  ASSERT_TRUE(src.ok());
  auto req = f.service().workflows.RequestWorktree(Context::Background(), src->id, "full", "full");
  ASSERT_TRUE(req.ok()) << req.error().text();
  const std::string fp = FingerprintOf(f.service().workflows.WorktreeApproval(req->id));

  Result<Project> created = Err("not approved");
  std::thread approval([&] { created = f.service().workflows.ApproveWorktree(Context::Background(), req->id, fp); });
  const bool in_checkout = WaitFor([&] { return !ReadFile(t / "pids").empty(); }, 20s);
  {
    // While Git runs, the file fills to a little short of the room it keeps
    // free: too little for one more project.
    auto l = f.engine().Lock();
    const int64_t size = testing::kFullStateLimit - (kStateSlack + OutputRoom(l.state(), {})) - 120;
    testing::FillWithPendingRuns(l.state(), size, src->id);
    EXPECT_EQ(static_cast<int64_t>(json::Marshal(l.state()).size()), size);
    Status saved = l.Save();
    EXPECT_TRUE(saved.ok()) << saved.error().text();
  }
  testing::WriteFile(t / "gate", "");
  approval.join();
  ASSERT_TRUE(in_checkout) << "the checkout never started";

  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), "state file is full; stop pending runs or forget adopted sessions first");
  auto disk = Store(f.dir()).Load();
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  EXPECT_EQ(disk->projects.size(), 1u);
  EXPECT_EQ(disk->worktrees[0].state, "failed");
  EXPECT_EQ(disk->worktrees[0].error, created.error().text());
  ExpectNothingHalfMade(repo, "full", Real(f.dir()) + "/worktrees/" + req->id);
}

// A relative state folder still puts the worktree in the state folder, and
// the new project's root is absolute.
TEST(Worktrees, RelativeStateFolder) {
  TempDir t;
  const std::string repo = Real(t.path()) + "/repo";
  const std::string commit = MakeRepo(repo);
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  {
    auto s = NewService("state");
    ASSERT_TRUE(s);
    auto src = s->runs.AddProject("src", repo);
    ASSERT_TRUE(src.ok());
    auto req = s->workflows.RequestWorktree(Context::Background(), src->id, "rel", "rel");
    ASSERT_TRUE(req.ok()) << req.error().text();
    auto review = s->workflows.WorktreeApproval(req->id);
    ASSERT_TRUE(review.ok());
    EXPECT_EQ(review->at("destination").text, "\"state/worktrees/" + req->id + "\"") << "as configured";
    auto created = s->workflows.ApproveWorktree(Context::Background(), req->id, FingerprintOf(review));
    ASSERT_TRUE(created.ok()) << created.error().text();
    EXPECT_EQ(created->root, Real(t.path()) + "/state/worktrees/" + req->id);
    EXPECT_EQ(GitText(created->root, {"rev-parse", "HEAD"}), commit);
    EXPECT_FALSE(Exists(repo + "/state")) << "made inside the source project";
  }
  ASSERT_EQ(chdir(before), 0);
}

}  // namespace
}  // namespace sorvane::workflows_engine_test
