#pragma once
// Route tables: each subsystem registers its endpoints (method, path pattern,
// which API, body record) the way it registers its commands; the table
// decodes bodies, picks the route and writes exactly one reply.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sorvane/http/http.h"

namespace sorvane {
class Engine;
class Service;
}

namespace sorvane::http {

enum ApiMask : unsigned { kAdmin = 1, kBridge = 2, kBoth = 3 };

// One matched request.
struct Call {
  const Request& req;
  Response& w;
  Api api;
  const Callers& callers;
  std::vector<std::string> params;  // the ":name" segments, in order

  // The request's context, or a background one.
  ContextPtr ctx() const { return req.ctx ? req.ctx : Context::Background(); }
  // The "cursor" query value: absent or empty is 0; otherwise a decimal
  // 64-bit integer, else the number parser's error text.
  Result<int64_t> cursor() const;
};

class RouteTable {
 public:
  using Handler = std::function<void(const Call&)>;
  struct Route {
    std::string method;
    std::string pattern;  // segments after the API prefix; ":name" matches any one segment
    unsigned apis = 0;
    bool body = false;  // decodes a JSON body strictly before the handler runs
    Handler fn;
    std::vector<std::string> segments = {};  // the pattern's, filled in by Add
  };

  void Get(std::string pattern, unsigned apis, Handler fn);
  // A POST that reads no body.
  void Post(std::string pattern, unsigned apis, Handler fn);
  // A POST whose body decodes strictly into `Body`; a refusal answers 400
  // with the decoder's text and the handler does not run.
  template <class Body>
  void Post(std::string pattern, unsigned apis, std::function<void(const Call&, const Body&)> fn) {
    Add({"POST", std::move(pattern), apis, true, [fn = std::move(fn)](const Call& c) {
           Body b;
           auto st = Decode(c.req, b);
           if (!st.ok()) return ReplyError(c.w, 400, st.error().text());
           fn(c, b);
         }});
  }

  // Literal segments match before ":name" ones. An unmatched method, path or
  // API is 404 "not_found".
  void Dispatch(Api api, const Request& r, Response& w, const Callers& callers) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  void Add(Route r);
  std::vector<Route> routes_;
};

// Each subsystem's endpoints.
void AddCoreRoutes(RouteTable& t, Service& s);
void AddRunsRoutes(RouteTable& t, Service& s);
void AddSessionsRoutes(RouteTable& t, Service& s);
void AddMessagesRoutes(RouteTable& t, Service& s);
void AddSourcesRoutes(RouteTable& t, Service& s);
void AddContactsRoutes(RouteTable& t, Service& s);
void AddWorkflowsRoutes(RouteTable& t, Service& s);
void AddHealthRoutes(RouteTable& t, Service& s);
void AddOwnerRoutes(RouteTable& t, Service& s);
// The one list of subsystems on the HTTP side.
RouteTable BuildRoutes(Service& s);

// The bridge: authorization, cross-origin headers, then the table.
void Bridge(Engine& engine, const RouteTable& routes, const Request& r, Response& w);
void Admin(const RouteTable& routes, const Request& r, Response& w);

}  // namespace sorvane::http
