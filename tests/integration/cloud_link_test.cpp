// Heartbeat, disconnect and revocation of an engine in process, with the
// device call going over TLS to the fake cloud.
#include <gtest/gtest.h>

#include "sorvane/cloud/cloud.h"
#include "sorvane/engine/store.h"
#include "support/engine_fixture.h"
#include "support/fake_cloud.h"

namespace sorvane::cloud_link_test {
namespace {

using testing::EngineFixture;
using testing::FakeCloud;

class CloudLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error().text();
    certs_ = certs.value();
    fake_ = std::make_unique<FakeCloud>(certs_);
    ASSERT_TRUE(fake_->Start().ok());
    fake_->AddCode("CODE", {testing::kOwner, testing::kOrigin, "Test Mac"});
    auto p = Cloud{fake_->URL() + "/", fake_->public_key(), CloudClient{certs_.ca_cert}}.ConsumePair(
        Context::Background(), "CODE");
    ASSERT_TRUE(p.ok()) << p.error().text();
    pairing_ = p.value();
  }

  State PairedState() {
    State s = DefaultState();
    s.owner_id = pairing_.user_id;
    s.pairing = pairing_;
    s.projects.push_back(Project{"p1", "alias", "/tmp"});
    sorvane::Run done;
    done.id = "done";
    done.state = "completed";
    done.project_id = "p1";
    s.runs.push_back(done);
    sorvane::Run waiting = done;
    waiting.id = "waiting";
    waiting.state = "awaiting_approval";
    s.runs.push_back(waiting);
    Recipe r;
    r.id = "recipe";
    r.enabled = true;
    s.recipes.push_back(r);
    return s;
  }

  // The engine's device call, trusting the test CA.
  CloudCallFn TlsCall() {
    std::string ca = certs_.ca_cert;
    return [ca](const ContextPtr& ctx, const Pairing& p, const json::Json& req) -> Result<PairInfo> {
      PairInfo info;
      auto st = Cloud{p.cloud_url, p.public_key, CloudClient{ca}}.CallInto(ctx, "sorvane-device",
                                                                          "Device " + p.device_token, req, info);
      if (!st.ok()) return st.error();
      return info;
    };
  }

  testing::TestCerts certs_;
  std::unique_ptr<FakeCloud> fake_;
  Pairing pairing_;
};

TEST_F(CloudLinkTest, HeartbeatOverTlsVerifiesWithoutSavingAndCloudRevocationClears) {
  EngineFixture f(PairedState());
  f.SetCloud(TlsCall());
  const std::string before = testing::ReadFile(f.dir() + "/state.json");

  ASSERT_TRUE(f.engine().Heartbeat(Context::Background()).ok());
  EXPECT_TRUE(f.engine().VerifiedAt().Equal(f.Now()));
  auto beat = fake_->Requests().back();
  EXPECT_EQ(beat.path, "/functions/v1/sorvane-device");
  EXPECT_EQ(beat.headers["authorization"], "Device " + pairing_.device_token);
  EXPECT_EQ(beat.json["device_id"], pairing_.device_id);
  EXPECT_EQ(beat.json["jobs"].size(), 2u);
  // Verification lives in memory only.
  EXPECT_EQ(testing::ReadFile(f.dir() + "/state.json"), before);

  fake_->Revoke(pairing_.device_id);
  f.Advance(30 * kSecond);
  auto st = f.engine().Heartbeat(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrRevoked()));
  EXPECT_EQ(st.error().text(), "device credential revoked or pairing expired");
  EXPECT_TRUE(f.engine().VerifiedAt().IsZero());
  auto disk = Store(f.dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_FALSE(disk->pairing.has_value());
  EXPECT_EQ(disk->owner_id, testing::kOwner);
  EXPECT_EQ(disk->projects.size(), 1u);
  EXPECT_EQ(disk->runs[0].state, "completed");
  EXPECT_EQ(disk->runs[1].state, "stopped");
  EXPECT_FALSE(disk->recipes[0].enabled);
  // Nothing is left to prove: the next heartbeat does not call the cloud.
  size_t calls = fake_->Requests().size();
  EXPECT_EQ(f.engine().Heartbeat(Context::Background()).error().text(), "device unpaired");
  EXPECT_EQ(fake_->Requests().size(), calls);
}

TEST_F(CloudLinkTest, HeartbeatThatRacedADisconnectChangesNothing) {
  State s = PairedState();
  // The cloud is unreachable for the disconnect, which still clears locally.
  s.pairing->cloud_url = "https://127.0.0.1:1";
  std::string disconnect_error;
  struct Case {
    std::string name;
    Result<PairInfo> reply;
  } cases[] = {
      {"good reply", PairInfo{s.pairing->device_id, s.pairing->user_id, s.pairing->origin, s.pairing->label}},
      {"revoked reply", ErrRevoked()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture g(s);
    g.SetCloud([&](const ContextPtr& ctx, const Pairing&, const json::Json&) -> Result<PairInfo> {
      // The engine lock is not held during the call, so the disconnect runs.
      auto d = g.engine().Disconnect(ctx);
      disconnect_error = d.ok() ? "" : d.error().text();
      return c.reply;
    });
    auto st = g.engine().Heartbeat(Context::Background());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "pairing changed");
    EXPECT_EQ(disconnect_error, "disconnected locally; cloud unreachable, revoke the device in Orlundy too");
    EXPECT_TRUE(g.engine().VerifiedAt().IsZero());
    EXPECT_FALSE(g.engine().Snapshot().pairing.has_value());
  }
}

TEST_F(CloudLinkTest, DisconnectClearsLocallyWhateverTheCloudSays) {
  // Unreachable: cleared and saved, then the "cloud unreachable" text.
  State s = PairedState();
  s.pairing->cloud_url = "https://127.0.0.1:1";
  EngineFixture f(s);
  f.Verify();
  auto st = f.engine().Disconnect(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "disconnected locally; cloud unreachable, revoke the device in Orlundy too");
  EXPECT_TRUE(f.engine().VerifiedAt().IsZero());
  auto disk = Store(f.dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_FALSE(disk->pairing.has_value());
  EXPECT_EQ(disk->owner_id, testing::kOwner);
  EXPECT_EQ(disk->runs[1].state, "stopped");
  EXPECT_FALSE(disk->recipes[0].enabled);

  // Unpaired: no cloud call at all, and still a save.
  size_t calls = fake_->Requests().size();
  testing::WriteFile(f.dir() + "/state.json", "{}");
  EXPECT_TRUE(f.engine().Disconnect(Context::Background()).ok());
  EXPECT_EQ(fake_->Requests().size(), calls);
  EXPECT_NE(testing::ReadFile(f.dir() + "/state.json"), "{}");
}

}  // namespace
}  // namespace sorvane::cloud_link_test
