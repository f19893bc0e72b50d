// Run requests, fingerprinted approval, the queue, execution and terminal.
#include <system_error>

#include "sorvane/core/engine.h"
#include "sorvane/core/ids.h"
#include "sorvane/runs/run_process.h"

namespace sorvane {
namespace {

constexpr size_t kPromptLimit = 24000;
constexpr size_t kFollowUpLimit = 90000;
constexpr size_t kRunLimit = 200;
constexpr size_t kInputLimit = 4096;
// How long output may keep flowing after a stop, or after the agent exited,
// before the group is killed outright and the pipes are cut.
constexpr std::chrono::milliseconds kOutputGrace{3000};
constexpr std::chrono::microseconds kOutputGather{1000};
constexpr const char* kFailureNote =
    "\n[Native command failed or stopped; inspect local output and account settings.]\n";

bool Pending(const std::string& state) {
  return state == "active" || state == "queued" || state == "awaiting_approval";
}

// What the owner approves: hashed, never stored.
struct ApprovalSnapshot {
  std::string id;
  std::string prompt;
  std::string parent;
  Provider provider;
  Project project;
  int timeout = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("ID", s.id);
    v("Prompt", s.prompt);
    v("Parent", s.parent);
    v("Provider", s.provider);
    v("Project", s.project);
    v("Timeout", s.timeout);
  }
};

}  // namespace

// ---- requests and approval ----

Result<Run> Engine::Submit(const std::string& provider, const std::string& project_id, const std::string& prompt,
                           const std::string& parent_id) {
  std::lock_guard<std::mutex> l(mu_);
  return SubmitLocked(provider, project_id, prompt, parent_id);
}

Result<Run> Engine::SubmitLocked(const std::string& provider, const std::string& project_id,
                                 const std::string& prompt, const std::string& parent_id) {
  if (prompt.empty() || prompt.size() > kPromptLimit || prompt.find('\0') != std::string::npos)
    return Err("prompt must be 1–24000 bytes");
  auto prov = ProviderLocked(provider);
  if (!prov || !prov->enabled) return Err("enable the provider locally first");
  if (!ProviderExecutable(*prov, platform.search_path).ok()) return Err("provider executable unavailable");
  if (!ProjectLocked(project_id)) return Err("project must be registered locally");
  std::string full = prompt;
  if (!parent_id.empty()) {
    const Run* parent = FindLocked(parent_id);
    if (!parent || parent->provider != provider || parent->project_id != project_id || Pending(parent->state))
      return Err("follow-up requires a finished run in this project/provider");
    full = "Follow-up to the previous request:\n" + parent->prompt + "\nPrevious terminal output (bounded):\n" +
           parent->output + "\nNew request:\n" + prompt;
    if (full.size() > kFollowUpLimit) return Err("follow-up context exceeds limit");
  }
  if (state_.runs.size() >= kRunLimit) {
    auto& items = state_.runs.items();
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (!Pending(it->state)) {
        items.erase(it);
        break;
      }
    }
    if (state_.runs.size() >= kRunLimit) return Err("run limit reached; finish or stop pending work");
  }
  Run run;
  run.id = NewID();
  run.provider = provider;
  run.project_id = project_id;
  run.prompt = std::move(full);
  run.parent_id = parent_id;
  run.state = "awaiting_approval";
  run.created_at = now();
  run.updated_at = run.created_at;
  state_.runs.push_back(run);
  auto saved = SaveLocked();
  if (!saved.ok()) return saved.error();
  return json::Clone(run);
}

std::string Engine::FingerprintLocked(const Run& run) const {
  ApprovalSnapshot s;
  s.id = run.id;
  s.prompt = run.prompt;
  s.parent = run.parent_id;
  s.provider = ProviderLocked(run.provider).value_or(Provider{});
  s.project = ProjectLocked(run.project_id).value_or(Project{});
  s.timeout = state_.settings.timeout_minutes;
  return HashWorkflow(s);
}

List<Run> Engine::Runs() {
  std::lock_guard<std::mutex> l(mu_);
  List<Run> out;
  if (!state_.runs.null()) out = List<Run>::Empty();
  for (auto& r : state_.runs) {
    // Output and approval stay out of the list; moved aside, not copied.
    std::string output, fingerprint;
    output.swap(r.output);
    fingerprint.swap(r.approved_fingerprint);
    out.push_back(json::Clone(r));
    output.swap(r.output);
    fingerprint.swap(r.approved_fingerprint);
  }
  return out;
}

Result<json::Object> Engine::Approval(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  const Run* r = FindLocked(id);
  if (!r || r->state != "awaiting_approval") return Err("run is not awaiting approval");
  json::Object review;
  review["fingerprint"] = json::ToRaw(FingerprintLocked(*r));
  review["project"] = json::ToRaw(ProjectLocked(r->project_id).value_or(Project{}));
  review["provider"] = json::ToRaw(ProviderLocked(r->provider).value_or(Provider{}));
  review["run"] = json::ToRaw(*r);
  return review;
}

Status Engine::Approve(const std::string& id, const std::string& fingerprint) {
  std::lock_guard<std::mutex> l(mu_);
  Run* r = FindLocked(id);
  if (!r || r->state != "awaiting_approval" || fingerprint != FingerprintLocked(*r))
    return Err("approval snapshot changed; review locally again");
  r->approved_fingerprint = fingerprint;
  r->state = "queued";
  r->updated_at = now();
  auto saved = SaveLocked();
  if (!saved.ok()) return saved;
  PumpLocked();
  return {};
}

Status Engine::Review(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  Run* r = FindLocked(id);
  if (!r || r->state != "ready_for_review") return Err("run is not ready for review");
  r->state = "completed";
  r->updated_at = now();
  return SaveLocked();
}

Status Engine::Stop(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  Run* r = FindLocked(id);
  if (!r) return Err("unknown run");
  if (!Pending(r->state)) return Err("run already finished");
  r->state = "stopped";
  r->updated_at = now();
  auto it = active_.find(id);
  if (it != active_.end()) {
    // Cancel first: a run whose process has not started yet never starts.
    it->second->Cancel();
    it->second->Kill();
  }
  return SaveLocked();
}

void Engine::StopAllLocked() {
  Time t = now();
  for (auto& r : state_.recipes) r.enabled = false;
  for (auto& [id, proc] : active_) {
    proc->Cancel();
    proc->Kill();
  }
  for (auto& r : state_.runs) {
    if (Pending(r.state)) {
      r.state = "stopped";
      r.updated_at = t;
      r.approved_fingerprint.clear();
    }
  }
}

void Engine::CloseProcessesLocked() {
  for (auto& [id, proc] : active_) {
    proc->Cancel();
    proc->Kill();
    Run* r = FindLocked(id);
    if (r && r->state == "active") {
      r->state = "interrupted";
      r->updated_at = now();
    }
  }
}

void Engine::StopLiveForDestruction() {
  std::lock_guard<std::mutex> l(mu_);
  closing_ = true;
  CloseProcessesLocked();
}

// ---- the queue and execution ----

void Engine::PumpLocked() {
  if (closing_) return;
  while (active_.size() < static_cast<size_t>(std::max(state_.settings.concurrency, 0))) {
    Run* next = nullptr;
    for (auto& r : state_.runs)
      if (r.state == "queued") {
        next = &r;
        break;
      }
    if (!next) return;
    if (FingerprintLocked(*next) != next->approved_fingerprint) {
      next->state = "awaiting_approval";
      next->approved_fingerprint.clear();
      next->updated_at = now();
      (void)SaveLocked();
      continue;
    }
    Provider provider = ProviderLocked(next->provider).value_or(Provider{});
    Project project = ProjectLocked(next->project_id).value_or(Project{});
    // The run's own clock: no request's context bounds it.
    auto ctx = Context::WithTimeout(nullptr, std::chrono::nanoseconds(state_.settings.timeout_minutes * run_timeout_unit));
    auto proc = std::make_shared<RunProcess>(ctx, provider.interactive);
    active_[next->id] = proc;
    next->state = "active";
    next->updated_at = now();
    (void)SaveLocked();
    if (!run_tasks_) run_tasks_ = std::make_shared<RunTasks>([this] { StopLiveForDestruction(); });
    Run copy = json::Clone(*next);
    Platform plat = platform;
    try {
      run_tasks_->Spawn([this, proc, copy = std::move(copy), provider = std::move(provider),
                         project = std::move(project), plat = std::move(plat)]() mutable {
        ExecuteRun(std::move(proc), std::move(copy), std::move(provider), std::move(project), std::move(plat));
      });
    } catch (const std::system_error&) {
      // No thread for the run: it fails like a process that could not start.
      active_.erase(next->id);
      next->state = "failed";
      next->exit_code = -1;
      next->updated_at = now();
      runs::AppendTail(next->output, next->output_offset, kFailureNote);
      (void)SaveLocked();
      return;
    }
  }
}

void Engine::ExecuteRun(std::shared_ptr<RunProcess> proc, Run run, Provider provider, Project project,
                        Platform plat) {
  const std::string id = run.id;
  bool ok = false;
  int exit_code = -1;
  auto program = ProviderExecutable(provider, plat.search_path);
  auto args = ProviderArguments(run.prompt, provider);
  if (program.ok() && args.ok() && provider.enabled) {
    ChildProcess::Options o;
    if (provider.interactive) {
      o.program = plat.script;
      o.args = {"-q", "/dev/null", program.value()};
      o.args.insert(o.args.end(), args->begin(), args->end());
      o.stdin_mode = ChildProcess::In::Pipe;  // stays open for terminal input
    } else {
      o.program = program.value();
      o.args = std::move(args.value());
      o.stdin_mode = ChildProcess::In::Bytes;
    }
    // Queued, not written under any lock: the agent may never read it.
    o.input = run.prompt + "\n";
    o.dir = project.root;
    o.stdout_mode = ChildProcess::Out::Sink;
    o.stderr_mode = ChildProcess::Out::Merge;
    o.sink = [this, id](std::string_view bytes) { AppendOutput(id, bytes); };
    // Each chunk takes the engine lock: agents that print in small pieces
    // are read in larger ones.
    o.gather = kOutputGather;
    auto started = proc->Start(std::move(o));
    if (started.ok()) {
      ChildProcess::WaitOptions w;
      w.ctx = proc->ctx();
      w.on_done = [p = proc.get()] { p->Kill(); };
      w.grace = kOutputGrace;
      auto ex = started.value()->Wait(w);
      ok = ex.Success();
      exit_code = ok ? 0 : (ex.exited && ex.code != 0 ? ex.code : -1);
    }
  }
  if (!ok) AppendOutput(id, kFailureNote);
  proc->Clear();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = active_.find(id);
    if (it != active_.end() && it->second == proc) active_.erase(it);
    if (Run* r = FindLocked(id)) {
      // A run stopped or interrupted meanwhile keeps its state.
      if (r->state == "active") r->state = ok ? "ready_for_review" : "failed";
      r->exit_code = exit_code;
      r->updated_at = now();
    }
    (void)SaveLocked();
    PumpLocked();
  }
  proc->Cancel();
}

void Engine::AppendOutput(const std::string& id, std::string_view bytes) {
  std::chrono::nanoseconds held{};
  {
    std::lock_guard<std::mutex> l(mu_);
    auto t0 = std::chrono::steady_clock::now();
    if (Run* r = FindLocked(id)) runs::AppendTail(r->output, r->output_offset, bytes);
    held = std::chrono::steady_clock::now() - t0;
  }
  if (on_output_chunk) on_output_chunk(held);
}

// ---- output and terminal input ----

Result<RunOutput> Engine::Output(const std::string& id, int64_t cursor) {
  std::lock_guard<std::mutex> l(mu_);
  const Run* r = FindLocked(id);
  if (!r) return Err("unknown run");
  RunOutput out = runs::Slice(*r, cursor);
  for (const auto& p : state_.settings.providers)
    if (p.id == r->provider) {
      out.interactive = p.interactive;
      break;
    }
  return out;
}

Status Engine::Input(const std::string& id, const std::string& text) {
  if (text.empty() || text.size() > kInputLimit || text.find('\0') != std::string::npos)
    return Err("terminal input must be 1–4096 bytes");
  std::shared_ptr<RunProcess> proc;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = active_.find(id);
    if (it != active_.end()) proc = it->second;
  }
  if (!proc || !proc->interactive()) return Err("terminal input requires a locally approved interactive adapter");
  return proc->Input(text);
}

void Engine::TickRecipes() {}

}  // namespace sorvane
