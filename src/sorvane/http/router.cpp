#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <poll.h>
#include <fcntl.h>
#include <errno.h>
#include <string.h>

#include "sorvane/http/http.h"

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

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query components: "+" is a space and %XX a byte; a malformed escape makes
// the pair unusable, as browsers' own forms never send one.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%') {
      int h = i + 1 < s.size() ? FromHex(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? FromHex(s[i + 2]) : -1;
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
    if (p[i] == '%' && i + 2 < p.size() && FromHex(p[i + 1]) >= 0 && FromHex(p[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHex(p[i + 1]) * 16 + FromHex(p[i + 2])));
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

namespace {

struct Empty {
  template <class S, class V>
  static void describe(S&, V&) {}
};

struct ApproveSettingsBody {
  std::string id;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
  }
};

}  // namespace

void Route(Engine& engine, const Request& r, Response& w, Api api, const Callers& callers) {
  auto segs = Segments(DecodePath(r.Path()));
  const char* prefix = api == Api::Admin ? "admin" : "v1";
  if (segs.size() < 2 || segs[0] != prefix) return ReplyError(w, 404, "not_found");
  std::vector<std::string> rest(segs.begin() + 1, segs.end());
  if (RouteSessions(engine, r, w, api, callers, rest)) return;
  const bool admin = api == Api::Admin;
  const std::string& m = r.method;
  if (rest.size() == 1) {
    const std::string& p = rest[0];
    if (p == "status" && m == "GET") return Reply(w, 200, json::Marshal(engine.StatusObject()));
    if (p == "settings" && m == "POST") {
      Settings s;
      auto st = Decode(r, s);
      if (!st.ok()) return ReplyError(w, 400, st.error().text());
      if (admin) return ReplyStatus(w, engine.ApplySettings(std::move(s)), True("applied"));
      return ReplyResult(w, engine.SettingsPending(std::move(s)));
    }
    if (p == "rotate-key" && m == "POST" && admin) {
      auto key = engine.RotateBridge();
      if (!key.ok()) return ReplyError(w, 400, key.error().text());
      return Reply(w, 200, json::Marshal(json::Object{{"browser_access_key", json::ToRaw(key.value())}}));
    }
    if (p == "disconnect" && m == "POST")
      return ReplyStatus(w, engine.Disconnect(r.ctx ? r.ctx : Context::Background()), True("disconnected"));
  }
  if (rest.size() == 2 && rest[0] == "settings" && rest[1] == "approve" && m == "POST" && admin) {
    ApproveSettingsBody b;
    auto st = Decode(r, b);
    if (!st.ok()) return ReplyError(w, 400, st.error().text());
    return ReplyStatus(w, engine.ApproveSettings(b.id), True("applied"));
  }
  if (RouteRuns(engine, r, w, api, callers, rest)) return;
  ReplyError(w, 404, "not_found");
}

void Admin(Engine& engine, const Request& r, Response& w) { Route(engine, r, w, Api::Admin, {}); }

void Bridge(Engine& engine, const Request& r, Response& w) {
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
  Route(engine, r, w, Api::Bridge, callers);
}

std::string SocketPath(const Store& store) { return store.Path("control.sock"); }

bool SocketAnswers(const std::string& path, int timeout_ms) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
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
  close(fd);
  return ok;
}

}  // namespace sorvane::http
