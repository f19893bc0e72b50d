// What of the workflows waits for the owner (worktree requests and recipes
// never enabled), the owner's refusal of it, and the owner's clean-up of
// finished requests and of recipes: without it, 32 of either would end the
// feature for good.
#include <algorithm>

#include "sorvane/owner/pending.h"
#include "sorvane/workflows/service.h"

namespace sorvane {
namespace {

const char* kNotAwaiting = "Worktree is not awaiting local approval";
const char* kRecipeUnavailable = "Recipe unavailable";

std::string Alias(const State& s, const std::string& project_id) {
  const Project* p = FindProject(s, project_id);
  return p ? p->alias : project_id;
}

// A recipe waits for its review until it is first enabled; one that was
// enabled and then disabled stays as the owner left it.
bool AwaitingReview(const Recipe& r) { return !r.enabled && r.next_run.IsZero(); }

template <class T>
bool Remove(json::List<T>& list, const std::string& id) {
  auto& items = list.items();
  auto it = std::find_if(items.begin(), items.end(), [&](const T& e) { return e.id == id; });
  if (it == items.end()) return false;
  items.erase(it);
  return true;
}

}  // namespace

std::vector<PendingItem> WorkflowsService::PendingItems(const Engine::Locked& l) const {
  const State& s = l.state();
  std::vector<PendingItem> out;
  for (const auto& w : s.worktrees) {
    if (w.state != "awaiting_approval") continue;
    PendingItem item;
    item.kind = "worktree";
    item.id = w.id;
    item.headline = "in project " + Alias(s, w.project_id);
    item.summary = item.headline + ": branch " + w.branch + " as project " + w.alias + " at " + w.commit.substr(0, 12);
    item.command = std::string(owner::kProgram) + "approve-worktree " + w.id;
    out.push_back(std::move(item));
  }
  for (const auto& r : s.recipes) {
    if (!AwaitingReview(r)) continue;
    PendingItem item;
    item.kind = "recipe";
    item.id = r.id;
    item.headline = "in project " + Alias(s, r.project_id) + " (" + r.provider + ")";
    item.summary = item.headline + ": " + owner::FirstLine(r.name, 40) + " every " + std::to_string(r.every_minutes) +
                   " min: " + owner::FirstLine(r.prompt);
    item.command = std::string(owner::kProgram) + "approve-recipe " + r.id;
    out.push_back(std::move(item));
  }
  return out;
}

Status WorkflowsService::RejectWorktree(const std::string& id) {
  auto l = engine_.Lock();
  const WorktreeRequest* found = nullptr;
  for (const auto& w : l.state().worktrees)
    if (w.id == id) found = &w;
  if (!found || found->state != "awaiting_approval") return Err(kNotAwaiting);
  Remove(l.state().worktrees, id);
  return l.Save();
}

Status WorkflowsService::ForgetWorktree(const std::string& id) {
  auto l = engine_.Lock();
  const WorktreeRequest* found = nullptr;
  for (const auto& w : l.state().worktrees)
    if (w.id == id) found = &w;
  if (!found) return Err("Worktree request unavailable");
  // Creation is under way without the lock; its outcome needs the record.
  if (found->state == "creating") return Err("Worktree is being created; forget it once creation has finished");
  Remove(l.state().worktrees, id);
  return l.Save();
}

Status WorkflowsService::RejectRecipe(const std::string& id) {
  auto l = engine_.Lock();
  const Recipe* found = nullptr;
  for (const auto& r : l.state().recipes)
    if (r.id == id) found = &r;
  if (!found) return Err(kRecipeUnavailable);
  if (!AwaitingReview(*found)) return Err("Recipe is not awaiting review; disable or forget it instead");
  Remove(l.state().recipes, id);
  return l.Save();
}

Status WorkflowsService::ForgetRecipe(const std::string& id) {
  auto l = engine_.Lock();
  if (!Remove(l.state().recipes, id)) return Err(kRecipeUnavailable);
  return l.Save();
}

}  // namespace sorvane
