#pragma once
// The workflows subsystem: Git worktrees made after the owner's approval and
// registered as projects, and recurring recipes that generate runs awaiting
// their own approval.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"
#include "sorvane/runs/service.h"
#include "sorvane/workflows/records.h"

namespace sorvane {

struct WorkflowsDeps {
  // How long the Git steps of a worktree request, and of its creation, may
  // take; zero: 8 and 15 seconds.
  std::chrono::milliseconds request_timeout{0};
  std::chrono::milliseconds create_timeout{0};
};

class WorkflowsService {
 public:
  // Recipes submit their runs through `runs`.
  WorkflowsService(Engine& engine, RunsService& runs, WorkflowsDeps deps = {});
  WorkflowsService(const WorkflowsService&) = delete;
  WorkflowsService& operator=(const WorkflowsService&) = delete;

  // ---- worktrees ----
  // Records the source project's current commit; Git runs without the lock.
  Result<WorktreeRequest> RequestWorktree(const ContextPtr& ctx, const std::string& project_id,
                                          const std::string& alias, const std::string& branch);
  // {"destination", "fingerprint", "project", "request"}
  Result<json::Object> WorktreeApproval(const std::string& id);
  // Creates the worktree at the recorded commit and registers it as a project
  // (RunsService::RegisterProject, as the owner's projects are).
  Result<Project> ApproveWorktree(const ContextPtr& ctx, const std::string& id, const std::string& fingerprint);

  // ---- recipes ----
  Result<Recipe> RequestRecipe(const std::string& name, const std::string& provider, const std::string& project_id,
                               const std::string& prompt, int64_t every_minutes);
  // {"fingerprint", "project", "provider", "recipe"}
  Result<json::Object> RecipeApproval(const std::string& id);
  Status EnableRecipe(const std::string& id, const std::string& fingerprint);
  Status DisableRecipe(const std::string& id);
  // Called after each periodic heartbeat: while the pairing is verified
  // (Engine::Locked::VerificationFresh), each due recipe moves one interval
  // on and submits a run unless its last one is still pending, or records why
  // none was made. One save for all of it; fails only when that save fails.
  Status TickRecipes();

  // {"recipes", "worktrees"}: every record of both lists.
  json::Object Workflows();

  // ---- the owner's side (pending.cpp) ----
  // Worktree requests awaiting approval and recipes never enabled.
  std::vector<PendingItem> PendingItems(const Engine::Locked& l) const;
  // Removes a request awaiting approval.
  Status RejectWorktree(const std::string& id);
  // Removes a request in any state but "creating"; its worktree folder and
  // project stay.
  Status ForgetWorktree(const std::string& id);
  // Removes a recipe awaiting its review.
  Status RejectRecipe(const std::string& id);
  // Removes a recipe in any state; the runs it made stay.
  Status ForgetRecipe(const std::string& id);

  // ---- lifecycle ----
  // Revocation: every recipe is disabled (the caller saves).
  void StopAll(Engine::Locked& l);

 private:
  std::chrono::milliseconds RequestTimeout() const;
  std::chrono::milliseconds CreateTimeout() const;
  // Steps of creation that run without the lock: the destination and Git.
  Result<std::string> CreateWorktree(const ContextPtr& ctx, const WorktreeRequest& req, const Project& source);
  void RemoveHalfMade(const WorktreeRequest& req, const Project& source, const std::string& dest);
  std::string TickOne(Engine::Locked& l, Recipe& r);

  Engine& engine_;
  RunsService& runs_;
  const WorkflowsDeps deps_;
};

}  // namespace sorvane
