// The cloud client against a real HTTPS stand-in on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "sorvane/cloud/cloud.h"
#include "sorvane/service.h"
#include "support/fake_cloud.h"
#include "support/testutil.h"

namespace sorvane::cloud_client_test {
namespace {

using testing::FakeCloud;
using testing::FakeReply;
using testing::FakeRequest;

const FakeCloud::Account kAccount{"user-1", "https://app.example.com", "Work Mac"};

// Each test gets its own server with fresh request and connection counts and an unused CODE-1, so
// the counts below can be compared with exact numbers.
class CloudClientTest : public ::testing::Test {
 protected:
  // The certificates come first: the server is built from them, and clients are given their CA. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    auto certs = testing::SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error().text();
    certs_ = certs.value();
    fake_ = std::make_unique<FakeCloud>(certs_);
    ASSERT_TRUE(fake_->Start().ok());
    fake_->AddCode("CODE-1", kAccount);
  }
  // Each call builds a new Cloud that trusts the test CA, so a setting changed on one, such as the
  // timeout, does not reach the next.
  Cloud Client(const std::string& url) const { return Cloud{url, fake_->public_key(), CloudClient{certs_.ca_cert}}; }
  Cloud Client() const { return Client(fake_->URL()); }
  // Every call below answers with `reply` whatever was asked.
  void AnswerAll(FakeReply reply) {
    // The lambda holds its own copy of the reply because it runs later, when the server gets a
    // request and the parameter is gone.
    fake_->SetOverride([reply](const FakeRequest&) { return std::optional<FakeReply>(reply); });
  }

  testing::TestCerts certs_;
  std::unique_ptr<FakeCloud> fake_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(CloudClientTest, InspectSendsOneJsonPostWithTheKeyToTheFunctionUrl) {
  // Trailing slashes on the base URL are dropped before the function path is joined: a base ending
  // in "///" still asks for /functions/v1/sorvane-pair, with no empty segments.
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    auto info = Client(fake_->URL() + suffix).InspectPair(ctx_, "CODE-1");
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->user_id, "user-1");
    EXPECT_EQ(info->origin, "https://app.example.com");
    EXPECT_EQ(info->label, "Work Mac");
    auto req = fake_->Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/functions/v1/sorvane-pair");
    EXPECT_EQ(req.headers["apikey"], fake_->public_key());
    EXPECT_EQ(req.headers["content-type"], "application/json");
    // Pairing happens before the device has a credential, so the public key is the one thing that
    // identifies the caller.
    EXPECT_EQ(req.headers.count("authorization"), 0u);
    // The body is compared as text, which also fixes the order of the members and the absence of
    // spaces.
    EXPECT_EQ(req.body, R"({"action":"inspect","code":"CODE-1"})");
  }
  // The scheme is compared after lowering.
  auto upper = Client("HTTPS://127.0.0.1:" + std::to_string(fake_->port())).InspectPair(ctx_, "CODE-1");
  EXPECT_TRUE(upper.ok());
}

TEST_F(CloudClientTest, RefusedUrlsAndKeysNeverReachTheNetwork) {
  const std::string hostport = "127.0.0.1:" + std::to_string(fake_->port());
  const std::string refused = "cloud URL must be HTTPS";
  // The refused URLs have the wrong scheme or none, no host, user information, a port that is not
  // a number, or a line break. The last two cases have a good URL, so it is the key that stops
  // them.
  struct Case {
    std::string url, key, error;
  } cases[] = {
      {"http://" + hostport, "k", refused},
      {"ftp://" + hostport, "k", refused},
      {hostport, "k", refused},
      {"//" + hostport, "k", refused},
      {"https:" + hostport, "k", refused},
      {"https:///functions", "k", refused},
      {"https://", "k", refused},
      {"https://:443", "k", refused},
      {"https://user@" + hostport, "k", refused},
      {"https://user:secret@" + hostport, "k", refused},
      {"https://127.0.0.1:port", "k", refused},
      {"https://" + hostport + "\n", "k", refused},
      {"", "k", refused},
      {"http://" + hostport, "", refused},  // the URL is checked first
      {"https://" + hostport, "", "public Supabase key required"},
      // A key that would start a header line of its own is never sent.
      {"https://" + hostport, "k\r\nX-Injected: 1", "cloud verification unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " key=" + c.key);
    // The client gets the right CA and most of the URLs name the running server, so a check that
    // let one through could show up as a connection.
    Cloud cloud{c.url, c.key, CloudClient{certs_.ca_cert}};
    auto st = cloud.Call(ctx_, "sorvane-pair", "", json::Json{{"action", "inspect"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
  }
  // Checked once after the loop, as the counter covers all the cases. It counts connections and
  // not requests, so even a handshake that failed would be noticed.
  EXPECT_EQ(fake_->Connections(), 0);
}

TEST_F(CloudClientTest, StatusMapping) {
  // Both 401 and 403 mean the device is no longer accepted and carry the ErrRevoked sentinel.
  // Other statuses are reported by number, and 204 is a failure too although it is in the 2xx
  // range.
  struct Case {
    int status;
    std::string text;
    bool revoked;
  } cases[] = {
      {401, "device credential revoked or pairing expired", true},
      {403, "device credential revoked or pairing expired", true},
      {302, "cloud returned status 302", false},
      {500, "cloud returned status 500", false},
      {404, "cloud returned status 404", false},
      {204, "cloud returned status 204", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body would decode into a PairInfo, so the failure can come from the status alone.
    FakeReply r{c.status, R"({"device_id":"x"})", {}, {}, 0};
    // A redirect to a function that would succeed is still not followed.
    if (c.status == 302) r.headers.push_back({"Location", fake_->URL() + "/functions/v1/elsewhere"});
    AnswerAll(r);
    // Exactly one more request afterwards shows that the client neither retried nor followed the
    // redirect.
    size_t before = fake_->Requests().size();
    PairInfo info;
    auto st = Client().CallInto(ctx_, "sorvane-device", "Device t", json::Json{{"action", "heartbeat"}}, info);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(st.error().is(ErrRevoked()), c.revoked);
    EXPECT_EQ(fake_->Requests().size(), before + 1);
  }
  // The sentinel is recognised by identity, not by its words.
  EXPECT_FALSE(Err("device credential revoked or pairing expired").is(ErrRevoked()));
}

TEST_F(CloudClientTest, ReplyDecodingIgnoresExtraMembersAndWhatFollowsTheValue) {
  // The decoder stops at the brace that closes the first value, so the text after it is not an
  // error.
  AnswerAll({200, R"({"device_id":"d","user_id":"u","app_origin":"https://a.example","label":"L","extra":{"x":[1]}} trailing junk)", {}, {}, 0});
  PairInfo info;
  auto st = Client().CallInto(ctx_, "sorvane-device", "Device t", json::Json{{"action", "heartbeat"}}, info);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(info.device_id, "d");
  EXPECT_EQ(info.user_id, "u");
  // The member is called app_origin in the reply and origin in PairInfo.
  EXPECT_EQ(info.origin, "https://a.example");
  EXPECT_EQ(info.label, "L");
}

// One lone surrogate in a reply (a label typed in the web app) would
// otherwise fail every heartbeat.
TEST_F(CloudClientTest, ALoneSurrogateInAReplyDecodesAsReplacement) {
  // In a raw string the escape reaches the decoder as six characters. It names the first half of a
  // surrogate pair, and the quote follows where the second half should be.
  AnswerAll({200, R"({"device_id":"d","user_id":"u","app_origin":"https://a.example","label":"Mac \ud800"})", {}, {}, 0});
  PairInfo info;
  auto st = Client().CallInto(ctx_, "sorvane-device", "Device t", json::Json{{"action", "heartbeat"}}, info);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // These three bytes are U+FFFD in UTF-8. The rest of the label is kept.
  EXPECT_EQ(info.label, "Mac \xef\xbf\xbd");
}

TEST_F(CloudClientTest, UndecodableRepliesGiveTheDecoderError) {
  // The label alone fills the limit, so with the members and quotes around it the value is longer.
  // Reading stops inside the string and the decoder sees unfinished JSON.
  std::string big_label(kCloudReplyLimit, 'a');
  struct Case {
    std::string name, body;
  } cases[] = {
      {"not json", "<html>gateway</html>"},
      {"wrong type", R"({"device_id":7})"},
      {"empty", ""},
      {"value longer than the cap", R"({"device_id":"d","label":")" + big_label + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerAll({200, c.body, {}, {}, 0});
    PairInfo info;
    auto st = Client().CallInto(ctx_, "sorvane-device", "Device t", json::Json{{"action", "heartbeat"}}, info);
    ASSERT_FALSE(st.ok());
    // A reply that arrived but cannot be decoded must not look like a network failure, nor like a
    // revoked device. The exact words are left to the decoder.
    EXPECT_NE(st.error().text(), "cloud verification unavailable");
    EXPECT_FALSE(st.error().is(ErrRevoked()));
  }
}

TEST_F(CloudClientTest, BodiesAreReadOnlyUpToTheirCaps) {
  // 64 * 2^20 = 67108864 bytes, far more than socket buffers are likely to take in, so a client
  // that stops early leaves most of it with the server.
  const size_t huge = 64u << 20;
  // With a destination: the value decodes, the rest of the body is never read.
  AnswerAll({200, R"({"device_id":"d"})", {}, {}, huge});
  PairInfo info;
  auto st = Client().CallInto(ctx_, "sorvane-device", "Device t", json::Json{{"action", "heartbeat"}}, info);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(info.device_id, "d");
  // The server learns that the client has gone only after the call has returned, so the count is
  // waited for. Some bytes sit in buffers on the way, hence a bound of half and not an exact
  // number.
  ASSERT_TRUE(testing::WaitFor([&] { return fake_->LastUndelivered() > 0; }));
  EXPECT_GT(fake_->LastUndelivered(), huge / 2);
  // Without one: a few bytes are read and dropped, and the call succeeds.
  AnswerAll({200, "{}", {}, {}, huge});
  // Call has no destination to decode into, so the outcome rests on the status.
  st = Client().Call(ctx_, "sorvane-device", "Device t", json::Json{{"action", "disconnect"}});
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(testing::WaitFor([&] { return fake_->LastUndelivered() > huge / 2; }));
}

TEST_F(CloudClientTest, TimeoutAndCancellationAreUnavailable) {
  // The reply is held back for 20 seconds while each of the three calls below is given 300 ms. The
  // client's own timeout, a cancel and a context deadline must all end in the same error text.
  AnswerAll({200, "{}", {}, std::chrono::milliseconds(20000), 0});
  Cloud slow = Client();
  slow.client->timeout = std::chrono::milliseconds(300);
  auto st = slow.Call(ctx_, "sorvane-device", "Device t", json::Json{{"action", "disconnect"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cloud verification unavailable");

  auto ctx = Context::WithCancel(nullptr);
  // The cancel has to come from another thread because the call blocks this one. The lambda copies
  // ctx, which keeps the context alive for it.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->Cancel();
  });
  st = Client().Call(ctx, "sorvane-device", "Device t", json::Json{{"action", "disconnect"}});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cloud verification unavailable");

  // Here nobody calls Cancel; the context runs out by itself.
  auto deadline = Context::WithTimeout(nullptr, std::chrono::milliseconds(300));
  st = Client().Call(deadline, "sorvane-device", "Device t", json::Json{{"action", "disconnect"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cloud verification unavailable");
}

TEST_F(CloudClientTest, CertificatesAreVerified) {
  // The system trust store does not know the test CA.
  Cloud system{fake_->URL(), fake_->public_key(), CloudClient{}};
  auto st = system.Call(ctx_, "sorvane-pair", "", json::Json{{"action", "inspect"}, {"code", "CODE-1"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cloud verification unavailable");
  // A certificate from the trusted CA for another host name is refused too.
  FakeCloud wrong(certs_);
  ASSERT_TRUE(wrong.Start(true).ok());
  Cloud other{wrong.URL(), wrong.public_key(), CloudClient{certs_.ca_cert}};
  st = other.Call(ctx_, "sorvane-pair", "", json::Json{{"action", "inspect"}, {"code", "CODE-1"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cloud verification unavailable");
  // The handshake fails before any HTTP is sent, so neither server sees the pairing code or the
  // key.
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_TRUE(wrong.Requests().empty());
  // The client did reach the second server, so its refusal came from the certificate and not from
  // a connection that was never made.
  EXPECT_GT(wrong.Connections(), 0);
}

TEST_F(CloudClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) setenv(n, "http://127.0.0.1:9", 1);
  auto info = Client().InspectPair(ctx_, "CODE-1");
  // Cleared before the assertion, which may return early, so the settings cannot leak into later
  // tests in this process.
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(info.ok()) << info.error().text();
}

TEST_F(CloudClientTest, NetworkFailureIsUnavailable) {
  // The URL is taken while the server still runs; after Stop it points at a port where nothing
  // answers.
  std::string url = fake_->URL();
  fake_->Stop();
  auto info = Client(url).InspectPair(ctx_, "CODE-1");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text(), "cloud verification unavailable");
}

TEST_F(CloudClientTest, ConsumeMakesAFreshDeviceAndKeepsTheUrlAsGiven) {
  // A code works once, so two pairings need two codes.
  fake_->AddCode("CODE-2", kAccount);
  const std::string url = fake_->URL() + "/";
  // Taken before the call, so that the expiry can be at least 12 hours after it. The extra minute
  // allowed below covers the time the calls take.
  Time before = Time::Now();
  auto a = Client(url).ConsumePair(ctx_, "CODE-1");
  auto b = Client(url).ConsumePair(ctx_, "CODE-2");
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  // The slash at the end is kept in the stored URL, although it is dropped when a request path is
  // built.
  EXPECT_EQ(a->cloud_url, url);
  EXPECT_EQ(a->public_key, fake_->public_key());
  EXPECT_EQ(a->user_id, "user-1");
  EXPECT_EQ(a->origin, "https://app.example.com");
  EXPECT_EQ(a->label, "Work Mac");
  // 36 is the length of a UUID written with its hyphens.
  EXPECT_EQ(a->device_id.size(), 36u);
  EXPECT_EQ(a->device_token.size(), 64u);
  EXPECT_EQ(a->bridge_key.size(), 64u);
  // Two pairings share no identifier or secret, and within one pairing the bridge key is not the
  // device token over again.
  EXPECT_NE(a->device_id, b->device_id);
  EXPECT_NE(a->device_token, b->device_token);
  EXPECT_NE(a->bridge_key, a->device_token);
  EXPECT_NE(a->bridge_key, b->bridge_key);
  int64_t ahead = a->bridge_expires.Sub(before);
  EXPECT_GE(ahead, 12 * kHour);
  EXPECT_LT(ahead, 12 * kHour + kMinute);
  // What was sent is what was stored.
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/functions/v1/sorvane-pair");
  // Comparing the whole body also shows that the bridge key is not sent to the cloud.
  EXPECT_EQ(reqs[0].body, R"({"action":"consume","code":"CODE-1","device_id":")" + a->device_id +
                              R"(","device_token":")" + a->device_token + R"("})");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  // The server registered the device under the identifier that the client made up.
  EXPECT_TRUE(fake_->Known(a->device_id));
  // The one-use code is gone.
  auto again = Client(url).ConsumePair(ctx_, "CODE-1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "cloud returned status 400");
}

TEST_F(CloudClientTest, ConsumeRefusesAnswersForAnotherDeviceOriginOrUser) {
  // Each change spoils one member of a reply that is otherwise right. An origin must be bare: even
  // a single slash at the end counts as a path.
  struct Case {
    std::string name;
    std::function<void(json::Json&)> change;
  } cases[] = {
      {"other device", [](json::Json& j) { j["device_id"] = "00000000-0000-4000-8000-000000000000"; }},
      {"origin with a path", [](json::Json& j) { j["app_origin"] = "https://app.example.com/"; }},
      {"plain http origin", [](json::Json& j) { j["app_origin"] = "http://app.example.com"; }},
      {"no user", [](json::Json& j) { j["user_id"] = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device identifier is new on every call, so the reply has to copy it from the request.
    // With a fixed one, each case would fail for the wrong device and the other checks would go
    // untested. Holding c by reference is fine because the call ends within this round of the
    // loop.
    fake_->SetOverride([&c](const FakeRequest& r) -> std::optional<FakeReply> {
      json::Json reply = {{"device_id", r.json.value("device_id", "")}, {"user_id", "user-1"},
                          {"app_origin", "https://app.example.com"}, {"label", "L"}};
      c.change(reply);
      return FakeReply{200, reply.dump(), {}, {}, 0};
    });
    auto p = Client().ConsumePair(ctx_, "CODE-1");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), "invalid pairing response");
  }
}

TEST(QuoteLabelTest, EscapesLikeQuotedStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Work Mac", R"("Work Mac")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0bell\a", 9), R"("nul\x00bell\a")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x92\xbb", "\"caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x92\xbb\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85next", R"("\u0085next")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"rtl\xe2\x80\xaeoverride", R"("rtl\u202eoverride")"},
      {"\xf3\xa0\x80\x81tag", R"("\U000e0001tag")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::QuoteLabel(c.in), c.out) << c.in;
}

// Every text the command line prints escapes the same hidden characters, each
// in its own form: JSON text and reviews, the pairing prompt, and a flag value
// echoed back in a parse error (which once let all but ASCII controls through).
TEST(QuoteLabelTest, HiddenCharactersEscapedInEveryPrintedForm) {
  // The two forms differ only above U+FFFF, where JSON needs a surrogate pair. For U+E0001,
  // subtracting 0x10000 leaves 0xD0001; its upper bits 0x340 give udb40 and its lower ten bits
  // 0x001 give udc01.
  struct Case {
    std::string raw, json, quoted;
  } cases[] = {
      {"\xe2\x80\x8e", "\\u200e", "\\u200e"},                      // left-to-right mark
      {"\xe2\x80\x8f", "\\u200f", "\\u200f"},                      // right-to-left mark
      {"\xd8\x9c", "\\u061c", "\\u061c"},                           // Arabic letter mark
      {"\xe2\x80\x8b", "\\u200b", "\\u200b"},                      // zero width space
      {"\xe2\x80\x8d", "\\u200d", "\\u200d"},                      // zero width joiner
      {"\xe2\x81\xa0", "\\u2060", "\\u2060"},                      // word joiner
      {"\xe2\x81\xa4", "\\u2064", "\\u2064"},                      // invisible plus
      {"\xef\xbb\xbf", "\\ufeff", "\\ufeff"},                      // byte order mark
      {"\xe2\x80\xae", "\\u202e", "\\u202e"},                      // right-to-left override
      {"\xf3\xa0\x80\x81", "\\udb40\\udc01", "\\U000e0001"},    // language tag
  };
  for (const auto& c : cases) {
    // With a zero width character in the middle, this would look like plain "yesno" on a terminal.
    const std::string text = "yes" + c.raw + "no";
    EXPECT_EQ(cli::EscapeHidden(text), "yes" + c.json + "no") << c.json;
    EXPECT_EQ(cli::QuoteLabel(text), "\"yes" + c.quoted + "no\"") << c.json;
    // The flag set writes its own messages here, apart from the error it returns.
    std::ostringstream err;
    cli::FlagSet flags("approve", err);
    flags.Bool("yes", "skip the question");
    // The text is not a boolean, so parsing fails and has to quote the value back.
    auto parsed = flags.Parse({"-yes=" + text});
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), "invalid boolean value \"yes" + c.quoted + "no\" for -yes: parse error")
        << c.json;
    // The raw bytes must be missing from the flag set's own output too, not just from the returned
    // error.
    EXPECT_EQ(err.str().find(c.raw), std::string::npos) << c.json;
  }
}

}  // namespace
}  // namespace sorvane::cloud_client_test
