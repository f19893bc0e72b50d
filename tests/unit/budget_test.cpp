// Making room in the state file: judged by encoded size, the oldest finished
// runs first, pending work never, and nothing removed on a refusal.
#include <gtest/gtest.h>

#include <functional>

#include "sorvane/engine/budget.h"
#include "sorvane/engine/store.h"

namespace sorvane::budget_test {
namespace {

sorvane::Run MakeRun(const std::string& id, const std::string& state, size_t prompt_bytes) {
  sorvane::Run r;
  r.id = id;
  r.provider = "codex";
  r.project_id = "p";
  r.prompt = std::string(prompt_bytes, '<');  // six bytes each in the file
  r.state = state;
  r.created_at = Time::FromUnix(1000);
  r.updated_at = r.created_at;
  return r;
}

std::vector<std::string> Ids(const State& s) {
  std::vector<std::string> ids;
  for (const auto& r : s.runs) ids.push_back(r.id);
  return ids;
}

TEST(StateBudget, OldestFinishedRunsMakeWayAndTheSizeIsExact) {
  State base = DefaultState();
  base.runs.push_back(MakeRun("done-1", "completed", 1000));
  base.runs.push_back(MakeRun("waiting", "awaiting_approval", 1000));
  base.runs.push_back(MakeRun("done-2", "failed", 1000));
  base.runs.push_back(MakeRun("live", "active", 1000));
  base.runs.push_back(MakeRun("done-3", "stopped", 1000));
  base.runs.push_back(MakeRun("queued", "queued", 1000));
  const auto size = static_cast<int64_t>(json::Marshal(base).size());
  const int64_t one = static_cast<int64_t>(json::Marshal(base.runs[0]).size());
  ASSERT_GT(one, 6000);  // the escapes count, not the raw bytes
  struct Case {
    std::string name;
    int64_t need;
    std::vector<std::string> left;  // empty: refused
  } cases[] = {
      {"fits", 0, Ids(base)},
      {"one run", one / 2, {"waiting", "done-2", "live", "done-3", "queued"}},
      {"two runs", one + 100, {"waiting", "live", "done-3", "queued"}},
      {"every finished run", 2 * one + 100, {"waiting", "live", "queued"}},
      {"not even then", 3 * one + 4000, {}},
  };
  const int64_t limit = size + 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = json::Clone(base);
    auto room = MakeRoom(s, size, c.need + 10, limit);
    if (c.left.empty()) {
      EXPECT_FALSE(room.has_value());
      EXPECT_EQ(json::Marshal(s), json::Marshal(base)) << "nothing may be removed on a refusal";
      continue;
    }
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(Ids(s), c.left);
    EXPECT_EQ(*room, static_cast<int64_t>(json::Marshal(s).size()));
    EXPECT_LE(*room + c.need + 10, limit);
  }
  // The last run of the list takes no comma with it.
  State single = DefaultState();
  single.runs.push_back(MakeRun("only", "completed", 10));
  const auto single_size = static_cast<int64_t>(json::Marshal(single).size());
  auto room = MakeRoom(single, single_size, 1, single_size);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(*room, static_cast<int64_t>(json::Marshal(single).size()));
}

TEST(StateBudget, QueuedAndLiveRunsKeepRoomForTheirOutput) {
  State s = DefaultState();
  EXPECT_EQ(OutputRoom(s, {}), 0);
  EXPECT_EQ(Judged(s, 1000, {}), 1000 + kStateSlack);
  s.runs.push_back(MakeRun("q1", "queued", 1));
  s.runs.push_back(MakeRun("q2", "queued", 1));
  s.runs.push_back(MakeRun("w", "awaiting_approval", 1));
  sorvane::Run live = MakeRun("live", "active", 1);
  live.output = std::string(1000, '<');  // 6,002 bytes once encoded
  s.runs.push_back(live);
  sorvane::Run stopped = MakeRun("stopped", "stopped", 1);
  stopped.output = "ok";
  s.runs.push_back(stopped);
  struct Case {
    std::string name;
    std::vector<std::string> live;
    int64_t room;
  } cases[] = {
      {"queued runs only", {}, 2 * kOutputRoom},
      // What a live run printed is in the file already: only the rest is kept.
      {"a live run", {"live"}, 3 * kOutputRoom - 6002},
      // A stopped run whose process still prints keeps its room too.
      {"a stopped run still printing", {"live", "stopped"}, 4 * kOutputRoom - 6002 - 4},
      {"a process whose run is gone", {"gone"}, 2 * kOutputRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutputRoom(s, c.live), c.room);
  }
  // Output of 65,536 bytes, every one escaped, fits the room kept for it.
  sorvane::Run r = MakeRun("x", "active", 1);
  const auto bare = json::Marshal(r).size();
  r.output = std::string(65536, '\x01');
  EXPECT_LE(static_cast<int64_t>(json::Marshal(r).size() - bare), kOutputRoom);
  EXPECT_EQ(static_cast<int64_t>(json::EncodedSize(r.output)), kOutputRoom);
}

TEST(StateBudget, RecordsAreCountedAtEveryLevel) {
  State s = DefaultState();
  const size_t base = RecordCount(s);  // the four providers
  struct Case {
    std::string name;
    std::function<void(State&)> change;
    size_t added;
  } cases[] = {
      {"a run", [](State& x) { x.runs.push_back(MakeRun("r", "completed", 1)); }, 1},
      {"an argument of a provider", [](State& x) { x.settings.providers[0].args.push_back("--x"); }, 1},
      {"a record-valued member", [](State& x) { x.contacts.emplace(); }, 1},
      {"a profile inside it",
       [](State& x) {
         x.contacts.emplace();
         x.contacts->profiles.push_back({});
       },
       2},
      // Set in place: no new record.
      {"an exit code", [](State& x) {
         x.runs.push_back(MakeRun("r", "completed", 1));
         x.runs[0].exit_code = 3;
       }, 1},
      {"an error text", [](State& x) { x.owner_id = "someone"; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State t = json::Clone(s);
    c.change(t);
    EXPECT_EQ(RecordCount(t), base + c.added);
  }
}

}  // namespace
}  // namespace sorvane::budget_test
