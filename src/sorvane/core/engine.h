#pragma once
// The one object that owns the state behind one lock.
//
// Lock rules: `mu_` is not re-entrant. Public operations take it; helpers
// ending in "Locked" expect it held. Slow work (cloud calls, child processes,
// file reads) runs with the lock released: copy what is needed, unlock, work,
// lock again, re-check the bindings, then apply. Every change of persisted
// state is saved before the lock is released, and every value handed out is a
// Clone made under the lock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/core/store.h"
#include "sorvane/core/types.h"
#include "sorvane/cloud/cloud.h"
#include "sorvane/platform/platform.h"
#include "sorvane/runs/runs.h"

namespace sorvane {

// The browser caller of a bridge request. Never written anywhere.
struct HealthCaller {
  std::string owner_id;
  std::string device_id;
  std::string origin;
  std::string access_key;
};
using Callers = std::vector<HealthCaller>;

struct ProviderStatus {
  std::string id;
  bool installed = false;
  bool enabled = false;
  std::string account_status;
  std::string model;
  std::string effort;
  bool interactive = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("installed", s.installed);
    v("enabled", s.enabled);
    v("account_status", s.account_status);
    v("model", s.model);
    v("effort", s.effort);
    v("interactive", s.interactive);
  }
};

// What the bridge authorization needs to know about one request.
struct BridgeRequestInfo {
  std::string host;
  bool loopback_peer = false;
  std::string origin;
  std::string user;
  std::string device;
  std::string authorization;
  bool preflight = false;
};

class RunProcess;  // a live agent process (runs subsystem)
class RunTasks;    // the tasks supervising live runs (runs subsystem)


// Pure provider-settings functions (no lock, no engine data).
Status ValidateSettings(const Settings& s);
Result<std::string> ProviderExecutable(const Provider& p, const std::string& search_path = "");
Result<std::vector<std::string>> ProviderArguments(const std::string& prompt, const Provider& p);
std::vector<ProviderStatus> ProviderStatuses(const Settings& s, const std::string& search_path = "");

bool ValidOrigin(const std::string& origin);
// The access key carried by an Authorization header value.
std::string BearerKey(const std::string& authorization);

class Engine {
 public:
  // Loads the state, validates it, recovers interrupted work and saves.
  static Result<std::unique_ptr<Engine>> New(Store store, Platform platform = Platform::Default());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops active work and saves; called once when the service stops.
  void Close();
  const Store& store() const { return store_; }

  // Replaceable dependencies (tests swap them whole before serving).
  std::function<Time()> now;
  CloudCallFn cloud_call;
  Platform platform;

  // ---- status and provider settings ----
  json::Object StatusObject();
  Result<SettingsRequest> SettingsPending(Settings proposal);
  Status ApplySettings(Settings s);
  Status ApproveSettings(const std::string& id);

  // ---- bridge authorization ----
  Status Authorize(const BridgeRequestInfo& req);
  Status CheckHealthCallerLocked(const Callers& callers) const;

  // ---- pairing, heartbeat and revocation ----
  Result<std::string> RotateBridge();
  Status Disconnect(const ContextPtr& ctx);
  Status Heartbeat(const ContextPtr& ctx);
  void TickRecipes();

  // ---- projects, probes and runs: section owned by the runs subsystem ----
  // (operations implemented in src/sorvane/runs/*.cpp)
  Result<Project> AddProject(const std::string& alias, const std::string& root);
  Status AddProbe(Probe probe);
  // Executes a registered probe (`Probe` names the record, hence the verb).
  Result<ProbeStatus> RunProbe(const ContextPtr& ctx, const std::string& id);
  Result<Run> Submit(const std::string& provider, const std::string& project_id, const std::string& prompt,
                     const std::string& parent_id);
  // Every run, with output and approved fingerprint blanked.
  List<Run> Runs();
  // The run review: {"fingerprint", "project", "provider", "run"}.
  Result<json::Object> Approval(const std::string& id);
  Status Approve(const std::string& id, const std::string& fingerprint);
  Status Review(const std::string& id);
  Status Stop(const std::string& id);
  Result<RunOutput> Output(const std::string& id, int64_t cursor);
  Status Input(const std::string& id, const std::string& text);
  // Length of one unit of Settings.timeout_minutes (tests shorten it).
  int64_t run_timeout_unit = kMinute;
  // Benchmarks: how long each output chunk held the engine lock.
  std::function<void(std::chrono::nanoseconds)> on_output_chunk;
  // ---- end of runs section ----

  // ---- adopted native sessions: section owned by the sessions subsystem ----
  // (operations implemented in src/sorvane/sessions/*.cpp)
  // Reads a selected transcript and stores it for review; returns the review.
  Result<json::Object> ConfigureNativeSession(const ContextPtr& ctx, const std::string& provider,
                                              const std::string& project_id, const std::string& path);
  Result<json::Object> NativeSessionApproval(const std::string& id);
  Result<NativeSessionStatus> ApproveNativeSession(const ContextPtr& ctx, const std::string& id,
                                                   const std::string& fingerprint);
  Result<List<NativeSessionStatus>> NativeSessions(const Callers& callers);
  Result<NativeSessionHistoryPage> NativeSessionHistory(const std::string& id, int64_t cursor,
                                                        const Callers& callers);
  Result<Run> ContinueNativeSession(const std::string& id, const std::string& prompt, const Callers& callers);
  Status ForgetNativeSession(const std::string& id, const Callers& callers);
  // The transcript reader (context, provider, path, project); when empty,
  // the file reader of the sessions subsystem.
  std::function<Result<NativeSession>(const ContextPtr&, const std::string&, const std::string&, const Project&)>
      session_read;
  // ---- end of sessions section ----

  // Test and benchmark access: a copy of the state.
  State Snapshot();
  Time VerifiedAt();

 private:
  explicit Engine(Store store);
  Status SaveLocked();
  json::Object ProjectionLocked();
  void RevokeLocked();
  void StopAllLocked();
  void PumpLocked();
  // Close step for live agent processes: cancel, kill, mark "interrupted".
  void CloseProcessesLocked();
  std::optional<Provider> ProviderLocked(const std::string& id) const;
  std::optional<Project> ProjectLocked(const std::string& id) const;
  Run* FindLocked(const std::string& id);

  mutable std::mutex mu_;
  Store store_;
  State state_;
  // runs subsystem: live agent processes by run identifier
  std::map<std::string, std::shared_ptr<RunProcess>> active_;
  // ---- private members of the runs subsystem ----
  Result<Run> SubmitLocked(const std::string& provider, const std::string& project_id, const std::string& prompt,
                           const std::string& parent_id);
  std::string FingerprintLocked(const Run& run) const;
  void AppendOutput(const std::string& id, std::string_view bytes);
  void ExecuteRun(std::shared_ptr<RunProcess> proc, Run run, Provider provider, Project project, Platform plat);
  void StopLiveForDestruction();
  // Created with the first run; releasing it (first thing in ~Engine) stops
  // live runs and waits for their tasks.
  std::shared_ptr<RunTasks> run_tasks_;
  // ---- end ----
  // ---- private members of the sessions subsystem ----
  bool NativeSessionBindingLocked(const NativeSession& s) const;
  bool NativeSelectionFreshLocked(const NativeSession& s) const;
  NativeSession* FindNativeSessionLocked(const std::string& id);
  json::Object NativeSessionReviewLocked(const NativeSession& s, const Project& project) const;
  // Revocation, disconnection and pairing discard every adopted session.
  void ClearNativeSessionsLocked();
  // ---- end ----
  Time verified_at_;
  bool closing_ = false;
  // Reused by every save (all saves hold the lock).
  std::string save_buffer_;
};

}  // namespace sorvane
