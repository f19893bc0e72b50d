// The state file near its limit (the real 40 MiB in the plain build), filled with text that takes six
// times its length once encoded: every operation keeps it loadable, growth
// that cannot fit is refused before anything changes, and a restart loads
// exactly what was there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "fixtures/full_state.h"
#include "integration/runs_fixture.h"
#include "sorvane/engine/budget.h"
#include "sorvane/engine/store.h"

namespace sorvane::state_limit_test {
namespace {

using testing::RunsFixture;

using testing::kFullStateLimit;
constexpr int64_t kLimit = kFullStateLimit;

const char* kFull = "state file is full; stop pending runs or forget adopted sessions first";

sorvane::Run Seeded(const std::string& id, const std::string& state, size_t prompt, size_t output) {
  sorvane::Run r;
  r.id = id;
  r.provider = "codex";
  r.project_id = "seed-project";
  r.prompt = std::string(prompt, '<');
  r.output = std::string(output, '<');
  r.state = state;
  r.created_at = Time::FromUnix(1000);
  r.updated_at = r.created_at;
  if (state != "awaiting_approval") r.exit_code = 0;
  return r;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The state as a restart would load it.
State OnDisk(const std::string& dir) {
  auto loaded = Store(dir, kLimit).Load();
  EXPECT_TRUE(loaded.ok()) << loaded.error().text();
  return loaded.ok() ? loaded.value() : State{};
}

TEST(StateLimit, EscapeHeavyPromptsAndOutputNeverOutgrowWhatLoads) {
  // Saves rewrite the whole file each: a memory file system keeps the test quick.
  const std::string parent = testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp";
  // Pending requests of the largest size a follow-up may have, then finished
  // runs with escaped prompts and output, up to just below the limit.
  State seed = DefaultState();
  const int64_t pending = 66 * kLimit / kStateFileLimit;
  for (int i = 0; i < pending; i++) seed.runs.push_back(Seeded("pending-" + std::to_string(i), "awaiting_approval", 90000, 0));
  const auto finished_size = static_cast<int64_t>(json::Marshal(Seeded("done-00", "completed", 24000, 65536)).size());
  std::vector<sorvane::Run> done;
  int64_t size = static_cast<int64_t>(json::Marshal(seed).size());
  while (size + finished_size + 1 < kLimit - 20000) {
    done.push_back(Seeded("done-" + std::to_string(100 + done.size()), "completed", 24000, 65536));
    size += finished_size + 1;
  }
  seed.runs.items().insert(seed.runs.items().begin(), done.begin(), done.end());
  ASSERT_LE(json::Marshal(seed).size(), static_cast<size_t>(kLimit));
  ASSERT_GT(json::Marshal(seed).size(), static_cast<size_t>(kLimit - 600000));

  RunsFixture f(seed, "", parent, true, kLimit);
  const std::string path = f.fixture().dir() + "/state.json";
  // The start keeps the file within the budget; room for output is kept
  // from each approval on, when finished runs make way for it.
  EXPECT_LE(Judged(f.engine().Snapshot(), FileSize(path), {}), kLimit);
  f.Enable("codex");
  const std::string project = f.Project();

  // Runs whose prompt and output are all escapes: the oldest finished runs
  // make way, and the file stays within what loads after every step.
  const std::string work = std::string(23900, '<') + " pattern=3c print=65536";
  std::vector<std::string> cycled;
  for (int i = 0; i < 4; i++) {
    auto id = f.Start("codex", work);
    ASSERT_FALSE(id.empty());
    auto run = f.WaitEnd(id);
    ASSERT_EQ(run.state, "ready_for_review");
    EXPECT_EQ(run.output, std::string(65536, '<'));
    ASSERT_TRUE(f.runs().Review(id).ok());
    cycled.push_back(id);
    EXPECT_LE(FileSize(path), kLimit);
  }
  EXPECT_EQ(OnDisk(f.fixture().dir()).runs.size(), f.engine().Snapshot().runs.size());

  // Requests until nothing more fits: the refusal comes with its text and
  // changes nothing, in memory or on disk.
  std::vector<std::string> waiting;
  Status refused;
  for (int i = 0; i < 200 && refused.ok(); i++) {
    auto r = f.runs().Submit("codex", project, std::string(23950, '&') + " pattern=3e print=65536", "");
    if (r.ok()) {
      waiting.push_back(r->id);
      EXPECT_LE(FileSize(path), kLimit);
    } else {
      refused = r.error();
    }
  }
  ASSERT_FALSE(refused.ok()) << "the state never filled up";
  EXPECT_EQ(refused.error().text(), kFull);
  ASSERT_GE(waiting.size(), 5u);
  const std::string before = json::Marshal(f.engine().Snapshot());
  const std::string file_before = testing::ReadFile(path);
  auto again = f.runs().Submit("codex", project, std::string(24000, '>'), "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), kFull);
  EXPECT_EQ(json::Marshal(f.engine().Snapshot()), before);
  EXPECT_EQ(testing::ReadFile(path), file_before);
  // Approving keeps room for the run's whole output: refused too.
  auto approve = f.runs().Approve(waiting.back(), f.Fingerprint(waiting.back()));
  ASSERT_FALSE(approve.ok());
  EXPECT_EQ(approve.error().text(), kFull);
  EXPECT_EQ(json::Marshal(f.engine().Snapshot()), before);

  // Every later operation still saves. Stopped requests are finished work
  // that makes way for an approval, whose run prints its escaped output.
  for (size_t i = 0; i < 4; i++) ASSERT_TRUE(f.runs().Stop(waiting[i]).ok());
  State disk = OnDisk(f.fixture().dir());
  for (size_t i = 0; i < 4; i++) {
    auto* stopped = FindRun(disk, waiting[i]);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->state, "stopped");
  }
  const std::string last = waiting.back();
  auto approved = f.runs().Approve(last, f.Fingerprint(last));
  ASSERT_TRUE(approved.ok()) << approved.error().text();
  auto ran = f.WaitEnd(last);
  EXPECT_EQ(ran.state, "ready_for_review");
  EXPECT_EQ(ran.output, std::string(65536, '>'));
  ASSERT_TRUE(f.runs().Review(last).ok());
  EXPECT_LE(FileSize(path), kLimit);
  auto project2 = f.runs().AddProject("second", f.root());
  ASSERT_TRUE(project2.ok()) << project2.error().text();
  EXPECT_LE(FileSize(path), kLimit);

  // A restart loads exactly the state the engine held.
  const std::string held = json::Marshal(f.engine().Snapshot());
  f.engine().Close();
  auto restarted = Engine::New(Store(f.fixture().dir(), kLimit));
  ASSERT_TRUE(restarted.ok()) << restarted.error().text();
  EXPECT_EQ(json::Marshal(restarted.value()->Snapshot()), held);
  EXPECT_LE(FileSize(path), kLimit);
}

// Requests awaiting approval whose prompts are all escapes (never removed to
// make room), up to what leaves `margin` bytes of the budget.
State FilledTo(int64_t margin, std::vector<sorvane::Run> first = {}) {
  State s = DefaultState();
  for (auto& r : first) s.runs.push_back(std::move(r));
  const int64_t target = kLimit - kStateSlack - margin;
  int i = 0;
  while (static_cast<int64_t>(json::Marshal(s).size()) + 600000 < target)
    s.runs.push_back(Seeded("filler-" + std::to_string(i++), "awaiting_approval", 90000, 0));
  sorvane::Run last = Seeded("filler-last", "awaiting_approval", 0, 0);
  const int64_t bare = static_cast<int64_t>(json::Marshal(s).size() + json::Marshal(last).size()) + 1;
  last.prompt = std::string(static_cast<size_t>(target - bare), 'a');
  s.runs.push_back(last);
  EXPECT_EQ(static_cast<int64_t>(json::Marshal(s).size()), target);
  return s;
}

std::unique_ptr<Engine> Start(const std::string& dir, const State& s) {
  EXPECT_TRUE(Store(dir, kLimit).Save(s).ok());
  auto e = Engine::New(Store(dir, kLimit));
  EXPECT_TRUE(e.ok()) << e.error().text();
  return e.ok() ? std::move(e.value()) : nullptr;
}

// A save that would outgrow the budget takes back every change since the
// last save, whichever service made it, except what live runs printed
// meanwhile: their output is never refused.
TEST(StateLimit, ARefusedSaveTakesEveryChangeBackButLiveOutput) {
  testing::TempDir dir(testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp");
  // Room for the live run's whole output, and 20,000 bytes more.
  auto e = Start(dir.path(), FilledTo(kOutputRoom + 20000, {Seeded("live", "completed", 10, 0)}));
  ASSERT_TRUE(e);
  e->SetLiveWork({nullptr, nullptr, [](const Engine::Locked&) { return std::vector<std::string>{"live"}; }});
  {
    auto l = e->Lock();
    FindRun(l.state(), "live")->state = "active";
    ASSERT_TRUE(l.Save().ok());
  }
  const std::string path = dir.path() + "/state.json";
  const std::string file_before = testing::ReadFile(path);
  State before = e->Snapshot();
  {
    // Printed meanwhile, kept in memory until the next save.
    auto l = e->Lock();
    sorvane::Run* live = FindRun(l.state(), "live");
    live->output = std::string(60000, '<');
    live->output_offset = 7;
  }
  Status refused;
  {
    auto l = e->Lock();
    l.state().owner_id = "changed";
    Recipe r;
    r.id = "recipe";
    r.prompt = std::string(24000, '<');
    l.state().recipes.push_back(r);
    refused = l.Save();
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kFull);
  State after = e->Snapshot();
  EXPECT_EQ(after.owner_id, "");
  EXPECT_TRUE(after.recipes.null());
  EXPECT_EQ(FindRun(after, "live")->output, std::string(60000, '<'));
  EXPECT_EQ(FindRun(after, "live")->output_offset, 7);
  FindRun(before, "live")->output = FindRun(after, "live")->output;
  FindRun(before, "live")->output_offset = 7;
  EXPECT_TRUE(json::Marshal(after) == json::Marshal(before));
  EXPECT_TRUE(testing::ReadFile(path) == file_before);

  // The live run prints to its bound: saved, whatever else is full.
  {
    auto l = e->Lock();
    FindRun(l.state(), "live")->output = std::string(65536, '<');
    ASSERT_TRUE(l.Save().ok());
  }
  EXPECT_LE(static_cast<int64_t>(testing::ReadFile(path).size()), kLimit);
  State disk = OnDisk(dir.path());
  EXPECT_EQ(FindRun(disk, "live")->output, std::string(65536, '<'));
}

// At a full file, changes in place (state words, texts set on a record) may
// use the slack kept for them; a new record, however small, may not, nor a
// change in place beyond the allowance, nor any once the slack is used up.
TEST(StateLimit, AFullFileTakesChangesInPlaceUpToTheSlackButNoNewRecord) {
  testing::TempDir dir(testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp");
  auto e = Start(dir.path(), FilledTo(0));
  ASSERT_TRUE(e);
  struct Case {
    std::string name;
    std::function<void(State&)> change;
    bool saved;
  } cases[] = {
      // (A request stopped would be finished work that makes room.)
      {"a text shortened",
       [](State& s) {
         auto& p = FindRun(s, "filler-last")->prompt;
         p.resize(p.size() - 10);
       },
       true},
      {"a text set in place", [](State& s) { s.owner_id = std::string(500, '<'); }, true},
      {"a new record, however small", [](State& s) { s.probes.push_back(Probe{}); }, false},
      {"a text beyond the allowance", [](State& s) { s.owner_id = std::string(1500, '<'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = json::Marshal(e->Snapshot());
    Status st;
    {
      auto l = e->Lock();
      c.change(l.state());
      st = l.Save();
    }
    EXPECT_EQ(st.ok(), c.saved);
    if (!c.saved) {
      EXPECT_EQ(st.error().text(), kFull);
      EXPECT_TRUE(json::Marshal(e->Snapshot()) == before);
    }
  }
  // Growing in place a little at a time uses the slack up, and then even
  // that is refused; the file always loads.
  Status st;
  size_t length = 500;
  for (int i = 0; i < 40 && st.ok(); i++) {
    length += 500;
    auto l = e->Lock();
    l.state().owner_id = std::string(length, '<');
    st = l.Save();
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kFull);
  EXPECT_LE(static_cast<int64_t>(testing::ReadFile(dir.path() + "/state.json").size()), kLimit);
  EXPECT_EQ(OnDisk(dir.path()).owner_id, e->Snapshot().owner_id);
}

}  // namespace
}  // namespace sorvane::state_limit_test
