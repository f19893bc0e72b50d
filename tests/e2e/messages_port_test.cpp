// Messages through the real executable and the real sqlite3: the owner
// connects a generated database and allows a conversation with the command
// line, the paired browser lists, pages and searches it on the bridge, the
// owner reads the same on the admin API, and either side disconnects.
#include <gtest/gtest.h>

#include "fixtures/messages_db.h"
#include "sorvane/core/json.h"
#include "sorvane/platform/platform.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::messages_port_test {
namespace {

// Connecting and allowing are two separate consents with their own prompts: this one opens the
// list of conversations, the next one the messages of a single conversation.
const char* kConnectConfirm =
    "Allow the paired app to list local conversation metadata from this Messages database? Bodies require a separate "
    "local conversation approval. Nothing is uploaded to Orlundy.\nType APPROVE to continue: ";
const char* kAllowConfirm =
    "Allow the paired app to read and search this conversation locally? Message text and participants stay on this "
    "Mac.\nType APPROVE to continue: ";

class MessagesService : public testing::PairedService {
 public:
  // Each test builds its own service, so a connection or an allowed conversation in one doesn't
  // carry over to the other.
  MessagesService() : testing::PairedService("MESSAGES", "messages-user") {}
};

constexpr const char* kGuid = "iMessage;-;+15550100";
// The GUID as a query value. The semicolons become %3B, and the plus must become %2B because a
// bare plus in a query is commonly read as a space.
constexpr const char* kEscaped = "iMessage%3B-%3B%2B15550100";

// Writes a database with one busy conversation and one empty one. The result is the writer's error
// text, and callers take an empty string as success.
std::string MakeDatabase(const std::string& path) {
  fixtures::MessagesDb db;
  int64_t alice = db.Handle("+15550100");
  int64_t bob = db.Handle("bob@example.com");
  // A display name that would move the terminal's cursor if printed as is.
  int64_t chat = db.Chat(kGuid, "Alice\x1b[2K", std::nullopt, {alice, bob});
  // This conversation has no messages. It is there so that the listing has a second entry.
  db.Chat("iMessage;+;chat-group", "Book club");
  // 150 messages are more than one page of 100, so paging has to happen. Only number 42 holds the
  // phrase searched for later; the others read "note 0", "note 1" and so on.
  for (int i = 0; i < 150; i++) db.Text(chat, i == 42 ? "The Blue Door at eight" : "note " + std::to_string(i), alice);
  return db.Write(path);
}

TEST(MessagesEndToEnd, ConnectAllowListPageAndDisconnectOnBothApis) {
  MessagesService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  std::string database = s.tmp() + "/chat.db";
  ASSERT_EQ(MakeDatabase(database), "");

  auto off = s.Bridge("GET", "/v1/messages/status");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body, json::Json::parse(R"({"enabled":false,"allowed_chats":[],"chats":[]})"));

  // A refusal stops before the call.
  auto refused = s.Cli({"messages", "connect", database}, "no\n");
  EXPECT_EQ(refused.exit_code, 1);
  // The path goes to stdout and the prompt to stderr, so the owner sees which database is meant
  // even when the answer is no.
  EXPECT_EQ(refused.out, "Local Messages database: " + database + "\n");
  EXPECT_EQ(refused.err, std::string(kConnectConfirm) + "Orlundy Sorvane: not approved\n");
  EXPECT_EQ(s.Bridge("GET", "/v1/messages/status").body["enabled"], false);

  auto connected = s.Cli({"messages", "connect", database}, "APPROVE\n");
  ASSERT_EQ(connected.exit_code, 0) << connected.err;
  EXPECT_EQ(connected.out, "Local Messages database: " + database + "\n");
  EXPECT_EQ(connected.err, kConnectConfirm);

  // Connecting is enough to show names and counts of both conversations, while `allowed` stays
  // false.
  auto listing = s.Bridge("GET", "/v1/messages/status");
  ASSERT_EQ(listing.status, 200) << listing.body;
  ASSERT_EQ(listing.body["chats"].size(), 2u);
  EXPECT_EQ(listing.body["chats"][0]["guid"], kGuid);
  EXPECT_EQ(listing.body["chats"][0]["count"], 150);
  EXPECT_EQ(listing.body["chats"][0]["allowed"], false);
  // The database is connected, so this error is about the conversation alone: the second consent
  // is still missing.
  EXPECT_EQ(s.Bridge("GET", std::string("/v1/messages/page?chat=") + kEscaped).body["error"],
            "Allow this conversation locally before reading its messages");

  // The owner sees who is behind the GUID, with the terminal controls
  // neutralised, before confirming.
  auto allowed = s.Cli({"messages", "allow", kGuid}, "APPROVE\n");
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(allowed.out, std::string("Conversation: ") + kGuid +
                             "\nName: \"Alice\\u001b[2K\"\nParticipants: \"+15550100, bob@example.com\"\n");
  EXPECT_EQ(allowed.err, kAllowConfirm);

  // The browser pages backwards and searches.
  auto first = s.Bridge("GET", std::string("/v1/messages/page?chat=") + kEscaped);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["messages"].size(), 100u);
  EXPECT_EQ(first.body["has_more"], true);
  // The cursor is taken from the reply and passed on unchanged as `before`, which is how a client
  // walks backwards.
  int64_t next = first.body["next"].get<int64_t>();
  auto second =
      s.Bridge("GET", std::string("/v1/messages/history?chat=") + kEscaped + "&before=" + std::to_string(next));
  ASSERT_EQ(second.status, 200) << second.body;
  // 150 less the 100 already read leaves 50. The size is taken from the body itself, since this
  // endpoint answers with a bare array where the page endpoint wraps its messages in an object.
  EXPECT_EQ(second.body.size(), 50u);
  // The query decodes to "blue DOOR" and must find "The Blue Door at eight", so case is ignored.
  auto search = s.Bridge("GET", std::string("/v1/messages/page?chat=") + kEscaped + "&q=blue%20DOOR");
  ASSERT_EQ(search.status, 200) << search.body;
  ASSERT_EQ(search.body["messages"].size(), 1u);
  EXPECT_EQ(search.body["messages"][0]["text"], "The Blue Door at eight");
  // `scanned` counts the messages looked at, not those that matched: 150 against one hit.
  EXPECT_EQ(search.body["scanned"], 150);
  // The text has the form of Go's strconv errors and is compared exactly, so another way of
  // parsing the number must still produce it.
  EXPECT_EQ(s.Bridge("GET", std::string("/v1/messages/page?chat=") + kEscaped + "&before=x").body["error"],
            "strconv.ParseInt: parsing \"x\": invalid syntax");
  // The review is the owner's alone.
  EXPECT_EQ(s.Bridge("GET", std::string("/v1/messages/review?guid=") + kEscaped).status, 404);

  // The registry's row follows the enrolment.
  EXPECT_EQ(s.Bridge("GET", "/v1/sources").body["sources"][0]["state"], "connected");

  auto gone = s.Bridge("POST", "/v1/messages/disconnect");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, json::Json::parse(R"({"disconnected":true})"));
  // The conversation was allowed earlier, yet the error is now about the connection, which is
  // therefore checked first.
  EXPECT_EQ(s.Bridge("GET", std::string("/v1/messages/page?chat=") + kEscaped).body["error"],
            "Connect Messages locally before reading conversations");

  // The owner's disconnect works the same, with nothing printed.
  ASSERT_EQ(s.Cli({"messages", "connect", database}, "APPROVE\n").exit_code, 0);
  // Surplus words are accepted here, whereas `connect` and `allow` answer them with a usage error.
  // The database was connected again just before, so there is something to disconnect.
  auto owner_gone = s.Cli({"messages", "disconnect", "ignored", "words"});
  EXPECT_EQ(owner_gone.exit_code, 0) << owner_gone.err;
  EXPECT_EQ(owner_gone.out, "");
  EXPECT_EQ(s.Bridge("GET", "/v1/messages/status").body["enabled"], false);
}

TEST(MessagesEndToEnd, CommandFormsAndRefusals) {
  MessagesService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  std::string database = s.tmp() + "/chat.db";
  ASSERT_EQ(MakeDatabase(database), "");
  auto home = HomeDir();
  ASSERT_TRUE(home.ok());
  // The path that `connect` uses when given none. The case below expects it to be unavailable, so
  // it holds only where the command sees this same home folder and can't open a Messages database
  // in it.
  std::string default_db = home.value() + "/Library/Messages/chat.db";

  // `out` shows how far a command got: usage errors print nothing, while the later failures come
  // after the path or GUID has been printed.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {"alone", {"messages"}, "",
       "usage: messages connect [ABSOLUTE_DATABASE] | messages allow CHAT_GUID | messages disconnect"},
      {"unknown", {"messages", "list"}, "", "unknown Messages command"},
      {"connect, two paths", {"messages", "connect", "/a", "/b"}, "", "usage: messages connect [ABSOLUTE_DATABASE]"},
      {"allow, no GUID", {"messages", "allow"}, "", "usage: messages allow CHAT_GUID"},
      {"allow, two GUIDs", {"messages", "allow", "a", "b"}, "", "usage: messages allow CHAT_GUID"},
      {"connect, relative", {"messages", "connect", "chat.db"}, "Local Messages database: chat.db\n",
       "Messages database must be an absolute local path"},
      {"connect, the default", {"messages", "connect"}, "Local Messages database: " + default_db + "\n",
       "Messages database is unavailable"},
      {"allow before connecting", {"messages", "allow", kGuid}, std::string("Conversation: ") + kGuid + "\n",
       "Connect Messages locally before reading conversations"},
  };
  for (const auto& c : cases) {
    // Every case is given APPROVE, so none can fail for want of consent. The prompt may come
    // before the error on stderr, so only the ending is compared.
    auto r = s.Cli(c.args, "APPROVE\n");
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(r.err.ends_with("Orlundy Sorvane: " + c.err + "\n")) << c.name << ": " << r.err;
  }

  // Connecting first lets the next command reach the lookup of the conversation; without it the
  // error would be the one about connecting.
  ASSERT_EQ(s.Cli({"messages", "connect", database}, "APPROVE\n").exit_code, 0);
  auto unknown = s.Cli({"messages", "allow", "iMessage;-;nobody"}, "APPROVE\n");
  EXPECT_EQ(unknown.exit_code, 1);
  // An unknown GUID stops the command before any name or participants are printed.
  EXPECT_EQ(unknown.out, "Conversation: iMessage;-;nobody\n");
  EXPECT_TRUE(unknown.err.ends_with("Orlundy Sorvane: conversation was not found\n")) << unknown.err;
  // Refusing after the review allows nothing.
  auto declined = s.Cli({"messages", "allow", kGuid}, "no\n");
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_EQ(s.Bridge("GET", "/v1/messages/status").body["allowed_chats"], json::Json::array());
}

}  // namespace
}  // namespace sorvane::messages_port_test
