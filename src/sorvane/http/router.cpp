#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <poll.h>
#include <fcntl.h>
#include <errno.h>
#include <string.h>

#include "sorvane/cloud/origin.h"
#include "sorvane/core/hex.h"
#include "sorvane/http/routes.h"
#include "sorvane/platform/fd.h"
#include "sorvane/runs/runs.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

std::vector<std::string> Segments(const std::string& path) {
  size_t b = 0, e = path.size();
  while (b < e && path[b] == '/') b++;
  while (e > b && path[e - 1] == '/') e--;
  std::vector<std::string> out;
  if (b == e) return out;
  size_t start = b;
  for (size_t i = b; i <= e; i++) {
    if (i == e || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}



// Query components: "+" is a space and %XX a byte; a malformed escape makes
// the pair unusable, as browsers' own forms never send one.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%') {
      int h = i + 1 < s.size() ? hex::Value(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hex::Value(s[i + 2]) : -1;
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}

// Path segments arrive percent-encoded; the router matches decoded text.
std::string DecodePath(const std::string& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == '%' && i + 2 < p.size() && hex::Value(p[i + 1]) >= 0 && hex::Value(p[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex::Value(p[i + 1]) * 16 + hex::Value(p[i + 2])));
      i += 2;
    } else out.push_back(p[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::Query(const std::string& name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view qs(target);
  qs = qs.substr(q + 1);
  size_t start = 0;
  while (start <= qs.size()) {
    size_t end = qs.find('&', start);
    if (end == std::string_view::npos) end = qs.size();
    auto pair = qs.substr(start, end - start);
    auto eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq));
    if (k && *k == name) {
      auto v = eq == std::string_view::npos ? std::optional<std::string>("") : Unescape(pair.substr(eq + 1));
      if (v) return v;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (h.first == name) {
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

void Reply(Response& w, int status, const std::string& json_body) {
  w.status = status;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.body = json_body;
  w.body.push_back('\n');
}

void ReplyError(Response& w, int status, const std::string& text) {
  Reply(w, status, json::Marshal(json::Object{{"error", json::ToRaw(text)}}));
}

Status DecodeFirstValue(const Request& r, json::Json& out, size_t& end) {
  if (r.Header("content-type").rfind("application/json", 0) != 0) return Err("JSON content type required");
  if (r.body_oversized) return Err("invalid or oversized request");
  std::string_view body(r.body);
  std::string_view limited = body.substr(0, std::min(body.size(), kBodyLimit));
  end = json::FirstValueEnd(limited);
  // A complete body ends any value still open at its end (a bare scalar).
  if (end == std::string_view::npos && body.size() <= kBodyLimit) end = limited.size();
  if (end == std::string_view::npos) return Err("invalid or oversized request");
  auto parsed = json::Parse(limited.substr(0, end));
  if (!parsed.ok()) return Err("invalid or oversized request");
  out = std::move(parsed.value());
  return {};
}

Status CheckBodyRest(const Request& r, size_t end) {
  // The remainder may hold only white space, and must end inside the limit.
  if (r.body.size() > kBodyLimit) return Err("one JSON value required");
  for (char c : std::string_view(r.body).substr(end))
    if (!json::IsJsonSpace(c)) return Err("one JSON value required");
  return {};
}

Result<int64_t> Call::cursor() const { return runs::ParseCursor(req.Query("cursor")); }

void RouteTable::Add(Route r) {
  r.segments = Segments(r.pattern);
  routes_.push_back(std::move(r));
}
void RouteTable::Get(std::string pattern, unsigned apis, Handler fn) {
  Add({"GET", std::move(pattern), apis, false, std::move(fn)});
}
void RouteTable::Post(std::string pattern, unsigned apis, Handler fn) {
  Add({"POST", std::move(pattern), apis, false, std::move(fn)});
}

void RouteTable::Dispatch(Api api, const Request& r, Response& w, const Callers& callers) const {
  auto segs = Segments(DecodePath(r.Path()));
  const char* prefix = api == Api::Admin ? "admin" : "v1";
  if (segs.size() < 2 || segs[0] != prefix) return ReplyError(w, 404, "not_found");
  const unsigned mask = api == Api::Admin ? kAdmin : kBridge;
  const Route* best = nullptr;
  int best_literals = -1;
  std::vector<std::string> params;
  for (const auto& route : routes_) {
    if (route.method != r.method || !(route.apis & mask)) continue;
    const auto& pat = route.segments;
    if (pat.size() != segs.size() - 1) continue;
    int literals = 0;
    bool match = true;
    std::vector<std::string> got;
    for (size_t k = 0; k < pat.size() && match; k++) {
      const std::string& seg = segs[k + 1];
      if (!pat[k].empty() && pat[k][0] == ':') got.push_back(seg);
      else if (pat[k] == seg) literals++;
      else match = false;
    }
    if (match && literals > best_literals) {
      best = &route;
      best_literals = literals;
      params = std::move(got);
    }
  }
  if (!best) return ReplyError(w, 404, "not_found");
  best->fn(Call{r, w, api, callers, std::move(params)});
}

namespace {

struct ApproveSettingsBody {
  std::string id;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
  }
};

}  // namespace

void AddCoreRoutes(RouteTable& t, Service& s) {
  Engine& e = s.engine();
  RunsService& runs = s.runs;
  t.Get("status", kBoth, [&e](const Call& c) { Reply(c.w, 200, json::Marshal(e.StatusObject())); });
  // The owner applies settings at once; the browser only proposes them.
  t.Post<Settings>("settings", kAdmin, [&runs](const Call& c, const Settings& b) {
    ReplyStatus(c.w, runs.ApplySettings(b), True("applied"));
  });
  t.Post<Settings>("settings", kBridge,
                   [&runs](const Call& c, const Settings& b) { ReplyResult(c.w, runs.SettingsPending(b)); });
  t.Post<ApproveSettingsBody>("settings/approve", kAdmin, [&runs](const Call& c, const ApproveSettingsBody& b) {
    ReplyStatus(c.w, runs.ApproveSettings(b.id), True("applied"));
  });
  t.Post("rotate-key", kAdmin, [&e](const Call& c) {
    auto key = e.RotateBridge();
    if (!key.ok()) return ReplyError(c.w, 400, key.error().text());
    Reply(c.w, 200, json::Marshal(json::Object{{"browser_access_key", json::ToRaw(key.value())}}));
  });
  t.Post("disconnect", kBoth,
         [&e](const Call& c) { ReplyStatus(c.w, e.Disconnect(c.ctx()), True("disconnected")); });
}

RouteTable BuildRoutes(Service& s) {
  RouteTable t;
  AddCoreRoutes(t, s);
  AddRunsRoutes(t, s);
  AddSessionsRoutes(t, s);
  AddMessagesRoutes(t, s);
  AddSourcesRoutes(t, s);
  AddContactsRoutes(t, s);
  AddWorkflowsRoutes(t, s);
  AddHealthRoutes(t, s);
  AddOwnerRoutes(t, s);
  return t;
}

void Admin(const RouteTable& routes, const Request& r, Response& w) { routes.Dispatch(Api::Admin, r, w, {}); }

void Bridge(Engine& engine, const RouteTable& routes, const Request& r, Response& w) {
  BridgeRequestInfo info;
  info.host = r.Header("host");
  info.loopback_peer = r.loopback_peer;
  info.origin = r.Header("origin");
  info.user = r.Header("x-orlundy-user");
  info.device = r.Header("x-orlundy-device");
  info.authorization = r.Header("authorization");
  info.preflight = r.method == "OPTIONS";
  auto st = engine.Authorize(info);
  if (!st.ok()) return ReplyError(w, 403, st.error().text());
  w.SetHeader("Access-Control-Allow-Origin", info.origin);
  w.SetHeader("Vary", "Origin");
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Orlundy-User, X-Orlundy-Device");
  w.SetHeader("Access-Control-Allow-Private-Network", "true");
  w.SetHeader("Access-Control-Max-Age", "30");
  if (info.preflight) {
    w.status = 204;
    w.body.clear();
    return;
  }
  Callers callers{HealthCaller{info.user, info.device, info.origin, BearerKey(info.authorization)}};
  routes.Dispatch(Api::Bridge, r, w, callers);
}

std::string SocketPath(const std::string& state_dir) {
  if (!state_dir.empty() && state_dir.back() == '/') return state_dir + "control.sock";
  return state_dir + "/control.sock";
}

bool SocketAnswers(const std::string& path, int timeout_ms) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  const int fd = sock.get();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok;
}

}  // namespace sorvane::http
