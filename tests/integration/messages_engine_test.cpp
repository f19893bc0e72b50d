// The Messages connection over a real kernel with generated databases and
// the real sqlite3: enrolment, allowing, the listing, pages and search,
// disconnecting, revocation, reads discarded when their binding changed, and
// the bound that ends a read the database never answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/messages_db.h"
#include "sorvane/core/ids.h"
#include "sorvane/messages/pages.h"
#include "sorvane/messages/query.h"
#include "support/engine_fixture.h"

namespace sorvane::messages_engine_test {
namespace {

using testing::ErrorOf;

using testing::PairedState;

using namespace std::chrono_literals;
using fixtures::MessagesDb;
using testing::EngineFixture;

// One text covers a database that fails the enrolment probe and one that never answers, so the
// tests tell these apart by their setup and timing and not by the message.
const char* kReadFailed =
    "Messages cannot be read. Check the registered database and grant the sorvane Full Disk Access on this Mac";
const char* kNotConnected = "Connect Messages locally before reading conversations";
// Expected when the caller and enrolment were valid at the start of a read but no longer held at
// its end. kCallerChanged is for a caller whose key or origin already fails to match when the call
// arrives.
const char* kChangedDuringRead = "Messages connection changed during the read; reconnect and retry";
const char* kCallerChanged = "Health request binding changed; reconnect the paired Mac";

// A sqlite3 that holds the first query started after `Hold()` until
// `Release()`, so that a test can change the binding while a read runs.
class GatedSqlite {
 public:
  // The rename of `hold` to `held` is the gate: it can succeed for one process only, so one query
  // waits while later ones fail the `mv` and go straight to sqlite3. This lets a test enrol or
  // allow a chat while another read is held. `exec` replaces the shell, so no extra process stands
  // between the engine and sqlite3. The directory is put inside single quotes, so its path must
  // not contain one.
  explicit GatedSqlite(const testing::TempDir& dir) : dir_(dir.path()) {
    path = dir / "sqlite3-gate";
    testing::WriteFile(path,
                       "#!/bin/sh\n"
                       "if mv '" + dir_ + "/hold' '" + dir_ + "/held' 2>/dev/null; then\n"
                       "  : > '" + dir_ + "/started'\n"
                       "  while [ ! -e '" + dir_ + "/release' ]; do sleep 0.01; done\n"
                       "fi\n"
                       "exec /usr/bin/sqlite3 \"$@\"\n",
                       0755);
  }
  // Must be called after the setup calls that query the database, or one of those takes the hold
  // in place of the read under test. The old markers go first and `hold` is written last: a
  // leftover `release` would let the query through at once, and a leftover `started` would make
  // Started() return too early.
  void Hold() {
    std::filesystem::remove(dir_ + "/release");
    std::filesystem::remove(dir_ + "/started");
    testing::WriteFile(dir_ + "/hold", "");
  }
  // Waits until the held query has started.
  bool Started() {
    // 500 turns of 2 ms give the query at least one second to start. A false result means that no
    // query reached the gate in that time.
    for (int i = 0; i < 500; i++) {
      if (testing::Exists(dir_ + "/started")) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The script polls for this file about every 10 ms. It stays in place until the next Hold()
  // removes it.
  void Release() { testing::WriteFile(dir_ + "/release", ""); }
  std::string path;

 private:
  std::string dir_;
};

class MessagesEngine : public ::testing::Test {
 protected:
  MessagesEngine() : gate(dir), f(PairedState(), TestPlatform()) { f.Verify(); }
  // The body runs before the members are destroyed, so the engine closes while the gate script and
  // the temporary directory still exist.
  ~MessagesEngine() override { f.engine().Close(); }

  // Sends every query through the gate script, which acts as plain sqlite3 until Hold() is called.
  // The default database is a link that does not exist until a test creates it.
  Platform TestPlatform() {
    Platform p = Platform::Default();
    p.sqlite3 = gate.path;
    p.messages_database = dir / "default-link.db";
    return p;
  }
  MessagesService& messages() { return f.service().messages; }
  // Write() returns an error text, empty on success. EXPECT is used because a gtest ASSERT cannot
  // stand in a function that returns a value, so the path comes back even after a failed write.
  std::string Make(const MessagesDb& db, const std::string& name) {
    std::string path = dir / name;
    EXPECT_EQ(db.Write(path), "");
    return path;
  }
  // Chats "chat-1" ... "chat-N", chat-K holding K % 7 messages.
  std::string MakeChats(int n, const std::string& name = "chat.db") {
    MessagesDb db;
    int64_t alice = db.Handle("+15550100");
    int64_t bob = db.Handle("bob@example.com");
    for (int i = 1; i <= n; i++) {
      // Every third chat has no display name and every even one has no participants. Chat 299 is
      // thus named, has both handles and holds 299 % 7 = 5 messages, while chat 300 has neither
      // name nor participants and holds 6. The listing and source row tests depend on these
      // patterns.
      int64_t chat = db.Chat("chat-" + std::to_string(i), i % 3 ? std::optional<std::string>("Chat " + std::to_string(i))
                                                                 : std::nullopt,
                             "ident-" + std::to_string(i), i % 2 ? std::vector<int64_t>{alice, bob} : std::vector<int64_t>{});
      for (int k = 0; k < i % 7; k++) db.Text(chat, "hello " + std::to_string(k), alice);
    }
    return Make(db, name);
  }
  // Returns its own copy of the record, so a value kept from before a change can be compared with
  // one taken after it.
  std::optional<MessageSource> Enrolled() { return f.engine().Snapshot().messages; }

  // The order of these three matters. Members are built in the order declared, and TestPlatform(),
  // which runs while `f` is being built, reads both `dir` and `gate.path`.
  testing::TempDir dir;
  GatedSqlite gate;
  EngineFixture f;
};

// The refused paths come first and must leave the stored record as it was. The accepted ones then
// show that an empty path means the platform's default and that a link is stored as the file it
// leads to.
TEST_F(MessagesEngine, EnrolmentChecksThePathAndProbesTheDatabase) {
  std::string good = MakeChats(2);
  std::filesystem::create_symlink(good, dir / "default-link.db");
  std::filesystem::create_directories(dir / "folder");
  std::string no_chat = dir / "no-chat.db";
  // This is a valid SQLite file, so it passes the path checks and is turned down only by the probe
  // query.
  ASSERT_EQ(fixtures::RunSqlite(no_chat, "CREATE TABLE other (x);"), "");
  struct Case {
    std::string name, path, error;
  } cases[] = {
      {"relative", "chat.db", "Messages database must be an absolute local path"},
      {"missing", dir / "missing.db", "Messages database is unavailable"},
      {"directory", dir / "folder", "Messages database must be a regular local file"},
      {"without a chat table", no_chat, kReadFailed},
      {"the default, through its link", "", ""},
      {"named", good, ""},
  };
  for (const auto& c : cases) {
    auto before = Enrolled();
    EXPECT_EQ(ErrorOf(messages().Enroll(Context::Background(), c.path)), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(json::Marshal(Enrolled()), json::Marshal(before)) << c.name << ": state changed";
      continue;
    }
    auto now = Enrolled();
    ASSERT_TRUE(now) << c.name;
    // The expected path is made canonical too, because the temporary directory may itself be
    // reached through a link.
    EXPECT_EQ(now->database, std::filesystem::canonical(good).string()) << c.name;
    EXPECT_TRUE(now->allowed_chats.empty()) << c.name;
  }

  // Enrolling again drops the allowed list and changes the generation.
  ASSERT_TRUE(messages().AllowChat(Context::Background(), "chat-1").ok());
  auto first = Enrolled();
  ASSERT_EQ(first->allowed_chats.size(), 1u);
  ASSERT_TRUE(messages().Enroll(Context::Background(), good).ok());
  auto second = Enrolled();
  EXPECT_TRUE(second->allowed_chats.empty());
  // The path is the same both times, so the generation is what tells the new enrolment from the
  // old one.
  EXPECT_NE(second->generation, first->generation);
  EXPECT_FALSE(second->generation.empty());
  // The record persists where the state file keeps it.
  std::string file = testing::ReadFile(f.dir() + "/state.json");
  EXPECT_NE(file.find("\"messages\":{\"database\":"), std::string::npos) << file;
}

TEST_F(MessagesEngine, EnrolmentWorksUnpairedAndRefusesAPairingChangedMeanwhile) {
  std::string db = MakeChats(1);
  // Pairing changes while the probe runs.
  gate.Hold();
  std::thread enrol([&] {
    EXPECT_EQ(ErrorOf(messages().Enroll(Context::Background(), db)),
              "Pairing changed during Messages enrollment; retry locally");
  });
  // Waiting here ensures that the enrolment has already begun its probe under the old pairing.
  // Without the wait, the revocation could come first and the enrolment would simply succeed
  // unpaired.
  ASSERT_TRUE(gate.Started());
  f.SetCloud([](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> { return ErrRevoked(); });
  // The heartbeat carries the revoked answer into the engine, which drops the pairing. The call
  // itself reports failure, hence EXPECT_FALSE.
  EXPECT_FALSE(f.engine().Heartbeat(Context::Background()).ok());
  gate.Release();
  enrol.join();
  EXPECT_FALSE(Enrolled());
  // Unpaired now: enrolment needs no pairing.
  EXPECT_TRUE(messages().Enroll(Context::Background(), db).ok());
  EXPECT_TRUE(Enrolled());
}

TEST_F(MessagesEngine, AllowingChecksTheGuidAndTheList) {
  EXPECT_EQ(ErrorOf(messages().AllowChat(Context::Background(), "chat-1")), kNotConnected);
  MessagesDb db;
  for (int i = 0; i < 34; i++) db.Chat("chat-" + std::to_string(i));
  db.Chat("it's;-;'quoted'");
  db.Chat("nul-free");
  ASSERT_TRUE(messages().Enroll(Context::Background(), Make(db, "chat.db")).ok());
  // The GUID with a NUL is built with an explicit length of 8, since a plain literal would end at
  // "nul" and test a different string. The quoted cases show that a GUID reaches the query as
  // data: one with quotes finds its chat, and one shaped like a condition finds nothing.
  struct Case {
    std::string name, guid, error;
  } cases[] = {
      {"empty", "", "invalid conversation GUID"},
      {"257 bytes", std::string(257, 'g'), "invalid conversation GUID"},
      {"NUL", std::string("nul\0free", 8), "invalid conversation GUID"},
      {"not in the database", "chat-99", "conversation was not found"},
      {"quote matched literally", "it's;-;'quoted'", ""},
      {"a quote does not widen the match", "x' or '1'='1", "conversation was not found"},
      {"again", "it's;-;'quoted'", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(messages().AllowChat(Context::Background(), c.guid)), c.error) << c.name;
  // The quoted GUID was allowed twice but is stored once.
  EXPECT_EQ(Enrolled()->allowed_chats, std::vector<std::string>{"it's;-;'quoted'"});
  // Chats 0 to 30 add 31 entries to the one already allowed, which makes exactly 32.
  for (int i = 0; i < 31; i++) ASSERT_TRUE(messages().AllowChat(Context::Background(), "chat-" + std::to_string(i)).ok());
  EXPECT_EQ(Enrolled()->allowed_chats.size(), 32u);
  // chat-33 exists in the database, so the refusal can only come from the limit and not from the
  // lookup.
  EXPECT_EQ(ErrorOf(messages().AllowChat(Context::Background(), "chat-33")), "at most 32 conversations can be allowed");
  EXPECT_TRUE(messages().AllowChat(Context::Background(), "chat-0").ok()) << "an allowed GUID is still accepted";
  EXPECT_EQ(Enrolled()->allowed_chats.size(), 32u);
}

TEST_F(MessagesEngine, AllowingFailsWhenTheEnrolmentChangesMeanwhile) {
  std::string db = MakeChats(3);
  ASSERT_TRUE(messages().Enroll(Context::Background(), db).ok());
  gate.Hold();
  std::thread allow([&] {
    EXPECT_EQ(ErrorOf(messages().AllowChat(Context::Background(), "chat-1")), "Messages enrollment changed");
  });
  ASSERT_TRUE(gate.Started());
  // The held query belongs to AllowChat, so this enrolment's own probe passes the gate. It enrols
  // the same file again, which shows that an unchanged path is not enough for the pending
  // AllowChat to be accepted.
  ASSERT_TRUE(messages().Enroll(Context::Background(), db).ok());
  gate.Release();
  allow.join();
  EXPECT_TRUE(Enrolled()->allowed_chats.empty());
}

TEST_F(MessagesEngine, ListingShowsTheNewestAndEveryAllowedChat) {
  // Without an enrolment the status call still succeeds and reports an empty, disabled connection,
  // unlike Page() and AllowChat(), which fail with kNotConnected.
  auto none = messages().ConnectionStatus(Context::Background(), {f.Caller()});
  ASSERT_TRUE(none.ok()) << ErrorOf(none);
  EXPECT_EQ(json::Marshal(none.value()), R"({"enabled":false,"allowed_chats":[],"chats":[]})");

  // Chat K's messages come after those of every chat before it; 42 chats
  // (K a multiple of 7) have none. The 250 with the latest last message are
  // the chats with messages but the 8 oldest of them (1 to 9 without 7).
  ASSERT_TRUE(messages().Enroll(Context::Background(), MakeChats(300)).ok());
  // One of each kind: chat-21 has no messages, chat-2 has messages too old for the newest 250, and
  // chat-299 is among the newest already. They are allowed out of numeric order so that the check
  // below also proves that the order of allowing is kept.
  for (const char* g : {"chat-21", "chat-2", "chat-299"}) ASSERT_TRUE(messages().AllowChat(Context::Background(), g).ok());
  auto st = messages().ConnectionStatus(Context::Background(), {f.Caller()});
  ASSERT_TRUE(st.ok()) << ErrorOf(st);
  EXPECT_TRUE(st->enabled);
  EXPECT_EQ(st->allowed_chats, (std::vector<std::string>{"chat-21", "chat-2", "chat-299"}));
  // The 250 newest plus chat-2 and chat-21 make 252. chat-299 is allowed as well but must not
  // appear a second time.
  ASSERT_EQ(st->chats.size(), 252u);
  EXPECT_EQ(st->chats.front().guid, "chat-300");
  EXPECT_EQ(st->chats[249].guid, "chat-10");
  EXPECT_EQ(st->chats[250].guid, "chat-2") << "allowed, with older messages";
  EXPECT_EQ(st->chats[251].guid, "chat-21") << "allowed, without messages";
  int allowed = 0;
  for (const auto& c : st->chats) allowed += c.allowed;
  EXPECT_EQ(allowed, 3);
  const MessageChat& c299 = st->chats[1];
  EXPECT_EQ(c299.guid, "chat-299");
  EXPECT_TRUE(c299.allowed);
  EXPECT_EQ(c299.name, "Chat 299");
  EXPECT_EQ(c299.participants, "+15550100, bob@example.com");
  EXPECT_EQ(c299.count, 299 % 7);
  const MessageChat& c300 = st->chats[0];
  EXPECT_EQ(c300.name, "ident-300") << "no display name: the chat identifier";
  EXPECT_EQ(c300.participants, "");
  // The admin sees the same listing.
  auto admin = messages().ConnectionStatus(Context::Background(), {});
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(json::Marshal(admin.value()), json::Marshal(st.value()));
}

TEST_F(MessagesEngine, PagesReadOnlyAllowedConversations) {
  MessagesDb db;
  int64_t alice = db.Handle("+15550100");
  int64_t chat = db.Chat("chat-a");
  db.Chat("chat-b");
  for (int i = 0; i < 250; i++) db.Text(chat, i == 7 ? "Lunch at noon?" : "message " + std::to_string(i), alice);
  std::string path = Make(db, "chat.db");
  EXPECT_EQ(ErrorOf(messages().Page(Context::Background(), {}, "chat-a", "", 0)), kNotConnected);
  ASSERT_TRUE(messages().Enroll(Context::Background(), path).ok());
  ASSERT_TRUE(messages().AllowChat(Context::Background(), "chat-a").ok());

  // chat-b exists and chat-z does not, yet both get the same answer, so a caller cannot learn from
  // it which conversations the database holds. The bad filters use the allowed chat-a, so that
  // only the filter can be the cause of the refusal.
  struct Case {
    std::string name, chat, search;
    int64_t before;
    std::string error;
  } refusals[] = {
      {"not allowed", "chat-b", "", 0, "Allow this conversation locally before reading its messages"},
      {"unknown", "chat-z", "", 0, "Allow this conversation locally before reading its messages"},
      {"negative cursor", "chat-a", "", -1, "invalid history filter"},
      {"long search", "chat-a", std::string(201, 'a'), 0, "invalid history filter"},
      {"search not UTF-8", "chat-a", "caf\xe9", 0, "invalid history filter"},
      {"search with NUL", "chat-a", std::string("a\0b", 3), 0, "invalid history filter"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(ErrorOf(messages().Page(Context::Background(), {f.Caller()}, c.chat, c.search, c.before)), c.error)
        << c.name;

  // Three pages: 100, 100, 50.
  std::vector<size_t> sizes;
  // Zero asks for the first page without a cursor. Each later turn passes back the `next` value of
  // the page before it.
  int64_t before = 0;
  for (bool more = true; more;) {
    auto page = messages().Page(Context::Background(), {f.Caller()}, "chat-a", "", before);
    ASSERT_TRUE(page.ok()) << ErrorOf(page);
    sizes.push_back(page->messages.size());
    more = page->has_more;
    before = page->next;
    // Stops the loop if `has_more` never turns false; a fourth page would already be a failure.
    ASSERT_LE(sizes.size(), 3u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));

  // The search ignores letter case: "LUNCH" must find the single "Lunch at noon?" among 250
  // messages.
  auto found = messages().History(Context::Background(), {}, "chat-a", "LUNCH", 0);
  ASSERT_TRUE(found.ok()) << ErrorOf(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].text, "Lunch at noon?");
  EXPECT_EQ((*found)[0].sender, "+15550100");

  auto stale = f.Caller();
  stale.access_key = "other";
  EXPECT_EQ(ErrorOf(messages().Page(Context::Background(), {stale}, "chat-a", "", 0)), kCallerChanged);
}

// Each case starts a read, holds it inside sqlite3, changes the binding from the main thread and
// then lets the read finish. The query itself succeeds, so the error shows that the binding is
// checked again after the query and the result thrown away.
TEST_F(MessagesEngine, ReadsAreDiscardedWhenTheBindingChanges) {
  std::string path = MakeChats(5);
  struct Case {
    std::string name;
    bool page;  // a history page, else the listing
    std::function<void()> change;
  } cases[] = {
      {"listing, re-enrolled", false, [&] { ASSERT_TRUE(messages().Enroll(Context::Background(), path).ok()); }},
      {"page, another conversation allowed", true,
       [&] { ASSERT_TRUE(messages().AllowChat(Context::Background(), "chat-2").ok()); }},
      {"page, key rotated", true, [&] { ASSERT_TRUE(f.engine().RotateBridge().ok()); }},
      {"listing, disconnected", false, [&] { ASSERT_TRUE(messages().Forget({}).ok()); }},
  };
  for (const auto& c : cases) {
    f.Verify();
    // Enrolling afresh in each turn clears the allowed list left by the previous case, so each one
    // starts with chat-1 alone.
    ASSERT_TRUE(messages().Enroll(Context::Background(), path).ok());
    ASSERT_TRUE(messages().AllowChat(Context::Background(), "chat-1").ok());
    gate.Hold();
    std::string error;
    // The browser reads for the key rotation (the owner's reads do not
    // depend on the key); the admin reads for the others.
    Callers callers;
    // The case is picked by the word "key" in its name, so renaming a case can change who does the
    // reading.
    if (c.name.find("key") != std::string::npos) callers = {f.Caller()};
    std::thread read([&] {
      error = c.page ? ErrorOf(messages().Page(Context::Background(), callers, "chat-1", "", 0))
                     : ErrorOf(messages().ConnectionStatus(Context::Background(), callers));
    });
    ASSERT_TRUE(gate.Started()) << c.name;
    c.change();
    gate.Release();
    // `error` is written by the reading thread, so it may be looked at only after the join.
    read.join();
    EXPECT_EQ(error, kChangedDuringRead) << c.name;
    // One case rotates the key, so the fixture's copy is brought up to date before the next turn
    // uses it.
    f.pairing.bridge_key = f.engine().Snapshot().pairing->bridge_key;
  }
}

TEST_F(MessagesEngine, DisconnectingForgetsTheDatabaseAndItsSourceRow) {
  ASSERT_TRUE(messages().Enroll(Context::Background(), MakeChats(2)).ok());
  ASSERT_TRUE(f.sources().RequestSource("messages", {}).ok());
  ASSERT_TRUE(f.sources().RequestSource("apple-notes", {}).ok());
  auto stale = f.Caller();
  stale.origin = "https://elsewhere.example";
  // A refused caller must change nothing, so the enrolment is checked again right after.
  EXPECT_EQ(ErrorOf(messages().Forget({stale})), kCallerChanged);
  EXPECT_TRUE(Enrolled());
  ASSERT_TRUE(messages().Forget({f.Caller()}).ok());
  EXPECT_FALSE(Enrolled());
  auto sources = f.engine().Snapshot().native_sources;
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].id, "apple-notes");
  auto st = messages().ConnectionStatus(Context::Background(), {});
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->enabled);
}

TEST_F(MessagesEngine, RevocationForgetsTheDatabase) {
  ASSERT_TRUE(messages().Enroll(Context::Background(), MakeChats(2)).ok());
  ASSERT_TRUE(messages().AllowChat(Context::Background(), "chat-1").ok());
  f.SetCloud([](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> { return ErrRevoked(); });
  EXPECT_FALSE(f.engine().Heartbeat(Context::Background()).ok());
  EXPECT_FALSE(Enrolled());
  EXPECT_FALSE(f.engine().Snapshot().pairing.has_value());
  // With no caller given, the refusal comes from the missing enrolment and not from a check of the
  // caller.
  EXPECT_EQ(ErrorOf(messages().Page(Context::Background(), {}, "chat-1", "", 0)), kNotConnected);
}

TEST_F(MessagesEngine, AReadOfAFifoEndsAtTheQueryBound) {
  std::string path = MakeChats(2);
  ASSERT_TRUE(messages().Enroll(Context::Background(), path).ok());
  ASSERT_TRUE(messages().AllowChat(Context::Background(), "chat-1").ok());
  // The enrolled file becomes a FIFO nobody writes: opening it blocks.
  std::string fifo = dir / "swap.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The swap has to follow the enrolment, which accepts regular files only. The rename keeps the
  // path the same, so the stored record still matches and the read goes as far as sqlite3.
  ASSERT_EQ(rename(fifo.c_str(), path.c_str()), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(messages().ConnectionStatus(Context::Background(), {})), kReadFailed);
  auto listing = std::chrono::steady_clock::now() - start;
  // The lower limit proves that the read really blocked and did not fail at once for some other
  // reason. The upper one leaves room for a slow machine.
  EXPECT_GE(listing, 3s) << "ended before its bound";
  EXPECT_LT(listing, 15s) << "not ended at its bound";
  // The page's first query meets the same bound.
  EXPECT_EQ(ErrorOf(messages().Page(Context::Background(), {}, "chat-1", "", 0)), kReadFailed);
  // Lists the full command line of every process. A sqlite3 left blocked on the FIFO would still
  // show the database path followed by its next argument.
  auto ps = testing::RunProgram({"/bin/ps", "-eo", "args="});
  EXPECT_EQ(ps.out.find(path + " "), std::string::npos) << "a sqlite3 outlived its read:\n" << ps.out;
}

TEST_F(MessagesEngine, TheMessagesSourceRowFollowsTheEnrolment) {
  // Takes the engine lock for one lookup and frees it on return, so the calls between the checks
  // run without it, and each use sees the current state.
  auto row = [&] {
    auto l = f.engine().Lock();
    return f.sources().SourceStatus(l, "messages");
  };
  EXPECT_EQ(row().state, "disconnected");
  std::string path = MakeChats(120);
  ASSERT_TRUE(messages().Enroll(Context::Background(), path).ok());
  EXPECT_EQ(row().state, "connected");
  EXPECT_TRUE(row().enabled);
  auto read = f.sources().SourceMetadata(Context::Background(), "messages", {f.Caller()});
  ASSERT_TRUE(read.ok()) << ErrorOf(read);
  // 120 chats exceed the 100 records returned here, so `truncated` must be set. The listing in
  // ConnectionStatus has a larger limit.
  ASSERT_EQ(read->records.size(), 100u);
  EXPECT_TRUE(read->truncated);
  // The record carries a hash of the GUID in place of the GUID itself.
  EXPECT_EQ(read->records[0].id, HashWorkflow(std::string("chat-120")));
  EXPECT_EQ(read->records[0].title, "Conversation");  // chat-120 has no display name
  // chat-119 holds no messages, as 119 % 7 is 0, and is still expected second, so these records
  // are not ordered by last message as the listing is.
  EXPECT_EQ(read->records[1].title, "Chat 119");
  // Disconnecting the source ends the enrolment.
  ASSERT_TRUE(f.sources().DisconnectSource("messages", {}).ok());
  EXPECT_FALSE(Enrolled());
  EXPECT_EQ(row().state, "disconnected");
}

TEST_F(MessagesEngine, ApprovingTheMessagesSourceEnrolsTheDefaultDatabase) {
  std::string path = MakeChats(3);
  // The link must exist before the approval, because approving enrols whatever the default path
  // leads to at that moment.
  std::filesystem::create_symlink(path, dir / "default-link.db");
  ASSERT_TRUE(f.sources().RequestSource("messages", {}).ok());
  auto review = f.sources().SourceApproval("messages");
  ASSERT_TRUE(review.ok());
  // `text` holds the value as raw JSON, so it is parsed to remove the quoting before being handed
  // back as the approval's fingerprint.
  std::string fp = json::Parse(review->at("fingerprint").text)->get<std::string>();
  auto row = f.sources().ApproveSource(Context::Background(), "messages", fp, "");
  ASSERT_TRUE(row.ok()) << ErrorOf(row);
  EXPECT_EQ(row->state, "connected");
  ASSERT_TRUE(Enrolled());
  EXPECT_EQ(Enrolled()->database, std::filesystem::canonical(path).string());

  // A metadata read discarded by a re-enrolment made while it ran.
  gate.Hold();
  std::string error;
  std::thread reading([&] { error = ErrorOf(f.sources().SourceMetadata(Context::Background(), "messages", {})); });
  ASSERT_TRUE(gate.Started());
  // The same file is enrolled again, and the held read is still discarded. The error speaks of the
  // source approval because the read came through the sources and not through the Messages calls.
  ASSERT_TRUE(messages().Enroll(Context::Background(), path).ok());
  gate.Release();
  reading.join();
  EXPECT_EQ(error, "source approval changed during the read");
}

}  // namespace
}  // namespace sorvane::messages_engine_test
