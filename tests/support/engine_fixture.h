#pragma once
// An engine on a temporary state folder, optionally paired and verified, with
// a controllable clock and cloud.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "sorvane/core/engine.h"
#include "sorvane/http/http.h"
#include "support/testutil.h"

namespace sorvane::testing {

constexpr const char* kOwner = "owner-1";
constexpr const char* kOrigin = "http://localhost:5173";
// The fixture clock starts here.
inline Time FixtureStart() { return Time::FromUnix(1800000000); }

Pairing TestPairing(Time now = FixtureStart());

class EngineFixture {
 public:
  // Writes `state` (when given) and starts an engine on it.
  explicit EngineFixture(std::optional<State> state = std::nullopt);
  Engine& engine() { return *engine_; }
  const std::string& dir() const { return dir_.path(); }
  // The clock the engine sees; Advance moves it.
  Time Now();
  void Advance(int64_t nanos);
  // A heartbeat against a cloud that confirms the pairing.
  void Verify();
  HealthCaller Caller() const;  // the paired browser's caller record
  Pairing pairing;
  // Whether the default cloud confirms the pairing; may change while serving
  // (the engine's function fields themselves may not).
  std::atomic<bool> cloud_up{true};

 private:
  // The clock outlives the engine, whose run threads may still read it.
  std::mutex mu_;
  Time now_;
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

// Serve on a background thread; stops (cancel + join) on destruction.
class ServeThread {
 public:
  explicit ServeThread(Engine& engine);
  ~ServeThread();
  void Stop();
  Status result() const { return result_; }
  std::string socket;

 private:
  ContextPtr ctx_;
  std::thread thread_;
  Status result_;
  bool stopped_ = false;
};

}  // namespace sorvane::testing
