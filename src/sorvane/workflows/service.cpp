// Worktree requests, their approval and creation with Git, and recipes with
// their tick.
#include "sorvane/workflows/service.h"

#include <unistd.h>

#include <optional>

#include "sorvane/core/ids.h"
#include "sorvane/runs/runs.h"
#include "sorvane/runs/settings.h"
#include "sorvane/workflows/git.h"
#include "sorvane/workflows/rules.h"

namespace sorvane {

using namespace workflows;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(8);
constexpr auto kCreateTimeout = std::chrono::seconds(15);
// Taking back a failed creation: bounded on its own, since the request that
// started it may be gone.
constexpr auto kCleanupTimeout = std::chrono::seconds(10);

const char* kBadWorktreeInput = "Use a short project alias and a valid Git branch name";
const char* kRegisterSource = "Register the source project locally first";
const char* kRequestLimit = "Local project/worktree request limit reached";
const char* kAliasRegistered = "Project alias already registered";
const char* kAliasRequested = "Worktree alias already requested";
const char* kNotAwaiting = "Worktree is not awaiting local approval";
const char* kApprovalChanged = "Worktree approval changed; review it locally again";
const char* kProjectLimitReached = "Local project limit reached";

const char* kBadRecipe = "Recipe requires a name, bounded prompt and interval of 15 minutes through 30 days";
const char* kRecipeProject = "Register the recipe project locally";
const char* kRecipeProvider = "Enable the recipe provider locally";
const char* kRecipeLimitReached = "Local recipe limit reached";
const char* kRecipeUnavailable = "Recipe unavailable";
const char* kRecipeChanged = "Recipe approval changed; review locally again";
const char* kTickUnavailable = "Provider or project unavailable";
const char* kTickExecutable = "Provider executable unavailable";
const char* kTickRunLimit = "Run limit reached; clear pending work";

WorktreeRequest* FindWorktree(State& s, const std::string& id) {
  for (auto& w : s.worktrees)
    if (w.id == id) return &w;
  return nullptr;
}

Recipe* FindRecipe(State& s, const std::string& id) {
  for (auto& r : s.recipes)
    if (r.id == id) return &r;
  return nullptr;
}

bool ProjectLimitReached(const State& s) {
  return RunsService::CheckProjectRoom(s, {}) == RunsService::ProjectRoom::kLimit;
}

// The alias is free: no project has it, and no other request that has not
// failed asked for it.
Status CheckAliasFree(const State& s, const std::string& alias, const std::string& except_id) {
  for (const auto& p : s.projects)
    if (p.alias == alias) return Err(kAliasRegistered);
  for (const auto& w : s.worktrees)
    if (w.id != except_id && w.alias == alias && w.state != "failed") return Err(kAliasRequested);
  return {};
}

// What a new request must find, checked before Git runs and again after.
Status CheckNewWorktree(const State& s, const std::string& alias) {
  if (s.worktrees.size() >= kWorktreeRequestLimit || ProjectLimitReached(s)) return Err(kRequestLimit);
  return CheckAliasFree(s, alias, "");
}

}  // namespace

WorkflowsService::WorkflowsService(Engine& engine, RunsService& runs, WorkflowsDeps deps)
    : engine_(engine), runs_(runs), deps_(deps) {}

std::chrono::milliseconds WorkflowsService::RequestTimeout() const {
  return deps_.request_timeout.count() > 0 ? deps_.request_timeout : kRequestTimeout;
}
std::chrono::milliseconds WorkflowsService::CreateTimeout() const {
  return deps_.create_timeout.count() > 0 ? deps_.create_timeout : kCreateTimeout;
}

// ---- worktrees ----

Result<WorktreeRequest> WorkflowsService::RequestWorktree(const ContextPtr& ctx, const std::string& project_id,
                                                          const std::string& alias, const std::string& branch) {
  if (!ValidWorktreeInput(alias, branch)) return Err(kBadWorktreeInput);
  Project source;
  {
    auto l = engine_.Lock();
    auto p = CopyOf(FindProject(l.state(), project_id));
    if (!p) return Err(kRegisterSource);
    // A request that cannot be stored starts no Git at all.
    SORVANE_TRY(CheckNewWorktree(l.state(), alias));
    source = std::move(*p);
  }

  const std::string& git = engine_.platform().git;
  auto deadline = Context::WithTimeout(ctx, RequestTimeout());
  auto checked = GitOutput(deadline, git, source.root, {"check-ref-format", "--branch", branch});
  if (!checked.ok()) return checked.error();
  auto commit = GitOutput(deadline, git, source.root, {"rev-parse", "--verify", "HEAD^{commit}"});
  deadline->Cancel();
  if (!commit.ok()) return commit.error();
  // The commit is passed to Git again at creation: only a full object name.
  if (!FullObjectName(commit.value())) return Err(kGitFailed);

  auto l = engine_.Lock();
  SORVANE_TRY(CheckNewWorktree(l.state(), alias));
  WorktreeRequest req;
  req.id = NewID();
  req.project_id = project_id;
  req.alias = alias;
  req.branch = branch;
  req.commit = std::move(commit.value());
  req.state = "awaiting_approval";
  l.state().worktrees.push_back(req);
  SORVANE_TRY(l.Save());
  return json::Clone(req);
}

Result<json::Object> WorkflowsService::WorktreeApproval(const std::string& id) {
  auto l = engine_.Lock();
  WorktreeRequest* r = FindWorktree(l.state(), id);
  const Project* p = r ? FindProject(l.state(), r->project_id) : nullptr;
  if (!r || r->state != "awaiting_approval" || !p) return Err(kNotAwaiting);
  json::Object review;
  review["destination"] = json::ToRaw(ReviewDestination(engine_.store().Dir(), r->id));
  review["fingerprint"] = json::ToRaw(WorktreeFingerprint(*r, *p));
  review["project"] = json::ToRaw(*p);
  review["request"] = json::ToRaw(*r);
  return review;
}

Result<Project> WorkflowsService::ApproveWorktree(const ContextPtr& ctx, const std::string& id,
                                                  const std::string& fingerprint) {
  WorktreeRequest req;
  Project source;
  {
    auto l = engine_.Lock();
    WorktreeRequest* r = FindWorktree(l.state(), id);
    const Project* p = r ? FindProject(l.state(), r->project_id) : nullptr;
    if (!r || r->state != "awaiting_approval" || !p || WorktreeFingerprint(*r, *p) != fingerprint)
      return Err(kApprovalChanged);
    // Checked again here: projects may have been registered since the request.
    if (ProjectLimitReached(l.state())) return Err(kProjectLimitReached);
    SORVANE_TRY(CheckAliasFree(l.state(), r->alias, r->id));
    // Saved before Git runs: a second approval now fails, and a crash leaves
    // a visible "interrupted" request rather than a silent half-made one.
    r->state = "creating";
    req = json::Clone(*r);
    source = json::Clone(*p);
    if (auto saved = l.Save(); !saved.ok()) {
      // Found again: the lock was let go while the file was written.
      if (WorktreeRequest* again = FindWorktree(l.state(), id); again && again->state == "creating")
        again->state = "awaiting_approval";
      return saved.error();
    }
  }

  auto created = CreateWorktree(ctx, req, source);
  std::optional<Error> failure;
  if (created.ok()) {
    {
      auto l = engine_.Lock();
      // Registered like any project; while Git ran, the request held its
      // place under the project limit and its alias (owner's registrations
      // included), so only a full state file can refuse it here.
      auto project = runs_.RegisterProject(l, req.alias, created.value(), req.id);
      if (project.ok()) {
        if (WorktreeRequest* r = FindWorktree(l.state(), id)) {
          r->state = "completed";
          r->created_project_id = project->id;
        }
        SORVANE_TRY(l.Save());
        return project;
      }
      failure = project.error();
    }
    // A worktree no project names is of no use to runs and would block its
    // branch: taken back like a failed creation.
    RemoveHalfMade(req, source, created.value());
  } else {
    failure = created.error();
  }

  auto l = engine_.Lock();
  if (WorktreeRequest* r = FindWorktree(l.state(), id)) {
    r->state = "failed";
    r->error = failure->text();
  }
  (void)l.Save();
  return *failure;
}

Result<std::string> WorkflowsService::CreateWorktree(const ContextPtr& ctx, const WorktreeRequest& req,
                                                     const Project& source) {
  auto dest = PrepareWorktreeDestination(engine_.store().Dir(), req.id);
  if (!dest.ok()) return dest.error();
  if (dest.value().empty() || dest.value()[0] != '/') return Err(kWorktreeParentRefused);

  const std::string& git = engine_.platform().git;
  auto deadline = Context::WithTimeout(ctx, CreateTimeout());
  // Quiet: otherwise Git reports the commit's whole subject on standard
  // output, and a long subject would pass the output limit. A branch that
  // exists already (the owner's, or one another approval is making) makes
  // Git refuse before it writes anything.
  auto added = GitOutput(deadline, git, source.root,
                         {"worktree", "add", "--quiet", "-b", req.branch, "--", dest.value(), req.commit});
  deadline->Cancel();
  if (!added.ok()) {
    RemoveHalfMade(req, source, dest.value());
    return added.error();
  }
  return dest.value();
}

// Takes back what a failed creation left, so that nothing blocks the next
// request: the half-made worktree with its entry in the repository (locked
// while Git was still checking out, hence the double force), and the branch,
// but only when this creation made it and it still names the recorded
// commit. A branch of that name may be the owner's, or another request's
// made meanwhile (two approvals naming one branch): Git refused this one
// before writing anything then, and the destination holds no worktree.
void WorkflowsService::RemoveHalfMade(const WorktreeRequest& req, const Project& source, const std::string& dest) {
  const std::string& git = engine_.platform().git;
  const std::string ref = "refs/heads/" + req.branch;
  auto deadline = Context::WithTimeout(nullptr, kCleanupTimeout);
  // Git points a new worktree's HEAD at its branch right after creating the
  // branch, before the checkout. Read through the destination's own link
  // file, never found by searching upwards: the state folder may itself lie
  // inside some repository.
  auto head = GitOutput(deadline, git, source.root, {"--git-dir=" + dest + "/.git", "symbolic-ref", "-q", "HEAD"});
  const bool made_here = head.ok() && head.value() == ref;
  (void)RunGit(deadline, git, source.root, {"worktree", "remove", "--force", "--force", "--", dest});
  // Stopped before it wrote anything, Git may leave the folder empty.
  (void)rmdir(dest.c_str());
  if (made_here) (void)RunGit(deadline, git, source.root, {"update-ref", "-d", ref, req.commit});
}

// ---- recipes ----

Result<Recipe> WorkflowsService::RequestRecipe(const std::string& name, const std::string& provider,
                                               const std::string& project_id, const std::string& prompt,
                                               int64_t every_minutes) {
  auto l = engine_.Lock();
  if (!ValidRecipeInput(name, prompt, every_minutes)) return Err(kBadRecipe);
  if (!FindProject(l.state(), project_id)) return Err(kRecipeProject);
  const Provider* prov = FindProvider(l.state(), provider);
  if (!prov || !prov->enabled) return Err(kRecipeProvider);
  // Each of its runs would be refused: the recipe is, before anyone approves it.
  SORVANE_TRY(runs::CheckTerminalPrompt(*prov, engine_.platform().script_raw_input, prompt));
  if (l.state().recipes.size() >= kRecipeLimit) return Err(kRecipeLimitReached);
  Recipe r;
  r.id = NewID();
  r.name = name;
  r.provider = provider;
  r.project_id = project_id;
  r.prompt = prompt;
  r.every_minutes = every_minutes;
  l.state().recipes.push_back(r);
  SORVANE_TRY(l.Save());
  return json::Clone(r);
}

Result<json::Object> WorkflowsService::RecipeApproval(const std::string& id) {
  auto l = engine_.Lock();
  Recipe* r = FindRecipe(l.state(), id);
  const Project* project = r ? FindProject(l.state(), r->project_id) : nullptr;
  const Provider* provider = r ? FindProvider(l.state(), r->provider) : nullptr;
  if (!r || !project || !provider) return Err(kRecipeUnavailable);
  json::Object review;
  review["fingerprint"] = json::ToRaw(RecipeFingerprint(*r, *project, *provider));
  review["project"] = json::ToRaw(*project);
  review["provider"] = json::ToRaw(*provider);
  review["recipe"] = json::ToRaw(*r);
  return review;
}

Status WorkflowsService::EnableRecipe(const std::string& id, const std::string& fingerprint) {
  auto l = engine_.Lock();
  Recipe* r = FindRecipe(l.state(), id);
  const Project* project = r ? FindProject(l.state(), r->project_id) : nullptr;
  const Provider* provider = r ? FindProvider(l.state(), r->provider) : nullptr;
  // The provider's enabled flag is part of what was reviewed, not checked.
  if (!r || !project || !provider || RecipeFingerprint(*r, *project, *provider) != fingerprint)
    return Err(kRecipeChanged);
  // The provider may have become interactive since the request.
  SORVANE_TRY(runs::CheckTerminalPrompt(*provider, engine_.platform().script_raw_input, r->prompt));
  r->enabled = true;
  r->next_run = l.now().Add(IntervalNanos(r->every_minutes));
  return l.Save();
}

Status WorkflowsService::DisableRecipe(const std::string& id) {
  auto l = engine_.Lock();
  Recipe* r = FindRecipe(l.state(), id);
  if (!r) return Err(kRecipeUnavailable);
  r->enabled = false;
  return l.Save();
}

Status WorkflowsService::TickRecipes() {
  auto l = engine_.Lock();
  if (!l.state().pairing || !l.VerificationFresh()) return {};
  const Time now = l.now();
  bool due = false;
  // One save for the whole tick: each new run and the recipe that names it
  // reach the file together, so no restart finds a run its recipe does not
  // name (and makes a second one).
  for (auto& r : l.state().recipes) {
    if (!r.enabled || r.next_run.IsZero() || now.Before(r.next_run)) continue;
    due = true;
    // Missed due times are not caught up.
    r.next_run = now.Add(IntervalNanos(r.every_minutes));
    if (!r.last_run_id.empty()) {
      const Run* last = FindRun(l.state(), r.last_run_id);
      if (last && runs::Pending(last->state)) continue;
    }
    r.last_error = TickOne(l, r);
  }
  if (!due) return {};
  return l.Save();
}

// Submits one due recipe's run; gives the recipe's new LastError.
std::string WorkflowsService::TickOne(Engine::Locked& l, Recipe& r) {
  auto& s = l.state();
  const Provider* provider = FindProvider(s, r.provider);
  if (!provider || !provider->enabled || !FindProject(s, r.project_id)) return kTickUnavailable;
  if (!ProviderExecutable(*provider, engine_.platform().search_path).ok()) return kTickExecutable;
  // Old runs are not pruned for a recipe: the owner clears pending work.
  if (s.runs.size() >= runs::kRunLimit) return kTickRunLimit;
  // The request's own refusal otherwise, in its words: a full state file, a
  // prompt the provider's terminal would change, ...
  auto run = runs_.AppendRunLocked(l, r.provider, r.project_id, r.prompt, "");
  if (!run.ok()) return run.error().text();
  r.last_run_id = run->id;
  return "";
}

json::Object WorkflowsService::Workflows() {
  auto l = engine_.Lock();
  return {{"recipes", json::ToRaw(l.state().recipes)}, {"worktrees", json::ToRaw(l.state().worktrees)}};
}

void WorkflowsService::StopAll(Engine::Locked& l) {
  for (auto& r : l.state().recipes) r.enabled = false;
}

}  // namespace sorvane
