// The Messages endpoints on both APIs: which API reaches which operation,
// request decoding, the page query values and the replies' shapes.
#include <gtest/gtest.h>

#include "fixtures/messages_db.h"
#include "sorvane/http/routes.h"
#include "support/engine_fixture.h"

namespace sorvane::messages_routes_test {
namespace {

using testing::PairedState;

using testing::EngineFixture;

class MessagesRoutes : public ::testing::Test {
 protected:
  MessagesRoutes() : f(PairedState()), routes(http::BuildRoutes(f.service())) {
    f.Verify();
    fixtures::MessagesDb db;
    int64_t alice = db.Handle("+15550100");
    int64_t chat = db.Chat("iMessage;-;+15550100", "Alice", std::nullopt, {alice});
    db.Chat("iMessage;+;chat-other");
    for (int i = 0; i < 3; i++) db.Text(chat, "hi " + std::to_string(i), alice);
    database = dir / "chat.db";
    EXPECT_EQ(db.Write(database), "");
  }
  ~MessagesRoutes() override { f.engine().Close(); }

  std::pair<int, std::string> Send(http::Api api, const std::string& method, const std::string& target,
                                   const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!body.empty()) r.headers["content-type"] = "application/json";
    http::Response w;
    routes.Dispatch(api, r, w, api == http::Api::Bridge ? Callers{f.Caller()} : Callers{});
    std::string out = w.body;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {w.status, out};
  }

  testing::TempDir dir;
  EngineFixture f;
  http::RouteTable routes;
  std::string database;
};

TEST_F(MessagesRoutes, ConnectAllowReadAndDisconnect) {
  using http::Api;
  const std::string guid = "iMessage;-;+15550100";
  const std::string escaped = "iMessage%3B-%3B%2B15550100";
  struct Step {
    std::string name;
    Api api;
    std::string method, target, body;
    int status;
    std::string reply;  // exact, or a prefix when it ends with "..."
  } steps[] = {
      {"status before enrolment", Api::Bridge, "GET", "/v1/messages/status", "", 200,
       R"({"enabled":false,"allowed_chats":[],"chats":[]})"},
      {"connect is the owner's", Api::Bridge, "POST", "/v1/messages/connect", R"({"database":""})", 404,
       R"({"error":"not_found"})"},
      {"connect with an unknown member", Api::Admin, "POST", "/admin/messages/connect", R"({"path":"/x"})", 400,
       "..."},
      {"connect, relative", Api::Admin, "POST", "/admin/messages/connect", R"({"database":"chat.db"})", 400,
       R"({"error":"Messages database must be an absolute local path"})"},
      {"connect", Api::Admin, "POST", "/admin/messages/connect", R"({"database":")" + database + R"("})", 200,
       R"({"enrolled":true})"},
      {"review is the owner's", Api::Bridge, "GET", "/v1/messages/review?guid=" + escaped, "", 404,
       R"({"error":"not_found"})"},
      {"review", Api::Admin, "GET", "/admin/messages/review?guid=" + escaped, "", 200,
       R"({"guid":"iMessage;-;+15550100","name":"Alice","participants":"+15550100"})"},
      {"review, unknown", Api::Admin, "GET", "/admin/messages/review?guid=nope", "", 400,
       R"({"error":"conversation was not found"})"},
      {"allow is the owner's", Api::Bridge, "POST", "/v1/messages/allow", R"({"guid":")" + guid + R"("})", 404,
       R"({"error":"not_found"})"},
      {"page before allowing", Api::Bridge, "GET", "/v1/messages/page?chat=" + escaped, "", 400,
       R"({"error":"Allow this conversation locally before reading its messages"})"},
      {"allow", Api::Admin, "POST", "/admin/messages/allow", R"({"guid":")" + guid + R"("})", 200,
       R"({"allowed":true})"},
      {"before not a number", Api::Bridge, "GET", "/v1/messages/page?chat=" + escaped + "&before=1x", "", 400,
       R"({"error":"strconv.ParseInt: parsing \"1x\": invalid syntax"})"},
      {"negative before", Api::Bridge, "GET", "/v1/messages/page?chat=" + escaped + "&before=-1", "", 400,
       R"({"error":"invalid history filter"})"},
      {"long search", Api::Bridge, "GET", "/v1/messages/history?chat=" + escaped + "&q=" + std::string(201, 'a'), "",
       400, R"({"error":"invalid history filter"})"},
      {"page", Api::Bridge, "GET", "/v1/messages/page?chat=" + escaped + "&q=HI+2&before=", "", 200,
       R"({"messages":[{"id":3,"guid":"MSG-3","text":"hi 2","sender":"+15550100","from_me":0,"sent_at":"2024-05-01T09:33:00Z","attachments":0,"rich_text_unavailable":0}],"next":1,"has_more":false,"scanned":3,"search_limited":false})"},
      {"history", Api::Admin, "GET", "/admin/messages/history?chat=" + escaped + "&before=2", "", 200,
       R"([{"id":1,"guid":"MSG-1","text":"hi 0","sender":"+15550100","from_me":0,"sent_at":"2024-05-01T09:31:00Z","attachments":0,"rich_text_unavailable":0}])"},
      {"status", Api::Bridge, "GET", "/v1/messages/status", "", 200,
       // The chat with messages before the one without.
       R"({"enabled":true,"allowed_chats":["iMessage;-;+15550100"],"chats":[{"id":1,"guid":"iMessage;-;+15550100","name":"Alice","participants":"+15550100","count":3,"allowed":true},{"id":2,"guid":"iMessage;+;chat-other","name":"","participants":"","count":0,"allowed":false}]})"},
      {"disconnect reads no body", Api::Bridge, "POST", "/v1/messages/disconnect", "not json", 200,
       R"({"disconnected":true})"},
      {"page after disconnecting", Api::Bridge, "GET", "/v1/messages/page?chat=" + escaped, "", 400,
       R"({"error":"Connect Messages locally before reading conversations"})"},
  };
  for (const auto& s : steps) {
    auto [status, reply] = Send(s.api, s.method, s.target, s.body);
    EXPECT_EQ(status, s.status) << s.name << ": " << reply;
    if (s.reply.size() >= 3 && s.reply.substr(s.reply.size() - 3) == "...")
      EXPECT_EQ(reply.rfind(s.reply.substr(0, s.reply.size() - 3), 0), 0u) << s.name << ": " << reply;
    else
      EXPECT_EQ(reply, s.reply) << s.name;
  }
}

}  // namespace
}  // namespace sorvane::messages_routes_test
