// The owner's side over a real kernel and every service: one list of what
// waits, the refusal of each kind, the times kept for items whose records
// keep none, what counts as new for the notice, and the notification through
// the osascript stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli/notices.h"
#include "fixtures/git_repo.h"
#include "fixtures/transcripts.h"
#include "integration/runs_fixture.h"
#include "sorvane/engine/store.h"
#include "sorvane/platform/notification.h"

namespace sorvane::owner_engine_test {
namespace {

using testing::PairedState;

using testing::MakeRepo;
using testing::RunsFixture;
using testing::TempDir;

const char* kTranscriptID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::string Text(const Result<json::Object>& o, const std::string& key) {
  if (!o.ok()) return "";
  auto it = o->find(key);
  if (it == o->end()) return "";
  auto j = json::Parse(it->second.text);
  return j.ok() && j->is_string() ? j->get<std::string>() : "";
}

template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}
std::string ErrorOf(const Status& s) { return s.ok() ? "ok" : s.error().text(); }

std::vector<std::string> Kinds(const std::vector<PendingItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.kind);
  return out;
}

const PendingItem* Item(const std::vector<PendingItem>& items, const std::string& kind) {
  for (const auto& i : items)
    if (i.kind == kind) return &i;
  return nullptr;
}

std::string SourceState(SourcesService& s, const std::string& id) {
  auto rows = s.SourceStatuses({});
  if (rows.ok())
    for (const auto& r : rows.value())
      if (r.id == id) return r.state;
  return "(none)";
}

std::string HealthState(HealthService& h, const std::string& id) {
  auto rows = h.HealthSourceStatuses({});
  if (rows.ok())
    for (const auto& r : rows.value())
      if (r.id == id) return r.state;
  return "(none)";
}

class OwnerEngine : public ::testing::Test {
 protected:
  OwnerEngine() : f(PairedState()) {
    f.fixture().Verify();
    project = f.Project();
    f.Enable("codex");
    repo = files.path() + "/src";
    commit = MakeRepo(repo);
    auto p = f.runs().AddProject("src", repo);
    EXPECT_TRUE(p.ok()) << ErrorOf(p);
    if (p.ok()) repo_project = p->id;
  }

  Service& s() { return f.fixture().service(); }
  OwnerService& owner() { return s().owner; }
  // Each request a second after the one before, so their order is known.
  Time Next() {
    f.fixture().Advance(kSecond);
    return f.fixture().Now();
  }

  std::string Transcript() {
    fixtures::CodexTranscript t;
    t.Meta(kTranscriptID, f.root());
    t.Message("user", "Refactor the payment module");
    t.Message("assistant", "Done: the payment module is split in three.");
    std::string path = files.path() + "/sessions/rollout-" + std::string(kTranscriptID) + ".jsonl";
    std::filesystem::create_directories(files.path() + "/sessions");
    testing::WriteFile(path, t.str());
    return path;
  }

  // One item of every kind that the browser (or the owner's selection) can
  // leave waiting, a second apart; gives kind -> identifier and the times.
  std::map<std::string, std::string> MakeAll() {
    std::map<std::string, std::string> ids;
    times.clear();
    times["run"] = Next();
    auto run = f.runs().Submit("codex", project, "Fix the login bug\nand add a test for it", "");
    EXPECT_TRUE(run.ok()) << ErrorOf(run);
    ids["run"] = run.ok() ? run->id : "";

    // Settings proposals, worktree requests and recipes keep no request
    // time: the list gives the moment it first saw them.
    times["settings"] = Next();
    Settings proposal = f.engine().Snapshot().settings;
    for (auto& p : proposal.providers)
      if (p.id == "codex") p.model = "o3";
    auto settings = f.runs().SettingsPending(proposal);
    EXPECT_TRUE(settings.ok()) << ErrorOf(settings);
    ids["settings"] = settings.ok() ? settings->id : "";
    owner().Pending();

    times["worktree"] = Next();
    auto wt = s().workflows.RequestWorktree(Context::Background(), repo_project, "src-login", "fix/login");
    EXPECT_TRUE(wt.ok()) << ErrorOf(wt);
    ids["worktree"] = wt.ok() ? wt->id : "";
    owner().Pending();

    times["recipe"] = Next();
    auto recipe = s().workflows.RequestRecipe("nightly", "codex", project, "Run the test suite\nand report", 60);
    EXPECT_TRUE(recipe.ok()) << ErrorOf(recipe);
    ids["recipe"] = recipe.ok() ? recipe->id : "";
    owner().Pending();

    times["session"] = Next();
    auto review = s().sessions.ConfigureNativeSession(Context::Background(), "codex", project, Transcript());
    EXPECT_TRUE(review.ok()) << ErrorOf(review);
    if (review.ok()) ids["session"] = json::Parse(review->at("session").text)->value("id", "");

    times["source"] = Next();
    EXPECT_TRUE(s().sources.RequestSource("apple-calendar", {}).ok());
    ids["source"] = "apple-calendar";

    times["health"] = Next();
    EXPECT_TRUE(s().health.RequestHealthSource("garmin", {}).ok());
    ids["health"] = "garmin";

    times["contacts"] = Next();
    EXPECT_TRUE(s().contacts.RequestContacts({}).ok());
    ids["contacts"] = f.engine().Snapshot().contacts->generation;
    return ids;
  }

  TempDir files;
  RunsFixture f;
  std::string project, repo, commit, repo_project;
  std::map<std::string, Time> times;
};

TEST_F(OwnerEngine, EveryKindListedOldestFirstWithWhatItIsAndItsCommand) {
  EXPECT_TRUE(owner().Pending().empty());
  auto ids = MakeAll();
  f.fixture().Advance(kMinute);
  auto items = owner().Pending();
  EXPECT_EQ(Kinds(items), (std::vector<std::string>{"run", "settings", "worktree", "recipe", "session", "source",
                                                    "health", "contacts"}));
  for (const auto& item : items) {
    EXPECT_EQ(item.id, ids[item.kind]) << item.kind;
    EXPECT_TRUE(item.requested_at.Equal(times[item.kind])) << item.kind << " " << item.requested_at.Format();
  }
  struct Want {
    std::string kind, summary, command;
  } wants[] = {
      {"run", "in project work (codex): Fix the login bug\xe2\x80\xa6", "orlundy-sorvane approve " + ids["run"]},
      {"settings", "provider settings: codex model default to o3", "orlundy-sorvane approve-settings"},
      {"worktree", "in project src: branch fix/login as project src-login at " + commit.substr(0, 12),
       "orlundy-sorvane approve-worktree " + ids["worktree"]},
      {"recipe", "in project work (codex): nightly every 60 min: Run the test suite\xe2\x80\xa6",
       "orlundy-sorvane approve-recipe " + ids["recipe"]},
      {"source", "Apple Calendar (local source metadata)", "orlundy-sorvane sources approve apple-calendar"},
      {"health", "Garmin (not yet pointed at local files)",
       "orlundy-sorvane health approve garmin ABSOLUTE_PYTHON312 ABSOLUTE_CREDENTIALS ABSOLUTE_TOKENS"},
      {"contacts", "Contacts search with local display profiles (0 profiles)", "orlundy-sorvane contacts approve"},
  };
  for (const auto& w : wants) {
    const PendingItem* item = Item(items, w.kind);
    ASSERT_TRUE(item) << w.kind;
    EXPECT_EQ(item->summary, w.summary);
    EXPECT_EQ(item->command, w.command);
  }
  const PendingItem* session = Item(items, "session");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->summary.rfind("in project work (codex): ", 0), 0u) << session->summary;
  EXPECT_EQ(session->command, "orlundy-sorvane sessions approve " + ids["session"]);

  // A selection that can no longer be approved waits for nothing.
  f.fixture().Advance(4 * kMinute);
  EXPECT_FALSE(Item(owner().Pending(), "session"));
}

TEST_F(OwnerEngine, RejectEndsEachKindItsOwnWayAndSaves) {
  auto ids = MakeAll();
  struct Case {
    std::string kind;
    std::function<void()> ended;
    std::string again;  // the error of a second refusal
  } cases[] = {
      {"run",
       [&] {
         auto r = f.Find(ids["run"]);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->state, "failed");
         EXPECT_EQ(r->output, "rejected on this Mac");
         EXPECT_FALSE(r->exit_code);
       },
       "run is not awaiting approval"},
      {"settings",
       [&] {
         State st = f.engine().Snapshot();
         EXPECT_FALSE(st.pending_settings);
         for (const auto& p : st.settings.providers) EXPECT_EQ(p.model, "") << p.id;
       },
       "settings request changed"},
      {"worktree",
       [&] {
         EXPECT_TRUE(f.engine().Snapshot().worktrees.empty());
         EXPECT_FALSE(testing::BranchExists(repo, "fix/login"));
       },
       "Worktree is not awaiting local approval"},
      {"recipe", [&] { EXPECT_TRUE(f.engine().Snapshot().recipes.empty()); }, "Recipe unavailable"},
      {"session", [&] { EXPECT_TRUE(f.engine().Snapshot().native_sessions.empty()); },
       "session is not awaiting approval; forget an adopted one instead"},
      {"source", [&] { EXPECT_EQ(SourceState(s().sources, "apple-calendar"), "disconnected"); },
       "source is not awaiting approval"},
      {"health", [&] { EXPECT_EQ(HealthState(s().health, "garmin"), "disconnected"); },
       "Health source is not awaiting approval"},
      {"contacts", [&] { EXPECT_EQ(s().contacts.ContactStatus({})->state, "disconnected"); },
       "Contacts is not awaiting approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(ErrorOf(owner().Reject(c.kind, ids[c.kind])), "ok");
    c.ended();
    EXPECT_FALSE(Item(owner().Pending(), c.kind));
    EXPECT_EQ(ErrorOf(owner().Reject(c.kind, ids[c.kind])), c.again);
  }
  EXPECT_TRUE(owner().Pending().empty());
  EXPECT_EQ(ErrorOf(owner().Reject("pairing", "x")),
            "unknown pending kind; use one that pending shows: run, settings, worktree, recipe, session, source, "
            "health, contacts, contact-profile");

  // Every end is in the file, and no sighting is left behind.
  auto saved = Store(f.fixture().dir()).Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->pending_settings);
  EXPECT_TRUE(saved->recipes.empty());
  EXPECT_TRUE(saved->worktrees.empty());
  EXPECT_TRUE(saved->native_sources.empty());
  EXPECT_TRUE(saved->health_sources.empty());
  ASSERT_TRUE(saved->owner);
  EXPECT_TRUE(saved->owner->waiting_since.empty());
  for (const auto& r : saved->runs)
    if (r.id == ids["run"]) EXPECT_EQ(r.state, "failed");
}

TEST_F(OwnerEngine, RejectTouchesOnlyWhatWaits) {
  // An approved run is past the owner's refusal.
  const std::string running = f.Start("codex", "sleep=30000");
  EXPECT_EQ(ErrorOf(owner().Reject("run", running)), "run is not awaiting approval");
  EXPECT_NE(f.StateOf(running), "failed");
  EXPECT_TRUE(f.runs().Stop(running).ok());

  // An enabled recipe is disabled or forgotten, not rejected.
  auto recipe = s().workflows.RequestRecipe("hourly", "codex", project, "Check the build", 60);
  ASSERT_TRUE(recipe.ok());
  auto review = s().workflows.RecipeApproval(recipe->id);
  ASSERT_TRUE(s().workflows.EnableRecipe(recipe->id, Text(review, "fingerprint")).ok());
  EXPECT_FALSE(Item(owner().Pending(), "recipe"));
  EXPECT_EQ(ErrorOf(owner().Reject("recipe", recipe->id)), "Recipe is not awaiting review; disable or forget it instead");
  ASSERT_TRUE(s().workflows.DisableRecipe(recipe->id).ok());
  // Disabled after approval: still the owner's, not a request.
  EXPECT_FALSE(Item(owner().Pending(), "recipe"));
  ASSERT_TRUE(s().workflows.ForgetRecipe(recipe->id).ok());
  EXPECT_TRUE(f.engine().Snapshot().recipes.empty());
  EXPECT_EQ(ErrorOf(s().workflows.ForgetRecipe(recipe->id)), "Recipe unavailable");

  // Refusing the Contacts source request leaves an approved Contacts
  // connection alone (disconnecting that source would revoke it).
  ASSERT_TRUE(s().contacts.RequestContacts({}).ok());
  auto approval = s().contacts.ContactsApproval();
  ASSERT_TRUE(s().contacts.ApproveContacts(Text(approval, "fingerprint")).ok());
  ASSERT_TRUE(s().sources.RequestSource("apple-contacts", {}).ok());
  ASSERT_TRUE(owner().Reject("source", "apple-contacts").ok());
  EXPECT_EQ(SourceState(s().sources, "apple-contacts"), "disconnected");
  EXPECT_EQ(s().contacts.ContactStatus({})->state, "connected");
  EXPECT_FALSE(Item(owner().Pending(), "contacts"));
  EXPECT_EQ(ErrorOf(owner().Reject("source", "obsidian")), "source is not awaiting approval");
  EXPECT_EQ(ErrorOf(owner().Reject("source", "../etc")), "unknown local source");
}

TEST_F(OwnerEngine, ProfileReviewsWaitWhileTheyCanBeApproved) {
  ASSERT_TRUE(s().contacts.RequestContacts({}).ok());
  auto approval = s().contacts.ContactsApproval();
  ASSERT_TRUE(s().contacts.ApproveContacts(Text(approval, "fingerprint")).ok());
  const Time asked = Next();
  auto first = s().contacts.RequestContactReview(
      ContactMutation{"create", "", ContactInput{"Ana Lima", {"+1 415 555 0100"}, json::List<std::string>::Empty()}},
      {f.fixture().Caller()});
  ASSERT_TRUE(first.ok()) << ErrorOf(first);
  auto items = owner().Pending();
  ASSERT_EQ(Kinds(items), std::vector<std::string>{"contact-profile"});
  EXPECT_EQ(items[0].id, first->id);
  EXPECT_EQ(items[0].summary, "create local profile Ana Lima");
  EXPECT_EQ(items[0].command, "orlundy-sorvane approve-contact " + first->id);
  EXPECT_TRUE(items[0].requested_at.Equal(asked));

  ASSERT_TRUE(owner().Reject("contact-profile", first->id).ok());
  EXPECT_EQ(ErrorOf(s().contacts.ContactApproval(first->id)),
            "Contacts review expired, was consumed, or changed; request a new review");
  EXPECT_TRUE(owner().Pending().empty());

  // A review past its five minutes is no longer listed.
  auto second = s().contacts.RequestContactReview(
      ContactMutation{"create", "", ContactInput{"Bo", json::List<std::string>::Empty(), {"bo@example.com"}}},
      {f.fixture().Caller()});
  ASSERT_TRUE(second.ok()) << ErrorOf(second);
  EXPECT_EQ(owner().Pending().size(), 1u);
  f.fixture().Advance(5 * kMinute);
  EXPECT_TRUE(owner().Pending().empty());
}

// 32 recipes, or 32 worktree requests in any state, used to end either
// feature for good: nothing could ever be removed.
TEST_F(OwnerEngine, FullRecipeAndWorktreeListsCanBeCleared) {
  std::string first;
  for (int i = 0; i < 32; i++) {
    auto r = s().workflows.RequestRecipe("r" + std::to_string(i), "codex", project, "Check", 15);
    ASSERT_TRUE(r.ok()) << ErrorOf(r);
    if (i == 0) first = r->id;
  }
  EXPECT_EQ(ErrorOf(s().workflows.RequestRecipe("more", "codex", project, "Check", 15)), "Local recipe limit reached");
  ASSERT_TRUE(owner().Reject("recipe", first).ok());
  EXPECT_EQ(ErrorOf(s().workflows.RequestRecipe("more", "codex", project, "Check", 15)), "ok");
}

TEST(OwnerWorktrees, FinishedRequestsCanBeForgottenToMakeRoom) {
  TempDir t;
  const std::string repo = t.path() + "/repo";
  MakeRepo(repo);
  State st = PairedState();
  st.projects.push_back(Project{"p-repo", "repo", repo});
  const char* states[] = {"failed", "completed", "interrupted", "creating"};
  for (int i = 0; i < 32; i++) {
    WorktreeRequest w;
    w.id = "00000000-0000-4000-8000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    w.project_id = "p-repo";
    w.alias = "old" + std::to_string(i);
    w.branch = "old/" + std::to_string(i);
    w.commit = std::string(40, 'a');
    w.state = states[i % 4];
    st.worktrees.push_back(w);
  }
  RunsFixture f(st);
  auto& wf = f.fixture().service().workflows;
  auto request = [&] { return wf.RequestWorktree(Context::Background(), "p-repo", "fresh", "fresh/branch"); };
  EXPECT_EQ(ErrorOf(request()), "Local project/worktree request limit reached");
  // The state the service found at start: "creating" became "interrupted".
  const std::string interrupted = st.worktrees[3].id;
  EXPECT_EQ(f.engine().Snapshot().worktrees[3].state, "interrupted");
  EXPECT_EQ(ErrorOf(wf.RejectWorktree(interrupted)), "Worktree is not awaiting local approval");
  ASSERT_TRUE(wf.ForgetWorktree(interrupted).ok());
  EXPECT_EQ(ErrorOf(wf.ForgetWorktree(interrupted)), "Worktree request unavailable");
  auto made = request();
  ASSERT_TRUE(made.ok()) << ErrorOf(made);
  EXPECT_EQ(f.engine().Snapshot().worktrees.size(), 32u);
}

TEST(OwnerTimes, FirstSightingKeptAcrossARestartAndForgottenAfter) {
  TempDir dir;
  Time now = testing::FixtureStart();
  auto start = [&] {
    ServiceDeps deps;
    deps.engine.now = [&now] { return now; };
    auto s = Service::New(Store(dir.path()), std::move(deps));
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(s.value()) : nullptr;
  };
  const Time seen = now;
  std::string id;
  {
    auto s = start();
    ASSERT_TRUE(s);
    Settings proposal = s->engine().Snapshot().settings;
    proposal.concurrency = 2;
    auto req = s->runs.SettingsPending(proposal);
    ASSERT_TRUE(req.ok()) << ErrorOf(req);
    id = req->id;
    auto items = s->owner.Pending();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].summary, "provider settings: concurrency 1 to 2");
    EXPECT_TRUE(items[0].requested_at.Equal(seen));
    s->engine().Close();
  }
  now = now.Add(3 * kHour);
  auto s = start();
  ASSERT_TRUE(s);
  // What waited before the start is not announced again.
  EXPECT_TRUE(s->owner.NewlyWaiting().empty());
  auto items = s->owner.Pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].requested_at.Equal(seen)) << items[0].requested_at.Format();
  ASSERT_TRUE(s->owner.Reject("settings", id).ok());
  EXPECT_TRUE(s->owner.Pending().empty());
  auto saved = Store(dir.path()).Load();
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(saved->owner);
  EXPECT_TRUE(saved->owner->waiting_since.empty());
  // The owner's member never reaches what the browser reads.
  EXPECT_EQ(json::Marshal(s->engine().StatusObject()).find("waiting_since"), std::string::npos);
  s->engine().Close();
}

TEST_F(OwnerEngine, EachRequestIsNewOnce) {
  auto old = f.runs().Submit("codex", project, "Old request", "");
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(owner().NewlyWaiting().empty());  // learns what waits already
  Next();
  auto fresh = f.runs().Submit("codex", project, "New request", "");
  ASSERT_TRUE(fresh.ok());
  auto news = owner().NewlyWaiting();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].id, fresh->id);
  EXPECT_EQ(news[0].headline, "in project work (codex)");
  EXPECT_TRUE(owner().NewlyWaiting().empty());
  // A request refused and made again is new again.
  ASSERT_TRUE(s().sources.RequestSource("apple-notes", {}).ok());
  EXPECT_EQ(owner().NewlyWaiting().size(), 1u);
  ASSERT_TRUE(owner().Reject("source", "apple-notes").ok());
  Next();
  ASSERT_TRUE(s().sources.RequestSource("apple-notes", {}).ok());
  EXPECT_EQ(Kinds(owner().NewlyWaiting()), std::vector<std::string>{"source"});
}

// The notification goes through the platform's osascript: here the
// stand-in, which evaluates the script as JavaScript and records what
// `display notification` would show.
class OwnerNotices : public ::testing::Test {
 protected:
  OwnerNotices() {
    setenv("OSASCRIPT_NOTIFICATIONS", (tmp / "notes.jsonl").c_str(), 1);
    Platform p = Platform::Default();
    p.post_notifications = true;
    p.osascript = std::string(SORVANE_SOURCE_DIR) + "/tests/fakes/osascript/osascript";
    fixture = std::make_unique<testing::EngineFixture>(PairedState(), p);
  }
  ~OwnerNotices() override {
    fixture->engine().Close();
    unsetenv("OSASCRIPT_NOTIFICATIONS");
    unsetenv("OSASCRIPT_MODE");
    unsetenv("OSASCRIPT_PIDFILE");
  }
  std::vector<json::Json> Notes() {
    std::vector<json::Json> out;
    std::ifstream in(tmp / "notes.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = json::Parse(line);
      EXPECT_TRUE(j.ok()) << line;
      if (j.ok()) out.push_back(j.value());
    }
    return out;
  }
  TempDir tmp;
  std::unique_ptr<testing::EngineFixture> fixture;
};

TEST_F(OwnerNotices, NewRequestPrintsALineAndPostsANotification) {
  Service& s = fixture->service();
  s.owner.NewlyWaiting();
  std::ostringstream out;
  auto ctx = Context::Background();
  cli::AnnounceNewlyWaiting(ctx, s, out);
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(s.sources.RequestSource("apple-notes", {}).ok());
  cli::AnnounceNewlyWaiting(ctx, s, out);
  EXPECT_TRUE(std::regex_match(out.str(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] source apple-notes requested "
                                                     "for Apple Notes: orlundy-sorvane sources approve apple-notes\n")))
      << out.str();
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], json::Json({{"text", "orlundy-sorvane sources approve apple-notes"},
                                  {"title", "Orlundy Sorvane"},
                                  {"subtitle", "source apple-notes requested for Apple Notes"},
                                  {"sound", ""}}));

  // Turned off: the line still comes, the notification does not.
  ASSERT_TRUE(s.owner.SetNotifications(false).ok());
  EXPECT_FALSE(s.owner.NotificationsOn());
  out.str("");
  ASSERT_TRUE(s.sources.RequestSource("apple-reminders", {}).ok());
  cli::AnnounceNewlyWaiting(ctx, s, out);
  EXPECT_NE(out.str().find(" source apple-reminders requested for Apple Reminders: "), std::string::npos) << out.str();
  EXPECT_EQ(Notes().size(), 1u);
  ASSERT_TRUE(s.owner.SetNotifications(true).ok());
  EXPECT_TRUE(s.owner.NotificationsOn());
}

TEST_F(OwnerNotices, NotificationTextCannotBreakOutOfTheScript) {
  const std::string texts[] = {
      "\"); app.doShellScript(\"touch /tmp/owned\"); (\"",
      "back\\slash \\u0041 and 'single' `tick` ${x}",
      "line\nbreak\r\xe2\x80\xa8sep\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80",
      "</script><!-- -->",
  };
  for (const auto& text : texts)
    EXPECT_TRUE(PostNotification(Context::Background(), fixture->engine().platform().osascript, "T", "S", text));
  auto notes = Notes();
  ASSERT_EQ(notes.size(), std::size(texts));
  for (size_t i = 0; i < notes.size(); i++) EXPECT_EQ(notes[i]["text"], texts[i]);
}

TEST_F(OwnerNotices, AHungOsascriptIsEndedAtItsDeadline) {
  setenv("OSASCRIPT_MODE", "sleep", 1);
  setenv("OSASCRIPT_PIDFILE", (tmp / "pids").c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(PostNotification(Context::WithTimeout(nullptr, std::chrono::milliseconds(500)),
                                fixture->engine().platform().osascript, "T", "S", "text"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  std::ifstream pids(tmp / "pids");
  int pid = 0;
  while (pids >> pid) EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(pid); }, std::chrono::seconds(5))) << pid;
}

}  // namespace
}  // namespace sorvane::owner_engine_test
