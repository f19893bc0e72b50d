#pragma once
// The transport-neutral face of both HTTP servers: the router and the bridge
// handler see only these records, so they are tested without sockets and
// Beast stays inside server.cpp.
#include <map>
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/engine/caller.h"

namespace sorvane {
class Service;
}

namespace sorvane::http {

constexpr size_t kBodyLimit = 100000;
constexpr const char* kBridgeAddress = "127.0.0.1";
constexpr unsigned short kBridgePort = 43127;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  // Header names lower-cased; the first value of each name.
  std::map<std::string, std::string> headers;
  std::string body;  // at most kBodyLimit + 1 bytes: one more marks an oversized body
  // The body was too large to read at all (it is left empty).
  bool body_oversized = false;
  bool loopback_peer = false;
  ContextPtr ctx;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string Path() const { return target.substr(0, target.find('?')); }
  // The decoded query parameter's first value, and whether it was present.
  std::optional<std::string> Query(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  void SetHeader(const std::string& name, const std::string& value);
};

enum class Api { Admin, Bridge };

// JSON headers, status and the canonical body followed by a newline.
void Reply(Response& w, int status, const std::string& json_body);
void ReplyError(Response& w, int status, const std::string& text);

// Decodes a request body strictly into `out`; the error text is the reply's.
// The record's own refusals come before those of what follows the value.
template <class T>
Status Decode(const Request& r, T& out);
Status DecodeFirstValue(const Request& r, json::Json& out, size_t& end);
Status CheckBodyRest(const Request& r, size_t end);

// Replies 200 with a value's canonical JSON, or 400 with the error's text.
template <class T>
void ReplyResult(Response& w, const Result<T>& res) {
  if (!res.ok()) return ReplyError(w, 400, res.error().text());
  Reply(w, 200, json::Marshal(res.value()));
}
inline void ReplyStatus(Response& w, const Status& st, const json::Object& ok_body) {
  if (!st.ok()) return ReplyError(w, 400, st.error().text());
  Reply(w, 200, json::Marshal(ok_body));
}
inline json::Object True(const char* key) { return {{key, json::Raw{"true"}}}; }

std::string SocketPath(const std::string& state_dir);

// Runs the service until `ctx` is cancelled or a server fails.
Status Serve(const ContextPtr& ctx, Service& service);

// Connects to a Unix socket with a timeout; true when something answered.
bool SocketAnswers(const std::string& path, int timeout_ms);

template <class T>
Status Decode(const Request& r, T& out) {
  json::Json j;
  size_t end = 0;
  SORVANE_TRY(DecodeFirstValue(r, j, end));
  json::DecodeContext ctx(true);
  if (!json::Decode(j, out, ctx)) return Err("invalid or oversized request");
  return CheckBodyRest(r, end);
}

}  // namespace sorvane::http
