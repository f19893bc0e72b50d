// The local-source registry over a real kernel: rows, requests, reviews,
// approval with its first read, disconnection, and reads that record their
// outcome only while nothing they started from changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sorvane/http/routes.h"
#include "sorvane/sources/native_error.h"
#include "support/engine_fixture.h"

namespace sorvane::sources_engine_test {
namespace {

using testing::ErrorOf;

using testing::PairedState;

using namespace std::chrono_literals;
using testing::EngineFixture;

// Drives the source service through an engine fixture whose native reads go to a lambda that each
// test may replace, so a test decides what the reader returns and what happens while it runs. The
// usual path is a request, a review that yields a fingerprint, an approval that must quote that
// fingerprint and makes a first read, and then metadata reads. Results are checked twice: in the
// returned value or error text, and in the rows or state snapshot left behind. Later tests build
// their own fixture, to start from a prepared state, to use the built-in vault reader, or to go
// through the HTTP routes.
const char* kReviewChanged = "source review changed; review it locally again";
// Expected when a caller presents a key that is not the pairing's current one. It is a different
// answer from a source approval that changed, and the tests below keep the two apart.
const char* kChanged = "Health request binding changed; reconnect the paired Mac";

// Ids and titles count from zero, so Notes(2) holds note-0 and note-1. Notes(101) is used below as
// a reply that is one record too long.
NativeMetadataResult Notes(int n) {
  NativeMetadataResult r;
  r.records = json::List<NativeMetadata>::Empty();
  for (int i = 0; i < n; i++) {
    NativeMetadata m;
    m.id = "note-" + std::to_string(i);
    m.title = "Note " + std::to_string(i);
    r.records.push_back(m);
  }
  return r;
}

class SourcesEngine : public ::testing::Test {
 protected:
  // The hook captures this and looks up `read` on each call, so a test changes the reader by
  // assigning the member and need not install the hook again. `read` is declared after `f`, but
  // both are initialised before this body runs.
  SourcesEngine() : f(PairedState()) {
    f.Verify();
    f.SetNativeRead([this](const ContextPtr& ctx, const std::string& id, const std::string& path) {
      return read(ctx, id, path);
    });
  }
  // The engine is closed in the destructor body, while `read` still exists. As the later member,
  // `read` is destroyed before `f`, and the installed hook refers to it.
  ~SourcesEngine() override { f.engine().Close(); }

  SourcesService& sources() { return f.sources(); }
  // Fetches the review as it stands now, so a caller gets the fingerprint an approval made right
  // after should accept. A refused review fails the test without stopping it, and the empty string
  // returned then goes on to the approval.
  std::string Fingerprint(const std::string& id) {
    auto review = sources().SourceApproval(id);
    EXPECT_TRUE(review.ok()) << ErrorOf(review);
    if (!review.ok()) return "";
    // The review field holds JSON text, quotes included. Parsing it gives the bare string that
    // ApproveSource expects.
    return json::Parse(review->at("fingerprint").text)->get<std::string>();
  }
  // Requests and approves a source; returns the row after the first read.
  NativeSourceStatus Connect(const std::string& id, const std::string& path = "") {
    // Requesting again is harmless for a source that already has a record, so Connect can also be
    // used to approve a source a second time.
    EXPECT_TRUE(sources().RequestSource(id, {}).ok());
    auto st = sources().ApproveSource(Context::Background(), id, Fingerprint(id), path);
    EXPECT_TRUE(st.ok()) << ErrorOf(st);
    return st.ok() ? st.value() : NativeSourceStatus{};
  }
  // Returns a copy taken from a fresh snapshot, or nullopt when the source was never requested or
  // has been disconnected.
  std::optional<NativeSource> Record(const std::string& id) {
    for (const auto& r : f.engine().Snapshot().native_sources)
      if (r.id == id) return r;
    return std::nullopt;
  }

  EngineFixture f;
  // The default reader succeeds with three records. Tests that need a failure, a delay or a side
  // effect assign their own lambda, before any approval whose first read should see it.
  std::function<Result<NativeMetadataResult>(const ContextPtr&, const std::string&, const std::string&)> read =
      [](const ContextPtr&, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
    return Notes(3);
  };
};

TEST_F(SourcesEngine, SixRowsInOrderAndRequestsThatWriteOnce) {
  auto rows = sources().SourceStatuses({});
  ASSERT_TRUE(rows.ok());
  // Comparing the whole JSON text fixes the order of the rows and also shows that empty fields,
  // such as the error and the approval command, are left out. Later tests rely on this order when
  // they pick a row by index.
  EXPECT_EQ(json::Marshal(rows.value()),
            R"([{"id":"messages","name":"iMessage","state":"disconnected","enabled":false},)"
            R"({"id":"apple-calendar","name":"Apple Calendar","state":"disconnected","enabled":false},)"
            R"({"id":"apple-reminders","name":"Apple Reminders","state":"disconnected","enabled":false},)"
            R"({"id":"apple-notes","name":"Apple Notes","state":"disconnected","enabled":false},)"
            R"({"id":"apple-contacts","name":"Apple Contacts","state":"disconnected","enabled":false},)"
            R"({"id":"obsidian","name":"Obsidian","state":"disconnected","enabled":false}])");

  auto first = sources().RequestSource("apple-notes", {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->state, "awaiting_approval");
  EXPECT_EQ(first->approval_command, "orlundy-sorvane sources approve apple-notes");
  ASSERT_TRUE(first->requested_at.has_value());
  // The inode tells whether the file was replaced: a save puts a new file in place, so an equal
  // inode means that nothing was saved. The disconnect test below uses the same check the other
  // way round.
  struct stat before {};
  ASSERT_EQ(stat((f.dir() + "/state.json").c_str(), &before), 0);
  // With the clock a minute further on, a repeated request that stamped a new time would fail the
  // comparison of requested_at below.
  f.Advance(kMinute);
  auto again = sources().RequestSource("apple-notes", {f.Caller()});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->requested_at->Equal(*first->requested_at));
  struct stat after {};
  ASSERT_EQ(stat((f.dir() + "/state.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a repeated request rewrote the state file";

  auto vault = sources().RequestSource("obsidian", {});
  ASSERT_TRUE(vault.ok());
  // Only the vault needs a folder, so its command ends in a sample path for the owner to replace.
  EXPECT_EQ(vault->approval_command, "orlundy-sorvane sources approve obsidian /absolute/path/to/your/vault");
  // Once the source is approved there is nothing left to run, and the command becomes empty.
  EXPECT_EQ(Connect("apple-notes").approval_command, "");
}

TEST_F(SourcesEngine, RefusalsChangeNothing) {
  // The state is serialised once before the refusals and once after them, so a single comparison
  // catches a change made by any of the calls in between.
  const std::string before = json::Marshal(f.engine().Snapshot());
  EXPECT_EQ(ErrorOf(sources().RequestSource("safari", {})), "unknown local source");
  EXPECT_EQ(ErrorOf(sources().ApproveSource(Context::Background(), "safari", "x", "")), "unknown local source");
  EXPECT_EQ(ErrorOf(sources().DisconnectSource("safari", {})), "unknown local source");
  // The review does not tell an unknown id from a known source that was not requested: both get
  // this text. Request, approve and disconnect do name an unknown source.
  EXPECT_EQ(ErrorOf(sources().SourceApproval("safari")), "request this source in Connections before approving it locally");
  EXPECT_EQ(ErrorOf(sources().SourceApproval("apple-notes")),
            "request this source in Connections before approving it locally");
  // The fingerprint has the right length but there is no request behind it, and the answer is the
  // same as for an outdated review.
  EXPECT_EQ(ErrorOf(sources().ApproveSource(Context::Background(), "apple-notes", std::string(64, 'a'), "")),
            kReviewChanged);
  EXPECT_EQ(ErrorOf(sources().SourceMetadata(Context::Background(), "safari", {})),
            "approve this source locally before reading metadata");
  EXPECT_EQ(ErrorOf(sources().SourceMetadata(Context::Background(), "apple-notes", {})),
            "approve this source locally before reading metadata");
  // A valid caller with only its key altered, so the refusals below can come from nothing but the
  // key. Even listing the rows is refused.
  auto stale = f.Caller();
  stale.access_key = "other";
  EXPECT_EQ(ErrorOf(sources().SourceStatuses({stale})), kChanged);
  EXPECT_EQ(ErrorOf(sources().RequestSource("apple-notes", {stale})), kChanged);
  EXPECT_EQ(ErrorOf(sources().DisconnectSource("apple-notes", {stale})), kChanged);
  EXPECT_EQ(json::Marshal(f.engine().Snapshot()), before);

  // A path is refused for every source but Obsidian, before the review is looked at.
  ASSERT_TRUE(sources().RequestSource("apple-calendar", {}).ok());
  // The empty fingerprint is wrong as well, so getting the path error shows which check comes
  // first. The next call drops the path and then meets the fingerprint error.
  EXPECT_EQ(ErrorOf(sources().ApproveSource(Context::Background(), "apple-calendar", "", "/tmp")),
            "this source does not accept a filesystem path");
  EXPECT_EQ(ErrorOf(sources().ApproveSource(Context::Background(), "apple-calendar", "", "")), kReviewChanged);

  // A fixture built without PairedState has no pairing, and a request is then refused even for a
  // known source.
  EngineFixture unpaired;
  EXPECT_EQ(ErrorOf(unpaired.sources().RequestSource("apple-notes", {})),
            "pair this Mac before requesting a local source");
}

// The fingerprint ties an approval to what the owner was shown. These checks show one change that
// must leave it alone, a rotated key, and one that must make an old fingerprint useless, another
// device id.
TEST_F(SourcesEngine, ReviewFollowsThePairing) {
  ASSERT_TRUE(sources().RequestSource("apple-reminders", {}).ok());
  auto review = sources().SourceApproval("apple-reminders");
  ASSERT_TRUE(review.ok());
  std::string printed = json::Marshal(review.value());
  EXPECT_NE(printed.find(R"("scope":"bounded metadata only; no record bodies or cloud upload")"), std::string::npos);
  EXPECT_NE(printed.find(R"("source_id":"apple-reminders")"), std::string::npos);
  std::string old = Fingerprint("apple-reminders");
  EXPECT_EQ(old.size(), 64u);
  // Another device record (a new pairing) changes what the owner approves.
  ASSERT_TRUE(f.engine().RotateBridge().ok());
  EXPECT_EQ(Fingerprint("apple-reminders"), old) << "the key is not part of the review";
  ASSERT_TRUE(sources().RequestSource("messages", {}).ok());
  EXPECT_NE(json::Marshal(sources().SourceApproval("messages").value()).find("message bodies require messages allow"),
            std::string::npos);

  // The lambda is called on the spot to build a state that differs from PairedState only in the
  // device id.
  EngineFixture other([] {
    State s = PairedState();
    s.pairing->device_id = "another-device";
    return s;
  }());
  ASSERT_TRUE(other.sources().RequestSource("apple-reminders", {}).ok());
  auto fp = other.sources().SourceApproval("apple-reminders");
  ASSERT_TRUE(fp.ok());
  // `old` was issued by the first engine for the same source. The second engine refuses it because
  // its pairing names another device.
  EXPECT_EQ(ErrorOf(other.sources().ApproveSource(Context::Background(), "apple-reminders", old, "")), kReviewChanged);
  other.engine().Close();
}

TEST_F(SourcesEngine, ReadsRecordTheirOutcome) {
  // Each case gives the reader's reply and the state and error text expected from it. A native
  // read error passes its own state and text through, while the plain error "boom" is replaced by
  // a general message. A reply of 101 records is refused as a whole, not cut.
  struct Case {
    std::string name;
    Result<NativeMetadataResult> reply;
    std::string state, error;
  } cases[] = {
      {"permission", NativeReadError("permission_required", "macOS denied"), "permission_required", "macOS denied"},
      {"unavailable", NativeReadError("unavailable", "did not finish"), "unavailable", "did not finish"},
      {"other failure", Err("boom"), "unavailable", "Native metadata is unavailable; retry on this Mac."},
      {"over the bounds", Notes(101), "unavailable", "Native metadata exceeds the local record limit"},
  };
  // The first read succeeds and sets last_read_at, the value that each failure below must leave as
  // it is.
  auto row = Connect("apple-notes");
  EXPECT_EQ(row.state, "connected");
  ASSERT_TRUE(row.last_read_at.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read = [&](const ContextPtr&, const std::string&, const std::string&) { return c.reply; };
    // Without this step a failed read that wrongly stamped the time could go unnoticed, because
    // the fixture's clock would still show the time of the first read.
    f.Advance(kSecond);
    EXPECT_EQ(ErrorOf(sources().SourceMetadata(Context::Background(), "apple-notes", {f.Caller()})), c.error);
    // Index 3 is apple-notes in the fixed order of the rows. The row must show the same error text
    // that the caller received, and the source stays enabled, so a later read can be tried without
    // a new approval.
    auto shown = sources().SourceStatuses({}).value()[3];
    EXPECT_EQ(shown.state, c.state);
    EXPECT_TRUE(shown.enabled);
    EXPECT_EQ(shown.error, c.error);
    EXPECT_TRUE(shown.last_read_at->Equal(*row.last_read_at)) << "a failed read moved the last read time";
  }
  read = [](const ContextPtr&, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
    return Notes(2);
  };
  // One good read is enough to recover: the state returns to connected, the error is cleared and
  // last_read_at moves to the fixture's current time.
  auto good = sources().SourceMetadata(Context::Background(), "apple-notes", {f.Caller()});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->source_id, "apple-notes");
  EXPECT_EQ(good->records.size(), 2u);
  EXPECT_TRUE(good->read_at.Equal(f.Now()));
  auto shown = sources().SourceStatuses({}).value()[3];
  EXPECT_EQ(shown.state, "connected");
  EXPECT_EQ(shown.error, "");
  EXPECT_TRUE(shown.last_read_at->Equal(f.Now()));
}

// The approval stands on its own. Connect expects ApproveSource to succeed, and the failed first
// read shows only in the state and error of the returned row.
TEST_F(SourcesEngine, ApprovalWhoseFirstReadFailsStillSucceeds) {
  read = [](const ContextPtr&, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
    return NativeReadError("permission_required", "denied");
  };
  auto row = Connect("apple-calendar");
  EXPECT_EQ(row.state, "permission_required");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.error, "denied");
  EXPECT_EQ(row.approval_command, "");
  // A new approval clears the error before its own first read.
  read = [](const ContextPtr&, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
    return Notes(1);
  };
  EXPECT_EQ(Connect("apple-calendar").state, "connected");
}

// The default `read` would answer with three notes, yet the row reports a permission problem.
// Messages therefore does not get its records from that hook, and with no enrolled database in the
// state it cannot be read.
TEST_F(SourcesEngine, MessagesWithoutADatabaseReaderIsAPermissionProblem) {
  auto row = Connect("messages");
  EXPECT_EQ(row.state, "permission_required");
  EXPECT_EQ(row.error,
            "Messages cannot be read. Check the local database and grant the sorvane or its terminal Full Disk "
            "Access, then retry.");
}

// Every change is made from inside the running read, on the same thread. This fixes the order of
// events without timing, and also shows that the service can be entered again while a read is
// under way.
TEST_F(SourcesEngine, ChangesDuringAReadDiscardIt) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool browser;  // the read is the browser's (else the owner's)
    std::string want;
  } cases[] = {
      {"disconnected", [&] { ASSERT_TRUE(sources().DisconnectSource("apple-notes", {}).ok()); }, true,
       "source approval changed during the read"},
      {"approved again",
       [&] {
         // Moves the clock so that the second approval carries a later time than the first.
         // Otherwise the source, path and fingerprint would all look the same as before.
         f.Advance(kSecond);
         ASSERT_TRUE(
             sources().ApproveSource(Context::Background(), "apple-notes", Fingerprint("apple-notes"), "").ok());
       },
       true, "source approval changed during the read"},
      {"key rotated, owner's read", [&] { ASSERT_TRUE(f.engine().RotateBridge().ok()); }, false,
       "source approval changed during the read"},
      {"key rotated, browser's read", [&] { ASSERT_TRUE(f.engine().RotateBridge().ok()); }, true, kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves no record, so the next one has to connect again. The later cases keep
    // the record and go on with it.
    if (!Record("apple-notes")) Connect("apple-notes");
    Callers callers;
    if (c.browser) {
      auto browser = f.Caller();
      // Earlier cases rotate the key, so the caller takes the current one from the snapshot. A key
      // that was already out of date would be refused before the read began.
      browser.access_key = f.engine().Snapshot().pairing->bridge_key;
      callers.push_back(browser);
    }
    bool changed = false;
    read = [&](const ContextPtr&, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
      if (changed) return Notes(1);  // an approval's own first read, made during the change
      // Must be set before the change runs, because approving again calls this same lambda for its
      // own first read. Set afterwards, the two would call each other without end.
      changed = true;
      c.change();
      return NativeReadError("unavailable", "must not be recorded");
    };
    EXPECT_EQ(ErrorOf(sources().SourceMetadata(Context::Background(), "apple-notes", callers)), c.want);
    // The discarded failure must not reach any row, including one that was approved again during
    // the read.
    for (const auto& r : f.engine().Snapshot().native_sources) EXPECT_NE(r.error, "must not be recorded");
    // The previous lambda refers to `changed` and `c` of this pass. It has to be replaced before
    // they go out of scope, since the next pass may connect and read before it installs its own.
    read = [](const ContextPtr&, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
      return Notes(3);
    };
  }
}

TEST_F(SourcesEngine, AnAbandonedRequestRecordsNothingButTheDeadlineDoes) {
  Connect("apple-notes");
  // Kept in a variable so that the reader can cancel the very request it is serving.
  auto request = Context::Background();
  read = [&](const ContextPtr& ctx, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
    request->Cancel();  // the browser went away
    // The context handed to the reader follows the request's context, so the cancellation is
    // visible there at once.
    EXPECT_TRUE(ctx->Done());
    return NativeReadError("unavailable", "The native metadata read did not finish.");
  };
  EXPECT_FALSE(sources().SourceMetadata(request, "apple-notes", {f.Caller()}).ok());
  auto row = sources().SourceStatuses({}).value()[3];
  // The row still shows the result of the first read, although the reader returned a proper native
  // error.
  EXPECT_EQ(row.state, "connected");
  EXPECT_EQ(row.error, "");

  // The read's own five-second bound is the reader's failure: it is recorded.
  read = [](const ContextPtr& ctx, const std::string&, const std::string&) -> Result<NativeMetadataResult> {
    while (!ctx->Done()) std::this_thread::sleep_for(10ms);
    return NativeReadError("unavailable", "The native metadata read did not finish.");
  };
  // This request has no deadline of its own, so the loop in the reader can end only through the
  // bound that the service adds.
  EXPECT_FALSE(sources().SourceMetadata(Context::Background(), "apple-notes", {f.Caller()}).ok());
  row = sources().SourceStatuses({}).value()[3];
  EXPECT_EQ(row.state, "unavailable");
  EXPECT_EQ(row.error, "The native metadata read did not finish.");
}

TEST_F(SourcesEngine, AtMostTwoReadsOfOneSourceAtOnce) {
  // Both sources are connected before the blocking reader is installed, because an approval makes
  // a read itself and would otherwise wait for `release`.
  Connect("apple-notes");
  Connect("apple-reminders");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  read = [&](const ContextPtr&, const std::string& id, const std::string&) -> Result<NativeMetadataResult> {
    if (id != "apple-notes") return Notes(1);
    std::unique_lock<std::mutex> l(mu);
    inside++;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Notes(1);
  };
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; i++)
    readers.emplace_back([&] {
      if (sources().SourceMetadata(Context::Background(), "apple-notes", {}).ok()) ok++;
    });
  {
    std::unique_lock<std::mutex> l(mu);
    // Both reads must be inside the reader before the third is tried, or the third could take a
    // free place. The wait is limited to ten seconds.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside == 2; }));
  }
  // The two running reads are the owner's and this one is the browser's, so both kinds count
  // towards the same limit.
  EXPECT_EQ(ErrorOf(sources().SourceMetadata(Context::Background(), "apple-notes", {f.Caller()})),
            "two metadata reads of this source are already running; retry when one finishes");
  // Other sources are not held up.
  EXPECT_TRUE(sources().SourceMetadata(Context::Background(), "apple-reminders", {}).ok());
  {
    std::lock_guard<std::mutex> l(mu);
    // Changed under the mutex, so a reader cannot test the old value and then miss the
    // notification.
    release = true;
  }
  cv.notify_all();
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok.load(), 2);
  // Shows that finished reads give their places back. `release` is still true, so this read does
  // not block.
  EXPECT_TRUE(sources().SourceMetadata(Context::Background(), "apple-notes", {}).ok());
}

TEST_F(SourcesEngine, DisconnectRemovesTheRecordAndAlwaysSaves) {
  Connect("apple-notes");
  // A second record that must survive, to show that a disconnect removes only the source it names.
  ASSERT_TRUE(sources().RequestSource("obsidian", {}).ok());
  ASSERT_TRUE(sources().DisconnectSource("apple-notes", {f.Caller()}).ok());
  auto state = f.engine().Snapshot();
  ASSERT_EQ(state.native_sources.size(), 1u);
  EXPECT_EQ(state.native_sources[0].id, "obsidian");
  struct stat before {};
  ASSERT_EQ(stat((f.dir() + "/state.json").c_str(), &before), 0);
  // This source was never requested, so the disconnect finds no record. The new inode below shows
  // that the state file was replaced even so.
  ASSERT_TRUE(sources().DisconnectSource("apple-calendar", {}).ok());
  struct stat after {};
  ASSERT_EQ(stat((f.dir() + "/state.json").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a disconnect without a record still saves";
}

// An enrolled Messages database enables the "messages" row; a failed read
// shown on it keeps the approval command of a request not yet approved.
TEST(SourcesMessagesRow, EnrolmentConnectsOnlyWhenNoErrorIsShown) {
  // This is 2024-05-01T09:30:00Z, the time that appears in the expected rows.
  const Time asked = Time::FromUnix(1714555800);
  // The rows are placed directly in the state, so combinations can be tested without a request, an
  // approval or a read. `approved` sets approved_at, and an empty `error_state` means that no
  // failed read is stored.
  struct Case {
    std::string name;
    bool approved;
    std::string error_state;
    std::string want;
  } cases[] = {
      {"requested, no error", false, "",
       R"({"id":"messages","name":"iMessage","state":"connected","enabled":true,)"
       R"("requested_at":"2024-05-01T09:30:00Z"})"},
      {"requested, a failed read", false, "permission_required",
       R"({"id":"messages","name":"iMessage","state":"permission_required","enabled":true,)"
       R"("requested_at":"2024-05-01T09:30:00Z","error":"denied",)"
       R"("approval_command":"orlundy-sorvane sources approve messages"})"},
      {"approved, a failed read", true, "unavailable",
       R"({"id":"messages","name":"iMessage","state":"unavailable","enabled":true,)"
       R"("requested_at":"2024-05-01T09:30:00Z","approved_at":"2024-05-01T09:30:00Z","error":"denied"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = PairedState();
    // A stored message source is what makes the row enabled in all three cases, including the two
    // that have no approval time.
    s.messages = MessageSource{"/Users/me/Library/Messages/chat.db", {}, "g1"};
    NativeSource r;
    r.id = "messages";
    r.requested_at = asked;
    if (c.approved) r.approved_at = asked;
    r.error_state = c.error_state;
    if (!c.error_state.empty()) r.error = "denied";
    s.native_sources.push_back(r);
    EngineFixture f(s);
    auto rows = f.sources().SourceStatuses({});
    ASSERT_TRUE(rows.ok()) << ErrorOf(rows);
    EXPECT_EQ(json::Marshal(rows.value()[0]), c.want);
    f.engine().Close();
  }
}

// No native reader is installed here, so the service walks a real folder. The tree has a hidden
// directory, a note in a subfolder and an upper-case extension.
TEST(SourcesVault, ApprovedThroughALinkAndReadByTheRealWalk) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "vault/.obsidian");
  std::filesystem::create_directories(tmp / "vault/Daily");
  std::ofstream(tmp / "vault/Plan.md") << "# plan";
  std::ofstream(tmp / "vault/Daily/Today.MD") << "# today";
  // The owner approves this link, not the folder itself, which lets the test tell the given path
  // from the stored one.
  std::filesystem::create_directory_symlink(tmp / "vault", tmp / "linked");
  EngineFixture f(PairedState());
  auto& s = f.sources();
  ASSERT_TRUE(s.RequestSource("obsidian", {}).ok());
  auto review = s.SourceApproval("obsidian");
  ASSERT_TRUE(review.ok());
  std::string fp = json::Parse(review->at("fingerprint").text)->get<std::string>();
  // The refused path does not use up the review: the same fingerprint is accepted in the next
  // approval.
  EXPECT_EQ(ErrorOf(s.ApproveSource(Context::Background(), "obsidian", fp, "relative/vault")),
            "select an absolute local Obsidian vault directory");
  auto row = s.ApproveSource(Context::Background(), "obsidian", fp, tmp / "linked");
  ASSERT_TRUE(row.ok()) << ErrorOf(row);
  EXPECT_EQ(row->state, "connected") << row->error;
  auto stored = f.engine().Snapshot().native_sources[0];
  // The expected path is made canonical too, because the temporary directory may itself lie behind
  // a link.
  EXPECT_EQ(stored.path, std::filesystem::canonical(tmp / "vault").string());
  auto read = s.SourceMetadata(Context::Background(), "obsidian", {});
  ASSERT_TRUE(read.ok()) << ErrorOf(read);
  std::vector<std::string> titles;
  for (const auto& r : read->records) titles.push_back(r.title);
  // Titles are the file names without their extension, so Today.MD counts as a note and is found
  // below the top folder.
  EXPECT_EQ(titles, (std::vector<std::string>{"Plan", "Today"}));
  // The link may now point anywhere: reads use the resolved folder.
  std::filesystem::remove(tmp / "linked");
  std::filesystem::create_directory_symlink("/", tmp / "linked");
  EXPECT_TRUE(s.SourceMetadata(Context::Background(), "obsidian", {}).ok());
  f.engine().Close();
}

TEST(SourcesRoutes, BothApisReachTheRegistry) {
  EngineFixture f(PairedState());
  f.Verify();
  auto routes = http::BuildRoutes(f.service());
  // Sends one request straight to the route table, with no socket. Bridge requests carry the
  // paired caller and admin requests carry none, which matches the browser's and the owner's calls
  // in the tests above. Every reply is parsed, so a body that is not JSON throws, even for an
  // error status.
  auto send = [&](http::Api api, const std::string& method, const std::string& target, const std::string& body) {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!body.empty()) r.headers["content-type"] = "application/json";
    http::Response w;
    routes.Dispatch(api, r, w, api == http::Api::Bridge ? Callers{f.Caller()} : Callers{});
    return std::make_pair(w.status, json::Json::parse(w.body));
  };
  auto requested = send(http::Api::Bridge, "POST", "/v1/sources/apple-notes/request", "{}");
  EXPECT_EQ(requested.first, 200);
  EXPECT_EQ(requested.second["state"], "awaiting_approval");
  auto review = send(http::Api::Admin, "GET", "/admin/sources/apple-notes", "");
  ASSERT_EQ(review.first, 200);
  // Installed before the approval because approving reads at once. The state expected below
  // depends on that read.
  f.SetNativeRead([](const ContextPtr&, const std::string&, const std::string&) { return Result(Notes(2)); });
  // The fingerprint travels from the admin review into the approval body, just as the owner's
  // command would have to pass it on.
  auto approved = send(http::Api::Admin, "POST", "/admin/sources/apple-notes/approve",
                       R"({"fingerprint":")" + review.second["fingerprint"].get<std::string>() + R"("})");
  EXPECT_EQ(approved.first, 200);
  EXPECT_EQ(approved.second["state"], "connected");
  auto listed = send(http::Api::Bridge, "GET", "/v1/sources", "");
  EXPECT_EQ(listed.second["sources"][3]["state"], "connected");
  auto read = send(http::Api::Bridge, "GET", "/v1/sources/apple-notes/metadata", "");
  EXPECT_EQ(read.first, 200);
  EXPECT_EQ(read.second["records"].size(), 2u);
  auto unknown = send(http::Api::Bridge, "POST", "/v1/sources/safari/request", "{}");
  EXPECT_EQ(unknown.first, 400);
  EXPECT_EQ(unknown.second["error"], "unknown local source");
  auto gone = send(http::Api::Bridge, "POST", "/v1/sources/apple-notes/disconnect", "{}");
  EXPECT_EQ(gone.second, json::Json::parse(R"({"disconnected":true})"));
  f.engine().Close();
}

}  // namespace
}  // namespace sorvane::sources_engine_test
