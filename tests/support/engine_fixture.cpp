/*
 * Builds a real service on a temporary state folder and hands it callbacks in place of its clocks,
 * cloud and readers. Each replaceable callback looks up the test's current replacement when called
 * and falls back to a default if there is none, so tests can swap parts after construction. The
 * clocks and replacements share one mutex, because service threads read them while the test
 * changes them. Any initial state must be saved before the service is created. A helper at the end
 * runs the server on its own thread and stops it by cancelling, then joining.
 */
#include "support/engine_fixture.h"

#include <gtest/gtest.h>

#include "sorvane/contacts/native.h"
#include "sorvane/core/ids.h"
#include "sorvane/sessions/transcript.h"
#include "sorvane/sources/reader.h"

namespace sorvane::testing {

// The id, token and key are generated anew, so two calls give different pairings; keep the
// returned value when later steps must match it. The bridge key expires 12 hours after `now`.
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

State PairedState() {
  State s = DefaultState();
  s.pairing = TestPairing();
  s.owner_id = s.pairing->user_id;
  return s;
}

EngineFixture::EngineFixture(std::optional<State> state, Platform platform, const std::string& parent,
                             int64_t state_limit)
    : dir_(parent), state_limit_(state_limit) {
  // Set before the service exists, so no callback can read an unset clock.
  now_ = FixtureStart();
  if (state) {
    // Kept so that the default cloud and Caller() answer with the same ids as the saved state.
    if (state->pairing) pairing = *state->pairing;
    EXPECT_TRUE(Store(dir_.path(), state_limit_).Save(*state).ok());
  }
  ServiceDeps deps;
  deps.engine.now = [this] { return Now(); };
  deps.engine.steady = [this] {
    std::lock_guard<std::mutex> l(mu_);
    return steady_;
  };
  deps.engine.cloud_call = [this](const ContextPtr& ctx, const Pairing& p, const json::Json& req) -> Result<PairInfo> {
    // The function is copied under the lock and called after its release. The mutex is not
    // recursive, so a replacement that called Now() or a setter would otherwise deadlock, and a
    // slow one would block the clocks. The other readers below follow the same pattern.
    CloudCallFn fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = cloud_;
    }
    if (fn) return fn(ctx, p, req);
    if (!cloud_up) return Err("cloud verification unavailable");
    return PairInfo{pairing.device_id, pairing.user_id, pairing.origin, pairing.label};
  };
  deps.engine.platform = std::move(platform);
  deps.engine.move_records_after_save = true;
  // Read at each call, so a test can shorten the timeout after construction.
  deps.runs.timeout_unit = [this] { return run_timeout_unit.load(); };
  deps.sessions.read = [this](const ContextPtr& ctx, const std::string& provider, const std::string& path,
                              const Project& project) {
    SessionReadFn fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = read_;
    }
    return fn ? fn(ctx, provider, path, project) : sessions::ReadSelectedSession(ctx, provider, path, project);
  };
  // `platform` has been moved from by now, so the script runner is taken from `deps`. The lambda
  // holds its own copy, which stays valid once `deps` is moved into the service.
  deps.sources.native_read = [this, osascript = deps.engine.platform.osascript](
                                 const ContextPtr& ctx, const std::string& id, const std::string& path) {
    NativeReadFn fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = native_read_;
    }
    return fn ? fn(ctx, id, path) : sources::ReadNativeMetadata(ctx, osascript, id, path);
  };
  deps.health.read = [this](const ContextPtr& ctx, const HealthSource& r, const HealthReadOptions& o) {
    HealthReadFn fn;
    health::HealthCollectorFn collector;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = health_read_;
      collector = health_collector_;
    }
    // The collector is passed to the default reader alone; a replacement set with SetHealthRead
    // bypasses it.
    return fn ? fn(ctx, r, o) : health::ReadApprovedHealthSource(ctx, r, o, collector);
  };
  deps.contacts.read = [this, osascript = deps.engine.platform.osascript](
                           const ContextPtr& ctx, const std::string& q, const std::string& id, int64_t offset,
                           int64_t limit) {
    ContactsReadFn fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = contacts_read_;
    }
    return fn ? fn(ctx, q, id, offset, limit) : contacts::ReadContactsNative(ctx, osascript, q, id, offset, limit);
  };
  auto s = Service::New(Store(dir_.path(), state_limit_), std::move(deps));
  if (!s.ok()) {
    // Records a failure without ending the test. `service_` stays null, so the accessors must not
    // be used afterwards.
    ADD_FAILURE() << "engine: " << s.error().text();
    return;
  }
  service_ = std::move(s.value());
}

void EngineFixture::SetCloud(CloudCallFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  cloud_ = std::move(fn);
}

void EngineFixture::SetSessionRead(SessionReadFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  read_ = std::move(fn);
}

void EngineFixture::SetContactsRead(ContactsReadFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  contacts_read_ = std::move(fn);
}

void EngineFixture::SetNativeRead(NativeReadFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  native_read_ = std::move(fn);
}

void EngineFixture::SetHealthRead(HealthReadFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  health_read_ = std::move(fn);
}

void EngineFixture::SetHealthCollector(health::HealthCollectorFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  health_collector_ = std::move(fn);
}

Time EngineFixture::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

void EngineFixture::Advance(int64_t nanos) {
  AdvanceWall(nanos);
  AdvanceSteady(nanos);
}

void EngineFixture::AdvanceWall(int64_t nanos) {
  std::lock_guard<std::mutex> l(mu_);
  now_ = now_.Add(nanos);
}

void EngineFixture::AdvanceSteady(int64_t nanos) {
  std::lock_guard<std::mutex> l(mu_);
  steady_ += std::chrono::nanoseconds(nanos);
}

// A failed ASSERT returns from this method, not from the calling test.
void EngineFixture::Verify() { ASSERT_TRUE(engine().Heartbeat(Context::Background()).ok()); }

HealthCaller EngineFixture::Caller() const {
  return HealthCaller{pairing.user_id, pairing.device_id, pairing.origin, pairing.bridge_key};
}

ServeThread::ServeThread(Service& service) : socket(http::SocketPath(service.engine().store().Dir())) {
  ctx_ = Context::Background();
  thread_ = std::thread([this, &service] { result_ = http::Serve(ctx_, service); });
  // Blocks until the socket answers, so tests can connect as soon as the constructor returns.
  if (!WaitFor([&] { return http::SocketAnswers(socket, 200); })) ADD_FAILURE() << "service did not start";
}

ServeThread::~ServeThread() { Stop(); }

void ServeThread::Stop() {
  // Lets a test stop early and the destructor call this again; joining a thread twice would throw.
  // Read result() after this, since the thread writes it as Serve returns.
  if (stopped_) return;
  stopped_ = true;
  ctx_->Cancel();
  thread_.join();
}

}  // namespace sorvane::testing
