/*
 * Runs the engine against real state files and checks what it refuses, what it stores and what it
 * sends out. The start-up tests save a State through Store, call Engine::New on the same folder
 * and then look at the error or at the files left there. The others go through EngineFixture,
 * whose clocks move only when a test advances them and whose cloud reply a test can replace with
 * SetCloud. A bridge request passes only while a cloud verification is fresh, so tests call Verify
 * before they expect one to be accepted. Refusals are compared by their exact text, so a reworded
 * message fails here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sorvane/core/ids.h"
#include "support/engine_fixture.h"

namespace sorvane::engine_test {
namespace {

using testing::PairedState;

using json::List;
using testing::EngineFixture;
using testing::TestPairing;

// Both times get the same fixed value, so a test can tell from updated_at alone whether the engine
// changed the run.
sorvane::Run MakeRun(const std::string& id, const std::string& state) {
  sorvane::Run r;
  r.id = id;
  r.provider = "codex";
  r.project_id = "p";
  r.prompt = "x";
  r.state = state;
  r.created_at = Time::FromUnix(1000);
  r.updated_at = Time::FromUnix(1000);
  return r;
}

// Work that was under way cannot go on after a restart: the active run, the queued run and the
// worktree being created all become interrupted. A run waiting for approval had not begun, so it
// keeps its state.
TEST(EngineStart, RestartRecoveryIsSavedBeforeServing) {
  testing::TempDir tmp;
  State s = DefaultState();
  s.runs.push_back(MakeRun("a", "active"));
  s.runs.push_back(MakeRun("q", "queued"));
  s.runs.push_back(MakeRun("w", "awaiting_approval"));
  WorktreeRequest wt;
  wt.id = "t";
  wt.state = "creating";
  s.worktrees.push_back(wt);
  ASSERT_TRUE(Store(tmp.path()).Save(s).ok());
  auto e = Engine::New(Store(tmp.path()));
  ASSERT_TRUE(e.ok());
  // The state is read back through a new Store and not from the engine's Snapshot, so a recovery
  // made only in memory would fail here.
  auto disk = Store(tmp.path()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->runs[0].state, "interrupted");
  EXPECT_EQ(disk->runs[1].state, "interrupted");
  EXPECT_EQ(disk->runs[2].state, "awaiting_approval");
  // A run that was interrupted gets a new update time, while the waiting run keeps FromUnix(1000):
  // recovery must not touch records it leaves alone.
  EXPECT_FALSE(disk->runs[0].updated_at.Equal(Time::FromUnix(1000)));
  EXPECT_TRUE(disk->runs[2].updated_at.Equal(Time::FromUnix(1000)));
  EXPECT_EQ(disk->worktrees[0].state, "interrupted");
  EXPECT_EQ(disk->worktrees[0].error,
            "Sorvane restarted during creation; inspect Git worktrees locally before requesting another");
}

// A save cut short by a crash leaves its temporary file: the next start
// clears such files, and only those.
TEST(EngineStart, ClearsTemporaryFilesOfCutSaves) {
  testing::TempDir tmp;
  ASSERT_TRUE(Store(tmp.path()).Save(DefaultState()).ok());
  // The content stops in the middle of a JSON string, as a cut write would leave it. The start
  // succeeds all the same, so the leftover is not taken for the state.
  testing::WriteFile(tmp / ".state-0123456789abcdef0123", "{\"version\":1,\"owner_id\":\"cut");
  testing::WriteFile(tmp / "other", "kept");
  // A folder with the same name prefix: the clean-up has to look at the kind of the entry as well
  // as its name.
  ASSERT_EQ(mkdir((tmp / ".state-folder").c_str(), 0700), 0);
  auto e = Engine::New(Store(tmp.path()));
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_FALSE(testing::Exists(tmp / ".state-0123456789abcdef0123"));
  EXPECT_TRUE(testing::Exists(tmp / "other"));
  EXPECT_TRUE(testing::Exists(tmp / ".state-folder"));
}

TEST(EngineStart, RefusesBrokenBindingsAndSettings) {
  struct Case {
    std::string name;
    // Applied to a valid paired state, so the one change made here is the only reason for the
    // refusal.
    std::function<void(State&)> edit;
    std::string want;
  } cases[] = {
      {"other owner", [](State& s) { s.owner_id = "someone-else"; }, "private state owner/origin binding invalid"},
      {"origin with path", [](State& s) { s.pairing->origin = "https://app.example.com/x"; },
       "private state owner/origin binding invalid"},
      {"bad settings", [](State& s) { s.settings.concurrency = 9; }, "invalid settings limits"},

  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    State s = PairedState();
    c.edit(s);
    // Save accepts the broken state, which shows that the check belongs to Engine::New and that
    // the file on disk cannot be presumed valid there.
    ASSERT_TRUE(Store(tmp.path()).Save(s).ok());
    auto e = Engine::New(Store(tmp.path()));
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().text(), c.want) << c.name;
  }
}

// At start only the form of the stored settings counts: a registered program
// that went away fails the runs that need it, not the service.
TEST(EngineStart, AMissingRegisteredProgramDoesNotStopTheStart) {
  testing::TempDir tmp;
  for (const char* id : {"omp", "cli"}) {
    SCOPED_TRACE(id);
    // Each pass starts from the defaults again, so the provider enabled for the first id is not
    // still enabled while the second is tested.
    State s = DefaultState();
    for (auto& p : s.settings.providers)
      if (p.id == id) {
        p.enabled = true;
        // The path has the right form but names a file that was not created, so only a check for
        // the program's presence could object to it.
        p.executable = tmp / "gone";
      }
    ASSERT_TRUE(Store(tmp.path()).Save(s).ok());
    auto e = Engine::New(Store(tmp.path()));
    ASSERT_TRUE(e.ok()) << e.error().text();
  }
  // The form is still checked.
  State s = DefaultState();
  // A relative path is wrong in form whatever is on disk, so the start is refused, unlike the
  // missing program above.
  s.settings.providers[3].executable = "bin/agent";
  ASSERT_TRUE(Store(tmp.path()).Save(s).ok());
  auto e = Engine::New(Store(tmp.path()));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "registered executable must be absolute");
}

// A stored limit past 32 bits is an invalid limit, not an undecodable file.
TEST(EngineStart, LimitsPast32BitsAreInvalidLimits) {
  // Cut down to 32 bits, these numbers would look harmless: 4294967297 is 2^32 + 1 and would
  // become 1, and -4294967236 is -2^32 + 60 and would become 60. The limits therefore have to be
  // compared before any narrowing.
  for (const char* edit : {"\"concurrency\":4294967297", "\"timeout_minutes\":-4294967236"}) {
    testing::TempDir tmp;
    ASSERT_TRUE(Store(tmp.path()).Save(DefaultState()).ok());
    std::string text = testing::ReadFile(tmp / "state.json");
    // The key keeps its quotes and the colon, for example "concurrency": with nothing after it, so
    // the search finds the member and not the same word elsewhere.
    const std::string key = std::string(edit).substr(0, std::string(edit).find(':') + 1);
    auto at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    // Replaces everything from the key up to the next comma. This works only while the member is a
    // plain number followed by another member; as the last one of its object, the cut would run
    // past the closing brace.
    text.replace(at, text.find(',', at) - at, edit);
    testing::WriteFile(tmp / "state.json", text);
    auto e = Engine::New(Store(tmp.path()));
    ASSERT_FALSE(e.ok()) << edit;
    EXPECT_EQ(e.error().text(), "invalid settings limits") << edit;
  }
}

// The owner's settings are the base and a browser may only propose changes to them. Commands,
// arguments and enablement are refused, and an accepted proposal waits until it is approved by its
// id.
TEST(EngineSettings, BrowserProposalsOnlyTouchModelEffortAndLimits) {
  testing::TempDir bin;
  testing::WriteFile(bin / "agent", "#!/bin/true\n", 0755);
  EngineFixture f;
  Settings owner = DefaultSettings();
  owner.providers[3].enabled = true;
  owner.providers[3].executable = bin / "agent";
  owner.providers[3].args = {"--model", "{{model}}"};
  ASSERT_TRUE(f.runs().ApplySettings(owner).ok());

  auto proposal = [&](const std::function<void(Settings&)>& edit) {
    // A clone, because owner is applied again at the end of the test and must not pick up the
    // edits made to the proposals.
    Settings p = json::Clone(owner);
    // A proposal has to come without arguments. SettingsPending puts the owner's own back, as the
    // check on the stored request below shows, and refuses a proposal that carries some.
    p.providers[3].args = List<std::string>();
    edit(p);
    return f.runs().SettingsPending(p);
  };
  EXPECT_EQ(proposal([](Settings& p) { p.providers[0].enabled = true; }).error().text(),
            "provider commands and enablement can only change locally");
  EXPECT_EQ(proposal([](Settings& p) { p.providers[3].args = {"x"}; }).error().text(),
            "provider commands and enablement can only change locally");
  EXPECT_EQ(proposal([](Settings& p) { p.providers[3].executable = "/bin/sh"; }).error().text(),
            "provider commands and enablement can only change locally");
  // Dropping an entry is refused as well: a proposal has to name the providers the owner has, not
  // a shorter list.
  EXPECT_EQ(proposal([](Settings& p) { p.providers.items().pop_back(); }).error().text(), "invalid provider settings");
  EXPECT_EQ(proposal([](Settings& p) { p.providers[0].model = "bad model"; }).error().text(),
            "invalid provider settings");

  auto req = proposal([](Settings& p) {
    p.concurrency = 3;
    p.timeout_minutes = 30;
    p.providers[3].model = "m1";
  });
  ASSERT_TRUE(req.ok()) << req.error().text();
  EXPECT_EQ(req->settings.providers[3].args.items(), (std::vector<std::string>{"--model", "{{model}}"}));
  EXPECT_EQ(f.engine().Snapshot().pending_settings->id, req->id);

  // A wrong id is refused without using up the proposal, since the approval with the right id
  // still succeeds on the next line.
  EXPECT_EQ(f.runs().ApproveSettings("other").error().text(), "settings request changed");
  ASSERT_TRUE(f.runs().ApproveSettings(req->id).ok());
  State after = f.engine().Snapshot();
  EXPECT_FALSE(after.pending_settings.has_value());
  EXPECT_EQ(after.settings.concurrency, 3);
  EXPECT_EQ(after.settings.providers[3].model, "m1");
  // On disk too.
  EXPECT_EQ(Store(f.dir()).Load()->settings.concurrency, 3);

  // An owner change discards a pending proposal: approving it later fails.
  auto older = proposal([](Settings& p) { p.concurrency = 2; });
  ASSERT_TRUE(older.ok());
  // Applies the same owner settings as before, so it is the act of applying that drops the
  // proposal, not a difference in the values.
  ASSERT_TRUE(f.runs().ApplySettings(owner).ok());
  EXPECT_EQ(f.runs().ApproveSettings(older->id).error().text(), "settings request changed");
}

TEST(EngineSettings, ApprovalRevalidatesAndKeepsTheRequestOnFailure) {
  testing::TempDir bin;
  std::string exe = bin / "agent";
  testing::WriteFile(exe, "#!/bin/true\n", 0755);
  EngineFixture f;
  Settings owner = DefaultSettings();
  owner.providers[2].executable = exe;
  ASSERT_TRUE(f.runs().ApplySettings(owner).ok());
  Settings p = json::Clone(owner);
  p.providers[2].model = "x";
  auto req = f.runs().SettingsPending(p);
  ASSERT_TRUE(req.ok());
  // The program was there when the proposal was accepted and is gone at approval. Approval has to
  // check it again, because the earlier check says nothing about the present.
  unlink(exe.c_str());
  EXPECT_EQ(f.runs().ApproveSettings(req->id).error().text(), "registered executable unavailable");
  EXPECT_TRUE(f.engine().Snapshot().pending_settings.has_value());
}

// Each field agrees with the pairing, so a test that spoils one field knows which check has
// answered.
BridgeRequestInfo GoodRequest(const Pairing& p) {
  BridgeRequestInfo r;
  r.host = "127.0.0.1:43127";
  r.loopback_peer = true;
  r.origin = p.origin;
  r.user = p.user_id;
  r.device = p.device_id;
  r.authorization = "Bearer " + p.bridge_key;
  return r;
}

TEST(BridgeAuthorization, ChecksInOrderWithExactTexts) {
  EngineFixture f(PairedState());
  const Pairing& p = f.pairing;
  // The request is right in every field; what it lacks is a cloud verification, as the fixture has
  // not called Verify yet.
  EXPECT_EQ(f.engine().Authorize(GoodRequest(p)).error().text(),
            "cloud device verification is stale; check the sorvane connection");
  f.Verify();
  struct Case {
    std::string name;
    std::function<void(BridgeRequestInfo&)> edit;
    std::string want;
  } cases[] = {
      {"accepted", [](BridgeRequestInfo&) {}, ""},
      {"bare key", [&](BridgeRequestInfo& r) { r.authorization = p.bridge_key; }, ""},
      {"localhost host", [](BridgeRequestInfo& r) { r.host = "localhost:43127"; }, "loopback host required"},
      {"remote peer", [](BridgeRequestInfo& r) { r.loopback_peer = false; }, "loopback client required"},
      {"origin first", [](BridgeRequestInfo& r) {
         // Two faults at once: the answer names the origin, which proves that the origin is
         // checked before the key.
         r.origin = "https://evil.example";
         r.authorization = "nope";
       }, "paired app origin required"},
      {"no origin", [](BridgeRequestInfo& r) { r.origin.clear(); }, "paired app origin required"},
      {"wrong user", [](BridgeRequestInfo& r) { r.user = "x"; }, "owner/device binding mismatch"},
      {"no device", [](BridgeRequestInfo& r) { r.device.clear(); }, "owner/device binding mismatch"},
      {"lower-case bearer", [&](BridgeRequestInfo& r) { r.authorization = "bearer " + p.bridge_key; },
       "invalid browser access key"},
      {"last char differs", [&](BridgeRequestInfo& r) {
         std::string k = p.bridge_key;
         // Picks a letter that surely differs from the present one: a final 'a' becomes 'b',
         // anything else becomes 'a'. The length stays the same, so the comparison has to reach
         // the last character.
         k.back() = k.back() == 'a' ? 'b' : 'a';
         r.authorization = "Bearer " + k;
       }, "invalid browser access key"},
      {"one shorter", [&](BridgeRequestInfo& r) { r.authorization = "Bearer " + p.bridge_key.substr(1); },
       "invalid browser access key"},
      {"preflight without keys", [](BridgeRequestInfo& r) {
         // A browser sends a CORS preflight without credentials, so user, device and key may be
         // empty here. Host, peer and origin still hold their good values.
         r.preflight = true;
         r.authorization.clear();
         r.user.clear();
         r.device.clear();
       }, ""},
  };
  for (const auto& c : cases) {
    auto r = GoodRequest(p);
    c.edit(r);
    auto st = f.engine().Authorize(r);
    // Success is turned into an empty text, so accepted and refused cases can share one table.
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.name;
  }
}

// The caller re-check, made as the operations make it: under the lock.
Status CheckCaller(EngineFixture& f, const Callers& callers) {
  // The lock object lives until the function returns, so the check runs wholly under it, and it is
  // released before the test goes on.
  auto l = f.engine().Lock();
  return f.engine().CheckCaller(l, callers);
}

TEST(BridgeAuthorization, FreshnessWindowAndKeyExpiry) {
  EngineFixture f(PairedState());
  f.Verify();
  auto r = GoodRequest(f.pairing);
  // The limit itself still counts as fresh: at exactly 90 seconds the request passes, and one
  // clock unit later it is stale.
  f.Advance(90 * kSecond);
  EXPECT_TRUE(f.engine().Authorize(r).ok());
  EXPECT_TRUE(CheckCaller(f, {f.Caller()}).ok());
  f.Advance(1);
  EXPECT_EQ(f.engine().Authorize(r).error().text(),
            "cloud device verification is stale; check the sorvane connection");
  // Keep verifying until the key runs out: at exactly 12 hours it is refused.
  f.Advance(12 * kHour - 90 * kSecond - 1);
  // The advances add up to 90 s + 1 + (12 h - 90 s - 1), which is exactly 12 hours. Verifying
  // again rules out staleness, so only the age of the key can cause the refusal.
  f.Verify();
  EXPECT_EQ(f.engine().Authorize(r).error().text(), "browser access key expired; rotate it locally");
}

// Freshness is measured on the steady clock: a wall clock that jumps neither
// ages a fresh verification nor keeps a stale one alive. Times handed out
// still come from the wall clock.
TEST(BridgeAuthorization, FreshnessFollowsTheSteadyClock) {
  EngineFixture f(PairedState());
  f.Verify();
  auto r = GoodRequest(f.pairing);
  EXPECT_TRUE(f.engine().VerifiedAt().Equal(f.Now()));
  // Ten minutes is far beyond the 90-second window, so a check based on the wall clock would
  // refuse the next request.
  f.AdvanceWall(10 * kMinute);
  EXPECT_TRUE(f.engine().Authorize(r).ok());
  EXPECT_TRUE(CheckCaller(f, {f.Caller()}).ok());
  f.AdvanceWall(-2 * kHour);
  EXPECT_TRUE(f.engine().Authorize(r).ok());
  // The wall clock now stands before the time of verification, yet the steady clock has passed the
  // window by one unit, and that alone decides.
  f.AdvanceSteady(90 * kSecond + 1);
  EXPECT_EQ(f.engine().Authorize(r).error().text(),
            "cloud device verification is stale; check the sorvane connection");
  EXPECT_EQ(CheckCaller(f, {f.Caller()}).error().text(), "Health request binding changed; reconnect the paired Mac");
  f.Verify();
  EXPECT_TRUE(f.engine().Authorize(r).ok());
}

TEST(BridgeAuthorization, CallerRecheckUsesOneText) {
  EngineFixture f(PairedState());
  f.Verify();
  const std::string kChanged = "Health request binding changed; reconnect the paired Mac";
  // An empty list means that no bridge caller is involved, so there is no binding to check.
  EXPECT_TRUE(CheckCaller(f, {}).ok());
  EXPECT_TRUE(CheckCaller(f, {f.Caller()}).ok());
  auto other = f.Caller();
  other.origin = "https://x.example";
  EXPECT_EQ(CheckCaller(f, {other}).error().text(), kChanged);
  // Each of the two callers would pass alone; more than one is refused whoever they are.
  EXPECT_EQ(CheckCaller(f, {f.Caller(), f.Caller()}).error().text(), kChanged);
  auto key = f.engine().RotateBridge();
  ASSERT_TRUE(key.ok());
  // The fixture's caller still carries the key from before the rotation, which stopped being valid
  // at once.
  EXPECT_EQ(CheckCaller(f, {f.Caller()}).error().text(), kChanged);
  auto fresh = f.Caller();
  fresh.access_key = key.value();
  EXPECT_TRUE(CheckCaller(f, {fresh}).ok());
  f.engine().Close();
  // The same caller passed a moment ago, so closing the engine is what ends its access.
  EXPECT_EQ(CheckCaller(f, {fresh}).error().text(), kChanged);
}

TEST(Heartbeat, OutcomesOfTheCloudReply) {
  {
    EngineFixture f;
    EXPECT_EQ(f.engine().Heartbeat(Context::Background()).error().text(), "device unpaired");
  }
  {
    EngineFixture f(PairedState());
    f.Verify();
    f.SetCloud([&](const ContextPtr&, const Pairing& p, const json::Json&) -> Result<PairInfo> {
      return PairInfo{p.device_id, "another-user", p.origin, p.label};
    });
    EXPECT_EQ(f.engine().Heartbeat(Context::Background()).error().text(), "cloud binding mismatch");
    // A reply for another user withdraws the earlier verification but keeps the pairing, unlike a
    // revocation, which removes it.
    EXPECT_TRUE(f.engine().VerifiedAt().IsZero());
    EXPECT_TRUE(f.engine().Snapshot().pairing.has_value());
  }
  {
    EngineFixture f(PairedState());
    f.Verify();
    Time verified = f.engine().VerifiedAt();
    f.SetCloud([](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> {
      return Err("cloud verification unavailable");
    });
    // Moves the clock, so that a verification wrongly renewed by the failed heartbeat would show a
    // different time.
    f.Advance(30 * kSecond);
    EXPECT_EQ(f.engine().Heartbeat(Context::Background()).error().text(), "cloud verification unavailable");
    EXPECT_TRUE(f.engine().VerifiedAt().Equal(verified));
  }
  {
    State s = PairedState();
    s.runs.push_back(MakeRun("done", "completed"));
    s.runs.push_back(MakeRun("wait", "awaiting_approval"));
    Recipe rc;
    rc.id = "r";
    rc.enabled = true;
    s.recipes.push_back(rc);
    Project pr{"p", "alias", "/tmp"};
    s.projects.push_back(pr);
    EngineFixture f(s);
    f.Verify();
    f.SetCloud([](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> {
      // Revocation goes furthest: the pairing is removed, the waiting run is stopped and the
      // recipe is disabled. The owner, the projects and the completed run stay as they were, and
      // the test reads this from disk.
      return ErrRevoked();
    });
    auto st = f.engine().Heartbeat(Context::Background());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(ErrRevoked()));
    auto disk = Store(f.dir()).Load();
    ASSERT_TRUE(disk.ok());
    EXPECT_FALSE(disk->pairing.has_value());
    EXPECT_EQ(disk->owner_id, testing::kOwner);
    EXPECT_EQ(disk->runs[0].state, "completed");
    EXPECT_EQ(disk->runs[1].state, "stopped");
    EXPECT_FALSE(disk->recipes[0].enabled);
    EXPECT_EQ(disk->projects.size(), 1u);
    EXPECT_TRUE(f.engine().VerifiedAt().IsZero());
  }
}

TEST(Heartbeat, PayloadIsTheProjection) {
  State s = PairedState();
  s.runs.push_back(MakeRun("r1", "completed"));
  // The output here and the project's root below are planted, so the test can search for them in
  // what was sent.
  s.runs[0].output = "secret output";
  s.projects.push_back(Project{"p", "alias", "/private/root"});
  EngineFixture f(s);
  std::string sent;
  f.SetCloud([&](const ContextPtr&, const Pairing& p, const json::Json& req) -> Result<PairInfo> {
    sent = json::Marshal(req);
    return PairInfo{p.device_id, p.user_id, p.origin, p.label};
  });
  ASSERT_TRUE(f.engine().Heartbeat(Context::Background()).ok());
  // Searching backwards from position 0 can match only at the start of the text, so this tests the
  // prefix, including the order of the members.
  EXPECT_EQ(sent.rfind(R"({"action":"heartbeat","device_id":")" + f.pairing.device_id + R"(","jobs":[{"created_at":)", 0),
            0u)
      << sent;
  EXPECT_NE(sent.find(R"("projects":[{"alias":"alias","id":"p"}])"), std::string::npos);
  EXPECT_NE(sent.find(R"({"account_status":"unknown","effort":"","id":"codex","installed":false,"model":""})"),
            std::string::npos)
      << sent;
  // Three of these are values from the state, while "prompt" is a member name, so a job must not
  // carry that member even with harmless content.
  for (const char* hidden : {"secret output", "/private/root", "prompt", f.pairing.device_token.c_str()})
    EXPECT_EQ(sent.find(hidden), std::string::npos) << hidden;
}

TEST(RotateBridge, NewKeyAndExpiry) {
  {
    EngineFixture f;
    EXPECT_EQ(f.engine().RotateBridge().error().text(), "pair a device first");
  }
  EngineFixture f(PairedState());
  // An hour passes before the rotation, so an expiry still counted from the pairing would be an
  // hour short of the one expected below.
  f.Advance(kHour);
  auto a = f.engine().RotateBridge();
  auto b = f.engine().RotateBridge();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  auto disk = Store(f.dir()).Load();
  // Only the last key counts: the second rotation overwrote the first on disk.
  EXPECT_EQ(disk->pairing->bridge_key, b.value());
  EXPECT_TRUE(disk->pairing->bridge_expires.Equal(f.Now().Add(12 * kHour)));
}

}  // namespace
}  // namespace sorvane::engine_test
