// Health sources over a real kernel: rows, requests, configuration and
// approval with the validation of local paths, disconnection, revocation,
// previews bound to the generation and the pairing, and single-use
// confirmation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "fixtures/health_exports.h"
#include "sorvane/core/ids.h"
#include "support/engine_fixture.h"

namespace sorvane::health_engine_test {
namespace {

using testing::ErrorOf;

namespace fs = std::filesystem;
namespace fx = fixtures::health;
using testing::EngineFixture;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kOwnerID = "7f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
// One text covers stale verification, a changed key and a closed engine, so it does not tell the
// caller which it was.
const char* kBindingChanged = "Health request binding changed; reconnect the paired Mac";
const char* kReviewChanged = "Health source review changed; review it locally again";
const char* kChangedDuringPreview = "Health source or device approval changed during the preview";
const char* kPreviewGone = "Health preview expired or source approval changed. Preview it again before importing.";

State PairedState() {
  State s = DefaultState();
  s.pairing = testing::TestPairing();
  // User and owner have to be set together, because the engine refuses to start on a state whose
  // owner differs from the pairing's user.
  s.pairing->user_id = kOwnerID;
  s.owner_id = kOwnerID;
  return s;
}

// Builds a result with a single step count. The binding also picks the source: without one the
// preview is from apple_health, with one it is from garmin, since only an account has a binding.
HealthLocalPreview Preview(double steps, const std::string& binding = "") {
  HealthLocalPreview p;
  p.projection.source = binding.empty() ? "apple_health" : "garmin";
  HealthLocalMeasurement m;
  m.metric = "steps";
  m.observed_at = "2027-01-15T08:00:00.000Z";
  m.value = steps;
  m.unit = "count";
  m.period = "sample";
  m.source = p.projection.source;
  m.external_id = std::string(64, 'c');
  p.projection.measurements.push_back(m);
  p.coverage = "coverage";
  p.account_binding = binding;
  return p;
}

// A read that waits until the test lets it go.
class Gate {
 public:
  // Opening is permanent: a read that arrives later passes straight through.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for Open or the context's end.
  void Wait(const ContextPtr& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    // Counts the arrival before waiting, so AwaitEntered can return while the read is still held.
    // The end of the context does not signal cv_, so the loop below wakes every 5 ms to look for
    // it.
    entered_++;
    cv_.notify_all();
    while (!open_ && !ctx->Done()) cv_.wait_for(l, std::chrono::milliseconds(5));
  }
  // The count does not go down when a read leaves, so n is the number of arrivals since the gate
  // was made, not the number now waiting.
  void AwaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }

 private:
  // Guards open_ and entered_; both are changed and read only while it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Gives each test a paired engine with a fresh verification and a folder holding an export file. A
// source goes through request, configuration and approval before it can be previewed, and the
// helpers below take it through those steps.
class HealthEngine : public ::testing::Test {
 protected:
  HealthEngine() : f(PairedState()) {
    f.Verify();
    WriteFile(t / "export.xml", "<HealthData/>", 0600);
  }
  // The body runs before the members are destroyed, so the engine is closed while the temporary
  // folder and the read function's fixture still exist.
  ~HealthEngine() override { f.engine().Close(); }

  HealthService& health() { return f.health(); }
  // Gives the stored record, not the row shown to callers, which may differ from it. The result is
  // empty when the source has not been requested or was disconnected.
  std::optional<HealthSource> Record(const std::string& id) {
    for (const auto& r : f.engine().Snapshot().health_sources)
      if (r.id == id) return r;
    return std::nullopt;
  }
  // The review holds raw JSON for each member, so a text still has its quotes: "abc" in the review
  // has to be parsed into abc before it can be handed to the approval.
  static std::string Fingerprint(const json::Object& review) {
    return json::Parse(review.at("fingerprint").text)->get<std::string>();
  }
  // The approval takes the fingerprint of the review just made. An error from either step comes
  // back the same way, so a test does not see which of the two refused.
  Result<HealthSourceStatus> Configure(const std::string& id, const HealthSourceConfig& c) {
    auto review = health().ConfigureHealthSource(id, c);
    if (!review.ok()) return review.error();
    return health().ApproveHealthSource(id, Fingerprint(review.value()));
  }
  // Requests and approves the export source on `t/export.xml`.
  void Connect(const std::string& id = "apple-health-export") {
    // A failed assertion leaves only this helper, not the test that called it, so later failures
    // in a test may stem from here.
    ASSERT_TRUE(health().RequestHealthSource(id, {}).ok());
    HealthSourceConfig c;
    // The watch folder is given the folder itself, the export source the file inside it.
    c.path = id == "apple-health-watch-folder" ? t.path() : t / "export.xml";
    auto st = Configure(id, c);
    ASSERT_TRUE(st.ok()) << ErrorOf(st);
    ASSERT_EQ(st->state, "connected");
  }
  // The days are a list so that a test can give none, one or several; the service decides what
  // each means.
  Result<HealthPreviewEnvelope> PreviewOf(const std::string& id, std::vector<int64_t> days = {},
                                          const Callers& callers = {}) {
    return health().PreviewHealthSource(Context::Background(), id, days, callers);
  }
  std::string RowsJson() { return json::Marshal(health().HealthSourceStatuses({}).value()); }

  EngineFixture f;
  TempDir t;
};

TEST_F(HealthEngine, RowsRequestsAndApprovalCommands) {
  // Sources are listed before anyone requests them, in a fixed order. Other tests rely on it when
  // they take row 0 for the export source.
  EXPECT_EQ(RowsJson(),
            R"([{"id":"apple-health-export","name":"Apple Health export","state":"disconnected","approved":false,)"
            R"("last_read_at":null},{"id":"apple-health-watch-folder","name":"Apple Health export folder",)"
            R"("state":"disconnected","approved":false,"last_read_at":null},{"id":"garmin","name":"Garmin",)"
            R"("state":"disconnected","approved":false,"last_read_at":null}])");
  struct Case {
    const char* id;
    const char* command;
  } cases[] = {
      {"apple-health-export", "orlundy-sorvane health approve apple-health-export ABSOLUTE_EXPORT_FILE"},
      {"apple-health-watch-folder", "orlundy-sorvane health approve apple-health-watch-folder ABSOLUTE_FOLDER"},
      {"garmin", "orlundy-sorvane health approve garmin ABSOLUTE_PYTHON312 ABSOLUTE_CREDENTIALS ABSOLUTE_TOKENS"},
  };
  for (const auto& c : cases) {
    // The bridge caller may only ask. The answer holds the command that the owner has to run
    // locally, with capital words where the paths go.
    auto st = health().RequestHealthSource(c.id, {f.Caller()});
    ASSERT_TRUE(st.ok()) << ErrorOf(st);
    EXPECT_EQ(st->state, "awaiting_approval");
    EXPECT_EQ(st->approval_command, c.command);
  }
  // A second request keeps the first generation and request time, and
  // writes nothing.
  auto first = Record("garmin");
  // A save puts a new file in place of the old one, so an unchanged inode number shows that
  // nothing was written.
  struct stat before {};
  ASSERT_EQ(stat((f.dir() + "/state.json").c_str(), &before), 0);
  // Without this step a request time that was wrongly renewed would equal the first one and go
  // unnoticed.
  f.Advance(kMinute);
  ASSERT_TRUE(health().RequestHealthSource("garmin", {}).ok());
  EXPECT_EQ(Record("garmin")->generation, first->generation);
  EXPECT_EQ(Record("garmin")->requested_at, first->requested_at);
  struct stat after {};
  ASSERT_EQ(stat((f.dir() + "/state.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Record("garmin")->owner_id, kOwnerID);

  // The two refusals differ in the capital letter of Health and are compared exactly, so they
  // cannot be merged unnoticed.
  EXPECT_EQ(ErrorOf(health().RequestHealthSource("fitbit", {})), "unknown health source");
  EXPECT_EQ(ErrorOf(health().DisconnectHealthSource("fitbit", {})), "unknown Health source");
  EXPECT_TRUE(health().DisconnectHealthSource("apple-health-export", {}).ok());
  // The record is already gone, and disconnecting again is still a success, so a repeated call
  // does no harm.
  EXPECT_TRUE(health().DisconnectHealthSource("apple-health-export", {}).ok());
}

TEST_F(HealthEngine, UnpairedAndStaleCallers) {
  // 91 seconds after the last cloud verification the bridge caller is
  // refused; the owner on the admin API is not.
  f.Advance(91 * kSecond);
  EXPECT_EQ(ErrorOf(health().HealthSourceStatuses({f.Caller()})), kBindingChanged);
  EXPECT_EQ(ErrorOf(health().RequestHealthSource("garmin", {f.Caller()})), kBindingChanged);
  EXPECT_EQ(ErrorOf(health().DisconnectHealthSource("garmin", {f.Caller()})), kBindingChanged);
  EXPECT_TRUE(health().HealthSourceStatuses({}).ok());

  EngineFixture unpaired;
  EXPECT_EQ(ErrorOf(unpaired.health().RequestHealthSource("garmin", {})),
            "pair this Mac before requesting a Health source");
  EXPECT_EQ(ErrorOf(unpaired.health().ConfigureHealthSource("garmin", {})),
            "request this Health source before configuring it locally");
  // The test class closes only its own engine, so this second one is closed by hand.
  unpaired.engine().Close();
}

TEST_F(HealthEngine, ConfigurationAndApproval) {
  ASSERT_TRUE(health().RequestHealthSource("garmin", {}).ok());
  ASSERT_TRUE(health().RequestHealthSource("apple-health-export", {}).ok());
  auto before = Record("garmin");
  HealthSourceConfig with_path;
  with_path.path = "/x.xml";
  EXPECT_EQ(ErrorOf(health().ConfigureHealthSource("garmin", with_path)),
            "this configuration does not apply to the selected Health source");
  HealthSourceConfig with_python;
  // The path is good for this source; the Python program alone makes the configuration unfit, as
  // it belongs to garmin.
  with_python.path = t / "export.xml";
  with_python.python_executable = "/usr/bin/python3";
  EXPECT_EQ(ErrorOf(health().ConfigureHealthSource("apple-health-export", with_python)),
            "this configuration does not apply to the selected Health source");
  // A refused configuration must not start a new generation, since that would void reviews and
  // approvals made before it.
  EXPECT_EQ(Record("garmin")->generation, before->generation);

  HealthSourceConfig c;
  c.path = t / "export.xml";
  auto first = health().ConfigureHealthSource("apple-health-export", c);
  ASSERT_TRUE(first.ok());
  // The values in a review are raw JSON, so the expected texts include their quotes, and an unused
  // member appears as an empty JSON string.
  EXPECT_EQ(first->at("scope").text,
            "\"bounded numeric Health/Fitness preview; no original file or credentials uploaded; import requires a "
            "separate review\"");
  EXPECT_EQ(first->at("python_executable").text, "\"\"");
  EXPECT_EQ(first->at("device_id").text, json::ToRaw(f.pairing.device_id).text);
  auto second = health().ConfigureHealthSource("apple-health-export", c);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(Fingerprint(first.value()), Fingerprint(second.value()));  // a new generation
  // Neither the empty nor the outdated fingerprint uses up the current review: the approval with
  // the second one succeeds right after.
  EXPECT_EQ(ErrorOf(health().ApproveHealthSource("apple-health-export", "")), kReviewChanged);
  EXPECT_EQ(ErrorOf(health().ApproveHealthSource("apple-health-export", Fingerprint(first.value()))), kReviewChanged);
  auto st = health().ApproveHealthSource("apple-health-export", Fingerprint(second.value()));
  ASSERT_TRUE(st.ok()) << ErrorOf(st);
  EXPECT_EQ(json::Marshal(st.value()),
            R"({"id":"apple-health-export","name":"Apple Health export","state":"connected","approved":true,)"
            R"("last_read_at":null})");
  // The time compared comes from garmin's record. Both sources were requested without the clock
  // moving between, so the times are equal, and neither configuration nor approval may change
  // them.
  EXPECT_EQ(Record("apple-health-export")->requested_at, before->requested_at);
}

TEST_F(HealthEngine, ValidationOfLocalPaths) {
  const std::string priv = t / "garmin";
  fs::create_directory(priv);
  // A new folder gets its mode from the process umask, so the modes that matter here are set
  // explicitly.
  chmod(priv.c_str(), 0700);
  const std::string open = t / "open";
  fs::create_directory(open);
  chmod(open.c_str(), 0755);
  fs::create_directory(t / "folder");
  // The link leads to the temporary folder itself, so link/export.xml names a file that exists and
  // is otherwise accepted. Only the way through the link can be the reason for refusing it.
  fs::create_symlink(t.path(), t / "link");
  WriteFile(t / "notes.txt", "x", 0600);
  WriteFile(t / "python", "#!/bin/sh\n", 0755);
  WriteFile(t / "not-executable", "#!/bin/sh\n", 0644);
  // Both names begin with a slash so that they can be appended to a folder. The token file is not
  // created, and the good garmin case passes without it.
  const std::string creds = "/orlundy-garmin-credentials.json", tokens = "/orlundy-garmin-tokens.json";
  WriteFile(priv + creds, "{}", 0600);
  WriteFile(open + creds, "{}", 0600);
  fs::create_directory(t / "g2");
  chmod((t / "g2").c_str(), 0700);
  // The folder is private and only the file's mode is wrong: 0640 lets the group read it.
  WriteFile(t / "g2" + creds, "{}", 0640);

  // With no token folder given, both files are placed in the same one. Naming another folder makes
  // the case where they are apart, which is refused.
  auto garmin = [&](const std::string& python, const std::string& folder, const std::string& token_folder = "") {
    HealthSourceConfig c;
    c.python_executable = python;
    c.credentials_path = folder + creds;
    c.session_path = (token_folder.empty() ? folder : token_folder) + tokens;
    return c;
  };
  auto path = [](const std::string& p) {
    HealthSourceConfig c;
    c.path = p;
    return c;
  };
  struct Case {
    const char* name;
    const char* id;
    HealthSourceConfig config;
    const char* want;  // "" for approved
  } cases[] = {
      {"export file", "apple-health-export", path(t / "export.xml"), ""},
      {"watch folder", "apple-health-watch-folder", path(t / "folder"), ""},
      {"folder through a link", "apple-health-export", path(t / "link/export.xml"), "health_file_unavailable"},
      {"missing file", "apple-health-export", path(t / "missing.xml"), "health_file_unavailable"},
      {"watch folder naming a file", "apple-health-watch-folder", path(t / "export.xml"), "health_invalid_config"},
      {"not an export name", "apple-health-export", path(t / "notes.txt"), "health_invalid_config"},
      {"relative", "apple-health-export", path("export.xml"), "health_invalid_config"},
      {"root", "apple-health-watch-folder", path("/"), "health_invalid_config"},
      {"garmin", "garmin", garmin(t / "python", priv), ""},
      {"credentials readable by the group", "garmin", garmin(t / "python", t / "g2"), "health_invalid_config"},
      {"credentials folder open to others", "garmin", garmin(t / "python", open), "health_invalid_config"},
      {"missing credentials", "garmin", garmin(t / "python", t / "folder"), "health_invalid_config"},
      {"token file elsewhere", "garmin", garmin(t / "python", priv, t / "g2"), "health_invalid_config"},
      {"python without execute bits", "garmin", garmin(t / "not-executable", priv), "health_collector_not_configured"},
      {"python missing", "garmin", garmin(t / "missing-python", priv), "health_collector_not_configured"},
  };
  // The cases share the records of three sources, so a bad path often follows an approved good
  // one. The check on approved_at therefore also proves that a new configuration takes the old
  // approval away.
  for (const auto& c : cases) {
    ASSERT_TRUE(health().RequestHealthSource(c.id, {}).ok());
    auto st = Configure(c.id, c.config);
    EXPECT_EQ(ErrorOf(st), c.want) << c.name;
    auto r = Record(c.id);
    // The approval time has to be present exactly when no error is expected.
    EXPECT_EQ(r->approved_at.has_value(), std::string(c.want).empty()) << c.name;
    EXPECT_EQ(r->error, "") << c.name;  // a refused approval stores nothing
  }
}

TEST_F(HealthEngine, ApprovalVoidedByANewDeviceAndStoredErrorsMapped) {
  Connect();
  {
    auto l = f.engine().Lock();
    // Changes the state in memory without saving, which is enough for the next call to see it. The
    // lock is released at the closing brace, before the service is used again.
    l.state().health_sources[0].error = "disk I/O error";
  }
  auto failed = health().HealthSourceStatuses({}).value()[0];
  EXPECT_EQ(failed.state, "error");
  EXPECT_TRUE(failed.approved);
  // A stored text that is not one of the known error words is shown as the general one, so details
  // of the system do not reach the caller.
  EXPECT_EQ(failed.error, "health_unavailable");
  {
    auto l = f.engine().Lock();
    l.state().health_sources[0].error.clear();
    // An approval counts for the device it was given on. With a new device ID the record still has
    // its approval time, but the row no longer reports it as approved.
    l.state().pairing->device_id = NewID();
    ASSERT_TRUE(l.Save().ok());
  }
  auto row = health().HealthSourceStatuses({}).value()[0];
  EXPECT_EQ(row.state, "error");
  EXPECT_FALSE(row.approved);
  EXPECT_EQ(row.error, "health_approval_required");
  EXPECT_EQ(row.approval_command, "orlundy-sorvane health approve apple-health-export ABSOLUTE_EXPORT_FILE");
  EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export")), "approve this Health source locally before previewing");
  EXPECT_TRUE(Record("apple-health-export")->error.empty());  // the stored record is unchanged
}

TEST_F(HealthEngine, DisconnectAndRevocationForgetTheAccount) {
  ASSERT_TRUE(health().RequestHealthSource("garmin", {}).ok());
  {
    auto l = f.engine().Lock();
    // Stands in for a preview that has bound an account, so that there is something to forget.
    l.state().health_sources[0].account_binding = std::string(64, 'a');
  }
  ASSERT_TRUE(health().DisconnectHealthSource("garmin", {f.Caller()}).ok());
  EXPECT_FALSE(Record("garmin"));
  ASSERT_TRUE(health().RequestHealthSource("garmin", {}).ok());
  EXPECT_EQ(Record("garmin")->account_binding, "");

  // A revocation during a preview: the records go, the preview fails.
  Connect();
  // This gate is not opened. The read ends only through its context, so the join below would hang
  // if the revocation did not cancel the preview.
  Gate gate;
  f.SetHealthRead([&](const ContextPtr& ctx, const HealthSource&, const HealthReadOptions&) {
    gate.Wait(ctx);
    // The read hands back a good result even though it was cancelled, so the refusal has to come
    // from the check made after the read.
    return Result<HealthLocalPreview>(Preview(1));
  });
  std::thread preview([&] { EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export")), kChangedDuringPreview); });
  gate.AwaitEntered(1);
  f.SetCloud([](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> {
    return ErrRevoked();
  });
  (void)f.engine().Heartbeat(Context::Background());
  preview.join();
  EXPECT_TRUE(f.engine().Snapshot().health_sources.empty());
  // With no sources left the member is missing from the file altogether, not written as an empty
  // list.
  EXPECT_EQ(testing::ReadFile(f.dir() + "/state.json").find("health_sources"), std::string::npos);
}

TEST_F(HealthEngine, HistoryWindow) {
  Connect();
  std::vector<int> seen;
  f.SetHealthRead([&](const ContextPtr& ctx, const HealthSource& r, const HealthReadOptions& o) {
    // The read always gets a context with a time limit, even though the test passed in the
    // background context.
    EXPECT_TRUE(ctx->Deadline().has_value());
    EXPECT_TRUE(r.approved_at.has_value());
    EXPECT_EQ(o.now, f.Now());
    seen.push_back(o.history_days);
    return Result<HealthLocalPreview>(Preview(1));
  });
  EXPECT_TRUE(PreviewOf("apple-health-export").ok());
  EXPECT_TRUE(PreviewOf("apple-health-export", {90}).ok());
  const char* range = "choose a Health history window between 1 and 90 days";
  // The range includes both ends: 90 passed above, while 0 and 91 lie just outside it.
  EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export", {0})), range);
  EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export", {91})), range);
  // The two values agree, yet a second one is refused whatever it says.
  EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export", {7, 7})), "choose one Health history window");
  // Without a choice the window is 28 days. The list has only two entries, so the refused windows
  // did not start a read.
  EXPECT_EQ(seen, (std::vector<int>{28, 90}));
  // Garmin was not even requested here; a missing record and a missing approval give the same
  // answer.
  EXPECT_EQ(ErrorOf(PreviewOf("garmin")), "approve this Health source locally before previewing");
}

TEST_F(HealthEngine, PreviewConfirmOnce) {
  Connect();
  Connect("apple-health-watch-folder");
  std::atomic<double> steps{10};
  // Takes the value of steps at each call, so the test can tell from a result when it was read.
  f.SetHealthRead([&](const ContextPtr&, const HealthSource&, const HealthReadOptions&) {
    return Result<HealthLocalPreview>(Preview(steps));
  });
  auto env = PreviewOf("apple-health-export", {}, {f.Caller()});
  ASSERT_TRUE(env.ok()) << ErrorOf(env);
  EXPECT_EQ(env->expires_at, f.Now().Add(5 * kMinute));
  EXPECT_EQ(Record("apple-health-export")->last_read_at, f.Now());
  auto json_text = json::Marshal(env.value());
  // The binding serves the engine's own account check and must not appear in what the caller
  // receives.
  EXPECT_EQ(json_text.find("account_binding"), std::string::npos);

  // Another source's identifier leaves the review usable under its own.
  EXPECT_EQ(ErrorOf(health().ConfirmHealthPreview("apple-health-watch-folder", env->review_id, {})), kPreviewGone);
  steps = 99;  // nothing is read again: the confirmation gives what was previewed
  auto got = health().ConfirmHealthPreview("apple-health-export", env->review_id, {f.Caller()});
  ASSERT_TRUE(got.ok()) << ErrorOf(got);
  EXPECT_EQ(got->projection, env->projection);
  EXPECT_EQ(got->coverage, env->coverage);
  // The successful confirmation used up the review, so the same id cannot import twice.
  EXPECT_EQ(ErrorOf(health().ConfirmHealthPreview("apple-health-export", env->review_id, {})), kPreviewGone);

  // A second preview replaces the first one's review.
  auto a = PreviewOf("apple-health-export");
  auto b = PreviewOf("apple-health-export");
  ASSERT_TRUE(a.ok() && b.ok());
  // The outdated id is refused without harm to the current review, which the next line still
  // confirms.
  EXPECT_EQ(ErrorOf(health().ConfirmHealthPreview("apple-health-export", a->review_id, {})), kPreviewGone);
  EXPECT_EQ(health().ConfirmHealthPreview("apple-health-export", b->review_id, {})->projection.measurements[0].value,
            99);

  // Five minutes after the read the review has expired.
  auto c = PreviewOf("apple-health-export");
  f.Advance(5 * kMinute);
  // The limit is exclusive: at exactly five minutes the review is gone. No caller is passed, since
  // the 90-second verification is stale by now and could be refused for that reason instead.
  EXPECT_EQ(ErrorOf(health().ConfirmHealthPreview("apple-health-export", c->review_id, {})), kPreviewGone);
  // A reconfiguration drops the reviews of the source.
  auto d = PreviewOf("apple-health-export");
  HealthSourceConfig cfg;
  cfg.path = t / "export.xml";
  // The path is the same as before; configuring the source is enough to drop its reviews.
  ASSERT_TRUE(health().ConfigureHealthSource("apple-health-export", cfg).ok());
  EXPECT_EQ(ErrorOf(health().ConfirmHealthPreview("apple-health-export", d->review_id, {})), kPreviewGone);
}

TEST_F(HealthEngine, ReadFailuresAreStoredAsWords) {
  Connect();
  Result<HealthLocalPreview> answer = Err("health_file_unavailable");
  // Captures answer by reference, so each later assignment sets what the next read returns.
  f.SetHealthRead([&](const ContextPtr&, const HealthSource&, const HealthReadOptions&) { return answer; });
  EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export")), "health_file_unavailable");
  auto row = health().HealthSourceStatuses({}).value()[0];
  EXPECT_EQ(row.state, "error");
  // A failed read is shown as an error but does not cost the source its approval, so the next
  // preview needs no new review.
  EXPECT_TRUE(row.approved);
  EXPECT_EQ(row.error, "health_file_unavailable");
  // A text with a local path in it: both the caller and the stored record must get the general
  // word instead.
  answer = Err("open /Users/anna/export.xml: permission denied");
  EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export")), "health_unavailable");
  EXPECT_EQ(Record("apple-health-export")->error, "health_unavailable");
  answer = Preview(3);
  ASSERT_TRUE(PreviewOf("apple-health-export").ok());
  // A successful read clears the error of the previous one.
  EXPECT_EQ(Record("apple-health-export")->error, "");
  EXPECT_EQ(health().HealthSourceStatuses({}).value()[0].state, "connected");
}

TEST_F(HealthEngine, GarminAccountIsBoundAtTheFirstPreview) {
  const std::string priv = t / "garmin";
  fs::create_directory(priv);
  chmod(priv.c_str(), 0700);
  WriteFile(priv + "/orlundy-garmin-credentials.json", "{}", 0600);
  WriteFile(t / "python", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(health().RequestHealthSource("garmin", {}).ok());
  HealthSourceConfig c;
  c.python_executable = t / "python";
  c.credentials_path = priv + "/orlundy-garmin-credentials.json";
  c.session_path = priv + "/orlundy-garmin-tokens.json";
  ASSERT_TRUE(Configure("garmin", c).ok());
  std::string binding = std::string(64, 'a');
  std::string expected_seen;
  f.SetHealthRead([&](const ContextPtr&, const HealthSource& r, const HealthReadOptions&) {
    // Keeps the binding that the engine passed to the read, which is how a reader learns which
    // account to expect.
    expected_seen = r.account_binding;
    return Result<HealthLocalPreview>(Preview(1, binding));
  });
  // Nothing is bound yet, so the account found by this first read is accepted and stored; later
  // reads are held to it.
  ASSERT_TRUE(PreviewOf("garmin").ok());
  EXPECT_EQ(Record("garmin")->account_binding, binding);
  ASSERT_TRUE(PreviewOf("garmin").ok());
  EXPECT_EQ(expected_seen, binding);
  binding = std::string(64, 'b');
  EXPECT_EQ(ErrorOf(PreviewOf("garmin")), "health_account_mismatch");
  EXPECT_EQ(Record("garmin")->error, "health_account_mismatch");
  // The mismatch is recorded as an error, but the first account stays bound. Otherwise a second
  // attempt with the other account would succeed.
  EXPECT_EQ(Record("garmin")->account_binding, std::string(64, 'a'));
  binding = "not-a-binding";
  EXPECT_EQ(ErrorOf(PreviewOf("garmin")), "health_account_mismatch");
}

TEST_F(HealthEngine, OnePreviewPerSourceAndChangesDuringTheRead) {
  Connect();
  Connect("apple-health-watch-folder");
  Gate gate;
  // Written by the preview threads and read by the test, hence atomic.
  std::atomic<bool> cancelled_seen{false};
  f.SetHealthRead([&](const ContextPtr& ctx, const HealthSource&, const HealthReadOptions&) {
    gate.Wait(ctx);
    if (ctx->Cancelled()) cancelled_seen = true;
    return Result<HealthLocalPreview>(Preview(1));
  });
  std::thread first([&] { EXPECT_TRUE(PreviewOf("apple-health-export").ok()); });
  // Waits until the first read has really begun. Without this the call below might come first and
  // be the one that runs.
  gate.AwaitEntered(1);
  EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export")), "a Health preview is already running");
  // Another source reads at the same time.
  std::thread other([&] { EXPECT_TRUE(PreviewOf("apple-health-watch-folder").ok()); });
  // The first read is still held, so a count of two proves that both sources are being read at
  // once.
  gate.AwaitEntered(2);
  gate.Open();
  first.join();
  other.join();

  // A reconfiguration during the read cancels it and stores nothing.
  Gate second_gate;
  // The earlier reads were joined before the function is replaced. This gate stays shut, so only
  // the cancellation lets the read end.
  f.SetHealthRead([&](const ContextPtr& ctx, const HealthSource&, const HealthReadOptions&) {
    second_gate.Wait(ctx);
    if (ctx->Cancelled()) cancelled_seen = true;
    return Result<HealthLocalPreview>(Err("health_cancelled"));
  });
  std::thread during([&] { EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export")), kChangedDuringPreview); });
  second_gate.AwaitEntered(1);
  HealthSourceConfig c;
  c.path = t / "export.xml";
  ASSERT_TRUE(health().ConfigureHealthSource("apple-health-export", c).ok());
  during.join();
  EXPECT_TRUE(cancelled_seen);
  // The read gave an error word of its own, yet it belongs to a configuration that has been
  // replaced, so it must not mark the new one.
  EXPECT_EQ(Record("apple-health-export")->error, "");
  {
    auto l = f.engine().Lock();
    // Previews that were cancelled have to give up their place as well, or the source would stay
    // busy for good.
    EXPECT_EQ(health().ActiveCount(l), 0u);
  }

  // A caller whose key was rotated during the read gets nothing.
  Connect();
  Gate third;
  f.SetHealthRead([&](const ContextPtr& ctx, const HealthSource&, const HealthReadOptions&) {
    third.Wait(ctx);
    return Result<HealthLocalPreview>(Preview(1));
  });
  // Taken before the rotation: the key is valid when the preview starts and no longer valid when
  // it ends, so the caller has to be checked again after the read.
  auto caller = f.Caller();
  std::thread rotated([&] { EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export", {}, {caller})), kChangedDuringPreview); });
  third.AwaitEntered(1);
  ASSERT_TRUE(f.engine().RotateBridge().ok());
  third.Open();
  rotated.join();
  // The first preview of this test succeeded and had set a read time. Connecting the source anew
  // cleared it, and the refused preview must not set one.
  EXPECT_EQ(Record("apple-health-export")->last_read_at, std::nullopt);
}

TEST_F(HealthEngine, CloseCancelsARunningPreview) {
  Connect();
  Gate gate;
  // The gate is not opened, so the test can finish only if Close cancels the context of the
  // running read.
  f.SetHealthRead([&](const ContextPtr& ctx, const HealthSource&, const HealthReadOptions&) {
    gate.Wait(ctx);
    return Result<HealthLocalPreview>(Err(ctx->Cancelled() ? "health_cancelled" : "health_unavailable"));
  });
  // The caller gets the same text as for any change during the read, not the word health_cancelled
  // that the read returned.
  std::thread preview([&] { EXPECT_EQ(ErrorOf(PreviewOf("apple-health-export")), kChangedDuringPreview); });
  gate.AwaitEntered(1);
  // The fixture's destructor closes the engine once more, so Close has to bear being called twice.
  f.engine().Close();
  preview.join();
}

}  // namespace
}  // namespace sorvane::health_engine_test
