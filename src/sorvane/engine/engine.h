#pragma once
// The engine kernel: the one lock, the State, the store, the clock, the
// pairing and the bridge checks. Subsystems keep their operations and live
// state in services of their own (src/sorvane/*/service.h) over this kernel;
// this header does not grow with them.
//
// Lock rules: the lock is not re-entrant. `Lock()` takes it and hands back a
// `Locked` token; helpers that need the lock take the token, so the compiler
// refuses a call made without it. Slow work (cloud calls, child processes,
// file reads) runs with the lock released: copy what is needed, drop the
// token, work, lock again, re-check the bindings, then apply. Every change of
// persisted state is saved before the lock is released, and every value
// handed out is a Clone made under the lock.
//
// A save holds the lock only while it encodes the state: the lock is let go
// while the bytes are written and flushed, and taken again before Save
// returns. Whatever was found in the state or in a service's live state
// before a Save (a pointer, a reference, an iterator, a count) must be found
// again after it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/cloud/cloud.h"
#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/caller.h"
#include "sorvane/engine/state.h"
#include "sorvane/engine/store.h"
#include "sorvane/engine/writer.h"
#include "sorvane/platform/platform.h"

namespace sorvane {

// What the engine takes from outside, fixed at construction.
struct EngineDeps {
  std::function<Time()> now;  // empty: the system clock
  // The clock the freshness of the cloud verification is measured on; the
  // wall clock may jump. Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> steady;
  CloudCallFn cloud_call;     // empty: the "sorvane-device" call
  Platform platform = Platform::Default();
  // Benchmarks: how long each save held the engine lock.
  std::function<void(std::chrono::nanoseconds)> on_save_hold;
  // Tests: every record moves to new memory when a save takes the lock
  // back, as it may when others change the state during the write. A pointer
  // or reference kept across a Save then fails under the address sanitizer
  // every time, not only when another request happened to run meanwhile.
  bool move_records_after_save = false;
};

class Engine {
 public:
  // Proof that the engine lock is held. Only Engine::Lock makes one.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    State& state() { return e_.state_; }
    const State& state() const { return e_.state_; }
    // Saves the whole state, and returns once it is on disk. The lock is
    // released while the bytes are written (see the top of this file).
    //
    // Every growth is judged here (engine/budget.h): the oldest finished
    // runs make way when the file would outgrow its limit or the room kept
    // for output still to come; when even that is not enough, every change
    // since the last save is taken back (the output of live runs excepted)
    // and the save fails with the "state file is full" text. A failed write
    // keeps the change in memory and returns the system's error.
    Status Save() { return e_.SaveLocked(*this); }
    // Optional, before a change that grows the state by about `growth`
    // encoded bytes: makes room by removing the oldest finished runs, or
    // refuses with nothing changed when the file would not hold the state,
    // which spares the taking back at Save.
    Status Fit(int64_t growth) { return e_.FitLocked(growth); }
    Time now() const { return e_.now_(); }
    // The cloud verified the pairing at most 90 seconds ago, by the steady
    // clock: the one freshness rule of the bridge and the recipe tick.
    bool VerificationFresh() const { return e_.FreshLocked(); }
    bool closing() const { return e_.closing_; }
    // Set once when the service stops (or the engine goes); never cleared.
    void MarkClosing() { e_.closing_ = true; }
    Engine& engine() const { return e_; }

   private:
    friend class Engine;
    explicit Locked(Engine& e) : e_(e), lock_(e.mu_) {}
    Engine& e_;
    std::unique_lock<std::mutex> lock_;
  };

  // Live work of the subsystems (processes, reads in progress), stopped on
  // revocation and on close. Installed once by the wiring, before serving.
  struct LiveWork {
    std::function<void(Locked&)> stop_all;  // revocation
    std::function<void(Locked&)> close;     // the service stops
    // Runs whose process may still print: the budget keeps room for them.
    std::function<std::vector<std::string>(const Locked&)> live_runs;
    // The browser's key changed: what was read for a caller of the old key
    // is no longer theirs to see, so reads in progress end now rather than
    // run on to be discarded.
    std::function<void(Locked&)> callers_voided;
  };

  // Loads the state, validates it, recovers interrupted work and saves.
  static Result<std::unique_ptr<Engine>> New(Store store, EngineDeps deps = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Locked Lock() { return Locked(*this); }
  // Whether the lock was free at this instant. A hint only: another thread
  // may take the lock right after. The servers use it to answer a status on
  // the I/O thread only when no save is encoding the state.
  bool Uncontended() const {
    if (!mu_.try_lock()) return false;
    mu_.unlock();
    return true;
  }
  void SetLiveWork(LiveWork work);
  const Store& store() const { return store_; }
  const Platform& platform() const { return platform_; }
  // The engine's clock, for work done outside the lock.
  Time Now() const { return now_(); }

  // Stops live work and saves; called once when the service stops.
  void Close();

  // ---- status and bridge authorization ----
  json::Object StatusObject();
  Status Authorize(const BridgeRequestInfo& req);
  // The caller re-check of every bridge operation on private data: an empty
  // list passes; one caller must still match the pairing, key and verification.
  Status CheckCaller(const Locked& l, const Callers& callers) const;

  // ---- pairing, heartbeat and revocation ----
  Result<std::string> RotateBridge();
  Status Disconnect(const ContextPtr& ctx);
  Status Heartbeat(const ContextPtr& ctx);

  // Test and benchmark access: a copy of the state.
  State Snapshot();
  Time VerifiedAt();

 private:
  Engine(Store store, EngineDeps deps);
  json::Object Projection(const Locked& l) const;
  void Revoke(Locked& l);
  Status SaveLocked(Locked& l);
  Status FitLocked(int64_t growth);
  std::vector<std::string> LiveRuns(const Locked& l) const;
  void TakeBack(const std::vector<std::string>& live);
  bool FreshLocked() const;

  mutable std::mutex mu_;
  Store store_;
  State state_;
  std::function<Time()> now_;
  std::function<std::chrono::steady_clock::time_point()> steady_;
  CloudCallFn cloud_call_;
  Platform platform_;
  LiveWork live_;
  Time verified_at_;
  // The steady reading taken with verified_at_; none while unverified.
  std::optional<std::chrono::steady_clock::time_point> verified_steady_;
  bool closing_ = false;
  std::function<void(std::chrono::nanoseconds)> on_save_hold_;
  bool move_records_after_save_ = false;
  StateWriter writer_;
  // The last state a save accepted (written or not): what a refused growth
  // goes back to. Its encoded size less what was removed to make room since,
  // what the budget judged then (engine/budget.h), and its record count.
  StateWriter::Bytes accepted_;
  int64_t accepted_size_ = 0;
  int64_t judged_ = 0;
  size_t records_ = 0;
};

}  // namespace sorvane
