// What a revocation and a new pairing forget, and what a restart recovers.
#include <gtest/gtest.h>

#include <functional>

#include "sorvane/engine/lifecycle.h"

namespace sorvane::lifecycle_test {
namespace {

// Every consent the paired app can hold. A subsystem that adds a consent to
// the state adds its row here; ForgetConsents must then forget it.
struct Consent {
  // Printed when a check fails, so that a loop over the table still shows which row was at fault.
  std::string name;
  // Fills in one consent. Each row writes a field of the state that no other row touches, so all
  // of them can be given to the same state in turn.
  std::function<void(State&)> give;
  // Has to read the same field that `give` fills, because the test asks it twice: true after
  // giving, false after forgetting.
  std::function<bool(const State&)> held;
};

// Builds a new table at each call. The rows keep nothing of a state, they get it as an argument,
// so a second table can check what the first one filled.
std::vector<Consent> Consents() {
  return {
      {"Messages database",
       [](State& s) {
         MessageSource m;
         m.database = "/Users/o/Library/Messages/chat.db";
         m.allowed_chats = {"iMessage;-;+15550100"};
         m.generation = "g";
         s.messages = m;
       },
       [](const State& s) { return s.messages.has_value(); }},
      {"local source",
       [](State& s) {
         NativeSource r;
         r.id = "obsidian";
         r.path = "/vault";
         r.requested_at = Time::FromUnix(1);
         r.approved_at = Time::FromUnix(2);
         s.native_sources.push_back(r);
       },
       [](const State& s) { return !s.native_sources.empty(); }},
      {"contacts connection with its profiles",
       [](State& s) {
         ContactsState c;
         c.owner_id = "owner";
         c.generation = "g";
         c.requested_at = Time::FromUnix(1);
         c.approved_at = Time::FromUnix(2);
         c.approval_binding = "b";
         ContactRecord p;
         p.id = "local:p";
         p.source = "local";
         c.profiles.push_back(p);
         s.contacts = c;
       },
       [](const State& s) { return s.contacts.has_value(); }},
      {"adopted session",
       [](State& s) {
         NativeSession n;
         n.id = "n";
         n.owner_id = "owner";
         s.native_sessions.push_back(n);
       },
       [](const State& s) { return !s.native_sessions.empty(); }},
      {"health source",
       [](State& s) {
         HealthSource h;
         h.id = "garmin";
         h.owner_id = "0b7e5f8e-2b1c-4c8e-9a51-3f0d6c2e9a11";
         h.generation = "g";
         h.account_binding = std::string(64, 'a');
         h.requested_at = Time::FromUnix(1);
         h.approved_at = Time::FromUnix(2);
         s.health_sources.push_back(h);
       },
       [](const State& s) { return !s.health_sources.empty(); }},
  };
}

TEST(Lifecycle, ForgetConsentsLeavesNoConsentAndKeepsTheOwnersRecords) {
  State s = DefaultState();
  // Asserting each consent right after giving it proves that the row took hold. Without that, a
  // `give` that did nothing would let the checks after ForgetConsents pass.
  for (const auto& c : Consents()) {
    c.give(s);
    ASSERT_TRUE(c.held(s)) << c.name;
  }
  s.owner_id = "owner";
  s.projects.push_back(Project{"p", "alias", "/tmp"});
  sorvane::Run done;
  done.id = "r";
  done.state = "completed";
  s.runs.push_back(done);
  s.settings.concurrency = 3;

  ForgetConsents(s);
  for (const auto& c : Consents()) EXPECT_FALSE(c.held(s)) << c.name << " survived";
  EXPECT_EQ(s.owner_id, "owner");
  EXPECT_EQ(s.projects.size(), 1u);
  EXPECT_EQ(s.runs.size(), 1u);
  EXPECT_EQ(s.settings.concurrency, 3);
}

TEST(Lifecycle, RestartMarksOnlyUnfinishedWorkInterrupted) {
  State s = DefaultState();
  // The state doubles as the id, and the indexes used in the checks below follow the order of this
  // list.
  for (const char* state : {"active", "queued", "awaiting_approval", "ready_for_review"}) {
    sorvane::Run r;
    r.id = state;
    r.state = state;
    s.runs.push_back(r);
  }
  for (const char* state : {"creating", "created"}) {
    WorktreeRequest w;
    w.id = state;
    w.state = state;
    s.worktrees.push_back(w);
  }
  Time now = Time::FromUnix(2000);
  RecoverAfterRestart(s, now);
  std::vector<std::string> runs;
  for (const auto& r : s.runs) runs.push_back(r.state);
  // Runs that wait on a person keep their state, while active and queued ones become interrupted.
  // Comparing whole lists also fixes the order of the runs.
  EXPECT_EQ(runs, (std::vector<std::string>{"interrupted", "interrupted", "awaiting_approval", "ready_for_review"}));
  EXPECT_TRUE(s.runs[0].updated_at.Equal(now));
  // The test sets no time on its runs, so a zero time shows that a run left alone is not stamped.
  EXPECT_TRUE(s.runs[2].updated_at.IsZero());
  EXPECT_EQ(s.worktrees[0].state, "interrupted");
  EXPECT_FALSE(s.worktrees[0].error.empty());
  EXPECT_EQ(s.worktrees[1].state, "created");
  EXPECT_TRUE(s.worktrees[1].error.empty());
}

}  // namespace
}  // namespace sorvane::lifecycle_test
