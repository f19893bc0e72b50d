#include "sorvane/cloud/cloud.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "sorvane/cloud/origin.h"
#include "sorvane/core/ids.h"
#include "sorvane/platform/platform.h"

namespace sorvane {
namespace {

const char* kUnavailable = "cloud verification unavailable";
const char* kNotHttps = "cloud URL must be HTTPS";

bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The project URL as the owner typed it: an https scheme, a host, and no user
// information. Anything the parser cannot read is refused the same way.
bool ProjectURLAcceptable(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; i++) {
    if (!SchemeChar(url[i], i == 0)) return false;
    scheme.push_back(static_cast<char>(tolower(static_cast<unsigned char>(url[i]))));
  }
  if (scheme != "https") return false;
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return false;
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string::npos
                                             ? std::string::npos
                                             : rest.find_first_of("/?#", 2) - 2);
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    host = host.substr(1, close - 1);
  } else {
    auto c = host.rfind(':');
    if (c != std::string::npos) {
      for (char d : host.substr(c + 1))
        if (d < '0' || d > '9') return false;
      host = host.substr(0, c);
    }
  }
  for (unsigned char c : host)
    if (c == ' ') return false;
  return !host.empty();
}

// The final URL as curl will send it must still be https, to a host, without
// user information: what we checked is what gets used.
bool CurlAgrees(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which, std::string& out) {
    char* p = nullptr;
    CURLUcode rc = curl_url_get(u.get(), which, &p, 0);
    if (rc == CURLUE_OK && p) out = p;
    curl_free(p);
    return rc;
  };
  std::string scheme, host, ignored;
  if (part(CURLUPART_SCHEME, scheme) != CURLUE_OK || scheme != "https") return false;
  if (part(CURLUPART_HOST, host) != CURLUE_OK || host.empty()) return false;
  if (part(CURLUPART_USER, ignored) != CURLUE_NO_USER) return false;
  if (part(CURLUPART_PASSWORD, ignored) != CURLUE_NO_PASSWORD) return false;
  return true;
}

// Header values travel verbatim: a line break would start a header of its own.
bool SafeHeaderValue(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

struct Transfer {
  bool want_body = false;
  int pending_status = 0;
  int status = 0;  // the final status, once its headers ended
  bool headers_done = false;
  bool body_mode_set = false;
  bool keep = false;       // 200 with a destination: keep up to the reply cap
  bool discard = false;    // 200 without one: read up to the discard cap
  size_t seen = 0;
  std::string body;
  bool stopped = false;  // we ended the transfer on purpose
  const ContextPtr* ctx = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    t->pending_status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      bool ok = true;
      for (size_t i = sp + 1; i < sp + 4; i++) {
        if (line[i] < '0' || line[i] > '9') ok = false;
        else code = code * 10 + (line[i] - '0');
      }
      if (ok) t->pending_status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // Informational replies (1xx) are followed by the real one.
    if (t->pending_status >= 200) {
      t->status = t->pending_status;
      t->headers_done = true;
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->body_mode_set) {
    t->body_mode_set = true;
    t->keep = t->headers_done && t->status == 200 && t->want_body;
    t->discard = t->headers_done && t->status == 200 && !t->want_body;
  }
  if (t->keep) {
    size_t room = kCloudReplyLimit - t->body.size();
    t->body.append(data, std::min(room, len));
    if (len >= room) {
      // The cap counts as the end of the body; the rest is never read.
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (t->discard) {
    t->seen += len;
    if (t->seen >= kCloudDiscardLimit) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // Any other status is decided by its headers; its body is not read.
  t->stopped = true;
  return 0;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return (*t->ctx && (*t->ctx)->Done()) ? 1 : 0;
}

struct SList {
  curl_slist* head = nullptr;
  ~SList() { curl_slist_free_all(head); }
  bool Add(const std::string& line) {
    auto* next = curl_slist_append(head, line.c_str());
    if (!next) return false;
    head = next;
    return true;
  }
};

// Runs one transfer on a multi handle so that a cancelled context ends it
// within a fraction of a second, whatever curl is waiting for.
CURLcode Perform(CURL* easy, const ContextPtr& ctx, std::chrono::milliseconds limit) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  auto deadline = Context::Clock::now() + limit;
  CURLcode result = CURLE_OPERATION_TIMEDOUT;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if ((ctx && ctx->Done()) || Context::Clock::now() >= deadline) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const Error& ErrRevoked() {
  static const ErrorTag tag{"revoked"};
  static const Error err("device credential revoked or pairing expired", &tag);
  return err;
}

Status DecodeCloudReply(std::string_view body, json::Json& out) {
  size_t end = json::FirstValueEnd(body);
  auto parsed = json::Parse(end == std::string_view::npos ? body : body.substr(0, end));
  if (!parsed.ok()) return parsed.error();
  out = std::move(parsed.value());
  return {};
}

Result<std::string> Cloud::FunctionURL(const std::string& function) const {
  if (!ProjectURLAcceptable(url)) return Err(kNotHttps);
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string full = base + "/functions/v1/" + function;
  if (!CurlAgrees(full)) return Err(kNotHttps);
  return full;
}

Status Cloud::Call(const ContextPtr& ctx, const std::string& function, const std::string& authorization,
                   const json::Json& request, const CloudReplyDecoder& reply) const {
  CurlGlobalInit();
  auto target = FunctionURL(function);
  if (!target.ok()) return target.error();
  if (public_key.empty()) return Err("public Supabase key required");
  std::string payload = json::Marshal(request);
  if (!SafeHeaderValue(public_key) || !SafeHeaderValue(authorization)) return Err(kUnavailable);
  if (ctx && ctx->Done()) return Err(kUnavailable);

  CloudClient settings = client ? *client : CloudClient{Platform::Default().ca_file};
  auto limit = settings.timeout;
  if (ctx && ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->Deadline() - Context::Clock::now());
    if (left <= std::chrono::milliseconds(0)) return Err(kUnavailable);
    limit = std::min(limit, left);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Err(kUnavailable);
  SList headers;
  bool ok = headers.Add("Content-Type: application/json") && headers.Add("apikey: " + public_key) &&
            headers.Add("Expect:");
  if (!authorization.empty()) ok = ok && headers.Add("Authorization: " + authorization);
  if (!ok) return Err(kUnavailable);

  Transfer t;
  t.want_body = static_cast<bool>(reply);
  t.ctx = &ctx;
  CURL* h = easy.get();
  bool set = true;
  auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(h, o, v) == CURLE_OK; };
  opt(CURLOPT_URL, target.value().c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  opt(CURLOPT_PROTOCOLS_STR, "https");
#else
  opt(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  opt(CURLOPT_NOSIGNAL, 1L);
  // Never a proxy, whatever the environment says.
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) opt(CURLOPT_CAINFO, settings.ca_file.c_str());
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  opt(CURLOPT_POST, 1L);
  opt(CURLOPT_POSTFIELDS, payload.data());
  opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  opt(CURLOPT_HTTPHEADER, headers.head);
  opt(CURLOPT_HEADERFUNCTION, &OnHeader);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &OnBody);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  opt(CURLOPT_XFERINFODATA, &t);
  if (!set) return Err(kUnavailable);

  CURLcode rc = Perform(h, ctx, limit);
  if (!t.headers_done) return Err(kUnavailable);
  if (t.status == 401 || t.status == 403) return ErrRevoked();
  if (t.status != 200) return Err("cloud returned status " + std::to_string(t.status));
  bool body_failed = rc != CURLE_OK && !t.stopped;
  if (!reply) {
    if (body_failed) return Err(kUnavailable);
    return {};
  }
  // A body cut short by the network still decodes when its first value is
  // already whole; otherwise the read failure is the answer.
  if (body_failed && json::FirstValueEnd(t.body) == std::string_view::npos) return Err(kUnavailable);
  return reply(t.body);
}

Result<PairInfo> Cloud::InspectPair(const ContextPtr& ctx, const std::string& code) const {
  json::Json req = {{"action", "inspect"}, {"code", code}};
  PairInfo info;
  SORVANE_TRY(CallInto(ctx, "sorvane-pair", "", req, info));
  return info;
}

Result<Pairing> Cloud::ConsumePair(const ContextPtr& ctx, const std::string& code) const {
  std::string token = NewSecret();
  std::string id = NewID();
  json::Json req = {{"action", "consume"}, {"code", code}, {"device_id", id}, {"device_token", token}};
  PairInfo info;
  SORVANE_TRY(CallInto(ctx, "sorvane-pair", "", req, info));
  if (info.device_id != id || !ValidOrigin(info.origin) || info.user_id.empty())
    return Err("invalid pairing response");
  Pairing p;
  p.device_id = id;
  p.user_id = info.user_id;
  p.origin = info.origin;
  p.label = info.label;
  p.cloud_url = url;
  p.public_key = public_key;
  p.device_token = token;
  p.bridge_key = NewSecret();
  p.bridge_expires = Time::Now().Add(kBridgeKeyLifetime);
  return p;
}

Result<PairInfo> DefaultCloudCall(const ContextPtr& ctx, const Pairing& pairing, const json::Json& request) {
  Cloud c{pairing.cloud_url, pairing.public_key, std::nullopt};
  PairInfo info;
  SORVANE_TRY(c.CallInto(ctx, "sorvane-device", "Device " + pairing.device_token, request, info));
  return info;
}

Status CloudDisconnect(const ContextPtr& ctx, const Pairing& pairing) {
  Cloud c{pairing.cloud_url, pairing.public_key, std::nullopt};
  json::Json req = {{"action", "disconnect"}, {"device_id", pairing.device_id}};
  return c.Call(ctx, "sorvane-device", "Device " + pairing.device_token, req);
}

}  // namespace sorvane
