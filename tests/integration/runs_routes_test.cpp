// The project, probe and run endpoints through the router, without sockets.
#include <gtest/gtest.h>

#include "integration/runs_fixture.h"
#include "sorvane/http/http.h"

namespace sorvane::runs_routes_test {
namespace {

using http::Api;
using testing::ErrorOf;
using testing::RunsFixture;

// A bodiless request carries no content type.
testing::RouteReply Call(Service& e, Api api, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& type = "application/json") {
  // The type argument counts only when there is a body, so a case about a wrong content type must
  // also send some body to be meaningful.
  return testing::RouteRequest(e, api, {HealthCaller{"owner", "device", "origin", "key"}}, method, target, body,
                               body.empty() ? "" : type);
}

// Limits past 32 bits are judged by the settings rules, not by the decoder.
TEST(RunsRoutes, SettingsLimitsPast32BitsAreInvalidLimits) {
  RunsFixture f;
  Service& e = f.fixture().service();
  // Cut down to 32 bits, these numbers would look valid: 4294967297 is 2^32 + 1 and becomes 1,
  // 4294967356 is 2^32 + 60 and becomes 60, and -4294967295 becomes 1. A narrowing decoder would
  // therefore accept all three bodies, and the 400 shows that the full value reached the limits
  // check.
  for (const char* body : {R"({"concurrency":4294967297,"timeout_minutes":60})",
                           R"({"concurrency":1,"timeout_minutes":4294967356})",
                           R"({"concurrency":-4294967295,"timeout_minutes":60})"}) {
    for (Api api : {Api::Admin, Api::Bridge}) {
      auto r = Call(e, api, "POST", api == Api::Admin ? "/admin/settings" : "/v1/settings", body);
      EXPECT_EQ(r.status, 400) << body;
      // The error text tells the two roads apart: the admin post applies settings directly and
      // names the limits, while the bridge post is a proposal and has one broader message.
      EXPECT_EQ(ErrorOf(r), api == Api::Admin ? "invalid settings limits" : "invalid provider settings") << body;
    }
  }
}

TEST(RunsRoutes, WholeRequestRoad) {
  RunsFixture f;
  Service& e = f.fixture().service();
  // Without this the submit below would be refused with "enable the provider locally first", as
  // the last test in this file shows.
  f.Enable("codex");

  // The root is pasted into the JSON text unescaped, so the fixture's path must hold no quote or
  // backslash.
  auto project = Call(e, Api::Admin, "POST", "/admin/projects", R"({"alias":"work","root":")" + f.root() + R"("})");
  ASSERT_EQ(project.status, 200) << project.body;
  EXPECT_EQ(project.body["root"], f.root());
  const std::string pid = project.body["id"];

  // The prompt makes the fake agent print five letters, which the output checks below rely on. The
  // empty parent_id is accepted as no parent, and the reply then leaves the member out instead of
  // returning an empty string.
  auto submitted = Call(e, Api::Bridge, "POST", "/v1/runs",
                        R"({"provider":"codex","project_id":")" + pid + R"(","prompt":"print=5","parent_id":""})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_EQ(submitted.body["state"], "awaiting_approval");
  EXPECT_TRUE(submitted.body["exit_code"].is_null());
  EXPECT_FALSE(submitted.body.contains("parent_id"));
  const std::string id = submitted.body["id"];

  // The review returns the fingerprint that the approval has to send back. Approving with another
  // value is refused as a changed snapshot, so the review must come before the approval.
  auto review = Call(e, Api::Admin, "GET", "/admin/runs/" + id);
  ASSERT_EQ(review.status, 200);
  EXPECT_EQ(review.body["provider"]["id"], "codex");
  EXPECT_EQ(review.body["project"]["root"], f.root());
  EXPECT_EQ(review.body["run"]["prompt"], "print=5");
  const std::string fp = review.body["fingerprint"];

  auto approved = Call(e, Api::Admin, "POST", "/admin/runs/" + id + "/approve", R"({"fingerprint":")" + fp + R"("})");
  ASSERT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, json::Json::parse(R"({"approved":true})"));
  // Approval answers before the run is over. The output, state and review checks below need a
  // finished run, so the wait must stay ahead of them.
  f.WaitEnd(id);

  // The cursor is an offset into the output: of "abcde" the first two bytes are skipped, "cde" is
  // returned, and the new cursor 5 is where the next read would continue.
  auto out = Call(e, Api::Bridge, "GET", "/v1/runs/" + id + "/output?cursor=2");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body, json::Json::parse(R"({"cursor":5,"interactive":false,"resize_supported":false,)"
                                        R"("state":"ready_for_review","text":"cde","truncated":false})"));
  auto from_start = Call(e, Api::Bridge, "GET", "/v1/runs/" + id + "/output");
  EXPECT_EQ(from_start.body["text"], "abcde");

  auto list = Call(e, Api::Bridge, "GET", "/v1/runs");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  // The run has printed five bytes and been approved by now, yet the list shows an empty output
  // and no fingerprint. A client gets the text from the output endpoint instead.
  EXPECT_EQ(list.body[0]["output"], "");
  EXPECT_FALSE(list.body[0].contains("approved_fingerprint"));

  // Marking as reviewed needs the state ready_for_review, which the output reply above has just
  // shown. The stop that follows is refused because the run has already ended.
  auto reviewed = Call(e, Api::Bridge, "POST", "/v1/runs/" + id + "/review");
  EXPECT_EQ(reviewed.body, json::Json::parse(R"({"reviewed":true})"));
  auto stop = Call(e, Api::Bridge, "POST", "/v1/runs/" + id + "/stop");
  EXPECT_EQ(stop.status, 400);
  EXPECT_EQ(ErrorOf(stop), "run already finished");
}

TEST(RunsRoutes, ProbesThroughBothApis) {
  RunsFixture f;
  Service& e = f.fixture().service();
  auto reg = Call(e, Api::Admin, "POST", "/admin/probes", R"({"alias":"ok","executable":"/bin/true","args":[]})");
  ASSERT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body, json::Json::parse(R"({"registered":true})"));
  // The registration reply carries no id, so it is taken from the engine's snapshot, where the
  // fresh fixture's first probe is the one just added.
  const std::string id = e.engine().Snapshot().probes[0].id;
  // The probe is registered through the admin API and run through the bridge by id, so the two
  // APIs must share the same engine state.
  auto ran = Call(e, Api::Bridge, "POST", "/v1/probes/" + id);
  ASSERT_EQ(ran.status, 200);
  EXPECT_EQ(ran.body["status"], "healthy");
  EXPECT_EQ(ran.body["exit_code"], 0);
  EXPECT_EQ(ran.body["alias"], "ok");
  EXPECT_TRUE(ran.body["elapsed_ms"].is_number_integer());
  auto unknown = Call(e, Api::Bridge, "POST", "/v1/probes/nope");
  // The path matches the probe route and just the id is unknown, so this is a 400 with a reason
  // and not the 404 of an unmatched path.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(ErrorOf(unknown), "probe not registered locally");
}

// The 404 rows have no matching route for that API, method and path, such as approving a run from
// the bridge. The 400 rows reach a handler, and their texts pin the order of its checks:
// cursor=abc fails on parsing although run x does not exist, while an empty cursor counts as none
// and gets as far as "unknown run".
TEST(RunsRoutes, UnmatchedAndRefusedRequests) {
  RunsFixture f;
  Service& e = f.fixture().service();
  struct Case {
    Api api;
    std::string method, target, body;
    int status;
    std::string error;
    // Last and with a default, so that a row has to name a type only when it differs from JSON.
    std::string type = "application/json";
  } cases[] = {
      {Api::Bridge, "GET", "/v1/runs/some-id", "", 404, "not_found"},
      {Api::Bridge, "POST", "/v1/runs/some-id/approve", R"({"fingerprint":"x"})", 404, "not_found"},
      {Api::Bridge, "POST", "/v1/projects", R"({"alias":"a","root":"/tmp"})", 404, "not_found"},
      {Api::Bridge, "POST", "/v1/probes", R"({"alias":"a","executable":"/bin/true"})", 404, "not_found"},
      {Api::Admin, "GET", "/admin/projects", "", 404, "not_found"},
      {Api::Admin, "PUT", "/admin/runs", "", 404, "not_found"},
      {Api::Admin, "DELETE", "/admin/runs/x", "", 404, "not_found"},
      {Api::Admin, "POST", "/admin/runs/x/output", "", 404, "not_found"},
      {Api::Admin, "GET", "/admin/runs/x/stop", "", 404, "not_found"},
      {Api::Admin, "POST", "/admin/runs/x/y/z", "", 404, "not_found"},
      {Api::Admin, "GET", "/admin/probes/x", "", 404, "not_found"},
      {Api::Admin, "GET", "/admin/runs/x/output?cursor=abc", "", 400,
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {Api::Admin, "GET", "/admin/runs/x/output?cursor=", "", 400, "unknown run"},
      {Api::Admin, "GET", "/admin/runs/x", "", 400, "run is not awaiting approval"},
      {Api::Admin, "POST", "/admin/runs/x/stop", "", 400, "unknown run"},
      {Api::Admin, "POST", "/admin/runs/x/review", "", 400, "run is not ready for review"},
      {Api::Admin, "POST", "/admin/runs/x/approve", R"({"fingerprint":"x"})", 400,
       "approval snapshot changed; review locally again"},
      {Api::Admin, "POST", "/admin/runs/x/input", R"({"text":""})", 400, "terminal input must be 1–4096 bytes"},
      {Api::Admin, "POST", "/admin/runs/x/input", R"({"text":"a"})", 400,
       "terminal input requires a locally approved interactive adapter"},
      {Api::Admin, "POST", "/admin/runs", R"({"prompt":"x","extra":1})", 400, "invalid or oversized request"},
      {Api::Admin, "POST", "/admin/runs", R"({"prompt":"x"})", 400, "JSON content type required", "text/plain"},
      {Api::Admin, "POST", "/admin/runs", R"({"prompt":"x"}{})", 400, "one JSON value required"},
      {Api::Admin, "POST", "/admin/runs", R"({"provider":"codex","prompt":"x"})", 400,
       "enable the provider locally first"},
      {Api::Admin, "POST", "/admin/projects", R"({"alias":"a","root":"rel"})", 400, "project root must be absolute"},
      {Api::Admin, "POST", "/admin/probes", R"({"alias":"a","executable":"/bin/true","args":"x"})", 400,
       "invalid or oversized request"},
  };
  // The rows share one service. Every one of them is refused, so no row leaves a project, probe or
  // run behind for the next.
  for (const auto& c : cases) {
    auto x = Call(e, c.api, c.method, c.target, c.body, c.type);
    EXPECT_EQ(x.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ErrorOf(x), c.error) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace sorvane::runs_routes_test
