#include "support/engine_fixture.h"

#include <gtest/gtest.h>

#include "sorvane/core/ids.h"

namespace sorvane::testing {

Pairing TestPairing(Time now) {
  Pairing p;
  p.device_id = NewID();
  p.user_id = kOwner;
  p.origin = kOrigin;
  p.label = "Test Mac";
  p.cloud_url = "https://cloud.invalid";
  p.public_key = "public-key";
  p.device_token = NewSecret();
  p.bridge_key = NewSecret();
  p.bridge_expires = now.Add(12 * kHour);
  return p;
}

EngineFixture::EngineFixture(std::optional<State> state) {
  now_ = FixtureStart();
  if (state) {
    if (state->pairing) pairing = *state->pairing;
    EXPECT_TRUE(Store(dir_.path()).Save(*state).ok());
  }
  auto e = Engine::New(Store(dir_.path()));
  if (!e.ok()) {
    ADD_FAILURE() << "engine: " << e.error().text();
    return;
  }
  engine_ = std::move(e.value());
  engine_->now = [this] { return Now(); };
  engine_->cloud_call = [this](const ContextPtr&, const Pairing&, const json::Json&) -> Result<PairInfo> {
    if (!cloud_up) return Err("cloud verification unavailable");
    return PairInfo{pairing.device_id, pairing.user_id, pairing.origin, pairing.label};
  };
}

Time EngineFixture::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

void EngineFixture::Advance(int64_t nanos) {
  std::lock_guard<std::mutex> l(mu_);
  now_ = now_.Add(nanos);
}

void EngineFixture::Verify() { ASSERT_TRUE(engine_->Heartbeat(Context::Background()).ok()); }

HealthCaller EngineFixture::Caller() const {
  return HealthCaller{pairing.user_id, pairing.device_id, pairing.origin, pairing.bridge_key};
}

ServeThread::ServeThread(Engine& engine) : socket(http::SocketPath(engine.store())) {
  ctx_ = Context::Background();
  thread_ = std::thread([this, &engine] { result_ = http::Serve(ctx_, engine); });
  if (!WaitFor([&] { return http::SocketAnswers(socket, 200); })) ADD_FAILURE() << "service did not start";
}

ServeThread::~ServeThread() { Stop(); }

void ServeThread::Stop() {
  if (stopped_) return;
  stopped_ = true;
  ctx_->Cancel();
  thread_.join();
}

}  // namespace sorvane::testing
