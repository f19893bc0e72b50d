// The sessions endpoints through the router, without sockets.
#include <gtest/gtest.h>

#include "fixtures/transcripts.h"
#include "integration/runs_fixture.h"
#include "sorvane/http/http.h"

namespace sorvane::sessions_routes_test {
namespace {

using http::Api;
using testing::ErrorOf;
using testing::RouteReply;
using testing::RunsFixture;

const char* kID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

class SessionsRoutes : public ::testing::Test {
 protected:
  // Paired() is static because it runs in the initializer list, before the fixture's members
  // exist.
  SessionsRoutes() : f(Paired()) {
    f.fixture().Verify();
    project = f.Project();
    fixtures::CodexTranscript t;
    t.Meta(kID, f.root());
    // 45 messages fill one page of 40 and leave 5 for a second.
    for (int i = 0; i < 45; i++) t.Message(i % 2 ? "assistant" : "user", "message " + std::to_string(i));
    path = files.Write(std::string("s/") + kID + ".jsonl", t.str());
  }
  static State Paired() {
    State s = DefaultState();
    s.pairing = testing::TestPairing();
    // The owner has to match the paired user, because sessions of another owner are hidden from
    // the lists.
    s.owner_id = s.pairing->user_id;
    return s;
  }

  // The fixture's caller goes along with both APIs, and the JSON content type is the default, so a
  // test names a type only when it wants that check to fail.
  RouteReply Call(Api api, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& type = "application/json") {
    return testing::RouteRequest(f.fixture().service(), api, {f.fixture().Caller()}, method, target, body, type);
  }

  // Selects and approves through the admin endpoints; returns the session ID.
  std::string Adopt() {
    auto review = Call(Api::Admin, "POST", "/admin/sessions/select",
                       json::Json{{"provider", "codex"}, {"project_id", project}, {"path", path}}.dump());
    EXPECT_EQ(review.status, 200) << review.body;
    // The conversion to a string throws if the reply has no session id, which ends the test here
    // instead of building paths from an empty id.
    std::string id = review.body["session"]["id"];
    // Reading the review again gives the identical body, expiry included, so looking at it doesn't
    // extend the time.
    auto again = Call(Api::Admin, "GET", "/admin/sessions/" + id);
    EXPECT_EQ(again.body, review.body);
    // The fingerprint is passed back just as the review gave it, which ties the approval to what
    // was shown.
    auto approved = Call(Api::Admin, "POST", "/admin/sessions/" + id + "/approve",
                         json::Json{{"fingerprint", review.body["fingerprint"]}}.dump());
    EXPECT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.body["state"], "adopted_snapshot");
    return id;
  }

  RunsFixture f;
  std::string project;
  fixtures::TempDir files;
  std::string path;
};

TEST_F(SessionsRoutes, BrowserListsPagesContinuesAndForgets) {
  f.Enable("codex");
  std::string id = Adopt();

  auto list = Call(Api::Bridge, "GET", "/v1/sessions");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["sessions"].size(), 1u);
  EXPECT_EQ(list.body["sessions"][0]["id"], id);
  EXPECT_EQ(list.body["sessions"][0]["retained_events"], 45);

  struct Page {
    std::string query;
    size_t events;
    int next;
    bool more;
  };
  // A missing cursor and an empty one both mean the start. From 40 the remaining 5 events end at
  // 45 with nothing more to fetch.
  for (const Page& p : std::vector<Page>{{"", 40, 40, true}, {"?cursor=", 40, 40, true}, {"?cursor=40", 5, 45, false}}) {
    auto page = Call(Api::Bridge, "GET", "/v1/sessions/" + id + "/history" + p.query);
    ASSERT_EQ(page.status, 200) << p.query << page.body;
    EXPECT_EQ(page.body["events"].size(), p.events) << p.query;
    EXPECT_EQ(page.body["next_cursor"], p.next) << p.query;
    EXPECT_EQ(page.body["has_more"], p.more) << p.query;
  }
  // Text that isn't a number is refused while the query is parsed; 46 below is a number but lies
  // past the 45 events, so that refusal comes from the engine.
  auto bad = Call(Api::Bridge, "GET", "/v1/sessions/" + id + "/history?cursor=x1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "strconv.ParseInt: parsing \"x1\": invalid syntax");
  EXPECT_EQ(ErrorOf(Call(Api::Bridge, "GET", "/v1/sessions/" + id + "/history?cursor=46")),
            "selected session history cursor is invalid");

  auto run = Call(Api::Bridge, "POST", "/v1/sessions/" + id + "/continue", R"({"prompt":"carry on"})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.body["state"], "awaiting_approval");
  EXPECT_TRUE(std::string(run.body["prompt"]).ends_with("\nNew user request:\ncarry on"));

  // Forget takes exactly the empty object.
  EXPECT_EQ(ErrorOf(Call(Api::Bridge, "POST", "/v1/sessions/" + id + "/forget", "", "")), "JSON content type required");
  // With the JSON type in place the empty body gets past the first check and fails as a body.
  EXPECT_EQ(ErrorOf(Call(Api::Bridge, "POST", "/v1/sessions/" + id + "/forget", "")), "invalid or oversized request");
  // The session is already named in the path, so an id in the body is an unknown member and is
  // refused.
  EXPECT_EQ(ErrorOf(Call(Api::Bridge, "POST", "/v1/sessions/" + id + "/forget", R"({"id":"x"})")),
            "invalid or oversized request");
  // Succeeds after three refusals, so none of them had removed the session.
  auto forgot = Call(Api::Bridge, "POST", "/v1/sessions/" + id + "/forget", "{}");
  ASSERT_EQ(forgot.status, 200);
  EXPECT_EQ(forgot.body, json::Json::parse(R"({"forgotten":true})"));
  EXPECT_EQ(Call(Api::Admin, "GET", "/admin/sessions").body, json::Json::parse(R"({"sessions":[]})"));
}

TEST_F(SessionsRoutes, UnmatchedPathsUnderSessionsAreNotFound) {
  // A real adopted session, so that a 404 below comes from the route and not from an unknown
  // identifier.
  std::string id = Adopt();
  struct Case {
    Api api;
    std::string method, target;
  };
  // Covers wrong methods, admin actions tried through the browser's API, and paths with an unknown
  // or extra last part.
  const std::vector<Case> cases = {
      {Api::Admin, "PUT", "/admin/sessions"},
      {Api::Admin, "POST", "/admin/sessions"},
      {Api::Bridge, "POST", "/v1/sessions/select"},
      {Api::Bridge, "GET", "/v1/sessions/" + id},
      {Api::Bridge, "POST", "/v1/sessions/" + id + "/approve"},
      {Api::Admin, "DELETE", "/admin/sessions/" + id},
      {Api::Admin, "GET", "/admin/sessions/" + id + "/forget"},
      {Api::Admin, "POST", "/admin/sessions/" + id + "/history"},
      {Api::Bridge, "GET", "/v1/sessions/" + id + "/unknown"},
      {Api::Admin, "GET", "/admin/sessions/" + id + "/history/more"},
  };
  for (const auto& c : cases) {
    // POST cases carry a valid empty object, so a bad body can't be the reason for the refusal.
    auto x = Call(c.api, c.method, c.target, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(x.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(ErrorOf(x), "not_found") << c.method << " " << c.target;
  }
  // Leading and trailing slashes do not change the path.
  EXPECT_EQ(Call(Api::Admin, "GET", "/admin/sessions/").status, 200);
  // The doubled slash in front and the one at the end are both dropped before the route is
  // matched.
  EXPECT_EQ(Call(Api::Bridge, "GET", "//v1/sessions/" + id + "/history/").status, 200);
}

TEST_F(SessionsRoutes, RequestBodiesAreStrict) {
  // The other three members are valid, so the extra x alone causes the refusal.
  auto unknown = Call(Api::Admin, "POST", "/admin/sessions/select",
                      json::Json{{"provider", "codex"}, {"project_id", project}, {"path", path}, {"x", 1}}.dump());
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(ErrorOf(unknown), "invalid or oversized request");
  // The first object lacks the needed members, yet the complaint is about the second value: the
  // body must be a single value before its contents matter.
  EXPECT_EQ(ErrorOf(Call(Api::Admin, "POST", "/admin/sessions/select", "{} {}")), "one JSON value required");
  // This body is well formed. The refusal concerns the relative path and reaches the client with
  // its own text and status 400.
  auto refused = Call(Api::Admin, "POST", "/admin/sessions/select",
                      json::Json{{"provider", "codex"}, {"project_id", project}, {"path", "relative.jsonl"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused), "select one absolute, canonical .jsonl transcript path locally");
  // An unknown identifier gets the same answer as an expired or used approval.
  EXPECT_EQ(ErrorOf(Call(Api::Admin, "POST", "/admin/sessions/nope/approve", R"({"fingerprint":"f"})")),
            "session approval is no longer available; select it locally again");
}

}  // namespace
}  // namespace sorvane::sessions_routes_test
