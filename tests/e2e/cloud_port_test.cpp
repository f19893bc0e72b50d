// Pairing, heartbeat, the bridge, rotation, disconnect and revocation through
// the real executable (its test build, which trusts the tests' CA) against
// the fake cloud over TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>

#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "sorvane/platform/process.h"
#include "support/fake_cloud.h"
#include "support/testutil.h"

namespace sorvane::cloud_port_test {
namespace {

using testing::Background;
using testing::FakeCloud;
using testing::FakeReply;
using testing::FakeRequest;
using testing::HttpReply;
using testing::TempDir;

// Takes a state directory through the life of a pairing and checks each step from three sides: the
// reply, the state file and the requests the fake cloud recorded. Most tests follow one path: Pair
// runs the pair command with a new code, a Service loads the stored pairing, and WaitVerified
// polls the bridge until the cloud has confirmed the device. Commands and bridge requests follow
// from there. Pairing is refused while a service runs, so a test that pairs again first ends the
// service by closing its scope.
const char* kOrigin = "http://localhost:5173";
const char* kUser = "user-e2e";
const std::string kStale = "cloud device verification is stale; check the sorvane connection";

// Used where a prompt or usage text comes before the error on stderr. The size check guards the
// subtraction when the tail is longer than the text.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Binary() { return testing::BinaryPath("orlundy-sorvane-testca"); }

testing::ProcResult Cli(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "") {
  return testing::RunCli(Binary(), dir, args, input);
}

struct Service {
  explicit Service(const std::string& dir) : svc(Binary(), dir), ready(svc.ready()) {}
  // Declared before ready because ready is initialised from it. Tests also rely on this object's
  // destruction to stop the process, so that the state directory can be paired again.
  testing::ServiceProcess svc;
  bool ready;
};

// Lower case, because the tests look up reply headers by lower-case names.
const char* kCorsHeaders[] = {"access-control-allow-origin",  "vary",
                              "access-control-allow-methods", "access-control-allow-headers",
                              "access-control-allow-private-network", "access-control-max-age"};

class CloudE2E : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so tests can use fake_
  // without checking it. The state directory is just named, not created; the first command or Save
  // does that.
  void SetUp() override {
    auto certs = testing::SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error().text();
    fake_ = std::make_unique<FakeCloud>(certs.value());
    ASSERT_TRUE(fake_->Start().ok());
    dir_ = tmp_ / "state";
  }

  // The trailing slash is deliberate input: it is stored as typed, and requests built from it must
  // still reach the cloud.
  std::vector<std::string> PairArgs(const std::string& code) {
    return {"pair", "--supabase-url", fake_->URL() + "/", "--public-key", fake_->public_key(), "--code", code};
  }

  // Pairs the state folder with a fresh code and returns the pairing stored.
  Pairing Pair(const std::string& label = "Test Mac") {
    // Codes work once, so the counter gives each pairing its own: CODE-1, then CODE-2.
    std::string code = "CODE-" + std::to_string(++codes_);
    fake_->AddCode(code, {kUser, kOrigin, label});
    auto r = Cli(dir_, PairArgs(code), "APPROVE\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto s = Store(dir_).Load();
    // A fatal assertion cannot be used in a function that returns a value. A failure is recorded
    // here and an empty Pairing returned, so the caller goes on without reading a missing one.
    EXPECT_TRUE(s.ok() && s->pairing);
    return s.ok() && s->pairing ? *s->pairing : Pairing{};
  }

  // An empty key stands for the one in the pairing; tests pass another to try a rotated key.
  std::map<std::string, std::string> GoodHeaders(const Pairing& p, const std::string& key = "") {
    return {{"Origin", kOrigin},
            {"X-Orlundy-User", p.user_id},
            {"X-Orlundy-Device", p.device_id},
            {"Authorization", "Bearer " + (key.empty() ? p.bridge_key : key)}};
  }
  HttpReply Bridge(const std::string& method, const std::string& path,
                   const std::map<std::string, std::string>& headers) {
    return testing::HttpTcp(http::kBridgePort, method, path, headers);
  }
  // Waits until the service has verified the pairing with the cloud.
  bool WaitVerified(const Pairing& p) {
    // A 200 needs both a confirmed device and a key that has not expired, so this cannot be used
    // with an expired key.
    return testing::WaitFor([&] { return Bridge("GET", "/v1/status", GoodHeaders(p)).status == 200; });
  }
  // Taken by value because operator[] on the header map inserts missing names. Without the
  // allow-origin header a page in a browser cannot read the refusal; the count is checked before
  // anything could be inserted.
  void ExpectRefused(HttpReply r, const std::string& text) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":" + json::Marshal(text) + "}\n");
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }

  TempDir tmp_;
  std::string dir_;
  std::unique_ptr<FakeCloud> fake_;
  int codes_ = 0;
};

TEST_F(CloudE2E, PairStoresAFreshPairingAfterConfirmation) {
  // Quotes and a newline in the label check that the prompt prints it escaped, so that a label
  // cannot add lines of its own to the question.
  fake_->AddCode("C1", {kUser, kOrigin, "Owner's \"Mac\"\n"});
  // A consent left from an earlier pairing, and work that stays.
  State earlier = DefaultState();
  NativeSession adopted;
  adopted.id = "adopted";
  earlier.native_sessions.push_back(adopted);
  earlier.projects.push_back(Project{"p1", "alias", "/tmp"});
  ASSERT_TRUE(Store(dir_).Save(earlier).ok());
  // A refusal at the prompt consumes nothing.
  auto no = Cli(dir_, PairArgs("C1"), "approve\n");
  EXPECT_EQ(no.exit_code, 1);
  EXPECT_TRUE(EndsWith(no.err, "Orlundy Sorvane: not approved\n")) << no.err;
  // The code stays usable after the refusal, and the next run pairs with it.
  EXPECT_EQ(fake_->Count("sorvane-pair", "consume"), 0u);

  // Taken before the command runs, so the stored expiry must be at least 12 hours after it. The
  // extra minute in the upper bound covers the time the command takes.
  Time before = Time::Now();
  auto r = Cli(dir_, PairArgs("C1"), "APPROVE\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Pair \"Owner's \\\"Mac\\\"\\n\" to Orlundy owner user-e2e at http://localhost:5173. Device/provider/job "
            "aliases sync; prompts, roots and output stay on this Mac.\nType APPROVE to continue: ");
  auto s = Store(dir_).Load();
  ASSERT_TRUE(s.ok() && s->pairing);
  const Pairing& p = *s->pairing;
  EXPECT_EQ(r.out, "Paired device: " + p.device_id +
                       "\nBrowser access key (paste into this device in Connections; expires in 12 hours): " +
                       p.bridge_key + "\n");
  EXPECT_EQ(s->owner_id, kUser);
  EXPECT_EQ(p.user_id, kUser);
  EXPECT_EQ(p.origin, kOrigin);
  EXPECT_EQ(p.cloud_url, fake_->URL() + "/");
  EXPECT_EQ(p.public_key, fake_->public_key());
  EXPECT_EQ(p.device_id.size(), 36u);
  EXPECT_EQ(p.device_token.size(), 64u);
  EXPECT_EQ(p.bridge_key.size(), 64u);
  EXPECT_NE(p.device_token, p.bridge_key);
  EXPECT_GE(p.bridge_expires.Sub(before), 12 * kHour);
  EXPECT_LT(p.bridge_expires.Sub(before), 12 * kHour + kMinute);
  EXPECT_EQ(testing::FileMode(dir_ + "/state.json"), 0600);
  // Pairing drops the sessions adopted earlier but keeps the registered project.
  EXPECT_TRUE(s->native_sessions.empty());
  EXPECT_EQ(s->projects.size(), 1u);
  // The cloud learned the same device and token.
  auto consume = fake_->Requests().back();
  EXPECT_EQ(consume.json["device_id"], p.device_id);
  EXPECT_EQ(consume.json["device_token"], p.device_token);
  EXPECT_EQ(consume.headers["apikey"], fake_->public_key());

  // A second pairing is refused before the cloud is asked anything.
  size_t calls = fake_->Requests().size();
  fake_->AddCode("C2", {kUser, kOrigin, "L"});
  auto again = Cli(dir_, PairArgs("C2"), "APPROVE\n");
  // The complete stderr is compared, which also shows that the owner is not prompted.
  EXPECT_EQ(again.err, "Orlundy Sorvane: disconnect the current device before pairing again\n");
  EXPECT_EQ(fake_->Requests().size(), calls);
}

TEST_F(CloudE2E, PairRefusals) {
  fake_->AddCode("GOOD", {kUser, kOrigin, "L"});
  // A lone trailing slash already counts as a path, so this origin is refused.
  fake_->AddCode("BADORIGIN", {kUser, "https://app.example.com/", "L"});
  fake_->AddCode("OTHER", {"someone-else", kOrigin, "L"});
  const std::string url = fake_->URL();
  // The first four cases fail on the arguments alone; the last three need an answer from the
  // cloud. The unknown-code case also covers single-dash options and the form with an equals sign.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // the last line
  } cases[] = {
      {"global option after the word", {"pair", "--state-dir", "/tmp/x"}, "flag provided but not defined: -state-dir"},
      {"missing value", {"pair", "--code"}, "flag needs an argument: -code"},
      {"http URL", {"pair", "--supabase-url", "http://127.0.0.1:1", "--public-key", "k", "--code", "GOOD"},
       "cloud URL must be HTTPS"},
      {"no key", {"pair", "--supabase-url", url, "--code", "GOOD"}, "public Supabase key required"},
      {"unknown code", {"pair", "-supabase-url=" + url, "-public-key", fake_->public_key(), "--code", "NOPE"},
       "cloud returned status 400"},
      {"wrong key", {"pair", "--supabase-url", url, "--public-key", "other", "--code", "GOOD"},
       "device credential revoked or pairing expired"},
      {"origin with a path", {"pair", "--supabase-url", url, "--public-key", fake_->public_key(), "--code", "BADORIGIN"},
       "invalid app origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The approval is supplied throughout, so a case that got past its check would go on to pair
    // and fail the test.
    auto r = Cli(dir_, c.args, "APPROVE\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(EndsWith(r.err, "Orlundy Sorvane: " + c.err + "\n")) << r.err;
  }
  auto usage = Cli(dir_, {"pair", "-h"});
  EXPECT_NE(usage.err.find("Usage of pair:\n  -code string\n    \tone-use code from Connections\n  -public-key string\n"
                           "    \tSupabase public/publishable key\n  -supabase-url string\n    \tSupabase HTTPS project "
                           "URL\n"),
            std::string::npos)
      << usage.err;

  // The cloud changed its mind between inspection and consumption.
  fake_->SetOverride([](const FakeRequest& r) -> std::optional<FakeReply> {
    // Returning nothing lets the fake cloud answer as usual, so inspection still reports the real
    // owner and just the consume reply is changed.
    if (r.action() != "consume") return std::nullopt;
    // The device and origin are returned correctly, so the changed user is the one thing left to
    // refuse.
    json::Json j = {{"device_id", r.json["device_id"]}, {"user_id", "intruder"}, {"app_origin", kOrigin}};
    return FakeReply{200, j.dump(), {}, {}, 0};
  });
  auto changed = Cli(dir_, PairArgs("GOOD"), "APPROVE\n");
  EXPECT_TRUE(EndsWith(changed.err, "Orlundy Sorvane: pairing owner/origin changed\n")) << changed.err;
  fake_->SetOverride(nullptr);
  // The cloud has answered the consume call by now, but a mismatch must leave no pairing on disk.
  EXPECT_FALSE(Store(dir_).Load()->pairing.has_value());

  // A state folder bound to another account refuses before consuming.
  State bound = DefaultState();
  // An owner without a pairing is what a disconnect leaves behind: the directory stays bound to
  // that account.
  bound.owner_id = kUser;
  ASSERT_TRUE(Store(dir_).Save(bound).ok());
  auto other = Cli(dir_, PairArgs("OTHER"), "APPROVE\n");
  // The inspection reveals the other account, and the refusal comes before the prompt, as the
  // exact match of stderr shows.
  EXPECT_EQ(other.err,
            "Orlundy Sorvane: this private state directory belongs to another Orlundy account; use a fresh "
            "--state-dir\n");
  EXPECT_EQ(fake_->Count("sorvane-pair", "consume"), 1u);  // only the changed-owner attempt

  // Pairing while the service runs is refused.
  Service svc(dir_);
  ASSERT_TRUE(svc.ready);
  auto running = Cli(dir_, PairArgs("GOOD"), "APPROVE\n");
  EXPECT_EQ(running.err, "Orlundy Sorvane: stop the sorvane before pairing\n");
}

// `pair` and `serve` own the state file in turn: a service started while
// `pair` waits for the owner is refused (it would overwrite the new pairing
// with its next save), and `pair` refuses while anything holds the lock.
TEST_F(CloudE2E, PairAndServeHoldTheStateFolderLockInTurn) {
  fake_->AddCode("C-LOCK", {kUser, kOrigin, "Mac"});
  // Started directly and not through Cli, because the test has to act while pair is still waiting
  // for its answer.
  ChildProcess::Options o;
  o.program = Binary();
  o.args = {"--state-dir", dir_};
  for (const auto& a : PairArgs("C-LOCK")) o.args.push_back(a);
  // The pipe stays open with nothing written, which holds pair at its prompt until the test
  // answers.
  o.stdin_mode = ChildProcess::In::Pipe;
  o.stdout_mode = ChildProcess::Out::Capture;
  o.stderr_mode = ChildProcess::Out::Capture;
  auto pair = ChildProcess::Start(o);
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  // At the prompt: the pairing code has been inspected.
  ASSERT_TRUE(testing::WaitFor([&] { return fake_->Count("sorvane-pair", "inspect") == 1; }));
  // Had serve started, it would have run until the helper's time limit; timed_out tells that apart
  // from a refusal.
  auto serve = Cli(dir_, {"serve"});
  EXPECT_EQ(serve.exit_code, 1);
  EXPECT_FALSE(serve.timed_out) << "the service started while pair waited";
  EXPECT_EQ(serve.err, "Orlundy Sorvane: state folder in use by another orlundy-sorvane process\n");
  ASSERT_TRUE(pair.value()->Write("APPROVE\n").ok());
  pair.value()->CloseInput();
  ChildProcess::WaitOptions w;
  // Bounds the wait, so a pair that hangs fails the test instead of blocking it.
  w.ctx = Context::WithTimeout(nullptr, std::chrono::seconds(30));
  auto ex = pair.value()->Wait(w);
  EXPECT_TRUE(ex.Success()) << pair.value()->Stderr();
  auto s = Store(dir_).Load();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->pairing.has_value());

  // Whoever holds the lock, pair refuses before it asks the cloud anything.
  UniqueFd held(open((dir_ + "/state.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  // The test itself now plays the other process. LOCK_NB fails at once instead of waiting, so this
  // also shows that the finished pair has released its lock.
  ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // Puts back a state with no pairing for the same owner. Otherwise pair would be refused for
  // being already paired, and the lock would not be what is tested.
  State unpaired = DefaultState();
  unpaired.owner_id = kUser;
  ASSERT_TRUE(Store(dir_).Save(unpaired).ok());
  fake_->AddCode("C-LOCK-2", {kUser, kOrigin, "Mac"});
  auto refused = Cli(dir_, PairArgs("C-LOCK-2"), "APPROVE\n");
  EXPECT_EQ(refused.err, "Orlundy Sorvane: stop the sorvane before pairing\n");
  // Still 1 from the first pairing: the refused run did not even inspect its code.
  EXPECT_EQ(fake_->Count("sorvane-pair", "inspect"), 1u);
  auto blocked = Cli(dir_, {"serve"});
  EXPECT_EQ(blocked.err, "Orlundy Sorvane: state folder in use by another orlundy-sorvane process\n");
  held.reset();
  // The same command with the same code succeeds once the lock is released, so the refusal used
  // nothing up.
  auto paired = Cli(dir_, PairArgs("C-LOCK-2"), "APPROVE\n");
  EXPECT_EQ(paired.exit_code, 0) << paired.err;
}

TEST_F(CloudE2E, BridgeAcceptsThePairedBrowserAndRefusesEachMismatch) {
  Pairing p = Pair();
  Service svc(dir_);
  ASSERT_TRUE(svc.ready);
  ASSERT_TRUE(WaitVerified(p));
  auto beat = fake_->Requests().back();
  EXPECT_EQ(beat.action(), "heartbeat");
  // The cloud is addressed with the device token under the Device scheme, while the browser uses a
  // different secret, the bridge key, under Bearer.
  EXPECT_EQ(beat.headers["authorization"], "Device " + p.device_token);
  EXPECT_EQ(beat.headers["apikey"], fake_->public_key());

  auto ok = Bridge("GET", "/v1/status", GoodHeaders(p));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["access-control-allow-origin"], kOrigin);
  EXPECT_EQ(ok.headers["vary"], "Origin");
  EXPECT_EQ(ok.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(ok.headers["access-control-allow-headers"], "Authorization, Content-Type, X-Orlundy-User, X-Orlundy-Device");
  EXPECT_EQ(ok.headers["access-control-allow-private-network"], "true");
  EXPECT_EQ(ok.headers["access-control-max-age"], "30");
  EXPECT_NE(ok.body.find("\"device_id\":\"" + p.device_id + "\""), std::string::npos);
  // The digit is the start of a year, so this matches a real timestamp and not an empty or null
  // field.
  EXPECT_NE(ok.body.find("\"verified_at\":\"2"), std::string::npos) << ok.body;
  // Neither secret may appear in a reply that a page can read.
  EXPECT_EQ(ok.body.find(p.bridge_key), std::string::npos);
  EXPECT_EQ(ok.body.find(p.device_token), std::string::npos);

  // A browser sends a preflight without the key or the owner headers, so the origin has to be
  // enough for this reply.
  auto pre = Bridge("OPTIONS", "/v1/status", {{"Origin", kOrigin}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  for (const char* h : kCorsHeaders) EXPECT_EQ(pre.headers.count(h), 1u) << h;

  // Most cases spoil one header of an otherwise good request, and the text shows which check
  // refused it. The case with a wrong origin and a wrong key expects the origin text, which fixes
  // the order of those checks. The first shows that the Host header must name the address, even
  // though localhost leads to the same place.
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> edit;
    std::string text;
  } cases[] = {
      {"localhost", [](auto& h) { h["Host"] = "localhost:43127"; }, "loopback host required"},
      {"no origin", [](auto& h) { h.erase("Origin"); }, "paired app origin required"},
      {"origin before key", [](auto& h) {
         h["Origin"] = "http://localhost:5174";
         h["Authorization"] = "Bearer x";
       }, "paired app origin required"},
      {"wrong user", [](auto& h) { h["X-Orlundy-User"] = "someone"; }, "owner/device binding mismatch"},
      {"no device", [](auto& h) { h.erase("X-Orlundy-Device"); }, "owner/device binding mismatch"},
      {"lower-case bearer", [&](auto& h) { h["Authorization"] = "bearer " + p.bridge_key; },
       "invalid browser access key"},
      {"short key", [&](auto& h) { h["Authorization"] = "Bearer " + p.bridge_key.substr(1); },
       "invalid browser access key"},
      {"no key", [](auto& h) { h.erase("Authorization"); }, "invalid browser access key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each case, so one edit does not carry over to the next.
    auto h = GoodHeaders(p);
    c.edit(h);
    ExpectRefused(Bridge("GET", "/v1/status", h), c.text);
  }
  ExpectRefused(Bridge("OPTIONS", "/v1/status", {{"Origin", "http://127.0.0.1:5173"}}), "paired app origin required");
  // The bare key works as well as the bearer form.
  auto bare = GoodHeaders(p);
  bare["Authorization"] = p.bridge_key;
  EXPECT_EQ(Bridge("GET", "/v1/status", bare).status, 200);
  // Rotation is for the owner on the Mac only.
  EXPECT_EQ(Bridge("POST", "/v1/rotate-key", GoodHeaders(p)).status, 404);
}

TEST_F(CloudE2E, RotateKeyReplacesTheBrowserKey) {
  Pairing p = Pair();
  Service svc(dir_);
  ASSERT_TRUE(svc.ready);
  ASSERT_TRUE(WaitVerified(p));

  auto no = Cli(dir_, {"rotate-key"}, "no\n");
  EXPECT_EQ(no.err, "Replace the browser key and expire the old one?\nType APPROVE to continue: Orlundy Sorvane: "
                    "not approved\n");
  // A refused prompt must leave the old key in place.
  EXPECT_EQ(Store(dir_).Load()->pairing->bridge_key, p.bridge_key);

  // Two rotations, so that the key in the middle can be tested as well: after the second, the
  // original and the first replacement must both fail.
  std::string keys[2];
  for (auto& key : keys) {
    auto r = Cli(dir_, {"rotate-key"}, "APPROVE\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto disk = Store(dir_).Load();
    key = disk->pairing->bridge_key;
    // The printed key is the one on disk, so what the owner copies is what the bridge will
    // compare.
    EXPECT_EQ(r.out, "{\n  \"browser_access_key\": \"" + key + "\"\n}\n");
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[0], p.bridge_key);
  ExpectRefused(Bridge("GET", "/v1/status", GoodHeaders(p)), "invalid browser access key");
  ExpectRefused(Bridge("GET", "/v1/status", GoodHeaders(p, keys[0])), "invalid browser access key");
  EXPECT_EQ(Bridge("GET", "/v1/status", GoodHeaders(p, keys[1])).status, 200);
}

TEST_F(CloudE2E, ExpiredKeyAndStaleVerification) {
  Pairing p = Pair();
  // A key made more than 12 hours ago.
  auto s = Store(dir_).Load();
  // Moves the expiry one minute into the past instead of waiting 12 hours. It is saved before the
  // service starts, which then loads the expired key.
  s->pairing->bridge_expires = Time::Now().Add(-kMinute);
  ASSERT_TRUE(Store(dir_).Save(s.value()).ok());
  {
    Service svc(dir_);
    ASSERT_TRUE(svc.ready);
    ASSERT_TRUE(testing::WaitFor([&] { return fake_->Count("sorvane-device", "heartbeat") > 0; }));
    // The cloud counts a heartbeat before the service has handled the answer, and until then the
    // bridge refuses for a stale verification. Waiting for the expiry text shows that verification
    // is done and the key's age is now the reason.
    ASSERT_TRUE(testing::WaitFor([&] {
      return Bridge("OPTIONS", "/v1/status", {{"Origin", kOrigin}}).body.find("expired") != std::string::npos;
    }));
    ExpectRefused(Bridge("GET", "/v1/status", GoodHeaders(p)), "browser access key expired; rotate it locally");
    auto r = Cli(dir_, {"rotate-key"}, "APPROVE\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The running service takes up the new key and its new expiry without a restart.
    EXPECT_EQ(Bridge("GET", "/v1/status", GoodHeaders(p, Store(dir_).Load()->pairing->bridge_key)).status, 200);
  }
  // A cloud that cannot confirm the device leaves the bridge closed.
  fake_->SetOverride([](const FakeRequest& r) -> std::optional<FakeReply> {
    // Just the heartbeat fails; other calls get the usual answer.
    if (r.action() == "heartbeat") return FakeReply{500, "{}", {}, {}, 0};
    return std::nullopt;
  });
  // Counted before the service starts, so the wait below ends on a heartbeat from this service and
  // not on an earlier one.
  size_t beats = fake_->Count("sorvane-device", "heartbeat");
  Service svc(dir_);
  ASSERT_TRUE(svc.ready);
  ASSERT_TRUE(testing::WaitFor([&] { return fake_->Count("sorvane-device", "heartbeat") > beats; }));
  // The key was rotated above and is valid, so the refusal can be put down to the unconfirmed
  // device.
  ExpectRefused(Bridge("GET", "/v1/status", GoodHeaders(p, Store(dir_).Load()->pairing->bridge_key)), kStale);
  ExpectRefused(Bridge("OPTIONS", "/v1/status", {{"Origin", kOrigin}}), kStale);
  // A server error is not a revocation: the pairing stays and can be verified later.
  EXPECT_TRUE(Store(dir_).Load()->pairing.has_value());
}

TEST_F(CloudE2E, DisconnectRevokesWithTheCloudAndLocally) {
  Pairing p = Pair();
  {
    Service svc(dir_);
    ASSERT_TRUE(svc.ready);
    ASSERT_TRUE(WaitVerified(p));
    // A bare newline is no approval, so the pairing must survive it.
    auto no = Cli(dir_, {"disconnect"}, "\n");
    EXPECT_EQ(no.exit_code, 1);
    EXPECT_TRUE(Store(dir_).Load()->pairing.has_value());

    auto r = Cli(dir_, {"disconnect"}, "APPROVE\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Revoke this device connection and stop sorvane-owned active runs?\nType APPROVE to continue: ");
    // The disconnect is the latest request the cloud has seen; its body and token are checked for
    // the device being revoked.
    auto call = fake_->Requests().back();
    EXPECT_EQ(call.action(), "disconnect");
    EXPECT_EQ(call.body, R"({"action":"disconnect","device_id":")" + p.device_id + R"("})");
    EXPECT_EQ(call.headers["authorization"], "Device " + p.device_token);
    EXPECT_TRUE(fake_->Revoked(p.device_id));
    auto disk = Store(dir_).Load();
    EXPECT_FALSE(disk->pairing.has_value());
    // The owner is kept after the pairing is gone, so the directory cannot be paired to another
    // account.
    EXPECT_EQ(disk->owner_id, kUser);
    // The old credentials stop working in the running service at once, without a restart.
    ExpectRefused(Bridge("GET", "/v1/status", GoodHeaders(p)), "pair this device locally first");
    auto st = Cli(dir_, {"status"});
    EXPECT_EQ(st.out.rfind("{\n  \"paired\": false,", 0), 0u) << st.out;
    auto rot = Cli(dir_, {"rotate-key"}, "APPROVE\n");
    EXPECT_TRUE(EndsWith(rot.err, "Orlundy Sorvane: pair a device first\n")) << rot.err;
    // Disconnecting an unpaired service still succeeds.
    EXPECT_EQ(Cli(dir_, {"disconnect"}, "APPROVE\n").exit_code, 0);
  }
  // The same account pairs again once the service is stopped.
  Pairing again = Pair();
  // Each pairing creates a new device id, so the revoked one is not used again.
  EXPECT_NE(again.device_id, p.device_id);
}

TEST_F(CloudE2E, DisconnectWhenTheCloudIsGoneOrHasRevokedAlready) {
  // Already revoked by the cloud (403): success, since the device is revoked either way.
  Pairing p = Pair();
  {
    Service svc(dir_);
    ASSERT_TRUE(svc.ready);
    ASSERT_TRUE(WaitVerified(p));
    // Revoked behind the service's back, after it has verified the device, so the disconnect
    // command is what meets the cloud's refusal.
    fake_->Revoke(p.device_id);
    auto r = Cli(dir_, {"disconnect"}, "APPROVE\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(Store(dir_).Load()->pairing.has_value());
  }
  // Unreachable: cleared locally, then the error.
  Pairing q = Pair();
  Service svc(dir_);
  ASSERT_TRUE(svc.ready);
  ASSERT_TRUE(WaitVerified(q));
  // Stopped this late because pairing and the first verification both need the cloud.
  fake_->Stop();
  auto r = Cli(dir_, {"disconnect"}, "APPROVE\n");
  EXPECT_EQ(r.exit_code, 1);
  // Skips the prompt, which comes first on stderr, and compares the rest exactly.
  EXPECT_EQ(r.err.substr(r.err.find("Orlundy Sorvane:")),
            "Orlundy Sorvane: disconnected locally; cloud unreachable, revoke the device in Orlundy too\n");
  // The command reports an error, yet the local pairing is gone, so the bridge closes even when
  // the cloud cannot be told.
  EXPECT_FALSE(Store(dir_).Load()->pairing.has_value());
  ExpectRefused(Bridge("GET", "/v1/status", GoodHeaders(q)), "pair this device locally first");
}

TEST_F(CloudE2E, BrowserDisconnectAndCloudRevocationByTheHeartbeat) {
  Pairing p = Pair();
  {
    Service svc(dir_);
    ASSERT_TRUE(svc.ready);
    ASSERT_TRUE(WaitVerified(p));
    // Unlike the command, the browser's request has no prompt; the paired origin and key are its
    // authority.
    auto r = Bridge("POST", "/v1/disconnect", GoodHeaders(p));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"disconnected\":true}\n");
    // The pairing is removed while this request is handled, but the reply still carries the paired
    // origin so that the page can read the result.
    EXPECT_EQ(r.headers["access-control-allow-origin"], kOrigin);
    EXPECT_TRUE(fake_->Revoked(p.device_id));
    EXPECT_FALSE(Store(dir_).Load()->pairing.has_value());
  }
  // The cloud revokes; the periodic heartbeat (every 30 seconds) notices.
  Pairing q = Pair();
  Service svc(dir_);
  ASSERT_TRUE(svc.ready);
  ASSERT_TRUE(WaitVerified(q));
  // Counted before the revocation, to show afterwards that a later heartbeat brought the news.
  size_t beats = fake_->Count("sorvane-device", "heartbeat");
  fake_->Revoke(q.device_id);
  // The wait is longer than the 30 seconds between heartbeats, so at least one falls inside it.
  // The file is polled, since no command is run that could clear the pairing.
  ASSERT_TRUE(testing::WaitFor([&] { return !Store(dir_).Load()->pairing.has_value(); }, std::chrono::seconds(45)));
  EXPECT_GT(fake_->Count("sorvane-device", "heartbeat"), beats);
  // Revocation by the cloud ends like a local disconnect: the pairing goes and the owner stays.
  EXPECT_EQ(Store(dir_).Load()->owner_id, kUser);
  ExpectRefused(Bridge("GET", "/v1/status", GoodHeaders(q)), "pair this device locally first");
}

}  // namespace
}  // namespace sorvane::cloud_port_test
