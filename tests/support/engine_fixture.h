#pragma once
// A service on a temporary state folder, optionally paired and verified, with
// a controllable clock and cloud. The engine's dependencies are fixed at
// construction; they forward to the fixture's own replaceable parts.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "sorvane/service.h"
#include "support/testutil.h"

namespace sorvane::testing {

constexpr const char* kOwner = "owner-1";
constexpr const char* kOrigin = "http://localhost:5173";
// The fixture clock starts here.
inline Time FixtureStart() { return Time::FromUnix(1800000000); }

Pairing TestPairing(Time now = FixtureStart());
// The default state, paired with TestPairing() and owned by its user.
State PairedState();

class EngineFixture {
 public:
  // Writes `state` (when given) and starts a service on it. The state folder
  // is made inside `parent` when given (a memory file system for large states).
  explicit EngineFixture(std::optional<State> state = std::nullopt, Platform platform = Platform::Default(),
                         const std::string& parent = "/tmp", int64_t state_limit = kStateFileLimit);
  Service& service() { return *service_; }
  Engine& engine() { return service_->engine(); }
  RunsService& runs() { return service_->runs; }
  SessionsService& sessions() { return service_->sessions; }
  SourcesService& sources() { return service_->sources; }
  ContactsService& contacts() { return service_->contacts; }
  const std::string& dir() const { return dir_.path(); }
  // The clocks the engine sees: Advance moves the wall clock and the steady
  // one together; the others move one alone (a wall clock that jumps).
  Time Now();
  void Advance(int64_t nanos);
  void AdvanceWall(int64_t nanos);
  void AdvanceSteady(int64_t nanos);
  // A heartbeat against a cloud that confirms the pairing.
  void Verify();
  HealthCaller Caller() const;  // the paired browser's caller record
  // Replaces the cloud the heartbeat calls; empty: the default cloud, which
  // confirms the pairing while `cloud_up`.
  void SetCloud(CloudCallFn fn);
  // Replaces the transcript reader; empty: the file reader.
  void SetSessionRead(SessionReadFn fn);
  // Replaces the reader of local sources other than Messages; empty: the
  // scripts (through the platform's osascript) and the vault walk.
  void SetNativeRead(NativeReadFn fn);
  // Replaces the reader of health previews; empty: the approved-source
  // reader, whose collector is `SetHealthCollector`'s (empty: the real one).
  void SetHealthRead(HealthReadFn fn);
  void SetHealthCollector(health::HealthCollectorFn fn);
  HealthService& health() { return service_->health; }
  // Replaces the contacts directory reader; empty: the script through the
  // platform's osascript.
  void SetContactsRead(ContactsReadFn fn);
  // Length of one unit of the run timeout (one minute by default).
  std::atomic<int64_t> run_timeout_unit{kMinute};
  Pairing pairing;
  // Whether the default cloud confirms the pairing; may change while serving.
  std::atomic<bool> cloud_up{true};

 private:
  // The clock and the replaceable parts outlive the service, whose run
  // threads may still read them.
  std::mutex mu_;
  Time now_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  CloudCallFn cloud_;
  SessionReadFn read_;
  NativeReadFn native_read_;
  HealthReadFn health_read_;
  health::HealthCollectorFn health_collector_;
  ContactsReadFn contacts_read_;
  TempDir dir_;
  int64_t state_limit_;
  std::unique_ptr<Service> service_;
};

// Serve on a background thread; stops (cancel + join) on destruction.
class ServeThread {
 public:
  explicit ServeThread(Service& service);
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
