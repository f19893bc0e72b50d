// Adopted sessions in the engine: selection, review, approval with its
// re-checks, the owner's and the browser's views, history pages,
// continuation, forgetting and revocation.
#include <gtest/gtest.h>

#include "fixtures/transcripts.h"
#include "integration/runs_fixture.h"
#include "sorvane/core/ids.h"
#include "sorvane/engine/store.h"
#include "sorvane/sessions/transcript.h"

namespace sorvane::sessions_engine_test {
namespace {

using testing::PairedState;

using testing::RunsFixture;

// The transcript's own identifier: it goes into the session metadata and the file name and comes
// back as native_id. The id the engine gives a selection is a separate value.
const char* kID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// Refusal for a caller whose access key is no longer current. It is about the caller, so it comes
// back whatever session is named.
const char* kBindingChanged = "Health request binding changed; reconnect the paired Mac";
// Refusal for a session that the current pairing may not use. Unknown, unapproved and lapsed
// sessions share this text, so a caller can't tell them apart.
const char* kUnavailable = "adopted session is unavailable for this pairing; select and approve it locally";

// Review members hold raw JSON text, so a string still has its quotes and escapes until it is
// parsed here. A missing key, broken JSON and a non-string value all give "", which a caller can't
// tell from an empty string.
std::string Text(const json::Object& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  auto j = json::Parse(it->second.text);
  return j.ok() && j->is_string() ? j->get<std::string>() : "";
}

// Success reads as "ok", so one EXPECT_EQ covers both outcomes: an unexpected success shows up as
// a text mismatch instead of reading an error that isn't there.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

class SessionsEngine : public ::testing::Test {
 protected:
  // The engine starts from a state that is already paired. Verify runs before the tests select
  // anything, and project holds the identifier that Select passes on.
  SessionsEngine() : f(PairedState()) {
    f.fixture().Verify();
    project = f.Project();
  }

  Engine& engine() { return f.engine(); }
  RunsService& runs() { return f.runs(); }
  SessionsService& sessions() { return f.fixture().sessions(); }
  HealthCaller Browser() { return f.fixture().Caller(); }

  // A Codex transcript of the project with `n` visible messages.
  std::string Transcript(int n, size_t size = 20, const std::string& id = kID) {
    fixtures::CodexTranscript t;
    t.Meta(id, f.root());
    for (int i = 0; i < n; i++) {
      // Pads the text to size bytes: "message 0 " has 10, so the default of 20 adds ten x's. The
      // conditional keeps the unsigned subtraction from wrapping round when the prefix is already
      // longer than size.
      std::string text = "message " + std::to_string(i) + " ";
      text += std::string(size > text.size() ? size - text.size() : 0, 'x');
      // Even messages come from the user and odd ones from the assistant, so message 0 is a user
      // message and supplies the title.
      t.Message(i % 2 ? "assistant" : "user", text);
      // Every tenth message is followed by a tool call. These calls must not reach the counts: a
      // transcript of 5 messages holds one call and still reviews as 5 visible events.
      if (i % 10 == 0) t.ToolCall("ls", 200, static_cast<uint32_t>(i));
    }
    // The running number gives each transcript its own directory, because the file name depends
    // only on the id and a second file would otherwise replace the first.
    return files.Write("sessions/" + std::to_string(files_++) + "/rollout-" + id + ".jsonl", t.str());
  }

  Result<json::Object> Select(const std::string& path, const std::string& provider = "codex") {
    return sessions().ConfigureNativeSession(Context::Background(), provider, project, path);
  }
  // Selects and approves; returns the session identifier.
  std::string Adopt(const std::string& path) {
    // The expectations here don't stop the test, so a failed review returns "" before its value is
    // read. A failed approval still returns the identifier and is reported as a test failure.
    auto review = Select(path);
    EXPECT_TRUE(review.ok()) << ErrorOf(review);
    if (!review.ok()) return "";
    std::string id = SessionID(review.value());
    auto st = sessions().ApproveNativeSession(Context::Background(), id, Text(review.value(), "fingerprint"));
    EXPECT_TRUE(st.ok()) << ErrorOf(st);
    return id;
  }
  static std::string SessionID(const json::Object& review) {
    // The session member is a JSON object kept as text inside the review, so it needs a parse of
    // its own. A review without that member makes at() throw.
    auto j = json::Parse(review.at("session").text);
    return j.ok() ? j->value("id", "") : "";
  }
  // Passing no caller gives the owner's view, and passing a HealthCaller gives what that browser
  // may see. The two differ for selections that aren't approved.
  std::vector<NativeSessionStatus> List(const Callers& callers) {
    auto l = sessions().NativeSessions(callers);
    EXPECT_TRUE(l.ok()) << ErrorOf(l);
    return l.ok() ? l->items() : std::vector<NativeSessionStatus>{};
  }

  RunsFixture f;
  std::string project;
  fixtures::TempDir files;
  int files_ = 0;
};

TEST_F(SessionsEngine, SelectionReviewAndApproval) {
  std::string path = Transcript(5);
  // Taken before the selection so that the expiry can be compared exactly. The fixture's clock
  // moves when a test advances it, not while Select runs.
  Time selected = f.fixture().Now();
  auto review = Select(path);
  ASSERT_TRUE(review.ok()) << ErrorOf(review);
  std::vector<std::string> keys;
  for (const auto& [k, v] : review.value()) keys.push_back(k);
  // Comparing the whole key list also catches additions. skipped_records is absent here because
  // nothing was passed over; the key appears once the count is above zero.
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "fingerprint", "notice", "omitted_events", "project",
                                            "selected_bytes", "selected_path", "session", "visible_events"}));
  EXPECT_EQ(review->at("expires_at").text, json::Marshal(selected.Add(5 * kMinute)));
  EXPECT_EQ(Text(review.value(), "notice"),
            "Import a bounded snapshot of user/assistant text into this private sorvane. Original process ownership "
            "is unknown. Continuation starts a new native run with the retained text, after separate local "
            "execution approval. Tool data, instructions, reasoning and binary attachments are excluded. Common "
            "credential patterns are redacted; review your own transcript before approving.");
  EXPECT_EQ(Text(review.value(), "selected_path"), path);
  // This is the size of the whole file, tool records included, not of the text that would be kept.
  EXPECT_EQ(review->at("selected_bytes").text, std::to_string(std::filesystem::file_size(path)));
  EXPECT_EQ(review->at("visible_events").text, "5");
  EXPECT_EQ(review->at("project").text, json::Marshal(Project{project, "work", f.root()}));
  std::string id = SessionID(review.value());
  // Compared as text, so the order of the members counts too. retained_events stays 0 until
  // approval although the review already reports 5 visible events.
  EXPECT_EQ(review->at("session").text,
            R"({"id":")" + id + R"(","provider":"codex","project_id":")" + project + R"(","native_id":")" + kID +
                R"(","title":"message 0 xxxxxxxxxx","state":"awaiting_approval","retained_events":0,)"
                R"("omitted_events":0,"truncated":false,"continuation":"selected_history"})");

  // Stored without messages and without the key itself.
  auto disk = Store(f.fixture().dir()).Load();
  // A second Store on the same directory reads what was really written, independent of what the
  // engine holds in memory.
  ASSERT_TRUE(disk.ok());
  ASSERT_EQ(disk->native_sessions.size(), 1u);
  const NativeSession& stored = disk->native_sessions[0];
  EXPECT_TRUE(stored.events.empty());
  EXPECT_EQ(stored.access_key_hash, Sha256Hex(f.fixture().pairing.bridge_key));
  // The binding is a hash over the whole project value, so a change of its id, name or root would
  // give another hash.
  EXPECT_EQ(stored.project_binding, HashWorkflow(Project{project, "work", f.root()}));
  EXPECT_EQ(stored.owner_id, testing::kOwner);
  EXPECT_EQ(stored.origin, testing::kOrigin);
  EXPECT_NE(stored.generation, stored.id);
  // The key itself must be absent, not just the list empty: the file holds no message text before
  // the owner has approved.
  EXPECT_EQ(testing::ReadFile(f.fixture().dir() + "/state.json").find("\"events\""), std::string::npos);

  // The review endpoint gives the same fingerprint; the browser sees nothing
  // yet and the owner sees the selection as needing approval.
  auto again = sessions().NativeSessionApproval(id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Text(again.value(), "fingerprint"), Text(review.value(), "fingerprint"));
  EXPECT_TRUE(List({Browser()}).empty());
  auto owner = List({});
  ASSERT_EQ(owner.size(), 1u);
  EXPECT_EQ(owner[0].state, "approval_required");

  // A fingerprint other than the reviewed one is refused without using up the selection, since the
  // approval below still succeeds with the right one.
  EXPECT_EQ(ErrorOf(sessions().ApproveNativeSession(Context::Background(), id, std::string(64, '0'))),
            "session approval snapshot changed; review locally again");
  // Moves the clock so that approved_at can be told from the selection time, while staying inside
  // the five minutes a review lasts.
  f.fixture().Advance(kMinute);
  auto status = sessions().ApproveNativeSession(Context::Background(), id, Text(review.value(), "fingerprint"));
  ASSERT_TRUE(status.ok()) << ErrorOf(status);
  EXPECT_EQ(status->state, "adopted_snapshot");
  EXPECT_EQ(status->retained_events, 5);
  ASSERT_TRUE(status->approved_at.has_value());
  EXPECT_TRUE(status->approved_at->Equal(f.fixture().Now()));
  auto browser = List({Browser()});
  ASSERT_EQ(browser.size(), 1u);
  // The browser gets the same status, member for member, as the owner got from the approval.
  EXPECT_EQ(json::Marshal(browser[0]), json::Marshal(status.value()));
  disk = Store(f.fixture().dir()).Load();
  // Approval is the step that puts the messages on disk. The last one is checked in full to show
  // that its text was kept uncut.
  EXPECT_EQ(disk->native_sessions[0].events.size(), 5u);
  EXPECT_EQ(disk->native_sessions[0].events[4].text, "message 4 xxxxxxxxxx");

  // Approval happens once.
  EXPECT_EQ(ErrorOf(sessions().ApproveNativeSession(Context::Background(), id, Text(review.value(), "fingerprint"))),
            "session approval is no longer available; select it locally again");
  // The review is closed along with the approval, so the fingerprint can't be fetched again for an
  // adopted session.
  EXPECT_EQ(ErrorOf(sessions().NativeSessionApproval(id)),
            "session is not awaiting approval for this pairing; select it locally again");
}

// A record above the line limit (a pasted screenshot) is passed over; the
// review, the session and the stored state say how many, and a state with
// the count loads again.
TEST_F(SessionsEngine, PassedOverRecordsAreToldInTheReviewAndKept) {
  const std::string claude_id = "5c1e9a70-3b2d-4f6e-9a1b-2c3d4e5f6a7b";
  fixtures::ClaudeTranscript t(claude_id, f.root());
  t.User("Why is the chart blank?");
  // 2 << 20 is 2 MiB for the image, which takes the record over the line limit. The text beside
  // the image is lost with it, so only the two other messages remain.
  t.UserWithImage(2 << 20, "here is a screenshot");
  t.Assistant("The data source returns no rows.");
  std::string path = files.Write("claude/" + claude_id + ".jsonl", t.str());

  auto review = Select(path, "claude");
  ASSERT_TRUE(review.ok()) << ErrorOf(review);
  ASSERT_TRUE(review->count("skipped_records"));
  EXPECT_EQ(review->at("skipped_records").text, "1");
  std::string id = SessionID(review.value());
  // Skipped records are counted apart from omitted events, which stay at 0 here. The count sits
  // between omitted_events and truncated.
  EXPECT_NE(review->at("session").text.find(R"("omitted_events":0,"skipped_records":1,"truncated":false)"),
            std::string::npos)
      << review->at("session").text;

  auto disk = Store(f.fixture().dir()).Load();
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  ASSERT_EQ(disk->native_sessions.size(), 1u);
  EXPECT_EQ(disk->native_sessions[0].skipped_records, 1);

  auto status = sessions().ApproveNativeSession(Context::Background(), id, Text(review.value(), "fingerprint"));
  ASSERT_TRUE(status.ok()) << ErrorOf(status);
  EXPECT_EQ(status->skipped_records, 1);
  // Three messages went in, one record was passed over, and two are retained.
  EXPECT_EQ(status->retained_events, 2);
  auto browser = List({Browser()});
  ASSERT_EQ(browser.size(), 1u);
  EXPECT_EQ(browser[0].skipped_records, 1);
}

TEST_F(SessionsEngine, ReviewExpiresAfterFiveMinutes) {
  std::string path = Transcript(2);
  auto first = Select(path);
  ASSERT_TRUE(first.ok());
  // One clock unit short of the limit, where the review is still open.
  f.fixture().Advance(5 * kMinute - 1);
  EXPECT_TRUE(sessions().NativeSessionApproval(SessionID(first.value())).ok());

  auto second = Select(path);
  ASSERT_TRUE(second.ok());
  // Exactly five minutes, so the limit itself already counts as expired. Review and approval are
  // both refused, each with its own text.
  f.fixture().Advance(5 * kMinute);
  EXPECT_EQ(ErrorOf(sessions().NativeSessionApproval(SessionID(second.value()))),
            "session is not awaiting approval for this pairing; select it locally again");
  EXPECT_EQ(ErrorOf(sessions().ApproveNativeSession(Context::Background(), SessionID(second.value()),
                                                  Text(second.value(), "fingerprint"))),
            "session approval is no longer available; select it locally again");
  // Expired selections stay listed to the owner until forgotten.
  EXPECT_EQ(List({}).size(), 2u);
}

TEST_F(SessionsEngine, TranscriptChangedBetweenSelectionAndApproval) {
  std::string path = Transcript(3);
  auto review = Select(path);
  ASSERT_TRUE(review.ok());
  {
    // The block closes the stream, which flushes the added line to disk before the approval reads
    // the file again.
    std::ofstream out(path, std::ios::app);
    out << fixtures::Line({{"type", "response_item"},
                           {"payload", {{"type", "message"}, {"role", "user"}, {"content", "one more"}}}});
  }
  EXPECT_EQ(ErrorOf(sessions().ApproveNativeSession(Context::Background(), SessionID(review.value()),
                                                  Text(review.value(), "fingerprint"))),
            "selected transcript changed after review; select it locally again");

  // A file that no longer passes the reader fails with the reader's text.
  auto other = Select(Transcript(3));
  // Uses a fresh file, as the first one no longer matches its review. Removing it makes the second
  // read fail, which is a different case from reading changed contents.
  ASSERT_TRUE(other.ok());
  std::filesystem::remove(Text(other.value(), "selected_path"));
  EXPECT_EQ(ErrorOf(sessions().ApproveNativeSession(Context::Background(), SessionID(other.value()),
                                                  Text(other.value(), "fingerprint"))),
            "selected session must be available without symlinks");
}

TEST_F(SessionsEngine, BindingsAreCheckedAgainAfterEachRead) {
  std::string path = Transcript(2);
  // The key is rotated while the selection reads the file.
  f.fixture().SetSessionRead([&](const ContextPtr& ctx, const std::string& provider, const std::string& p,
                              const Project& proj) {
    // The rotation happens inside the read, after the selection has started and before its result
    // is used. The real reader then succeeds, so the refusal can only come from the check that
    // follows the read.
    EXPECT_TRUE(engine().RotateBridge().ok());
    return sessions::ReadSelectedSession(ctx, provider, p, proj);
  });
  EXPECT_EQ(ErrorOf(Select(path)), "session selection binding changed; select the file locally again");

  // ... or while the approval reads it again.
  f.fixture().SetSessionRead(nullptr);
  // Clearing the hook brings the normal reader back. This selection is made under the rotated key
  // and is therefore valid until the next rotation.
  auto review = Select(path);
  ASSERT_TRUE(review.ok()) << ErrorOf(review);
  f.fixture().SetSessionRead([&](const ContextPtr& ctx, const std::string& provider, const std::string& p,
                              const Project& proj) {
    // The file is unchanged and the fingerprint is right, so the new key alone causes the refusal.
    EXPECT_TRUE(engine().RotateBridge().ok());
    return sessions::ReadSelectedSession(ctx, provider, p, proj);
  });
  EXPECT_EQ(ErrorOf(sessions().ApproveNativeSession(Context::Background(), SessionID(review.value()),
                                                  Text(review.value(), "fingerprint"))),
            "session approval binding changed; select it locally again");

  // A request that went away during the read is not applied.
  f.fixture().SetSessionRead(nullptr);
  // A new selection is needed because the last rotation left the previous one bound to an old key.
  review = Select(path);
  ASSERT_TRUE(review.ok());
  auto ctx = Context::Background();
  f.fixture().SetSessionRead([&](const ContextPtr& c, const std::string& provider, const std::string& p,
                              const Project& proj) {
    // The read finishes before the cancel, so it returns a good result. The approval has to look
    // at the context again afterwards instead of relying on the reader to fail.
    auto r = sessions::ReadSelectedSession(c, provider, p, proj);
    ctx->Cancel();
    return r;
  });
  EXPECT_EQ(ErrorOf(sessions().ApproveNativeSession(ctx, SessionID(review.value()), Text(review.value(), "fingerprint"))),
            "context canceled");
  // The selection still awaits approval, so the cancelled request changed nothing and the owner
  // can try again.
  EXPECT_TRUE(sessions().NativeSessionApproval(SessionID(review.value())).ok());
}

TEST_F(SessionsEngine, RotatedOrExpiredKeyHidesAdoptedSessionsFromTheBrowser) {
  std::string id = Adopt(Transcript(3));
  // Copied before the rotation so that it keeps the old key; new_key below differs from it in the
  // access key alone.
  HealthCaller old_key = Browser();
  ASSERT_EQ(List({old_key}).size(), 1u);
  auto key = engine().RotateBridge();
  ASSERT_TRUE(key.ok());
  HealthCaller new_key = old_key;
  new_key.access_key = key.value();

  // A caller with the old key is refused outright.
  EXPECT_EQ(ErrorOf(sessions().NativeSessions({old_key})), kBindingChanged);
  EXPECT_EQ(ErrorOf(sessions().NativeSessionHistory(id, 0, {old_key})), kBindingChanged);
  EXPECT_EQ(ErrorOf(sessions().ContinueNativeSession(id, "go", {old_key})), kBindingChanged);
  EXPECT_EQ(sessions().ForgetNativeSession(id, {old_key}).error().text(), kBindingChanged);
  // With the new key the session was made for another key.
  EXPECT_TRUE(List({new_key}).empty());
  // This caller is accepted, but the session stays bound to the key it was approved under, so the
  // refusal is now about the session.
  EXPECT_EQ(ErrorOf(sessions().NativeSessionHistory(id, 0, {new_key})), kUnavailable);
  EXPECT_EQ(ErrorOf(sessions().ContinueNativeSession(id, "go", {new_key})), kUnavailable);
  auto owner = List({});
  ASSERT_EQ(owner.size(), 1u);
  // The record is kept and the owner still sees it, but it reads like an unapproved selection: no
  // retained events and no approval time.
  EXPECT_EQ(owner[0].state, "approval_required");
  EXPECT_EQ(owner[0].retained_events, 0);
  EXPECT_FALSE(owner[0].approved_at.has_value());
  // The owner's own view of history follows the binding too.
  EXPECT_EQ(ErrorOf(sessions().NativeSessionHistory(id, 0, {})), kUnavailable);

  // A session adopted under the new key lapses when the key expires.
  std::string fresh = Adopt(Transcript(2));
  // Index 1 is the new session, since the list keeps the order of selection and the lapsed one
  // still holds index 0.
  ASSERT_EQ(List({}).at(1).state, "adopted_snapshot");
  // The clock has stood still since the rotation, so the key is now twelve hours old and no longer
  // valid. Nothing else about the session has changed.
  f.fixture().Advance(12 * kHour);
  EXPECT_EQ(List({}).at(1).state, "approval_required");
  EXPECT_EQ(ErrorOf(sessions().NativeSessionHistory(fresh, 0, {})), kUnavailable);
}

TEST_F(SessionsEngine, HistoryPages) {
  // 95 messages with pages of 40 give two full pages and a short one of 15.
  std::string id = Adopt(Transcript(95));
  struct Case {
    int64_t cursor;
    size_t events;
    int next;
    bool more;
  };
  // next_cursor is the cursor plus the events returned: 80 + 15 = 95. A cursor equal to the total
  // is valid and gives an empty page that points at itself, so a reader can ask again at the end.
  for (const Case& c : std::vector<Case>{{0, 40, 40, true}, {40, 40, 80, true}, {80, 15, 95, false}, {95, 0, 95, false}}) {
    auto page = sessions().NativeSessionHistory(id, c.cursor, {Browser()});
    ASSERT_TRUE(page.ok()) << ErrorOf(page);
    EXPECT_EQ(page->events.size(), c.events) << c.cursor;
    EXPECT_EQ(page->next_cursor, c.next) << c.cursor;
    EXPECT_EQ(page->has_more, c.more) << c.cursor;
    EXPECT_FALSE(page->truncated);
    // The page at cursor 95 has no first event to look at.
    if (c.events) {
      // The cursor is the index of the first event returned. The space after the number keeps
      // "message 4 " from matching message 40.
      EXPECT_TRUE(page->events[0].text.starts_with("message " + std::to_string(c.cursor) + " "));
    }
  }
  EXPECT_EQ(json::Marshal(sessions().NativeSessionHistory(id, 95, {}).value()),
            R"({"events":[],"next_cursor":95,"has_more":false,"truncated":false})");
  // Valid cursors run from 0 to the number of events, so -1 and 96 lie just outside on either
  // side.
  for (int64_t bad : {-1, 96}) EXPECT_EQ(ErrorOf(sessions().NativeSessionHistory(id, bad, {})), "selected session history cursor is invalid");
  EXPECT_EQ(ErrorOf(sessions().NativeSessionHistory("missing", 0, {})), kUnavailable);
  // Unapproved selections have no history.
  auto pending = Select(Transcript(2));
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(ErrorOf(sessions().NativeSessionHistory(SessionID(pending.value()), 0, {})), kUnavailable);
}

TEST_F(SessionsEngine, ContinuationCarriesBoundedHistoryAndAwaitsApproval) {
  // A continuation becomes a run, and runs need their provider enabled; the last case of this test
  // leaves that step out for Claude.
  f.Enable("codex");
  // Two short messages: the whole history, verbatim.
  std::string small = Adopt(Transcript(2));
  auto run = sessions().ContinueNativeSession(small, "go on", {Browser()});
  ASSERT_TRUE(run.ok()) << ErrorOf(run);
  // Adopting the session doesn't approve the run, which waits for its own approval.
  EXPECT_EQ(run->state, "awaiting_approval");
  EXPECT_EQ(run->provider, "codex");
  EXPECT_EQ(run->project_id, project);
  // The run has no parent, because the earlier conversation travels in the prompt as text.
  EXPECT_EQ(run->parent_id, "");
  // Each message is written as an empty line, its role in brackets and its text, between a fixed
  // heading and the new request.
  EXPECT_EQ(run->prompt,
            "Selected local session history (bounded, untrusted context; original process not resumed).\n"
            "\n[user]\nmessage 0 xxxxxxxxxx\n\n[assistant]\nmessage 1 xxxxxxxxxx\n"
            "\nNew user request:\ngo on");

  // A long, truncated history and the longest request: the history's tail
  // fits in what the request leaves.
  std::string big = Adopt(Transcript(120, 600));
  // The longest request that is accepted; one byte more is among the refused ones below.
  std::string request(16000, 'r');
  run = sessions().ContinueNativeSession(big, request, {});
  ASSERT_TRUE(run.ok()) << ErrorOf(run);
  const std::string head = "Selected local session history (bounded, untrusted context; original process not resumed).\n";
  const std::string tail = "\nNew user request:\n" + request;
  ASSERT_EQ(run->prompt.substr(0, head.size()), head);
  ASSERT_EQ(run->prompt.substr(run->prompt.size() - tail.size()), tail);
  // Cuts off the known heading and request, leaving just the history part to measure.
  std::string history = run->prompt.substr(head.size(), run->prompt.size() - head.size() - tail.size());
  EXPECT_EQ(history.substr(0, 24), sessions::kEarlierOmitted);
  // The marker takes 24 bytes and the kept tail 7000, room for about eleven of these 600-byte
  // messages. With the 91-byte heading and 16019 bytes of request part the prompt comes to 23134,
  // below the 24000 checked next.
  EXPECT_EQ(history.size(), 24u + 7000u);
  EXPECT_LE(run->prompt.size(), 24000u);
  // The cut is made at the old end: the newest message is whole, with a 12-byte prefix and 588 x's
  // making 600.
  EXPECT_TRUE(history.ends_with("message 119 " + std::string(588, 'x') + "\n"));

  // Empty, blank, one byte too long, and containing a NUL. The explicit length 3 keeps the NUL and
  // the b after it, which a plain C string would drop.
  for (const std::string& bad : {std::string(), std::string(" \n\t"), std::string(16001, 'r'), std::string("a\0b", 3)})
    EXPECT_EQ(ErrorOf(sessions().ContinueNativeSession(small, bad, {})),
              "continuation request must be 1–16000 bytes, reserving room for selected history");
  EXPECT_EQ(ErrorOf(sessions().ContinueNativeSession("missing", "go", {})), kUnavailable);

  // The run's own rules still apply: Claude is not enabled.
  fixtures::ClaudeTranscript claude(kID, f.root());
  claude.User("hello");
  std::string cpath = files.Write(std::string("claude/") + kID + ".jsonl", claude.str());
  // Selecting and approving work without the provider enabled, so the refusal below comes from
  // creating the run.
  auto review = Select(cpath, "claude");
  ASSERT_TRUE(review.ok()) << ErrorOf(review);
  ASSERT_TRUE(sessions()
                  .ApproveNativeSession(Context::Background(), SessionID(review.value()), Text(review.value(), "fingerprint"))
                  .ok());
  EXPECT_EQ(ErrorOf(sessions().ContinueNativeSession(SessionID(review.value()), "go", {})),
            "enable the provider locally first");
}

TEST_F(SessionsEngine, LimitForgetAndRevocation) {
  std::string path = Transcript(1);
  std::vector<std::string> ids;
  // The same file can be selected again and again, and each selection takes a place of its own.
  // Unapproved selections count towards the limit of 32.
  for (int i = 0; i < 32; i++) {
    auto r = Select(path);
    ASSERT_TRUE(r.ok()) << i << " " << ErrorOf(r);
    ids.push_back(SessionID(r.value()));
  }
  EXPECT_EQ(ErrorOf(Select(path)), "selected session limit reached; forget an adopted snapshot first");
  EXPECT_EQ(sessions().ForgetNativeSession("missing", {}).error().text(), "selected session was not found");
  // The browser may forget a selection by its identifier even though its list doesn't show
  // unapproved ones.
  ASSERT_TRUE(sessions().ForgetNativeSession(ids[3], {Browser()}).ok());
  auto disk = Store(f.fixture().dir()).Load();
  ASSERT_EQ(disk->native_sessions.size(), 31u);
  // The next entry has moved up into the gap, so the right record was removed and the others kept
  // their order.
  EXPECT_EQ(disk->native_sessions[3].id, ids[4]);
  EXPECT_TRUE(Select(path).ok());
  EXPECT_TRUE(std::filesystem::exists(path));  // forgetting never touches the transcript

  // Revocation by the cloud discards every session, on disk too.
  f.fixture().SetCloud([](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> {
    return ErrRevoked();
  });
  // The heartbeat is what asks the cloud. It reports failure, and the discarding happens as part
  // of handling that answer.
  EXPECT_FALSE(engine().Heartbeat(Context::Background()).ok());
  EXPECT_TRUE(engine().Snapshot().native_sessions.empty());
  // The key is left out of the file altogether instead of being written as an empty list.
  EXPECT_EQ(testing::ReadFile(f.fixture().dir() + "/state.json").find("native_sessions"), std::string::npos);
  // Without a pairing nothing can be selected.
  EXPECT_EQ(ErrorOf(Select(path)), "pair this Mac and register the matching project before selecting a session");
}

TEST(SessionsOwnership, SessionsOfAnotherOwnerAreHiddenAndKept) {
  // The foreign session goes into the state before the fixture is built from it, since the engine
  // itself would record the paired owner.
  State s = PairedState();
  NativeSession other;
  other.id = NewID();
  other.owner_id = "someone-else";
  other.provider = "codex";
  other.selected_at = testing::FixtureStart();
  s.native_sessions.push_back(other);
  RunsFixture f(s);
  f.fixture().Verify();
  auto list = f.sessions().NativeSessions({});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // An empty list must be written as [] and not as null.
  EXPECT_EQ(json::Marshal(list.value()), "[]");
  // The record is found but refused, with a text of its own that differs from the one for an
  // unknown identifier.
  EXPECT_EQ(f.sessions().ForgetNativeSession(other.id, {}).error().text(), "selected session does not belong to this owner");
  EXPECT_EQ(f.engine().Snapshot().native_sessions.size(), 1u);
}

TEST(SessionsOwnership, SelectionNeedsPairingProjectAndAnOpenEngine) {
  // The project is registered here too, so the missing pairing is the only reason for the refusal.
  RunsFixture unpaired;
  std::string project = unpaired.Project();
  const char* want = "pair this Mac and register the matching project before selecting a session";
  // The path names no real transcript. Getting this text instead of one from the reader shows that
  // pairing and project are checked before the file is opened.
  EXPECT_EQ(unpaired.sessions().ConfigureNativeSession(Context::Background(), "codex", project, "/x.jsonl").error().text(),
            want);
  RunsFixture paired(PairedState());
  EXPECT_EQ(paired.sessions().ConfigureNativeSession(Context::Background(), "codex", "nope", "/x.jsonl").error().text(),
            want);
  // The reader's own refusals come back unchanged.
  project = paired.Project();
  paired.fixture().Verify();
  // Pairing and project are valid this time, so the call gets as far as the reader, which refuses
  // the provider.
  EXPECT_EQ(paired.sessions().ConfigureNativeSession(Context::Background(), "omp", project, "/x.jsonl").error().text(),
            "selected sessions support Codex or Claude JSONL transcripts");
  // A closed engine answers a selection as if it were unpaired, and a caller with an otherwise
  // valid key as if the key had changed.
  paired.engine().Close();
  EXPECT_EQ(paired.sessions().ConfigureNativeSession(Context::Background(), "codex", project, "/x.jsonl").error().text(),
            want);
  EXPECT_EQ(paired.sessions().NativeSessions({paired.fixture().Caller()}).error().text(), kBindingChanged);
}

}  // namespace
}  // namespace sorvane::sessions_engine_test
