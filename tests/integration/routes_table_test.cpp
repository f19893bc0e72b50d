// Every registered route, walked: it answers only its own method and APIs,
// and a route that reads a body refuses members its record does not define.
#include <gtest/gtest.h>

#include "sorvane/http/routes.h"
#include "support/engine_fixture.h"

namespace sorvane::routes_table_test {
namespace {

using http::Api;

// Builds a request path that matches the pattern. Each ":name" segment is replaced by
// "no-such-id", so "things/:id" on the admin API becomes "/admin/things/no-such-id".
std::string Path(const std::string& pattern, Api api) {
  std::string out = api == Api::Admin ? "/admin/" : "/v1/";
  size_t start = 0;
  // The bound includes size() so that the last segment is handled too. An empty segment is
  // harmless, as seg[0] of an empty std::string reads the terminating null character.
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string::npos) end = pattern.size();
    std::string seg = pattern.substr(start, end - start);
    out += seg[0] == ':' ? "no-such-id" : seg;
    if (end < pattern.size()) out += "/";
    start = end + 1;
  }
  return out;
}

// Dispatches straight into the table, without a socket. The callers are passed on for the bridge
// API alone. An admin request gets an empty list whatever the argument holds.
http::Response Send(const http::RouteTable& t, Api api, const std::string& method, const std::string& target,
                    const std::string& body, const Callers& callers) {
  http::Request r;
  r.method = method;
  r.target = target;
  r.body = body;
  if (!body.empty()) r.headers["content-type"] = "application/json";
  r.ctx = Context::Background();
  http::Response w;
  t.Dispatch(api, r, w, api == Api::Bridge ? callers : Callers{});
  return w;
}

// Empty segments are kept: "a//b" gives three parts and "" gives one. The result therefore has at
// least one element, and comparing part counts is meaningful.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether any route serves this method and API on the path `pattern` stands
// for (another route's ":name" may take one of its literal segments).
bool Served(const http::RouteTable& t, const std::string& method, const std::string& pattern, Api api) {
  unsigned mask = api == Api::Admin ? http::kAdmin : http::kBridge;
  auto path = Split(pattern);
  for (auto& seg : path)
    if (seg[0] == ':') seg = "no-such-id";
  for (const auto& r : t.routes()) {
    if (r.method != method || !(r.apis & mask)) continue;
    auto pat = Split(r.pattern);
    if (pat.size() != path.size()) continue;
    bool match = true;
    for (size_t k = 0; k < pat.size() && match; k++) match = pat[k][0] == ':' || pat[k] == path[k];
    if (match) return true;
  }
  return false;
}

TEST(RouteTable, EveryRouteRefusesOtherApisMethodsAndUnknownMembers) {
  testing::EngineFixture f;
  const http::RouteTable t = http::BuildRoutes(f.service());
  const Callers callers{f.Caller()};
  ASSERT_FALSE(t.routes().empty());
  for (const auto& route : t.routes()) {
    SCOPED_TRACE(route.method + " " + route.pattern);
    for (Api api : {Api::Admin, Api::Bridge}) {
      for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
        // Another route may share this path under a different method, and its answer would not be
        // the 404 expected here.
        if (Served(t, method, route.pattern, api)) continue;
        auto w = Send(t, api, method, Path(route.pattern, api), "{}", callers);
        EXPECT_EQ(w.status, 404) << method << (api == Api::Admin ? " admin" : " bridge");
        EXPECT_EQ(w.body, "{\"error\":\"not_found\"}\n");
      }
    }
    if (!route.body) continue;
    for (Api api : {Api::Admin, Api::Bridge}) {
      if (!(route.apis & (api == Api::Admin ? http::kAdmin : http::kBridge))) continue;
      // Sent with the route's own method and API, so the refusal comes from the body and not from
      // the lookup.
      auto w = Send(t, api, route.method, Path(route.pattern, api), R"({"no_such_member":1})", callers);
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, "{\"error\":\"invalid or oversized request\"}\n");
    }
  }
}

// The literal is registered second, so it cannot win by registration order. It serves the admin
// API alone, so the same path on the bridge falls to the parameter route, which receives
// "special".
TEST(RouteTable, LiteralSegmentsWinOverParameters) {
  http::RouteTable t;
  std::string seen;
  t.Get("things/:id", http::kBoth, [&](const http::Call& c) { seen = "param " + c.params[0]; });
  t.Get("things/special", http::kAdmin, [&](const http::Call&) { seen = "literal"; });
  Send(t, Api::Admin, "GET", "/admin/things/special", "", {});
  EXPECT_EQ(seen, "literal");
  Send(t, Api::Bridge, "GET", "/v1/things/special", "", {});
  EXPECT_EQ(seen, "param special");
}

}  // namespace
}  // namespace sorvane::routes_table_test
