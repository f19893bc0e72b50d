// The Messages readers against real sqlite3 on generated databases: the
// query bounds, literal quoting, the owner's sqlite3 settings, paging,
// search, rich text, dates, attachments, reactions and the listing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/messages_db.h"
#include "sorvane/core/time.h"
#include "sorvane/messages/archive.h"
#include "sorvane/messages/pages.h"
#include "sorvane/messages/query.h"
#include "support/testutil.h"

namespace sorvane::messages::messages_read_test {
namespace {

using namespace std::string_literals;
using fixtures::AppleNanos;
using fixtures::AppleSeconds;
using fixtures::ArchiveBody;
using fixtures::BrokenArchive;
using fixtures::BrokenArchiveBody;
using fixtures::DbMessage;
using fixtures::MacSchema;
using fixtures::MacSchemaName;
using fixtures::MessagesDb;
using fixtures::MessagesDbOptions;

const char* kSqlite3 = "/usr/bin/sqlite3";
const std::string kThumbsUp = "\xf0\x9f\x91\x8d";
const std::string kThumbsDown = "\xf0\x9f\x91\x8e";
const std::string kHeart = "\u2764\uFE0F";
const std::string kLaugh = "\xf0\x9f\x98\x82";
const std::string kQuestion = "\u2753";
const std::string kParty = "\xf0\x9f\x8e\x89";
const std::string kKeycapOne = "1\uFE0F\u20E3";

class MessagesReadTest : public ::testing::Test {
 protected:
  std::string Make(const MessagesDb& db, const std::string& name = "chat.db") {
    std::string path = dir / name;
    std::string failure = db.Write(path);
    EXPECT_EQ(failure, "");
    return path;
  }
  static ContextPtr PageContext() { return Context::WithTimeout(Context::Background(), kPageTimeLimit); }
  static Result<MessageHistoryPage> Page(const std::string& db, const std::string& chat, const std::string& search = "",
                                         int64_t before = 0) {
    return ReadMessagesPage(PageContext(), kSqlite3, db, chat, search, before);
  }
  static MessageHistoryPage MustPage(const std::string& db, const std::string& chat, const std::string& search = "",
                                     int64_t before = 0) {
    auto r = Page(db, chat, search, before);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : MessageHistoryPage{};
  }
  static const NativeMessage* Find(const MessageHistoryPage& page, const std::string& guid) {
    for (const auto& m : page.messages)
      if (m.guid == guid) return &m;
    return nullptr;
  }
  static std::vector<int64_t> Ids(const MessageHistoryPage& page) {
    std::vector<int64_t> ids;
    for (const auto& m : page.messages) ids.push_back(m.id);
    return ids;
  }

  testing::TempDir dir;
};

// Processes whose command line mentions `needle`.
std::vector<std::string> ProcessesMentioning(const std::string& needle) {
  auto ps = testing::RunProgram({"/bin/ps", "-eo", "pid=,args="});
  std::vector<std::string> found;
  size_t start = 0;
  while (start < ps.out.size()) {
    size_t end = ps.out.find('\n', start);
    if (end == std::string::npos) end = ps.out.size();
    std::string line = ps.out.substr(start, end - start);
    if (line.find(needle) != std::string::npos && line.find("/bin/ps") == std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

using testing::ScopedEnv;

// ---- the query runner ----

struct UserVersionRow {
  int64_t user_version = -1;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("user_version", s.user_version);
  }
};

TEST_F(MessagesReadTest, QueryOutcomesAndBounds) {
  MessagesDb db;
  int64_t chat = db.Chat("chat-a");
  db.Text(chat, "caf\xe9 au lait");  // stored bytes that are not UTF-8
  std::string path = Make(db);
  std::string not_db = dir / "notes.txt";
  testing::WriteFile(not_db, std::string(4096, 'n'));
  std::string no_tables = dir / "empty.db";
  ASSERT_EQ(fixtures::RunSqlite(no_tables, "CREATE TABLE other (x);"), "");

  struct Case {
    const char* name;
    std::string program, database, query;
    const char* error;  // nullptr: success
    size_t rows;
  };
  std::vector<Case> cases = {
      {"rows", kSqlite3, path, "select ROWID from chat", nullptr, 1},
      {"no rows print nothing", kSqlite3, path, "select ROWID from chat where 0", nullptr, 0},
      {"output just within the bound", kSqlite3, path, "select hex(zeroblob(1048000)) as ROWID_hex", nullptr, 1},
      {"output past the bound", kSqlite3, path, "select hex(zeroblob(1048600)) as x", kReadFailed, 0},
      {"missing table", kSqlite3, no_tables, "select ROWID from chat limit 1", kReadFailed, 0},
      {"not a database", kSqlite3, not_db, "select ROWID from chat limit 1", kReadFailed, 0},
      {"missing file", kSqlite3, dir / "missing.db", "select ROWID from chat", kReadFailed, 0},
      {"missing program", dir / "no-sqlite3", path, "select ROWID from chat", kReadFailed, 0},
      {"write refused", kSqlite3, path, "insert into chat (guid) values ('new')", kReadFailed, 0},
      {"pragma write refused", kSqlite3, path, "PRAGMA user_version=7", kReadFailed, 0},
      {"wrong member type", kSqlite3, path, "select 'one' as ROWID", kUnsupportedFormat, 0},
      {"two result sets", kSqlite3, path, "select 1 as ROWID; select 2 as ROWID", kUnsupportedFormat, 0},
  };
  for (const auto& c : cases) {
    std::vector<MessageIDRow> rows;
    auto st = MessageQuery(Context::Background(), c.program, c.database, c.query, rows);
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
      EXPECT_EQ(rows.size(), c.rows) << c.name;
    }
  }
  // Nothing was written, and text that is not UTF-8 reads with U+FFFD.
  std::vector<MessageChatRow> chats;
  ASSERT_TRUE(MessageQuery(Context::Background(), kSqlite3, path, "select ROWID as id, guid from chat", chats).ok());
  ASSERT_EQ(chats.size(), 1u);
  std::vector<UserVersionRow> version;
  ASSERT_TRUE(MessageQuery(Context::Background(), kSqlite3, path, "PRAGMA user_version", version).ok());
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].user_version, 0);
  auto page = MustPage(path, "chat-a");
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].text, "caf\xef\xbf\xbd au lait");
}

TEST_F(MessagesReadTest, OwnersSqlitercDoesNotChangeReads) {
  // The stand-in runs sqlite3 as an account without a password entry, which
  // finds its home through HOME: there it meets an rc file that sends all
  // output elsewhere.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  MessagesDb db(MessagesDbOptions{.wal = false});
  db.Chat("chat-1");
  db.Chat("chat-2");
  std::string path = Make(db);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::string home = dir / "home", out = dir / "out", diverted = dir / "out/diverted.json";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(out);
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  testing::WriteFile(home + "/.sqliterc", ".output " + diverted + "\n", 0644);
  ScopedEnv env("HOME", home);
  std::string fake = testing::BinaryPath("fake_sqlite3_unlisted_user");

  // Without the guard the rc file takes the output away.
  ChildProcess::Options o;
  o.program = fake;
  o.args = {"-readonly", "-json", path, "select ROWID from chat"};
  o.stdout_mode = ChildProcess::Out::Capture;
  ChildProcess::WaitOptions w;
  w.ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto plain = ChildProcess::Run(o, w);
  ASSERT_TRUE(plain.ok());
  if (!testing::Exists(diverted)) GTEST_SKIP() << "this sqlite3 does not take its home from HOME here";
  EXPECT_EQ(plain->out, "");
  std::filesystem::remove(diverted);

  std::vector<MessageIDRow> rows;
  auto st = MessageQuery(Context::Background(), fake, path, "select ROWID from chat order by ROWID", rows);
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_FALSE(testing::Exists(diverted));
}

TEST_F(MessagesReadTest, FifoInPlaceOfTheDatabaseIsKilledAtTheQueryBound) {
  // Opening a FIFO blocks until a writer comes: only the bound ends it.
  std::string fifo = dir / "chat.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<MessageIDRow> rows;
  auto start = std::chrono::steady_clock::now();
  auto st = MessageQuery(Context::Background(), kSqlite3, fifo, "select ROWID from chat", rows);
  double took = testing::SecondsSince(start);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kReadFailed);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 20.0);  // bounded, not hung
  EXPECT_TRUE(ProcessesMentioning(fifo).empty());

  // The caller's context ends it sooner, the same way.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  start = std::chrono::steady_clock::now();
  st = MessageQuery(ctx, kSqlite3, fifo, "select ROWID from chat", rows);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kReadFailed);
  EXPECT_LT(testing::SecondsSince(start), 2.5);
  EXPECT_TRUE(ProcessesMentioning(fifo).empty());
}

TEST_F(MessagesReadTest, OutsideValuesStayLiterals) {
  MessagesDb db;
  const std::string quoted = "iMessage;+;it's a 'chat'";
  const std::string injection = "x' or '1'='1";
  int64_t a = db.Chat(quoted, "Quotes"s);
  int64_t b = db.Chat("plain", "Plain"s);
  db.Text(a, "in the quoted chat");
  db.Text(b, "in the plain chat");
  std::string path = Make(db);

  auto ctx = Context::Background();
  EXPECT_TRUE(FindMessageChat(ctx, kSqlite3, path, quoted).ok());
  EXPECT_TRUE(FindMessageChat(ctx, kSqlite3, path, "plain").ok());
  for (const auto& [guid, want] : std::vector<std::pair<std::string, std::string>>{
           {injection, kChatNotFound},
           {"plain' --", kChatNotFound},
           {"pla\0in"s, kInvalidChatGuid},
           {std::string(257, 'g'), kInvalidChatGuid},
           {"", kInvalidChatGuid}}) {
    auto st = FindMessageChat(ctx, kSqlite3, path, guid);
    ASSERT_FALSE(st.ok()) << guid;
    EXPECT_EQ(st.error().text(), want) << guid;
  }

  auto page = MustPage(path, quoted);
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].text, "in the quoted chat");
  EXPECT_TRUE(MustPage(path, injection).messages.empty());
  auto nul = Page(path, "plain\0"s);
  ASSERT_FALSE(nul.ok());

  MessageSource src{path, {quoted, injection}, "gen"};
  auto status = MessagesStatusForSource(ctx, kSqlite3, src);
  ASSERT_TRUE(status.ok()) << status.error().text();
  ASSERT_EQ(status->chats.size(), 2u);
  EXPECT_EQ(status->chats[1].guid, quoted);
  EXPECT_TRUE(status->chats[1].allowed);
  EXPECT_FALSE(status->chats[0].allowed);
}

// ---- history pages ----

TEST_F(MessagesReadTest, PagesGoBackwardsAndHiddenRowsDoNotCount) {
  MessagesDb db;
  int64_t chat = db.Chat("chat-main");
  int64_t other = db.Chat("chat-other");
  int64_t alice = db.Handle("+15550001111");
  std::vector<int64_t> ids;
  for (int i = 1; i <= 250; i++) {
    ids.push_back(db.Text(chat, "message " + std::to_string(i), alice, i % 2));
    if (i % 10 == 0) db.Reaction(chat, "MSG-" + std::to_string(ids.back()), 2001, alice);
    if (i % 7 == 0) db.Text(other, "elsewhere");
  }
  std::string path = Make(db);
  std::vector<int64_t> newest_first(ids.rbegin(), ids.rend());

  auto p1 = MustPage(path, "chat-main");
  ASSERT_EQ(p1.messages.size(), 100u);
  EXPECT_EQ(Ids(p1), std::vector<int64_t>(newest_first.begin(), newest_first.begin() + 100));
  EXPECT_TRUE(p1.has_more);
  EXPECT_EQ(p1.next, newest_first[99]);
  EXPECT_EQ(p1.scanned, 100);
  EXPECT_FALSE(p1.search_limited);
  EXPECT_EQ(p1.messages[0].text, "message 250");
  EXPECT_EQ(p1.messages[0].sender, "+15550001111");
  EXPECT_EQ(p1.messages[0].from_me, 0);
  EXPECT_EQ(p1.messages[1].from_me, 1);

  auto p2 = MustPage(path, "chat-main", "", p1.next);
  EXPECT_EQ(Ids(p2), std::vector<int64_t>(newest_first.begin() + 100, newest_first.begin() + 200));
  EXPECT_TRUE(p2.has_more);
  auto p3 = MustPage(path, "chat-main", "", p2.next);
  EXPECT_EQ(Ids(p3), std::vector<int64_t>(newest_first.begin() + 200, newest_first.end()));
  EXPECT_FALSE(p3.has_more);
  EXPECT_EQ(p3.scanned, 50);
  EXPECT_EQ(p3.next, ids.front());

  auto past = MustPage(path, "chat-main", "", ids.front());
  EXPECT_TRUE(past.messages.empty());
  EXPECT_EQ(past.next, 0);
  EXPECT_EQ(past.scanned, 0);
  EXPECT_FALSE(past.has_more);
  EXPECT_TRUE(MustPage(path, "no-such-chat").messages.empty());

  auto bad = Page(path, "chat-main", "", -1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), kInvalidHistoryFilter);
  bad = Page(path, "chat-main", std::string(201, 'x'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), kInvalidHistoryFilter);
}

TEST_F(MessagesReadTest, SearchScansToItsLimit) {
  MessagesDb db;
  int64_t big = db.Chat("chat-big");
  int64_t small = db.Chat("chat-small");
  std::vector<int64_t> big_ids;
  for (int i = 1; i <= 5000; i++) big_ids.push_back(db.Text(big, "hello number " + std::to_string(i)));
  for (int i = 1; i <= 300; i++) db.Text(small, "small talk " + std::to_string(i));
  DbMessage rich;
  rich.text = "";
  rich.body = ArchiveBody("Only the Body knows about the \xc3\x89" "COLE trip");
  db.Add(small, rich);
  std::string path = Make(db);

  auto none = MustPage(path, "chat-big", "zebra");
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(none.scanned, 1000);
  EXPECT_TRUE(none.has_more);
  EXPECT_TRUE(none.search_limited);
  EXPECT_EQ(none.next, big_ids[big_ids.size() - 1000]);
  auto cont = MustPage(path, "chat-big", "zebra", none.next);
  EXPECT_EQ(cont.next, big_ids[big_ids.size() - 2000]);

  auto small_none = MustPage(path, "chat-small", "zebra");
  EXPECT_TRUE(small_none.messages.empty());
  EXPECT_EQ(small_none.scanned, 301);
  EXPECT_FALSE(small_none.has_more);
  EXPECT_FALSE(small_none.search_limited);

  auto caps = MustPage(path, "chat-big", "NUMBER 4999");
  ASSERT_EQ(caps.messages.size(), 1u);
  EXPECT_EQ(caps.messages[0].text, "hello number 4999");
  EXPECT_TRUE(caps.has_more);
  EXPECT_TRUE(caps.search_limited);

  auto body = MustPage(path, "chat-small", "\xc3\xa9" "cole");
  ASSERT_EQ(body.messages.size(), 1u);
  EXPECT_EQ(body.messages[0].text, "Only the Body knows about the \xc3\x89" "COLE trip");
  EXPECT_EQ(body.scanned, 301);

  auto full = MustPage(path, "chat-big", "hello");
  EXPECT_EQ(full.messages.size(), 100u);
  EXPECT_EQ(full.scanned, 100);
  EXPECT_TRUE(full.has_more);
  EXPECT_FALSE(full.search_limited);
}

TEST_F(MessagesReadTest, TextComesFromBodyWhenMissingOrEdited) {
  MessagesDb db;
  int64_t chat = db.Chat("chat-text");
  struct Case {
    const char* guid;
    std::optional<std::string> text;
    std::optional<std::string> body;
    int64_t edited, retracted;
    std::string want;
    int64_t rich_unavailable;
  };
  std::string oversized = ArchiveBody("cut off") + std::string(70000, '\x86');
  std::vector<Case> cases = {
      {"plain", "plain text"s, std::nullopt, 0, 0, "plain text", 0},
      {"keeps-text", "the text column"s, ArchiveBody("the body"), 0, 0, "the text column", 0},
      {"empty-text-body", ""s, ArchiveBody("from the body"), 0, 0, "from the body", 0},
      {"null-text-body", std::nullopt, ArchiveBody("null text, body \xf0\x9f\x8c\x8d"), 0, 0,
       "null text, body \xf0\x9f\x8c\x8d", 0},
      {"null-text-broken", std::nullopt, BrokenArchiveBody(BrokenArchive::NoPlus), 0, 0, "", 1},
      {"null-text-oversized", std::nullopt, oversized, 0, 0, "", 1},
      {"null-text-none", std::nullopt, std::nullopt, 0, 0, "", 0},
      {"empty-body", ""s, ""s, 0, 0, "", 0},
      {"edited", "first version"s, ArchiveBody("second version"), 700000000, 0, "second version", 0},
      {"edited-no-body", "first version"s, std::nullopt, 700000000, 0, "", 1},
      {"edited-broken", "first version"s, BrokenArchiveBody(BrokenArchive::InvalidUtf8), 700000000, 0, "", 1},
      {"negative-edit", "as stored"s, ArchiveBody("not used"), -5, 0, "as stored", 0},
      {"retracted", "unsent"s, ArchiveBody("unsent body"), 700000000, 700000100, "", 0},
  };
  for (const auto& c : cases) {
    DbMessage m;
    m.guid = c.guid;
    m.text = c.text;
    m.body = c.body;
    m.edited = c.edited;
    m.retracted = c.retracted;
    db.Add(chat, m);
  }
  std::string path = Make(db);
  auto page = MustPage(path, "chat-text");
  ASSERT_EQ(page.messages.size(), cases.size());
  for (const auto& c : cases) {
    const NativeMessage* m = Find(page, c.guid);
    ASSERT_NE(m, nullptr) << c.guid;
    EXPECT_EQ(m->text, c.want) << c.guid;
    EXPECT_EQ(m->rich_text_unavailable, c.rich_unavailable) << c.guid;
    EXPECT_EQ(m->edited, c.edited) << c.guid;
    EXPECT_EQ(m->retracted, c.retracted) << c.guid;
  }
}

TEST_F(MessagesReadTest, DatesInSecondsAndNanoseconds) {
  MessagesDb db;
  int64_t chat = db.Chat("chat-dates");
  const int64_t may1 = 1714555800;  // 2024-05-01T09:30:00Z
  struct Case {
    const char* guid;
    std::optional<int64_t> date;
    std::string want;
  };
  auto utc = [](int64_t unix) { return Time::FromUnix(unix).Format(); };
  std::vector<Case> cases = {
      {"seconds", AppleSeconds(may1), "2024-05-01T09:30:00Z"},
      {"nanoseconds", AppleNanos(may1), "2024-05-01T09:30:00Z"},
      {"nanoseconds-fraction", AppleNanos(may1) + 999999999, "2024-05-01T09:30:00Z"},
      {"zero", 0, "2001-01-01T00:00:00Z"},
      {"missing", std::nullopt, ""},
      {"before-2001", AppleNanos(878307200), "1997-10-31T14:13:20Z"},
      {"largest", INT64_MAX, utc(INT64_MAX / 1000000000 + fixtures::kAppleEpoch)},
      {"smallest", INT64_MIN, utc(INT64_MIN / 1000000000 + fixtures::kAppleEpoch)},
  };
  for (const auto& c : cases) {
    DbMessage m;
    m.guid = c.guid;
    m.text = c.guid;
    m.date = c.date;
    db.Add(chat, m);
  }
  std::string path = Make(db);
  auto page = MustPage(path, "chat-dates");
  for (const auto& c : cases) {
    const NativeMessage* m = Find(page, c.guid);
    ASSERT_NE(m, nullptr) << c.guid;
    EXPECT_EQ(m->sent_at, c.want) << c.guid;
  }
}

TEST_F(MessagesReadTest, AttachmentDetails) {
  MessagesDb db;
  int64_t chat = db.Chat("chat-files");
  int64_t photo = db.Text(chat, "photos");
  db.Attachment(photo, "~/Library/Messages/Attachments/ab/01/IMG_0001.HEIC"s, "image/heic"s, 123456);
  db.Attachment(photo, ""s, std::nullopt, std::nullopt);
  db.Attachment(photo, std::nullopt, "text/plain"s, -5);
  db.Attachment(photo, "/Users/me/" + std::string(600, 'd') + "/report.pdf", std::string(200, 'm'), 9);
  db.Attachment(photo, "~/Library/Messages/Attachments/ab/01/"s, "application/octet-stream"s, 1);
  int64_t many = db.Text(chat, "many files");
  for (int i = 1; i <= 25; i++) db.Attachment(many, "file-" + std::to_string(i) + ".txt", "text/plain"s, i);
  DbMessage unsent;
  unsent.guid = "unsent";
  unsent.text = "gone";
  unsent.retracted = 700000000;
  int64_t gone = db.Add(chat, unsent);
  db.Attachment(gone, "secret.png"s, "image/png"s, 10);
  std::string path = Make(db);

  auto page = MustPage(path, "chat-files");
  ASSERT_EQ(page.messages.size(), 3u);
  const NativeMessage& p = page.messages[2];
  EXPECT_EQ(p.attachments, 5);
  ASSERT_EQ(p.attachment_details.size(), 5u);
  EXPECT_EQ(json::Marshal(p.attachment_details[0]), R"({"name":"IMG_0001.HEIC","mime":"image/heic","bytes":123456})");
  EXPECT_EQ(json::Marshal(p.attachment_details[1]), R"({"name":"Attachment","mime":"","bytes":0})");
  EXPECT_EQ(json::Marshal(p.attachment_details[2]), R"({"name":"Attachment","mime":"text/plain","bytes":0})");
  EXPECT_EQ(p.attachment_details[3].name, "report.pdf");
  EXPECT_EQ(p.attachment_details[3].mime, std::string(120, 'm'));
  EXPECT_EQ(p.attachment_details[4].name, "01");

  const NativeMessage& m = page.messages[1];
  EXPECT_EQ(m.attachments, 25);
  ASSERT_EQ(m.attachment_details.size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(m.attachment_details[i].name, "file-" + std::to_string(i + 1) + ".txt");

  EXPECT_EQ(page.messages[0].attachments, 1);
  EXPECT_TRUE(page.messages[0].attachment_details.empty());
}

TEST_F(MessagesReadTest, ReactionsReplayIntoCurrentState) {
  MessagesDb db;
  int64_t chat = db.Chat("chat-react");
  int64_t alice = db.Handle("alice@example.com"), bob = db.Handle("+15550002222"), carol = db.Handle("carol");
  auto add = [&](const char* guid, const char* text, int64_t retracted = 0) {
    DbMessage m;
    m.guid = guid;
    m.text = text;
    m.retracted = retracted;
    return db.Add(chat, m);
  };
  add("G-1", "first");
  db.Reaction(chat, "G-1", 2001, alice);
  db.Reaction(chat, "G-1", 2001, bob);
  db.Reaction(chat, "G-1", 3001, alice);            // alice takes her like back
  db.Reaction(chat, "G-1", 2005, carol, 0, "");     // the whole message, no part
  add("G-2", "second");
  db.Reaction(chat, "G-2", 2000, carol);
  db.Reaction(chat, "G-2", 2001, carol);            // replaces carol's love
  db.Reaction(chat, "G-2", 2003, 0, 1);             // mine
  db.Reaction(chat, "G-2", 2001, bob);
  db.Reaction(chat, "G-2", 3000, bob);              // removing a love bob does not hold
  db.Reaction(chat, "G-2", 2001, 0, 0);             // no sender at all
  db.Reaction(chat, "G-2", 2007, alice);            // a kind without a reaction
  add("G-3", "unsent", 700000000);
  db.Reaction(chat, "G-3", 2000, alice);
  add("G-4", "fourth");
  db.Reaction(chat, "G-4", 2006, alice, 0, "p:0/", "lol"s);
  db.Reaction(chat, "G-4", 2006, bob, 0, "p:0/", kKeycapOne);
  db.Reaction(chat, "G-4", 2006, carol, 0, "p:1/", kParty);
  db.Reaction(chat, "G-4", 2002, alice, 0, "bp:");
  db.Reaction(chat, "G-4", 2001, bob, 0, "p:123456789/");
  db.Reaction(chat, "G-4", 2001, bob, 1, "p:2/");  // mine, whatever the handle
  db.Reaction(chat, "G-4", 3001, 0, 1, "p:2/");    // and taken back
  db.Reaction(chat, "G-OTHER", 2001, alice);
  std::string path = Make(db);

  auto page = MustPage(path, "chat-react");
  ASSERT_EQ(page.messages.size(), 4u);
  EXPECT_EQ(page.scanned, 4);
  using R = MessageReaction;
  EXPECT_EQ(Find(page, "G-1")->reactions, (std::vector<R>{{"message", kQuestion, 1, false}, {"p:0", kThumbsUp, 1, false}}));
  EXPECT_EQ(Find(page, "G-2")->reactions, (std::vector<R>{{"p:0", kThumbsUp, 2, false}, {"p:0", kLaugh, 1, true}}));
  EXPECT_TRUE(Find(page, "G-3")->reactions.empty());
  EXPECT_EQ(Find(page, "G-4")->reactions,
            (std::vector<R>{{"bp", kThumbsDown, 1, false}, {"p:0", kKeycapOne, 1, false}, {"p:1", kParty, 1, false}}));
  for (const auto& m : page.messages) EXPECT_FALSE(m.reactions_limited);
  EXPECT_NE(json::Marshal(page).find(R"("reactions":[{"part":"message","emoji":")" + kQuestion +
                                     R"(","count":1,"from_me":false})"),
            std::string::npos);
}

TEST_F(MessagesReadTest, TooManyReactionRowsAreNotEvaluated) {
  for (int rows : {5000, 5001}) {
    MessagesDb db;
    int64_t chat = db.Chat("chat-busy");
    db.Text(chat, "popular");
    db.Text(chat, "also here");
    for (int h = 1; h <= 7; h++) db.Handle("h" + std::to_string(h));
    db.Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
           ") INSERT INTO message (ROWID, guid, handle_id, associated_message_guid, associated_message_type) "
           "SELECT 100 + i, 'R-' || i, 1 + i % 7, 'p:0/MSG-1', 2001 FROM n;\n"
           "INSERT INTO chat_message_join (chat_id, message_id) SELECT 1, ROWID FROM message WHERE ROWID > 100;\n");
    std::string path = Make(db, "busy-" + std::to_string(rows) + ".db");
    auto page = MustPage(path, "chat-busy");
    ASSERT_EQ(page.messages.size(), 2u) << rows;
    const NativeMessage& popular = page.messages[1];
    if (rows == 5000) {
      EXPECT_EQ(popular.reactions, (std::vector<MessageReaction>{{"p:0", kThumbsUp, 7, false}}));
      EXPECT_FALSE(popular.reactions_limited);
    } else {
      EXPECT_TRUE(popular.reactions.empty());
      for (const auto& m : page.messages) EXPECT_TRUE(m.reactions_limited);
    }
  }
}

TEST_F(MessagesReadTest, SharedGuidsAreNoReactionTargets) {
  MessagesDbOptions o;
  o.schema = fixtures::MacSchema::Reduced;
  o.unique_message_guids = false;
  MessagesDb db(o);
  int64_t chat = db.Chat("chat-dup");
  int64_t other = db.Chat("chat-elsewhere");
  int64_t alice = db.Handle("alice");
  DbMessage m;
  m.text = "one of two";
  m.guid = "DUP";
  db.Add(chat, m);
  m.text = "two of two";
  db.Add(chat, m);
  m.text = "shared with another chat";
  m.guid = "SHARED";
  db.Add(chat, m);
  db.Add(other, m);
  db.Reaction(chat, "DUP", 2001, alice);
  db.Reaction(chat, "SHARED", 2001, alice);
  std::string path = Make(db);
  auto page = MustPage(path, "chat-dup");
  ASSERT_EQ(page.messages.size(), 3u);
  EXPECT_TRUE(page.messages[1].reactions.empty());
  EXPECT_TRUE(page.messages[2].reactions.empty());
  EXPECT_EQ(page.messages[0].reactions, (std::vector<MessageReaction>{{"p:0", kThumbsUp, 1, false}}));
}

TEST_F(MessagesReadTest, OlderSchemaWithoutOptionalColumns) {
  MessagesDbOptions o;
  o.schema = fixtures::MacSchema::Reduced;
  o.edits = o.reactions = o.custom_emoji = o.attachment_details = false;
  MessagesDb db(o);
  int64_t chat = db.Chat("chat-old");
  int64_t first = db.Text(chat, "hello from an old Mac");
  db.Attachment(first, std::nullopt);
  DbMessage rich;
  rich.body = ArchiveBody("old rich text");
  db.Add(chat, rich);
  std::string path = Make(db);
  auto page = MustPage(path, "chat-old");
  ASSERT_EQ(page.messages.size(), 2u);
  EXPECT_EQ(page.messages[0].text, "old rich text");
  EXPECT_EQ(page.messages[1].text, "hello from an old Mac");
  EXPECT_EQ(page.messages[1].attachments, 1);
  EXPECT_TRUE(page.messages[1].attachment_details.empty());
  EXPECT_EQ(json::Marshal(page.messages[1]).find("edited"), std::string::npos);
}

TEST_F(MessagesReadTest, RowsAtOrBelowZeroAreExaminedOnce) {
  MessagesDb db;
  int64_t chat = db.Chat("chat-odd");
  for (int64_t id = -12; id <= 2; id++) {
    DbMessage m;
    m.rowid = id;
    m.text = "row " + std::to_string(id);
    db.Add(chat, m);
  }
  std::string path = Make(db);
  auto page = MustPage(path, "chat-odd");
  std::vector<int64_t> want;
  for (int64_t id = 2; id >= -12; id--) want.push_back(id);
  EXPECT_EQ(Ids(page), want);
  EXPECT_EQ(page.scanned, 15);
  EXPECT_EQ(page.next, -12);
  EXPECT_FALSE(page.has_more);
}

TEST_F(MessagesReadTest, BatchOfLargestRowsFitsTheOutputBound) {
  // Each row holds the longest text, made of control characters that
  // sqlite3 writes as six bytes each, and the largest body (two hexadecimal
  // digits per byte): both selected for ten rows would be 2.3 MB.
  MessagesDb db;
  int64_t chat = db.Chat("chat-large");
  const std::string controls(16384, '\x01');
  const std::string body_text(16384, 'E');
  std::string body = ArchiveBody(body_text);
  body += std::string(65535 - body.size(), '\x86');
  std::string longer_body = body + std::string(10, '\x86');  // cut to 65,536 bytes: not decodable
  for (int i = 0; i < 12; i++) {
    DbMessage m;
    m.guid = "L-" + std::to_string(i);
    m.text = controls;
    m.body = i % 4 == 3 ? longer_body : body;
    m.edited = i % 2 ? 700000000 : 0;
    db.Add(chat, m);
  }
  std::string path = Make(db);

  auto raw = RunMessageQuery(Context::Background(), kSqlite3, path,
                             "select substr(text, 1, 16384) as text, hex(substr(attributedBody, 1, 65536)) as body "
                             "from message order by ROWID desc limit 10");
  ASSERT_FALSE(raw.ok()) << "the fixture no longer exceeds the output bound";

  auto page = MustPage(path, "chat-large");
  ASSERT_EQ(page.messages.size(), 12u);
  for (int i = 0; i < 12; i++) {
    const NativeMessage* m = Find(page, "L-" + std::to_string(i));
    ASSERT_NE(m, nullptr);
    if (i % 2 == 0) {
      EXPECT_EQ(m->text, controls) << i;
      EXPECT_EQ(m->rich_text_unavailable, 0) << i;
    } else if (i % 4 == 3) {
      EXPECT_EQ(m->text, "") << i;
      EXPECT_EQ(m->rich_text_unavailable, 1) << i;
    } else {
      EXPECT_EQ(m->text, body_text) << i;
      EXPECT_EQ(m->rich_text_unavailable, 0) << i;
    }
  }
}

TEST_F(MessagesReadTest, UnsentAndAttachmentOnlyMessages) {
  // How macOS 14 and later keep an unsent message: no text, no body, an
  // edit date and a summary listing the parts taken back.
  const int64_t edit = AppleNanos(1714556000);
  const std::string mark = fixtures::kAttachmentMark;
  struct Case {
    const char* guid;
    std::optional<std::string> text, body, summary;
    int64_t edited, retracted;
    std::string want;
    int64_t rich_unavailable, want_retracted;
  };
  std::vector<Case> cases = {
      {"unsent", std::nullopt, std::nullopt, fixtures::UnsentSummary(), edit, 0, "", 0, edit},
      {"unsent-empty-text", ""s, std::nullopt, fixtures::UnsentSummary(), edit, 0, "", 0, edit},
      {"unsent-two-parts", std::nullopt, std::nullopt, fixtures::UnsentSummary(2, {0, 1}), edit, 0, "", 0, edit},
      {"unsent-empty-body", std::nullopt, ""s, fixtures::UnsentSummary(), edit, 0, "", 0, edit},
      // One part of two taken back: what stays is shown.
      {"partly-unsent", std::nullopt, ArchiveBody("the part that stays"), fixtures::UnsentSummary(2, {1}), edit, 0,
       "the part that stays", 0, 0},
      {"edited", std::nullopt, ArchiveBody("second version"), fixtures::EditedSummary(edit), edit, 0, "second version",
       0, 0},
      {"edited-summary-without-unsent-parts", std::nullopt, std::nullopt, fixtures::EditedSummary(edit), edit, 0, "", 1,
       0},
      {"unsent-summary-cut", std::nullopt, std::nullopt, fixtures::UnsentSummary().substr(0, 30), edit, 0, "", 1, 0},
      {"summary-not-a-plist", std::nullopt, std::nullopt, "<plist><dict><key>rp</key></dict></plist>"s, edit, 0, "", 1,
       0},
      {"summary-without-edit", std::nullopt, std::nullopt, fixtures::UnsentSummary(), 0, 0, "", 0, 0},
      {"retracted-column", "gone"s, ArchiveBody("gone"), std::nullopt, edit, edit + 5, "", 0, edit + 5},
      {"only-attachment", mark, ArchiveBody(mark), std::nullopt, 0, 0, "", 0, 0},
      {"two-attachments", mark + mark, std::nullopt, std::nullopt, 0, 0, "", 0, 0},
      {"attachment-in-body", std::nullopt, ArchiveBody(mark), std::nullopt, 0, 0, "", 0, 0},
      {"attachment-with-caption", mark + "Look at this", ArchiveBody(mark + "Look at this"), std::nullopt, 0, 0,
       mark + "Look at this", 0, 0},
  };
  for (MacSchema schema : {MacSchema::Sonoma, MacSchema::Sequoia, MacSchema::Tahoe}) {
    MessagesDb db(MessagesDbOptions{.schema = schema});
    int64_t alice = db.Handle("+15550001111");
    int64_t chat = db.Chat("iMessage;-;+15550001111", std::nullopt, "+15550001111"s, {alice});
    for (const auto& c : cases) {
      DbMessage m;
      m.guid = c.guid;
      m.text = c.text;
      m.body = c.body;
      m.summary = c.summary;
      m.edited = c.edited;
      m.retracted = c.retracted;
      m.date = AppleNanos(1714555800);
      int64_t id = db.Add(chat, m);
      if (std::string(c.guid).find("attachment") != std::string::npos || std::string(c.guid) == "unsent")
        db.Attachment(id, "~/Library/Messages/Attachments/4f/15/AT-1/IMG_0042.HEIC"s, "image/heic"s, 2400000);
      db.Reaction(chat, c.guid, 2000, alice);
    }
    std::string path = Make(db, std::string(MacSchemaName(schema)) + ".db");
    auto page = MustPage(path, "iMessage;-;+15550001111");
    ASSERT_EQ(page.messages.size(), cases.size()) << MacSchemaName(schema);
    for (const auto& c : cases) {
      const NativeMessage* m = Find(page, c.guid);
      ASSERT_NE(m, nullptr) << c.guid;
      std::string where = std::string(MacSchemaName(schema)) + " " + c.guid;
      EXPECT_EQ(m->text, c.want) << where;
      EXPECT_EQ(m->rich_text_unavailable, c.rich_unavailable) << where;
      EXPECT_EQ(m->retracted, c.want_retracted) << where;
      EXPECT_EQ(m->edited, c.edited) << where;
      // Nothing of an unsent message is shown: no file details, no reactions.
      const bool gone = c.want_retracted > 0;
      EXPECT_EQ(m->reactions.empty(), gone) << where;
      if (m->attachments > 0) EXPECT_EQ(m->attachment_details.empty(), gone) << where;
    }
    // A search never finds the text an unsent message had.
    EXPECT_TRUE(MustPage(path, "iMessage;-;+15550001111", "gone").messages.empty()) << MacSchemaName(schema);
  }
}

// Processes started through a stand-in that notes each start.
class CountingSqlite {
 public:
  explicit CountingSqlite(const testing::TempDir& dir) : count_(dir / "starts") {
    path = dir / "sqlite3-counting";
    testing::WriteFile(path, "#!/bin/sh\necho start >> '" + count_ + "'\nexec /usr/bin/sqlite3 \"$@\"\n", 0755);
  }
  // Starts since the last call.
  int Take() {
    std::string starts = testing::Exists(count_) ? testing::ReadFile(count_) : "";
    std::filesystem::remove(count_);
    return static_cast<int>(std::count(starts.begin(), starts.end(), '\n'));
  }
  std::string path;

 private:
  std::string count_;
};

TEST_F(MessagesReadTest, APageOrAListingIsOneSqliteProcess) {
  MessagesDb db;
  int64_t alice = db.Handle("+15550001111");
  int64_t chat = db.Chat("iMessage;+;chat123456789", "Trip"s, "chat123456789"s, {alice});
  for (int i = 1; i <= 1500; i++) {
    int64_t id = db.Text(chat, "note " + std::to_string(i), alice, i % 2);
    if (i % 40 == 0) db.Attachment(id, "~/Library/Messages/Attachments/0" + std::to_string(i) + ".jpg", "image/jpeg"s, i);
    if (i % 9 == 0) db.Reaction(chat, "MSG-" + std::to_string(id), 2001, alice);
  }
  std::string path = Make(db);
  CountingSqlite counting(dir);
  auto ctx = PageContext();
  auto first = ReadMessagesPage(ctx, counting.path, path, "iMessage;+;chat123456789", "", 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->messages.size(), 100u);
  EXPECT_EQ(counting.Take(), 1) << "first page";
  size_t details = 0, reactions = 0;
  for (const auto& m : first->messages) details += m.attachment_details.size(), reactions += m.reactions.size();
  EXPECT_GT(details, 0u);
  EXPECT_GT(reactions, 0u);

  auto search = ReadMessagesPage(PageContext(), counting.path, path, "iMessage;+;chat123456789", "zebra", 0);
  ASSERT_TRUE(search.ok()) << search.error().text();
  EXPECT_EQ(search->scanned, 1000);
  EXPECT_EQ(counting.Take(), 1) << "search to its scan limit";

  auto listing = MessagesStatusForSource(Context::Background(), counting.path, MessageSource{path, {}, "gen"});
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  EXPECT_EQ(counting.Take(), 1) << "listing";
}

TEST_F(MessagesReadTest, EachStatementOfASessionKeepsTheQueryBounds) {
  MessagesDb db;
  db.Chat("chat-a");
  std::string path = Make(db);
  struct Step {
    const char* name;
    std::string statement;
    const char* error;  // nullptr: succeeds with `output`
    std::string output;
  };
  // One session runs the steps in order; after a failure every statement fails.
  std::vector<std::vector<Step>> sessions = {
      {{"rows", "select ROWID as id from chat", nullptr, "[{\"id\":1}]\n"},
       {"no rows print nothing", "select ROWID from chat where 0", nullptr, ""},
       {"output just within the bound", "select hex(zeroblob(1048000)) as x", nullptr, ""},
       {"a literal spanning lines stays a literal", "select 'a\n.shell touch " + dir / "ran" + "\nb' as x", nullptr,
        "[{\"x\":\"a\\n.shell touch " + dir / "ran" + "\\nb\"}]\n"},
       {"a tool command is refused", ".shell touch " + dir / "ran", kReadFailed, ""},
       {"still usable", "select 1 as id", nullptr, "[{\"id\":1}]\n"},
       {"output past the bound", "select hex(zeroblob(1048600)) as x", kReadFailed, ""},
       {"nothing after a failure", "select 1 as id", kReadFailed, ""}},
      {{"a failing statement", "select ROWID from no_such_table", kReadFailed, ""},
       {"nothing after it", "select 1 as id", kReadFailed, ""}},
      {{"a write", "insert into chat (guid) values ('new')", kReadFailed, ""}},
      {{"a statement past 3 seconds",
        "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) as n from "
        "(select x from c limit 4000000000)",
        kReadFailed, ""}},
  };
  for (const auto& steps : sessions) {
    auto session = MessageSession::Open(Context::Background(), kSqlite3, path);
    ASSERT_TRUE(session.ok());
    for (const auto& step : steps) {
      auto start = std::chrono::steady_clock::now();
      auto out = session.value()->Run(step.statement);
      if (step.error) {
        ASSERT_FALSE(out.ok()) << step.name;
        EXPECT_EQ(out.error().text(), step.error) << step.name;
      } else {
        ASSERT_TRUE(out.ok()) << step.name << ": " << out.error().text();
        if (!step.output.empty()) EXPECT_EQ(out.value(), step.output) << step.name;
      }
      if (std::string(step.name).find("3 seconds") != std::string::npos) {
        double took = testing::SecondsSince(start);
        EXPECT_GE(took, 2.9);
        EXPECT_LT(took, 20.0);  // bounded, not run to its end
      }
    }
  }
  EXPECT_FALSE(testing::Exists(dir / "ran"));
  std::vector<UserVersionRow> version;
  ASSERT_TRUE(MessageQuery(Context::Background(), kSqlite3, path, "PRAGMA user_version", version).ok());
  EXPECT_EQ(version.at(0).user_version, 0);

  // The caller's context ends a statement and the process with it.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto session = MessageSession::Open(ctx, kSqlite3, path);
  ASSERT_TRUE(session.ok());
  auto start = std::chrono::steady_clock::now();
  auto slow = session.value()->Run(
      "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) as n from "
      "(select x from c limit 4000000000)");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text(), kReadFailed);
  EXPECT_LT(testing::SecondsSince(start), 2.5);
  session.value().reset();
  EXPECT_TRUE(ProcessesMentioning(path).empty());

  // A database path that is not absolute never reaches the tool.
  EXPECT_FALSE(MessageSession::Open(Context::Background(), kSqlite3, "chat.db").ok());
}

TEST_F(MessagesReadTest, CraftedTapbacksStayShortAndFollowThePartRule) {
  MessagesDb db;
  int64_t chat = db.Chat("iMessage;-;+15550001111");
  int64_t other = db.Chat("iMessage;-;+15550002222");
  std::vector<int64_t> people;
  for (int h = 0; h < 12; h++) people.push_back(db.Handle("+1555000" + std::to_string(2000 + h)));
  DbMessage target;
  target.guid = "9A1C5B7E-2F4D-4E8A-B3C6-0D9E8F7A6B5C";
  target.text = "the photo from Saturday";
  db.Add(chat, target);
  db.Text(chat, "and another one");
  // About 2,000 stored targets of 1,000 characters and more in front of the
  // GUID: each would be 1 KiB of output if read back.
  db.Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO message (ROWID, guid, text, handle_id, date, associated_message_guid, associated_message_type) "
         "SELECT 1000 + i, 'CRAFT-' || i, 'Liked', 1 + i % 12, 0, "
         "'p:' || replace(hex(zeroblob(500)), '0', CASE WHEN i % 2 THEN '7' ELSE 'x' END) || '/" + target.guid +
         "', 2001 FROM n;\n"
         "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, 0 FROM message "
         "WHERE ROWID > 1000;\n");
  struct Part {
    std::string prefix;
    int64_t person;
    bool counted;
    std::string part;
  };
  std::vector<Part> parts = {
      {"p:0/", 0, true, "p:0"},          {"p:1/", 1, true, "p:1"},
      {"p:12/", 2, true, "p:12"},        {"p:00000007/", 3, true, "p:00000007"},
      {"p:99999999/", 4, true, "p:99999999"}, {"bp:", 5, true, "bp"},
      {"", 6, true, "message"},          {"p:123456789/", 7, false, ""},
      {"p:/", 8, false, ""},             {"p:1x/", 9, false, ""},
      {"p:1", 10, false, ""},            {"P:0/", 11, false, ""},
  };
  for (const auto& p : parts) db.Reaction(chat, target.guid, 2001, people[static_cast<size_t>(p.person)], 0, p.prefix);
  // The same GUID named from another conversation does not count here.
  db.Reaction(other, target.guid, 2003, people[0]);
  std::string path = Make(db);

  auto page = MustPage(path, "iMessage;-;+15550001111");
  ASSERT_EQ(page.messages.size(), 2u);
  const NativeMessage* m = Find(page, target.guid);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->reactions_limited);
  std::vector<MessageReaction> want;
  for (const auto& p : parts)
    if (p.counted) want.push_back({p.part, kThumbsUp, 1, false});
  std::sort(want.begin(), want.end(), [](const MessageReaction& a, const MessageReaction& b) { return a.part < b.part; });
  EXPECT_EQ(m->reactions, want);

  // Read back, the rows name the target by its place and the part, nothing else.
  auto cols = MessageColumns(Context::Background(), kSqlite3, path, "message");
  ASSERT_TRUE(cols.ok());
  auto query = ReactionQuery(cols.value(), "iMessage;-;+15550001111", {target.guid});
  ASSERT_TRUE(query.ok());
  auto raw = RunMessageQuery(Context::Background(), kSqlite3, path, query.value());
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  EXPECT_LT(raw->size(), 2000u);
  EXPECT_EQ(raw->find("xxxx"), std::string::npos);
}

TEST_F(MessagesReadTest, ReadsGoThroughTheIndexesAppleCreates) {
  // A long conversation among others, with Messages' statistics.
  for (MacSchema schema : {MacSchema::Sonoma, MacSchema::Sequoia, MacSchema::Tahoe}) {
    MessagesDb db(MessagesDbOptions{.schema = schema, .analyze = true});
    int64_t alice = db.Handle("+15550001111");
    int64_t chat = db.Chat("iMessage;-;+15550001111", std::nullopt, "+15550001111"s, {alice});
    for (int c = 0; c < 40; c++) db.Chat("iMessage;-;+1555000" + std::to_string(3000 + c));
    for (int i = 1; i <= 3000; i++) {
      int64_t id = db.Text(i % 3 ? chat : 2 + i % 40, "message " + std::to_string(i), alice, i % 2);
      if (i % 10 == 0) db.Reaction(i % 3 ? chat : 2 + i % 40, "MSG-" + std::to_string(id), 2000, alice);
    }
    std::string path = Make(db, std::string(MacSchemaName(schema)) + ".db");
    // Planned as a page plans it: in a session, from the schema it reads.
    auto session = MessageSession::Open(Context::Background(), kSqlite3, path);
    ASSERT_TRUE(session.ok());
    auto read = ReadMessageSchema(*session.value());
    ASSERT_TRUE(read.ok()) << read.error().text();
    const MessageSchema& sch = read.value();
    const std::string index =
        schema == MacSchema::Sonoma ? "message_idx_associated_message" : "message_idx_associated_message2";
    EXPECT_EQ(sch.reaction_index, index) << MacSchemaName(schema);
    struct Plan {
      const char* name;
      std::string query;
      std::vector<std::string> uses;  // each must appear in the plan
      bool in_order = false;          // rows come in index order, unsorted
    };
    std::vector<Plan> plans = {
        {"history batch", HistoryBatchQuery(sch.message, "iMessage;-;+15550001111", 2000, true).value(),
         {"sqlite_autoindex_chat_message_join_1 (chat_id=? AND message_id<?)"},
         true},
        {"reactions",
         ReactionQuery(sch.message, "iMessage;-;+15550001111", {"MSG-2990", "MSG-2980"}, sch.reaction_index).value(),
         {index + " (associated_message_guid=?)", index + " (associated_message_guid>? AND associated_message_guid<?)"}},
        {"listing", ChatListingQuery({"iMessage;-;+15550003001"}, sch.chat_message_join).value(),
         {"chat_message_join_idx_message_date_id_chat_id (chat_id=?)"}},
    };
    for (const auto& p : plans) {
      auto out = session.value()->Run("EXPLAIN QUERY PLAN " + p.query);
      ASSERT_TRUE(out.ok()) << p.name;
      std::string where = std::string(MacSchemaName(schema)) + " " + p.name + ":\n" + out.value();
      for (const auto& u : p.uses) EXPECT_NE(out->find(u), std::string::npos) << where << "\nlacks " << u;
      // Never a pass over every message or every join row, nor a sort of them.
      for (const char* scan : {"SCAN m\n", "SCAN m ", "SCAN message", "SCAN j\n", "SCAN j ", "SCAN chat_message_join",
                               "SCAN cm", "AUTOMATIC", "BLOOM"})
        EXPECT_EQ(out->find(scan), std::string::npos) << where << "\nhas " << scan;
      if (p.in_order) EXPECT_EQ(out->find("TEMP B-TREE"), std::string::npos) << where;
    }
  }
}

// ---- the connection ----

TEST_F(MessagesReadTest, ListingShowsRecentAndAllowedChats) {
  MessagesDb db;
  std::vector<int64_t> handles;
  for (int h = 0; h < 40; h++) handles.push_back(db.Handle("+1555000" + std::to_string(1000 + h)));
  for (int i = 1; i <= 300; i++) {
    std::string guid = i == 3 ? "chat-'3'" : "chat-" + std::to_string(i);
    std::optional<std::string> display, identifier = "id-" + std::to_string(i);
    std::vector<int64_t> members;
    if (i == 300) display = "Family \xf0\x9f\x91\xaa", members = {handles[0], handles[1], handles[2]};
    if (i == 299) display = "";
    if (i == 298) identifier = std::nullopt;
    if (i == 297) {
      display = "";
      for (int k = 0; k < 200; k++) *display += "\xc3\xa9";
    }
    if (i == 296) members = handles;
    int64_t chat = db.Chat(guid, display, identifier, members);
    if (i == 300)
      for (int k = 0; k < 3; k++) db.Text(chat, "hi");
  }
  std::string path = Make(db);
  MessageSource src{path, {"chat-290", "chat-5", "chat-'3'", "chat-unknown"}, "gen-1"};
  auto status = MessagesStatusForSource(Context::Background(), kSqlite3, src);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->allowed_chats, src.allowed_chats);
  ASSERT_EQ(status->chats.size(), 252u);
  for (int i = 0; i < 250; i++) EXPECT_EQ(status->chats[i].id, 300 - i);
  EXPECT_EQ(status->chats[250].id, 5);
  EXPECT_EQ(status->chats[251].guid, "chat-'3'");
  int allowed = 0;
  for (const auto& c : status->chats) allowed += c.allowed;
  EXPECT_EQ(allowed, 3);
  EXPECT_TRUE(status->chats[10].allowed);  // chat-290

  const MessageChat& family = status->chats[0];
  EXPECT_EQ(family.name, "Family \xf0\x9f\x91\xaa");
  EXPECT_EQ(family.participants, "+15550001000, +15550001001, +15550001002");
  EXPECT_EQ(family.count, 3);
  EXPECT_EQ(status->chats[1].name, "id-299");
  EXPECT_EQ(status->chats[2].name, "");
  EXPECT_EQ(status->chats[3].name.size(), 240u);  // 120 two-byte characters
  EXPECT_EQ(status->chats[4].participants.size(), 300u);
  EXPECT_EQ(status->chats[5].participants, "");
  EXPECT_EQ(status->chats[5].count, 0);

  std::string few = dir / "few.db";
  MessagesDb small;
  ASSERT_EQ(small.Write(few), "");
  auto empty = MessagesStatusForSource(Context::Background(), kSqlite3, MessageSource{few, {}, ""});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::Marshal(empty.value()), R"({"enabled":true,"allowed_chats":[],"chats":[]})");
}

TEST_F(MessagesReadTest, ListingOrdersChatsByTheirLastMessage) {
  // 300 chats whose row order says nothing about their activity: chat K's
  // last message is (K * 7919) % 300 minutes into the day, the first chats
  // were created long ago but some are busy, and a few kept their dates in
  // seconds (an older system) or have no messages at all.
  const int64_t day = 1714521600;  // 2024-05-01T00:00:00Z
  auto minute = [](int k) { return (k * 7919) % 300; };
  for (MacSchema schema : {MacSchema::Sonoma, MacSchema::Tahoe, MacSchema::Reduced}) {
    MessagesDb db(MessagesDbOptions{.schema = schema});
    int64_t alice = db.Handle("+15550001111");
    for (int k = 1; k <= 300; k++) {
      int64_t chat = db.Chat("iMessage;-;+1555010" + std::to_string(1000 + k), std::nullopt, std::nullopt, {alice});
      if (k % 50 == 0) continue;  // no messages
      for (int back : {90, 0}) {
        DbMessage m;
        m.text = "hello";
        m.handle = alice;
        int64_t unix = day + 60 * (minute(k) - back);
        m.date = k % 37 == 0 ? AppleSeconds(unix) : AppleNanos(unix);
        db.Add(chat, m);
      }
    }
    std::string path = Make(db, std::string(MacSchemaName(schema)) + ".db");
    // The most recent first; chats without messages after every dated one.
    std::vector<int> order;
    for (int k = 1; k <= 300; k++) order.push_back(k);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      bool ea = a % 50 == 0, eb = b % 50 == 0;
      if (ea != eb) return eb;
      if (ea) return a > b;
      return minute(a) != minute(b) ? minute(a) > minute(b) : a > b;
    });
    auto guid = [](int k) { return "iMessage;-;+1555010" + std::to_string(1000 + k); };
    // Allowed: one among the recent, one old chat, one without messages.
    int recent = order[3], old = order[270], empty = 100;
    MessageSource src{path, {guid(old), guid(recent), guid(empty), "iMessage;-;unknown"}, "gen"};
    auto status = MessagesStatusForSource(Context::Background(), kSqlite3, src);
    ASSERT_TRUE(status.ok()) << status.error().text();
    std::vector<std::string> want;
    for (int i = 0; i < 250; i++) want.push_back(guid(order[static_cast<size_t>(i)]));
    want.push_back(guid(old));
    want.push_back(guid(empty));
    std::vector<std::string> got;
    for (const auto& c : status->chats) got.push_back(c.guid);
    EXPECT_EQ(got, want) << MacSchemaName(schema);
    int allowed = 0;
    for (const auto& c : status->chats) allowed += c.allowed;
    EXPECT_EQ(allowed, 3) << MacSchemaName(schema);
    EXPECT_EQ(status->chats.front().count, 2) << MacSchemaName(schema);
  }
}

TEST_F(MessagesReadTest, PreparingASource) {
  MessagesDb db;
  db.Chat("chat-1");
  std::string path = Make(db);
  std::string link = dir / "link.db";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  std::string fifo = dir / "fifo.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string no_chat = dir / "nochat.db";
  ASSERT_EQ(fixtures::RunSqlite(no_chat, "CREATE TABLE handle (id TEXT);"), "");
  std::filesystem::create_directories(dir / "folder.db");

  auto ctx = Context::Background();
  auto a = PrepareMessageSource(ctx, kSqlite3, link);
  ASSERT_TRUE(a.ok()) << a.error().text();
  char* real = realpath(path.c_str(), nullptr);
  EXPECT_EQ(a->database, real);
  free(real);
  EXPECT_TRUE(a->allowed_chats.empty());
  EXPECT_EQ(a->generation.size(), 36u);
  auto b = PrepareMessageSource(ctx, kSqlite3, path);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->generation, b->generation);

  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"relative/chat.db", "Messages database must be an absolute local path"},
      {dir / "missing.db", "Messages database is unavailable"},
      {dir / "folder.db", "Messages database must be a regular local file"},
      {fifo, "Messages database must be a regular local file"},
      {no_chat, kReadFailed},
  };
  for (const auto& c : cases) {
    auto r = PrepareMessageSource(ctx, kSqlite3, c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
  }
  auto def = DefaultMessagesDatabase();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->substr(def->size() - 25), "/Library/Messages/chat.db");
  EXPECT_EQ((*def)[0], '/');
}

}  // namespace
}  // namespace sorvane::messages::messages_read_test
