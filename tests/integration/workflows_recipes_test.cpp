// Recipes over a real kernel with the fixture's clock: request, review and
// enable, the tick after heartbeats, and the runs it submits.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "fixtures/full_state.h"
#include "integration/runs_fixture.h"
#include "sorvane/engine/budget.h"
#include "sorvane/engine/store.h"
#include "sorvane/workflows/rules.h"

namespace sorvane::workflows_recipes_test {
namespace {

using testing::RunsFixture;
using testing::TempDir;

const char* kChanged = "Recipe approval changed; review locally again";
const char* kTerminal = "interactive prompt must have lines of at most 1000 bytes without control characters";
const char* kFull = "state file is full; stop pending runs or forget adopted sessions first";

State Paired() {
  State s = DefaultState();
  s.owner_id = testing::kOwner;
  s.pairing = testing::TestPairing();
  return s;
}

// A paired engine with the fake agents, codex enabled and one project.
// `raw_input` false: the terminal wrapper edits an interactive run's input.
class RecipeFixture {
 public:
  explicit RecipeFixture(std::string search_path = "", bool raw_input = true, const std::string& parent = "/tmp",
                         int64_t state_limit = kStateFileLimit)
      : f_(Paired(), std::move(search_path), parent, raw_input, state_limit) {
    f_.Enable("codex");
    project_ = f_.Project();
  }
  RunsFixture& f() { return f_; }
  WorkflowsService& wf() { return f_.fixture().service().workflows; }
  const std::string& project() const { return project_; }

  std::string Request(int64_t every = 15, const std::string& prompt = "print=3") {
    auto r = wf().RequestRecipe("nightly", "codex", project_, prompt, every);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->id : "";
  }
  std::string Fingerprint(const std::string& id) {
    auto review = wf().RecipeApproval(id);
    EXPECT_TRUE(review.ok()) << review.error().text();
    if (!review.ok()) return "";
    return json::Parse(review->at("fingerprint").text)->get<std::string>();
  }
  void Enable(const std::string& id) {
    auto st = wf().EnableRecipe(id, Fingerprint(id));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // Time passes; a heartbeat confirms the pairing at the new time; the tick.
  void BeatAfter(int64_t nanos) {
    f_.fixture().Advance(nanos);
    f_.fixture().Verify();
    auto st = wf().TickRecipes();
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  Recipe Get(const std::string& id) {
    for (auto& r : f_.engine().Snapshot().recipes)
      if (r.id == id) return r;
    ADD_FAILURE() << "no recipe " << id;
    return {};
  }
  size_t Runs() { return f_.engine().Snapshot().runs.size(); }

 private:
  RunsFixture f_;
  std::string project_;
};

TEST(Recipes, RequestRules) {
  RecipeFixture x;
  const char* kBad = "Recipe requires a name, bounded prompt and interval of 15 minutes through 30 days";
  struct Case {
    std::string name, provider, project, prompt;
    int64_t every;
    std::string error;
  } cases[] = {
      {"n", "codex", x.project(), "p", 14, kBad},
      {"n", "codex", x.project(), "p", 43201, kBad},
      // Past 32 bits, whatever the low bits hold.
      {"n", "codex", x.project(), "p", (int64_t{1} << 32) + 15, kBad},
      {"n", "codex", x.project(), "p", -(int64_t{1} << 32) + 60, kBad},
      {"n", "codex", x.project(), "", 60, kBad},
      {"n", "codex", x.project(), std::string(24001, 'p'), 60, kBad},
      {"n", "codex", x.project(), std::string("a\0b", 3), 60, kBad},
      {" ", "codex", x.project(), "p", 60, kBad},
      {"a/b", "codex", x.project(), "p", 60, kBad},
      {"n", "codex", "unknown", "p", 60, "Register the recipe project locally"},
      // The project is looked up before the provider.
      {"n", "claude", "unknown", "p", 60, "Register the recipe project locally"},
      {"n", "claude", x.project(), "p", 60, "Enable the recipe provider locally"},
      {"n", "nobody", x.project(), "p", 60, "Enable the recipe provider locally"},
      {"n", "codex", x.project(), "p", 15, ""},
      {"n", "codex", x.project(), "p", 43200, ""},
      {"n", "codex", x.project(), std::string(24000, 'p'), 60, ""},
  };
  for (const auto& c : cases) {
    auto r = x.wf().RequestRecipe(c.name, c.provider, c.project, c.prompt, c.every);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.every << ": " << r.error().text();
      EXPECT_FALSE(r->enabled);
      EXPECT_TRUE(r->next_run.IsZero());
      EXPECT_EQ(json::Marshal(*r).find("last_"), std::string::npos);
    } else {
      ASSERT_FALSE(r.ok()) << c.name << " " << c.every;
      EXPECT_EQ(r.error().text(), c.error) << c.name << " " << c.every;
    }
  }
  EXPECT_EQ(x.f().engine().Snapshot().recipes.size(), 3u);
  auto disk = Store(x.f().fixture().dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->recipes.size(), 3u) << "requests are saved";

  while (x.f().engine().Snapshot().recipes.size() < 32) x.Request();
  auto full = x.wf().RequestRecipe("n", "codex", x.project(), "p", 60);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "Local recipe limit reached");
}

TEST(Recipes, ReviewEnableAndOnePendingRunAtATime) {
  RecipeFixture x;
  const std::string id = x.Request(15);

  // Requested but not enabled: no run, whatever the time.
  x.BeatAfter(2 * kHour);
  EXPECT_EQ(x.Runs(), 0u);

  auto review = x.wf().RecipeApproval(id);
  ASSERT_TRUE(review.ok());
  EXPECT_EQ(review->at("recipe").text, json::Marshal(x.Get(id)));
  EXPECT_EQ(review->at("project").text, json::Marshal(*CopyOf(FindProject(x.f().engine().Snapshot(), x.project()))));
  auto provider = json::Parse(review->at("provider").text);
  EXPECT_EQ(provider.value()["id"], "codex");
  EXPECT_EQ(provider.value()["enabled"], true);
  auto wrong = x.wf().EnableRecipe(id, std::string(64, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kChanged);

  x.Enable(id);
  const Time enabled_at = x.f().fixture().Now();
  EXPECT_TRUE(x.Get(id).enabled);
  EXPECT_TRUE(x.Get(id).next_run.Equal(enabled_at.Add(15 * kMinute)));
  auto disk = Store(x.f().fixture().dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_TRUE(disk->recipes[0].enabled) << "enabling is saved";
  EXPECT_TRUE(x.wf().RecipeApproval(id).ok()) << "an enabled recipe can be reviewed";

  // Not due yet.
  x.BeatAfter(14 * kMinute);
  EXPECT_EQ(x.Runs(), 0u);
  EXPECT_TRUE(x.Get(id).next_run.Equal(enabled_at.Add(15 * kMinute)));

  // Due: one run awaiting its own approval, and the next due time one
  // interval after this tick.
  const std::string stale_fp = x.Fingerprint(id);
  x.BeatAfter(90 * kSecond);
  const Time first_tick = x.f().fixture().Now();
  auto runs = x.f().engine().Snapshot().runs;
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.state, "awaiting_approval");
  EXPECT_EQ(run.provider, "codex");
  EXPECT_EQ(run.project_id, x.project());
  EXPECT_EQ(run.prompt, "print=3");
  EXPECT_TRUE(run.parent_id.empty());
  EXPECT_TRUE(run.created_at.Equal(first_tick));
  EXPECT_TRUE(run.updated_at.Equal(first_tick));
  Recipe r = x.Get(id);
  EXPECT_EQ(r.last_run_id, run.id);
  EXPECT_TRUE(r.last_error.empty());
  EXPECT_TRUE(r.next_run.Equal(first_tick.Add(15 * kMinute)));
  disk = Store(x.f().fixture().dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->recipes[0].last_run_id, run.id) << "the tick saves";

  // The tick changed the recipe: the old review no longer enables it.
  auto stale = x.wf().EnableRecipe(id, stale_fp);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), kChanged);

  // Due again while the run still waits: no second run; the due time moves.
  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Runs(), 1u);
  EXPECT_TRUE(x.Get(id).next_run.Equal(x.f().fixture().Now().Add(15 * kMinute)));
  EXPECT_EQ(x.Get(id).last_run_id, run.id);

  // The generated run is an ordinary one: approved, it runs; finished, the
  // next due time makes another.
  ASSERT_TRUE(x.f().runs().Approve(run.id, x.f().Fingerprint(run.id)).ok());
  EXPECT_EQ(x.f().WaitEnd(run.id).state, "ready_for_review");
  // Missed due times are not caught up: one run after a long pause.
  x.BeatAfter(3 * kHour);
  ASSERT_EQ(x.Runs(), 2u);
  EXPECT_NE(x.Get(id).last_run_id, run.id);
  EXPECT_TRUE(x.Get(id).next_run.Equal(x.f().fixture().Now().Add(15 * kMinute)));
}

TEST(Recipes, TickOnlyWhileTheCloudVerified) {
  RecipeFixture x;
  const std::string id = x.Request(15);
  x.Enable(id);
  const Time due = x.Get(id).next_run;

  // Never verified since the start.
  x.f().fixture().Advance(16 * kMinute);
  ASSERT_TRUE(x.wf().TickRecipes().ok());
  EXPECT_EQ(x.Runs(), 0u);
  EXPECT_TRUE(x.Get(id).next_run.Equal(due));

  // Verified, then 91 seconds without a heartbeat.
  x.f().fixture().Verify();
  x.f().fixture().Advance(91 * kSecond);
  ASSERT_TRUE(x.wf().TickRecipes().ok());
  EXPECT_EQ(x.Runs(), 0u);
  EXPECT_TRUE(x.Get(id).next_run.Equal(due));

  // 90 seconds is still fresh.
  x.f().fixture().Verify();
  x.f().fixture().Advance(90 * kSecond);
  ASSERT_TRUE(x.wf().TickRecipes().ok());
  EXPECT_EQ(x.Runs(), 1u);
}

// Each due recipe that cannot make its run records why and moves on; one
// recipe's trouble does not stop the others.
TEST(Recipes, LastErrors) {
  RecipeFixture x;
  const std::string broken = x.Request(15);
  const std::string fine = x.Request(15);
  x.Enable(broken);
  x.Enable(fine);
  {
    // The broken recipe's provider goes away after it was enabled.
    auto l = x.f().engine().Lock();
    for (auto& r : l.state().recipes)
      if (r.id == broken) r.provider = "claude";
  }
  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Get(broken).last_error, "Provider or project unavailable");
  EXPECT_TRUE(x.Get(broken).last_run_id.empty());
  EXPECT_FALSE(x.Get(fine).last_run_id.empty());
  EXPECT_EQ(x.Runs(), 1u);

  // The provider disabled after enabling.
  x.f().Configure([](Settings& s) {
    for (auto& p : s.providers)
      if (p.id == "codex") p.enabled = false;
  });
  ASSERT_TRUE(x.f().runs().Stop(x.Get(fine).last_run_id).ok());
  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Get(fine).last_error, "Provider or project unavailable");
  EXPECT_EQ(x.Runs(), 1u);

  // 200 runs: none is pruned for a recipe.
  x.f().Enable("codex");
  {
    auto l = x.f().engine().Lock();
    while (l.state().runs.size() < 200) {
      sorvane::Run done;
      done.id = NewID();
      done.state = "completed";
      l.state().runs.push_back(done);
    }
  }
  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Get(fine).last_error, "Run limit reached; clear pending work");
  EXPECT_EQ(x.Runs(), 200u);

  // Room again: the error clears with the next run.
  {
    auto l = x.f().engine().Lock();
    l.state().runs.items().pop_back();
  }
  x.BeatAfter(15 * kMinute);
  EXPECT_TRUE(x.Get(fine).last_error.empty());
  EXPECT_EQ(x.Runs(), 200u);
  EXPECT_EQ(x.f().engine().Snapshot().runs[199].id, x.Get(fine).last_run_id);
}

// The cloud's verification is as fresh as the steady clock says, as for the
// bridge: a wall clock set back does not make an old verification fresh, and
// one set forward does not make a fresh one stale.
TEST(Recipes, VerificationFreshnessByTheSteadyClock) {
  struct Case {
    std::string name;
    int64_t wall, steady;
    bool runs;
  } cases[] = {
      {"wall clock set back while ten minutes pass", -5 * kMinute, 10 * kMinute, false},
      {"wall clock set forward while thirty seconds pass", 2 * kHour, 30 * kSecond, true},
      {"both pass 91 seconds", 91 * kSecond, 91 * kSecond, false},
  };
  for (const auto& c : cases) {
    RecipeFixture x;
    const std::string id = x.Request(15);
    x.Enable(id);
    // Due with a margin that the wall clock set back keeps.
    x.f().fixture().Advance(30 * kMinute);
    x.f().fixture().Verify();
    x.f().fixture().AdvanceWall(c.wall);
    x.f().fixture().AdvanceSteady(c.steady);
    ASSERT_TRUE(x.wf().TickRecipes().ok()) << c.name;
    EXPECT_EQ(x.Runs(), c.runs ? 1u : 0u) << c.name;
  }
}

// Where the terminal wrapper cannot pass input raw, a recipe whose runs an
// interactive provider's terminal would change is refused as those runs are:
// at request, and at approval when the provider became interactive since. A
// recipe enabled before that records why its due time made no run.
TEST(Recipes, PromptsTheTerminalWouldChange) {
  RecipeFixture x("", /*raw_input=*/false);
  auto cli = [&](bool interactive) {
    x.f().Enable("cli", [&](Provider& p) {
      p.executable = x.f().Cli();
      p.interactive = interactive;
    });
  };
  cli(true);
  struct Case {
    std::string name, prompt;
    bool ok;
  } cases[] = {
      {"interrupt key", "a\x03" "b", false},
      {"escape", "a\x1b[A", false},
      {"long line", "short\n" + std::string(1000, 'x'), false},
      {"tabs and lines", "a\tb\n" + std::string(999, 'x'), true},
  };
  for (const auto& c : cases) {
    auto r = x.wf().RequestRecipe("n", "cli", x.project(), c.prompt, 15);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), kTerminal) << c.name;
    }
  }
  EXPECT_EQ(x.f().engine().Snapshot().recipes.size(), 1u);

  cli(false);
  auto later = x.wf().RequestRecipe("later", "cli", x.project(), "a\x03" "b", 15);
  auto before = x.wf().RequestRecipe("before", "cli", x.project(), "a\x03" "b", 15);
  ASSERT_TRUE(later.ok() && before.ok()) << "a provider that is not interactive takes any prompt";
  x.Enable(before->id);
  cli(true);
  auto refused = x.wf().EnableRecipe(later->id, x.Fingerprint(later->id));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kTerminal);
  EXPECT_FALSE(x.Get(later->id).enabled);

  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Get(before->id).last_error, kTerminal);
  EXPECT_TRUE(x.Get(before->id).last_run_id.empty());
  EXPECT_EQ(x.Runs(), 0u);
}

// A due recipe whose run the state file cannot hold records that, in the
// request's own words; the tick still saves the due time it moved.
TEST(Recipes, FullStateFileIsTheRecordedReason) {
  // Saves rewrite 40 MiB each: a memory file system keeps the test quick.
  const std::string parent = testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp";
  RecipeFixture x("", true, parent, testing::kFullStateLimit);
  const std::string id = x.Request(15, std::string(3000, '<') + " print=3");
  x.Enable(id);
  {
    // A few kilobytes short of the room the file keeps free.
    auto l = x.f().engine().Lock();
    testing::FillWithPendingRuns(l.state(), testing::kFullStateLimit - (kStateSlack + OutputRoom(l.state(), {})) - 4000,
                                 x.project());
    ASSERT_TRUE(l.Save().ok());
  }
  const size_t held = x.Runs();

  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Get(id).last_error, kFull);
  EXPECT_EQ(x.Runs(), held);
  auto disk = Store(x.f().fixture().dir()).Load();
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  EXPECT_EQ(disk->recipes[0].last_error, kFull);
  EXPECT_TRUE(disk->recipes[0].next_run.Equal(x.f().fixture().Now().Add(15 * kMinute)));
}

// Every clock reading during the tick looks at the state file as a restart
// would find it: no run there may lack the recipe that names it. A tick that
// saved each run before its recipe named it would show one between the saves,
// and after a restart its recipe would make a second.
TEST(Recipes, TickSavesEachRunWithTheRecipeThatNamesIt) {
  TempDir bin, work, dir;
  std::filesystem::create_symlink(testing::BinaryPath("fake_codex"), bin / "codex");
  State seed = Paired();
  for (auto& p : seed.settings.providers)
    if (p.id == "codex") p.enabled = true;
  seed.projects.push_back(Project{"project-1", "work", std::filesystem::canonical(work.path()).string()});
  const Time start = testing::FixtureStart();
  for (const char* id : {"recipe-1", "recipe-2", "recipe-3"}) {
    Recipe r;
    r.id = id;
    r.name = id;
    r.provider = "codex";
    r.project_id = "project-1";
    r.prompt = "print=3";
    r.every_minutes = 15;
    r.enabled = true;
    r.next_run = start;
    seed.recipes.push_back(r);
  }
  ASSERT_TRUE(Store(dir.path()).Save(seed).ok());

  std::atomic<bool> probing{false};
  std::string unnamed;
  auto unnamed_run = [&]() -> std::string {
    auto disk = Store(dir.path()).Load();
    if (!disk.ok()) return "(unreadable: " + disk.error().text() + ")";
    for (const auto& run : disk->runs) {
      bool named = false;
      for (const auto& r : disk->recipes) named = named || r.last_run_id == run.id;
      if (!named) return run.id;
    }
    return "";
  };
  ServiceDeps deps;
  deps.engine.now = [&] {
    if (probing && unnamed.empty()) unnamed = unnamed_run();
    return start.Add(kMinute);
  };
  deps.engine.cloud_call = [](const ContextPtr&, const Pairing& p, const json::Json&) -> Result<PairInfo> {
    return PairInfo{p.device_id, p.user_id, p.origin, p.label};
  };
  deps.engine.platform.search_path = bin.path();
  auto made = Service::New(Store(dir.path()), std::move(deps));
  ASSERT_TRUE(made.ok()) << made.error().text();
  Service& s = *made.value();
  ASSERT_TRUE(s.engine().Heartbeat(Context::Background()).ok());

  probing = true;
  ASSERT_TRUE(s.workflows.TickRecipes().ok());
  probing = false;
  EXPECT_EQ(unnamed, "") << "a save held a run that no recipe named";
  auto disk = Store(dir.path()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->runs.size(), 3u);
  EXPECT_EQ(unnamed_run(), "");
}

TEST(Recipes, ProviderExecutableUnavailable) {
  TempDir empty;
  RecipeFixture x(empty.path());
  const std::string id = x.Request(15);
  x.Enable(id);
  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Get(id).last_error, "Provider executable unavailable");
  EXPECT_EQ(x.Runs(), 0u);
}

// A review needs the recipe's project and provider to exist, enabled or not.
TEST(Recipes, ReviewNeedsProjectAndProvider) {
  RecipeFixture x;
  const std::string id = x.Request(15);
  const std::string fp = x.Fingerprint(id);
  x.f().Configure([](Settings& s) {
    for (auto& p : s.providers)
      if (p.id == "codex") p.enabled = false;
  });
  auto review = x.wf().RecipeApproval(id);
  ASSERT_TRUE(review.ok()) << "a disabled provider can be reviewed";
  EXPECT_EQ(json::Parse(review->at("provider").text).value()["enabled"], false);
  auto changed = x.wf().EnableRecipe(id, fp);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(), kChanged) << "the provider's record is part of the review";
  {
    auto l = x.f().engine().Lock();
    l.state().projects.items().clear();
  }
  auto gone = x.wf().RecipeApproval(id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "Recipe unavailable");
  auto refused = x.wf().EnableRecipe(id, fp);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kChanged);
  EXPECT_FALSE(x.Get(id).enabled);
}

TEST(Recipes, DisableAndRevocation) {
  RecipeFixture x;
  auto unknown = x.wf().DisableRecipe("unknown");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "Recipe unavailable");
  auto no_review = x.wf().RecipeApproval("unknown");
  ASSERT_FALSE(no_review.ok());
  EXPECT_EQ(no_review.error().text(), "Recipe unavailable");

  const std::string id = x.Request(15);
  x.Enable(id);
  const Time due = x.Get(id).next_run;
  ASSERT_TRUE(x.wf().DisableRecipe(id).ok());
  EXPECT_FALSE(x.Get(id).enabled);
  EXPECT_TRUE(x.Get(id).next_run.Equal(due)) << "the due time stays";
  auto disk = Store(x.f().fixture().dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_FALSE(disk->recipes[0].enabled);
  x.BeatAfter(15 * kMinute);
  EXPECT_EQ(x.Runs(), 0u);

  // Enabled again only through a fresh review; then a cloud revocation
  // disables it and stops the run it made.
  x.Enable(id);
  x.BeatAfter(15 * kMinute);
  ASSERT_EQ(x.Runs(), 1u);
  x.f().fixture().SetCloud(
      [](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> { return ErrRevoked(); });
  x.f().fixture().Advance(30 * kSecond);
  EXPECT_FALSE(x.f().engine().Heartbeat(Context::Background()).ok());
  EXPECT_FALSE(x.Get(id).enabled);
  EXPECT_EQ(x.f().engine().Snapshot().runs[0].state, "stopped");
  ASSERT_TRUE(x.wf().TickRecipes().ok());
  EXPECT_EQ(x.Runs(), 1u);
}

}  // namespace
}  // namespace sorvane::workflows_recipes_test
