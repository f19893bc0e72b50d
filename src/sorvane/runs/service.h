#pragma once
// The runs subsystem: provider settings, projects, probes and agent runs, with
// the live agent processes it supervises.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"
#include "sorvane/owner/records.h"
#include "sorvane/runs/records.h"
#include "sorvane/runs/run_process.h"

namespace sorvane {

struct RunsDeps {
  // Length of one unit of Settings.timeout_minutes; empty: one minute.
  std::function<int64_t()> timeout_unit;
  // Benchmarks: how long each output chunk held the engine lock.
  std::function<void(std::chrono::nanoseconds)> on_output_chunk;
};

class RunsService {
 public:
  explicit RunsService(Engine& engine, RunsDeps deps = {});
  // Stops live runs and waits for their tasks.
  ~RunsService();
  RunsService(const RunsService&) = delete;
  RunsService& operator=(const RunsService&) = delete;

  // ---- provider settings ----
  Result<SettingsRequest> SettingsPending(Settings proposal);
  Status ApplySettings(Settings s);
  Status ApproveSettings(const std::string& id);

  // ---- projects and probes ----
  Result<Project> AddProject(const std::string& alias, const std::string& root);
  // Whether one more project may be registered under `alias`. A worktree
  // request being created becomes a project with no further check, so it
  // counts as one already and holds its alias while Git runs; `request_id`
  // names the request a project comes from, which does not count against
  // itself. The limit is judged first.
  enum class ProjectRoom { kFree, kLimit, kAlias };
  static ProjectRoom CheckProjectRoom(const State& s, std::string_view alias, std::string_view request_id = {});
  // The one way a project is registered, by the owner (`project add`) and by
  // a created worktree (`request_id`): the room check ("project limit
  // reached", "project alias already registered"), then the record with a
  // fresh ID appended. `root` is already resolved. The caller saves.
  Result<Project> RegisterProject(Engine::Locked& l, const std::string& alias, const std::string& root,
                                  std::string_view request_id = {});
  Status AddProbe(Probe probe);
  // Executes a registered probe (`Probe` names the record, hence the verb).
  Result<ProbeStatus> RunProbe(const ContextPtr& ctx, const std::string& id);

  // ---- runs ----
  Result<Run> Submit(const std::string& provider, const std::string& project_id, const std::string& prompt,
                     const std::string& parent_id);
  // The same checks and record, for callers that already hold the lock
  // (a session's continuation).
  Result<Run> SubmitLocked(Engine::Locked& l, const std::string& provider, const std::string& project_id,
                           const std::string& prompt, const std::string& parent_id);
  // The same checks and record without the save, for a caller whose own
  // records must name the run in the same save (a recipe's tick). A refusal
  // changes nothing.
  Result<Run> AppendRunLocked(Engine::Locked& l, const std::string& provider, const std::string& project_id,
                              const std::string& prompt, const std::string& parent_id);
  // Every run, with output and approved fingerprint blanked.
  json::List<Run> Runs();
  // The run review: {"fingerprint", "project", "provider", "run"}.
  Result<json::Object> Approval(const std::string& id);
  Status Approve(const std::string& id, const std::string& fingerprint);
  Status Review(const std::string& id);
  Status Stop(const std::string& id);
  Result<RunOutput> Output(const std::string& id, int64_t cursor);
  Status Input(const std::string& id, const std::string& text);

  // ---- the owner's side (pending.cpp) ----
  // Run requests awaiting approval and the settings proposal.
  std::vector<PendingItem> PendingItems(const Engine::Locked& l) const;
  // A run awaiting approval ends as failed, "rejected on this Mac".
  Status RejectRun(const std::string& id);
  // The settings proposal with this identifier is dropped.
  Status RejectSettings(const std::string& id);

  // ---- lifecycle ----
  // Revocation: live processes killed, pending and active runs stopped.
  void StopAll(Engine::Locked& l);
  // The service stops: live processes killed, their runs "interrupted".
  void Close(Engine::Locked& l);
  // Runs whose process may still print (the state budget keeps room for
  // their output).
  std::vector<std::string> LiveRuns(const Engine::Locked& l) const;

 private:
  void Pump(Engine::Locked& l);
  std::string Fingerprint(const Engine::Locked& l, const Run& run) const;
  int64_t TimeoutUnit() const;
  void AppendOutput(const std::string& id, std::string_view bytes);
  void ExecuteRun(std::shared_ptr<RunProcess> proc, Run run, Provider provider, Project project, Platform plat);

  Engine& engine_;
  const RunsDeps deps_;
  // Live agent processes by run identifier; guarded by the engine lock.
  std::map<std::string, std::shared_ptr<RunProcess>> active_;
  // Created with the first run; releasing it stops live runs and waits for
  // their tasks.
  std::shared_ptr<RunTasks> tasks_;
};

}  // namespace sorvane
