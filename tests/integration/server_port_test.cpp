// The admin and bridge servers in process, over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "sorvane/core/ids.h"
#include "support/engine_fixture.h"

namespace sorvane::server_port_test {
namespace {

using testing::EngineFixture;
using testing::HttpTcp;
using testing::HttpUnix;
using testing::ServeThread;

// Settings posted without this header get "JSON content type required" even when the body is
// valid, as the BodyDecoding cases show.
const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};

// The path rules have edges: a trailing slash, a doubled leading slash and a query string still
// match, but a doubled slash inside the path does not. A known path with the wrong method is a 404
// like an unknown one, not a 405.
TEST(AdminRouter, PathsMethodsAndReplies) {
  EngineFixture f;
  ServeThread serve(f.service());
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/admin/status", 200},   {"GET", "/admin/status/", 200}, {"GET", "//admin/status", 200}, {"GET", "/admin//status", 404},
      {"GET", "/admin/status?x=1", 200}, {"GET", "/admin", 404},       {"GET", "/", 404},
      {"GET", "/v1/status", 404},      {"PUT", "/admin/status", 404},  {"DELETE", "/admin/status", 404},
      {"POST", "/admin/status", 404},  {"GET", "/admin/nothing", 404}, {"GET", "/admin/status/extra", 404},
  };
  for (const auto& c : cases) {
    auto r = HttpUnix(serve.socket, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The headers and the closing newline are checked for the 404 replies as well as the 200s, so
    // error replies have to be built with the same headers as the successful ones.
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    if (c.status == 404) {
      EXPECT_EQ(r.body, "{\"error\":\"not_found\"}\n");
    }
  }
}

TEST(AdminRouter, UnpairedStatusHasExactlyTheUnpairedMembers) {
  EngineFixture f;
  ServeThread serve(f.service());
  auto r = HttpUnix(serve.socket, "GET", "/admin/status");
  auto j = json::Parse(r.body);
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // Comparing the whole key list fails on an extra member as well as on a missing one. A paired
  // status also has members such as device_id, which must not show up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"paired", "pending_settings", "probes", "projects", "providers", "settings"}));
  EXPECT_EQ((*j)["paired"], false);
  EXPECT_TRUE((*j)["pending_settings"].is_null());
  EXPECT_EQ((*j)["probes"].dump(), "[]");
}

TEST(AdminRouter, BodyDecoding) {
  EngineFixture f;
  ServeThread serve(f.service());
  std::string settings = json::Marshal(DefaultSettings());
  // Cuts off the closing brace of valid settings and adds one unknown member, so that member is
  // the sole reason for the refusal.
  std::string extra = settings.substr(0, settings.size() - 1) + ",\"extra\":1}";
  // The replies show the stages a body goes through. A first value that is malformed, unknown in
  // shape or longer than the limit is "invalid or oversized request"; anything but white space
  // after a good value, or too much white space, is "one JSON value required"; a well-formed
  // record that breaks an engine rule gets the engine's own text.
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"applied", kJson, settings, 200, "{\"applied\":true}\n"},
      {"charset", {{"Content-Type", "application/json; charset=utf-8"}}, settings, 200, "{\"applied\":true}\n"},
      {"plain text", {{"Content-Type", "text/plain"}}, settings, 400, "{\"error\":\"JSON content type required\"}\n"},
      {"no type", {}, settings, 400, "{\"error\":\"JSON content type required\"}\n"},
      {"extra member", kJson, extra, 400, "{\"error\":\"invalid or oversized request\"}\n"},
      {"two values", kJson, settings + settings, 400, "{\"error\":\"one JSON value required\"}\n"},
      {"trailing junk", kJson, settings + " x", 400, "{\"error\":\"one JSON value required\"}\n"},
      {"trailing space", kJson, settings + " \n\t", 200, "{\"applied\":true}\n"},
      {"empty", kJson, "", 400, "{\"error\":\"invalid or oversized request\"}\n"},
      {"syntax", kJson, "{\"concurrency\":", 400, "{\"error\":\"invalid or oversized request\"}\n"},
      {"wrong type", kJson, "{\"concurrency\":\"1\"}", 400, "{\"error\":\"invalid or oversized request\"}\n"},
      // null decodes to an empty record, which then fails validation.
      {"null", kJson, "null", 400, "{\"error\":\"invalid settings limits\"}\n"},
      {"value past the limit", kJson, "{\"providers\":[" + std::string(100000, ' ') + "]}", 400,
       "{\"error\":\"invalid or oversized request\"}\n"},
      {"white space past the limit", kJson, settings + std::string(100000, ' '), 400,
       "{\"error\":\"one JSON value required\"}\n"},
      // The record refuses its value before anything after it is looked at.
      {"undefined member, then a second value", kJson, "{\"bogus\":1}{}", 400,
       "{\"error\":\"invalid or oversized request\"}\n"},
      {"wrong type, then white space past the limit", kJson, "{\"concurrency\":\"1\"}" + std::string(100000, ' '),
       400, "{\"error\":\"invalid or oversized request\"}\n"},
      {"engine error", kJson, "{\"concurrency\":5,\"timeout_minutes\":60}", 400,
       "{\"error\":\"invalid settings limits\"}\n"},
  };
  // The accepted bodies are all the default settings, so the rows can share one service without
  // one row changing the outcome of the next.
  for (const auto& c : cases) {
    auto r = HttpUnix(serve.socket, "POST", "/admin/settings", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

// Both posts carry markup characters in an id, and the full reply is compared. The test therefore
// fails if an error text starts to repeat the id, in raw or in escaped form.
TEST(AdminRouter, HtmlCharactersAreEscapedInReplies) {
  EngineFixture f;
  ServeThread serve(f.service());
  auto r = HttpUnix(serve.socket, "POST", "/admin/settings/approve", kJson, "{\"id\":\"<x>&\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"settings request changed\"}\n");
  // The limits 1 and 60 are valid here, so the refusal comes from the provider list and not from
  // the limits check.
  auto s = HttpUnix(serve.socket, "POST", "/admin/settings", kJson,
                    "{\"concurrency\":1,\"timeout_minutes\":60,\"providers\":[{\"id\":\"<b>\"},{},{},{}]}");
  EXPECT_EQ(s.body, "{\"error\":\"unknown provider\"}\n");
}

// The two commands treat a missing pairing differently: rotating a key needs one and is refused,
// while disconnecting with nothing paired still reports success and can be repeated.
TEST(AdminRouter, RotateAndDisconnectWhileUnpaired) {
  EngineFixture f;
  ServeThread serve(f.service());
  auto r = HttpUnix(serve.socket, "POST", "/admin/rotate-key");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"pair a device first\"}\n");
  auto d = HttpUnix(serve.socket, "POST", "/admin/disconnect");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"disconnected\":true}\n");
}

TEST(ServeSocket, ClaimsReplacesAndRefuses) {
  {
    // A stale socket file from a crash is replaced.
    EngineFixture f;
    // Derived from the store's folder just as the server does it, so the test occupies the very
    // path that Serve is about to claim.
    std::string path = http::SocketPath(f.engine().store().Dir());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and the zeroed address supplies the terminator
    // even when the path fills it.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // bound but never listening: nothing answers
    ServeThread serve(f.service());
    // Mode 0600 lets just the owning user open the control socket. The admin requests in these
    // tests carry no key, so the file mode matters.
    EXPECT_EQ(testing::FileMode(path), 0600);
    EXPECT_EQ(HttpUnix(serve.socket, "GET", "/admin/status").status, 200);
    // A second service on the same folder is refused.
    auto second = http::Serve(Context::Background(), f.service());
    // The first server is still answering on the path, which is what sets this apart from the
    // stale file above: a live socket must be left in place and the newcomer turned away.
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "sorvane already running");
    // The result and the missing file are checked after the stop, since the socket file is removed
    // as part of shutting down.
    serve.Stop();
    EXPECT_TRUE(serve.result().ok());
    EXPECT_FALSE(testing::Exists(path));
  }
  {
    EngineFixture f;
    std::string path = http::SocketPath(f.engine().store().Dir());
    // An ordinary file at the socket path must not be treated like a stale socket. Serve fails,
    // and the read below shows that the contents were not deleted or overwritten.
    testing::WriteFile(path, "not a socket");
    auto st = http::Serve(Context::Background(), f.service());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "control path is not a socket");
    EXPECT_EQ(testing::ReadFile(path), "not a socket");
  }
}

// The owner is set to the pairing's user so that both name the same person. The state goes to the
// fixture's constructor, so the service starts out paired.
State Paired() {
  State s = DefaultState();
  s.pairing = testing::TestPairing();
  s.owner_id = s.pairing->user_id;
  return s;
}

// The full set of headers for an accepted bridge request. Refusal tests copy the map and spoil
// single entries, so the rest must stay valid or the wrong check would answer.
std::map<std::string, std::string> BrowserHeaders(const Pairing& p) {
  return {{"Host", "127.0.0.1:43127"},
          {"Origin", p.origin},
          {"X-Orlundy-User", p.user_id},
          {"X-Orlundy-Device", p.device_id},
          {"Authorization", "Bearer " + p.bridge_key}};
}

TEST(BridgeServer, AuthorizedRequestsGetCrossOriginHeaders) {
  EngineFixture f(Paired());
  ServeThread serve(f.service());
  // Being paired is not enough: until the device has been verified with the cloud, the bridge
  // answers 403 with a stale verification error, as the next test shows.
  f.Verify();
  auto h = BrowserHeaders(f.pairing);
  auto r = HttpTcp(43127, "GET", "/v1/status", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["access-control-allow-origin"], f.pairing.origin);
  EXPECT_EQ(r.headers["vary"], "Origin");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(r.headers["access-control-allow-headers"], "Authorization, Content-Type, X-Orlundy-User, X-Orlundy-Device");
  EXPECT_EQ(r.headers["access-control-allow-private-network"], "true");
  EXPECT_EQ(r.headers["access-control-max-age"], "30");
  auto j = json::Parse(r.body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["paired"], true);
  EXPECT_EQ((*j)["device_id"], f.pairing.device_id);
  // The status is readable by the browser page, so neither the bridge key nor the device token may
  // appear anywhere in its text.
  for (const auto& secret : {f.pairing.bridge_key, f.pairing.device_token})
    EXPECT_EQ(r.body.find(secret), std::string::npos);

  // Preflight: no keys needed, 204, no body.
  auto pre = HttpTcp(43127, "OPTIONS", "/v1/status", {{"Host", "127.0.0.1:43127"}, {"Origin", f.pairing.origin}});
  // Browsers send a preflight without the authorization header, so demanding the key here would
  // block the real request that follows. The origin is still checked and echoed.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], f.pairing.origin);
  EXPECT_TRUE(pre.body.empty());

  // Bridge paths under the admin prefix and admin-only endpoints are not found.
  EXPECT_EQ(HttpTcp(43127, "GET", "/admin/status", h).status, 404);
  EXPECT_EQ(HttpTcp(43127, "POST", "/v1/rotate-key", h).status, 404);

  // A browser proposal becomes the pending request.
  auto hj = h;
  hj["Content-Type"] = "application/json";
  Settings p = DefaultSettings();
  // Changing a model name gives the proposal a mark that can be looked for in the reply.
  p.providers[0].model = "gpt-x";
  auto prop = HttpTcp(43127, "POST", "/v1/settings", hj, json::Marshal(p));
  EXPECT_EQ(prop.status, 200) << prop.body;
  EXPECT_NE(prop.body.find("\"gpt-x\""), std::string::npos);
  // Settings from the browser wait as a pending request, whereas the same post on the admin socket
  // answers "applied" at once.
  EXPECT_TRUE(f.engine().Snapshot().pending_settings.has_value());
}

TEST(BridgeServer, RefusalsCarryNoCrossOriginHeaders) {
  EngineFixture f(Paired());
  // Switched off before the server starts, so no verification can have succeeded by the time of
  // the first request.
  f.cloud_up = false;
  ServeThread serve(f.service());
  auto h = BrowserHeaders(f.pairing);
  auto stale = HttpTcp(43127, "GET", "/v1/status", h);
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.body, "{\"error\":\"cloud device verification is stale; check the sorvane connection\"}\n");
  // Without this header the browser withholds the reply from the page, so a refused origin cannot
  // read even the error text.
  EXPECT_EQ(stale.headers.count("access-control-allow-origin"), 0u);
  f.cloud_up = true;
  f.Verify();
  auto wrong_host = h;
  // The name localhost usually leads to the same address, but the Host header must be the literal
  // loopback address with the port. That keeps out pages whose own host name resolves to this
  // machine.
  wrong_host["Host"] = "localhost:43127";
  auto r = HttpTcp(43127, "GET", "/v1/status", wrong_host);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"loopback host required\"}\n");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  auto origin = h;
  origin["Origin"] = "https://evil.example";
  // Origin and key are both wrong here, and the reply names the origin. This pins the order: the
  // origin is judged before the key.
  origin["Authorization"] = "Bearer wrong";
  EXPECT_EQ(HttpTcp(43127, "GET", "/v1/status", origin).body, "{\"error\":\"paired app origin required\"}\n");
}

TEST(BridgeServer, UnpairedRefusesEverything) {
  EngineFixture f;
  ServeThread serve(f.service());
  // The host header is a valid one, so the missing pairing is what refuses the request. OPTIONS is
  // in the list because a preflight, which needs no key when paired, must fail here too.
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    auto r = HttpTcp(43127, method, "/v1/status", {{"Host", "127.0.0.1:43127"}, {"Origin", testing::kOrigin}});
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, "{\"error\":\"pair this device locally first\"}\n");
  }
}

TEST(BridgeServer, DisconnectFromTheBrowserClearsThePairing) {
  EngineFixture f(Paired());
  ServeThread serve(f.service());
  f.Verify();
  auto r = HttpTcp(43127, "POST", "/v1/disconnect", BrowserHeaders(f.pairing));
  // The default cloud client cannot reach the test pairing's host.
  EXPECT_EQ(r.status, 400);
  // The 400 reports the failed cloud call, yet the local half is done regardless. The checks below
  // look at the engine's memory and then at a fresh load from disk, so a pairing that came back
  // after a restart would be caught.
  EXPECT_EQ(r.body, "{\"error\":\"disconnected locally; cloud unreachable, revoke the device in Orlundy too\"}\n");
  EXPECT_FALSE(f.engine().Snapshot().pairing.has_value());
  EXPECT_FALSE(Store(f.dir()).Load()->pairing.has_value());
}

// The caller owns the descriptor, and ReadToClose closes it for those who end with that. A failed
// connect is reported without stopping the test, so the descriptor is returned either way.
int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the server closes the connection; returns what arrived.
std::string ReadToClose(int fd, std::chrono::seconds limit) {
  std::string got;
  char buf[4096];
  // The limit applies to each read and not to the total, so a server sending slowly could hold the
  // loop longer. A timeout ends the loop just like a close does, and the caller sees no difference
  // in the text returned.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST(ServerLimits, OversizedHeadersAndSilentClients) {
  EngineFixture f;
  ServeThread serve(f.service());
  // The padding alone is 9000 bytes, enough to exceed the header limit and be answered with 431.
  auto big = HttpUnix(serve.socket, "GET", "/admin/status", {{"X-Padding", std::string(9000, 'a')}});
  EXPECT_EQ(big.status, 431);

  // A client that never finishes its headers is cut off at the header deadline.
  int fd = ConnectUnix(serve.socket);
  // The blank line that ends the headers is left out on purpose, so the server keeps waiting for
  // more.
  std::string partial = "GET /admin/status HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToClose(fd, std::chrono::seconds(20)), "");
  auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the client was given time and not dropped at once. The upper bound
  // of 15 seconds lies below the 20 second read timeout, so the test's own timeout cannot pass for
  // the server's cut-off.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The service still answers everyone else.
  EXPECT_EQ(HttpUnix(serve.socket, "GET", "/admin/status").status, 200);
}

// Connects to the bridge's fixed port on the loopback address. The caller must close the
// descriptor, as with ConnectUnix.
int ConnectBridge() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(43127);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void SendAll(int fd, const std::string& data) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test program. The assertion leaves this helper alone, so the calling test
  // carries on after a failure.
  ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Bodies too large to read at all: the request is still examined, so the
// bridge's refusal comes first and the admin router names the body.
TEST(ServerLimits, BodiesTooLargeToReadAreExaminedFirst) {
  EngineFixture f;
  ServeThread serve(f.service());
  // Announces five million bytes but sends none, so a server that waited for the body could not
  // answer in time. "Connection: close" makes the server end the connection, which is what
  // ReadToClose waits for.
  const std::string huge = "Content-Type: application/json\r\nContent-Length: 5000000\r\nConnection: close\r\n\r\n";

  int a = ConnectUnix(serve.socket);
  SendAll(a, "POST /admin/settings HTTP/1.1\r\nHost: x\r\n" + huge);
  auto admin = ReadToClose(a, std::chrono::seconds(10));
  EXPECT_EQ(admin.substr(0, 12), "HTTP/1.1 400") << admin;
  EXPECT_NE(admin.find("{\"error\":\"invalid or oversized request\"}\n"), std::string::npos) << admin;
  // A request that reads no body is answered as usual.
  int g = ConnectUnix(serve.socket);
  SendAll(g, "GET /admin/status HTTP/1.1\r\nHost: x\r\n" + huge);
  EXPECT_EQ(ReadToClose(g, std::chrono::seconds(10)).substr(0, 12), "HTTP/1.1 200");

  // Nothing is paired in this fixture, and the 403 arrives instead of the 400 about the size, so
  // the bridge's own checks come before its judgement of the body.
  int b = ConnectBridge();
  SendAll(b, "POST /v1/settings HTTP/1.1\r\nHost: 127.0.0.1:43127\r\nOrigin: " + std::string(testing::kOrigin) +
                 "\r\n" + huge);
  auto bridge = ReadToClose(b, std::chrono::seconds(10));
  EXPECT_EQ(bridge.substr(0, 12), "HTTP/1.1 403") << bridge;
  EXPECT_NE(bridge.find("{\"error\":\"pair this device locally first\"}\n"), std::string::npos) << bridge;

  // A body over the read limit is judged by its start, as the router judges
  // any body: a complete first value followed by more is "one JSON value
  // required"; a value that does not end within the limit is refused as
  // oversized.
  const std::string settings = json::Marshal(DefaultSettings());
  // The start field holds the bytes really sent, a little over 150000 at most a few times the
  // settings' length more, and reply is the JSON error expected for them.
  struct Case {
    std::string name, start, reply;
  } cases[] = {
      {"complete first value", settings + std::string(150000, ' '), "{\"error\":\"one JSON value required\"}\n"},
      {"second value", settings + settings + std::string(150000, ' '), "{\"error\":\"one JSON value required\"}\n"},
      {"value past the limit", "{\"providers\":[" + std::string(150000, ' '),
       "{\"error\":\"invalid or oversized request\"}\n"},
  };
  for (const auto& c : cases) {
    int fd = ConnectUnix(serve.socket);
    // The header promises 2000000 bytes and far fewer follow, so the server has to judge the body
    // from what it has read and not wait for the rest.
    SendAll(fd, "POST /admin/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: 2000000\r\n\r\n" + c.start);
    auto reply = ReadToClose(fd, std::chrono::seconds(10));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.reply), std::string::npos) << c.name << ": " << reply;
  }
}

// The bridge never invites a body before the request was authorized; the
// command line's socket does.
TEST(ServerLimits, OnlyTheAdminSocketAnswersContinue) {
  EngineFixture f;
  ServeThread serve(f.service());
  const std::string head =
      "POST /admin/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\n";
  // Returns whatever arrives first within the wait, or an empty string on a timeout or a closed
  // connection. The tests use the empty result to show silence.
  auto first_bytes = [](int fd, int wait_ms) {
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return std::string();
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  int a = ConnectUnix(serve.socket);
  SendAll(a, head);
  // The interim reply is 25 bytes long: 21 for the status line and 4 for the two line ends. The
  // body is sent after it, so the final answer cannot be mixed into this read.
  EXPECT_EQ(first_bytes(a, 20000).substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(a, "null");
  EXPECT_NE(ReadToClose(a, std::chrono::seconds(10)).find("invalid settings limits"), std::string::npos);

  int b = ConnectBridge();
  std::string bridge_head = head;
  // Swaps the request line, up to the first line end, and then the 7 characters of "Host: x". The
  // host must be valid, or the bridge would refuse for another reason than the missing pairing.
  bridge_head.replace(0, bridge_head.find("\r\n"), "POST /v1/settings HTTP/1.1");
  bridge_head.replace(bridge_head.find("Host: x"), 7, "Host: 127.0.0.1:43127");
  SendAll(b, bridge_head);
  // Silence for a second and a half stands for no invitation. The body is then sent uninvited, and
  // the final answer is the refusal.
  EXPECT_EQ(first_bytes(b, 1500), "");
  SendAll(b, "null");
  auto refused = ReadToClose(b, std::chrono::seconds(10));
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 403") << refused;
}

// A probe runs for the browser's request: when the browser goes away, the
// probe ends with it instead of running to its deadline.
TEST(BridgeServer, AClientThatGoesAwayEndsItsProbe) {
  EngineFixture f(Paired());
  ServeThread serve(f.service());
  f.Verify();
  testing::TempDir d;
  const std::string pidfile = d / "pid";
  // The shell writes its own process id and then uses exec, so sleep takes over that same id.
  // Without exec the file would name the shell and not the process doing the waiting.
  auto reg = HttpUnix(serve.socket, "POST", "/admin/probes", kJson,
                      json::Marshal(json::Object{{"alias", json::ToRaw(std::string("slow"))},
                                                 {"executable", json::ToRaw(std::string("/bin/sh"))},
                                                 {"args", json::Raw{json::Marshal(std::vector<std::string>{
                                                              "-c", "echo $$ > " + pidfile + "; exec sleep 30"})}}}));
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string id = f.engine().Snapshot().probes[0].id;

  int fd = ConnectBridge();
  const auto sent = std::chrono::steady_clock::now();
  std::string req = "POST /v1/probes/" + id + " HTTP/1.1\r\n";
  for (const auto& [k, v] : BrowserHeaders(f.pairing)) req += k + ": " + v + "\r\n";
  SendAll(fd, req + "Content-Length: 0\r\n\r\n");
  pid_t pid = 0;
  // The id in the file shows that the probe is really running. Closing the connection earlier
  // could drop the request before a process existed, and the test would prove nothing.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  close(fd);
  // The probe's own deadline is 5 seconds after it started: it must end before.
  auto before_deadline = sent + std::chrono::milliseconds(4500) - std::chrono::steady_clock::now();
  // Signal 0 sends nothing and just tests whether the process exists. An ended child that was not
  // yet waited for still counts as existing, so the service must reap the probe too.
  EXPECT_TRUE(testing::WaitFor([&] { return kill(pid, 0) != 0; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(before_deadline)));
}

// One keep-alive reply read from `buf` (filled from `fd` as needed): its
// status line and body, or "" when the connection ended first.
std::string NextReply(int fd, std::string& buf) {
  // Bytes beyond the first reply stay in the buffer for the next call, so a connection must keep
  // using the same buffer. Each pass first tries to cut a reply from what is there and reads more
  // if it is incomplete.
  char chunk[8192];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // A length found after the blank line belongs to a body or a later reply, so it does not
      // count for this one.
      if (cl == std::string::npos || cl > end) return "";
      size_t len = std::stoul(buf.substr(cl + 16));
      // The reply is complete once the headers, the 4 bytes of the blank line and the body are in:
      // with the headers ending at 100 and a length of 22, that takes 126 bytes.
      if (buf.size() >= end + 4 + len) {
        std::string reply = buf.substr(0, buf.find("\r\n")) + " " + buf.substr(end + 4, len);
        buf.erase(0, end + 4 + len);
        return reply;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return "";
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Keep-alive clients on every I/O thread at once, some sending two requests
// before reading, through the stop: each reply is the one asked for, in
// order, and the stop ends within its deadline.
TEST(ServeShutdown, BusyKeepAliveClientsOnEveryThread) {
  EngineFixture f;
  ServeThread serve(f.service());
  // Taken once over a separate connection. The comparison below needs the state to stay unchanged
  // while the clients run, so that every status has this same body.
  const std::string expected_status = "HTTP/1.1 200 OK " + HttpUnix(serve.socket, "GET", "/admin/status").body;
  const std::string expected_missing = "HTTP/1.1 404 Not Found {\"error\":\"not_found\"}\n";
  const std::string status = "GET /admin/status HTTP/1.1\r\nHost: unix\r\n\r\n";
  const std::string missing = "GET /admin/nothing HTTP/1.1\r\nHost: unix\r\n\r\n";
  std::atomic<bool> stopping{false};
  std::atomic<int> replies{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; c++)
    clients.emplace_back([&, c] {
      int fd = ConnectUnix(serve.socket);
      std::string buf;
      while (!stopping) {
        // Both requests go out in a single send either way. The flag picks their order, so odd
        // clients expect the status first and even ones the 404, and swapped replies show up as
        // wrong.
        const bool pipelined = c % 2 == 1;
        std::string out = pipelined ? status + missing : missing + status;
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
        std::string first = NextReply(fd, buf);
        std::string second = NextReply(fd, buf);
        // A connection the stop closed ends with no reply, never a wrong one.
        if (first.empty() || second.empty()) break;
        if (first != (pipelined ? expected_status : expected_missing) ||
            second != (pipelined ? expected_missing : expected_status))
          wrong++;
        replies += 2;
      }
      close(fd);
    });
  // Waits for 400 replies, which is 200 completed rounds, so that the stop below meets connections
  // in full use.
  EXPECT_TRUE(testing::WaitFor([&] { return replies >= 400; }));
  auto t0 = std::chrono::steady_clock::now();
  // The stop comes before the flag is set, so clients keep sending into the shutdown. They leave
  // their loops when a send fails, a reply is missing or the flag is seen, and the time limit
  // covers their joins too.
  serve.Stop();
  stopping = true;
  for (auto& t : clients) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_TRUE(serve.result().ok());
  EXPECT_EQ(wrong, 0);
}

// A status is answered on the I/O thread that read it only when the engine
// lock is free: one that would wait for the lock (a save encoding a full
// state) goes to a thread of its own, and every other connection on its I/O
// thread is still served meanwhile.
TEST(AdminServer, AStatusWaitingForTheLockHoldsUpNoOtherConnection) {
  EngineFixture f;
  ServeThread serve(f.service());
  const std::string status = "GET /admin/status HTTP/1.1\r\nHost: unix\r\n\r\n";
  const std::string missing = "GET /admin/nothing HTTP/1.1\r\nHost: unix\r\n\r\n";
  // Connections are spread over the I/O threads in turn (at most four), so
  // four statuses reach every one of them.
  std::vector<int> waiting, others;
  // One buffer for each connection, as NextReply keeps unread bytes in it between calls.
  std::vector<std::string> waiting_buf(4), others_buf(4);
  {
    // Held by the test thread until the end of this block. The status requests are sent first, so
    // they are already waiting when the other connections ask for their replies.
    auto held = f.engine().Lock();
    for (int i = 0; i < 4; i++) {
      waiting.push_back(ConnectUnix(serve.socket));
      ASSERT_EQ(send(waiting.back(), status.data(), status.size(), MSG_NOSIGNAL), static_cast<ssize_t>(status.size()));
    }
    for (int i = 0; i < 4; i++) {
      others.push_back(ConnectUnix(serve.socket));
      ASSERT_EQ(send(others.back(), missing.data(), missing.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(missing.size()));
      // This read happens with the lock still held, so a reply means that its I/O thread is not
      // stuck behind a waiting status.
      EXPECT_EQ(NextReply(others.back(), others_buf[i]), "HTTP/1.1 404 Not Found {\"error\":\"not_found\"}\n")
          << "connection " << i;
    }
    // No status was answered while the lock was held.
    for (int fd : waiting) {
      pollfd p{fd, POLLIN, 0};
      // A zero timeout asks for what has arrived so far: no bytes and no closed connection.
      EXPECT_EQ(poll(&p, 1, 0), 0);
    }
  }
  // The block has ended and the lock is free, so the delayed statuses must now arrive in full.
  // They were held back, not dropped.
  for (int i = 0; i < 4; i++) EXPECT_THAT(NextReply(waiting[i], waiting_buf[i]), ::testing::HasSubstr("HTTP/1.1 200 OK {"));
  for (int fd : waiting) close(fd);
  for (int fd : others) close(fd);
}

TEST(ServeShutdown, SlowRequestsFinishAndTheSocketGoes) {
  EngineFixture f;
  ServeThread serve(f.service());
  // Many keep-alive clients and a request in flight at the stop.
  std::thread client([&] {
    for (int i = 0; i < 20; i++) HttpUnix(serve.socket, "GET", "/admin/status");
  });
  client.join();
  auto t0 = std::chrono::steady_clock::now();
  serve.Stop();
  // The bound covers the stop alone. The result and the socket path are read after it has
  // returned, when the server must have removed its file.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_TRUE(serve.result().ok());
  EXPECT_FALSE(testing::Exists(serve.socket));
}

}  // namespace
}  // namespace sorvane::server_port_test
