// Provider settings, projects, probes, run requests with fingerprinted
// approval, the queue, execution and terminal.
#include "sorvane/runs/service.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "sorvane/core/ids.h"
#include "sorvane/engine/budget.h"
#include "sorvane/runs/runs.h"
#include "sorvane/runs/settings.h"

namespace sorvane {
namespace {

constexpr size_t kFollowUpLimit = 90000;
constexpr size_t kInputLimit = 4096;
// How long output may keep flowing after a stop, or after the agent exited,
// before the group is killed outright and the pipes are cut.
constexpr std::chrono::milliseconds kOutputGrace{3000};
constexpr std::chrono::microseconds kOutputGather{1000};
constexpr const char* kFailureNote =
    "\n[Native command failed or stopped; inspect local output and account settings.]\n";

// What the owner approves: hashed, never stored.
struct ApprovalSnapshot {
  std::string id;
  std::string prompt;
  std::string parent;
  Provider provider;
  Project project;
  int64_t timeout = 0;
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


constexpr size_t kProbeLimit = 16;
constexpr size_t kProbeArgs = 32;
constexpr size_t kArgBytes = 4096;
constexpr auto kProbeTimeout = std::chrono::seconds(5);

bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace


RunsService::RunsService(Engine& engine, RunsDeps deps) : engine_(engine), deps_(std::move(deps)) {}

RunsService::~RunsService() {
  // Live agent runs report to this service and the engine: they are stopped
  // and their tasks ended before anything goes. The engine is marked closing
  // under its lock first, also when nobody closed it: a run ending meanwhile
  // then starts no other run, and no queue pump touches tasks_ while it is
  // taken away. The wait for the tasks runs without the lock.
  std::shared_ptr<RunTasks> tasks;
  {
    auto l = engine_.Lock();
    l.MarkClosing();
    Close(l);
    tasks = std::move(tasks_);
  }
  tasks.reset();
}

int64_t RunsService::TimeoutUnit() const { return deps_.timeout_unit ? deps_.timeout_unit() : kMinute; }

// ---- provider settings ----

Result<SettingsRequest> RunsService::SettingsPending(Settings proposal) {
  auto l = engine_.Lock();
  if (proposal.providers.size() != 4) return Err("invalid provider settings");
  for (auto& p : proposal.providers) {
    auto cur = CopyOf(FindProvider(l.state(), p.id));
    if (!cur) return Err("unknown provider");
    if (p.executable != cur->executable || !p.args.empty() || p.interactive != cur->interactive ||
        p.enabled != cur->enabled)
      return Err("provider commands and enablement can only change locally");
    p.args = cur->args;
  }
  // The executables are the current ones, already validated; the file-system
  // check under the lock is a few stat calls.
  SORVANE_TRY(ValidateSettings(proposal));
  SettingsRequest req;
  req.id = NewID();
  req.settings = std::move(proposal);
  SORVANE_TRY(l.Fit(static_cast<int64_t>(json::Marshal(req).size()) + 32));
  l.state().pending_settings = req;
  SORVANE_TRY(l.Save());
  return json::Clone(req);
}

Status RunsService::ApplySettings(Settings s) {
  SORVANE_TRY(ValidateSettings(s));
  auto l = engine_.Lock();
  SORVANE_TRY(l.Fit(static_cast<int64_t>(json::Marshal(s).size())));
  l.state().settings = std::move(s);
  l.state().pending_settings.reset();
  SORVANE_TRY(l.Save());
  Pump(l);
  return {};
}

Status RunsService::ApproveSettings(const std::string& id) {
  auto l = engine_.Lock();
  if (!l.state().pending_settings || l.state().pending_settings->id != id) return Err("settings request changed");
  SORVANE_TRY(ValidateSettings(l.state().pending_settings->settings));
  l.state().settings = std::move(l.state().pending_settings->settings);
  l.state().pending_settings.reset();
  SORVANE_TRY(l.Save());
  Pump(l);
  return {};
}


// ---- projects and probes ----

Result<Project> RunsService::AddProject(const std::string& alias, const std::string& root) {
  if (!runs::SafeAlias(alias) || runs::Blank(alias)) return Err("project alias must be 1–64 characters without paths");
  if (root.empty() || root[0] != '/') return Err("project root must be absolute");
  // File-system checks run before the lock is taken.
  char resolved[PATH_MAX];
  if (!realpath(root.c_str(), resolved)) return SysError("lstat", root, errno);
  std::string real = resolved;
  struct stat st {};
  if (real == "/" || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err("project root must be an existing directory below filesystem root");

  auto l = engine_.Lock();
  auto p = RegisterProject(l, alias, real);
  if (!p.ok()) return p.error();
  SORVANE_TRY(l.Save());
  return p;
}

RunsService::ProjectRoom RunsService::CheckProjectRoom(const State& s, std::string_view alias,
                                                       std::string_view request_id) {
  size_t counted = s.projects.size();
  bool alias_held = false;
  for (const auto& p : s.projects) alias_held = alias_held || p.alias == alias;
  for (const auto& w : s.worktrees) {
    if (w.state != "creating" || w.id == request_id) continue;
    counted++;
    alias_held = alias_held || w.alias == alias;
  }
  if (counted >= runs::kProjectLimit) return ProjectRoom::kLimit;
  return alias_held ? ProjectRoom::kAlias : ProjectRoom::kFree;
}

Result<Project> RunsService::RegisterProject(Engine::Locked& l, const std::string& alias, const std::string& root,
                                             std::string_view request_id) {
  switch (CheckProjectRoom(l.state(), alias, request_id)) {
    case ProjectRoom::kLimit:
      return Err("project limit reached");
    case ProjectRoom::kAlias:
      return Err("project alias already registered");
    case ProjectRoom::kFree:
      break;
  }
  Project p;
  p.id = NewID();
  p.alias = alias;
  p.root = root;
  SORVANE_TRY(l.Fit(static_cast<int64_t>(json::Marshal(p).size()) + 1));
  l.state().projects.push_back(p);
  return json::Clone(p);
}

Status RunsService::AddProbe(Probe probe) {
  if (!runs::SafeAlias(probe.alias) || probe.executable.empty() || probe.executable[0] != '/' ||
      probe.args.size() > kProbeArgs)
    return Err("invalid probe");
  if (!Executable(probe.executable)) return Err("probe executable unavailable");
  for (const auto& a : probe.args)
    if (a.size() > kArgBytes || a.find('\0') != std::string::npos) return Err("invalid probe argument");

  auto l = engine_.Lock();
  if (l.state().probes.size() >= kProbeLimit) return Err("probe limit reached");
  probe.id = NewID();
  SORVANE_TRY(l.Fit(static_cast<int64_t>(json::Marshal(probe).size()) + 1));
  l.state().probes.push_back(std::move(probe));
  return l.Save();
}

Result<ProbeStatus> RunsService::RunProbe(const ContextPtr& ctx, const std::string& id) {
  std::optional<Probe> probe;
  {
    auto l = engine_.Lock();
    for (const auto& p : l.state().probes)
      if (p.id == id) {
        probe = json::Clone(p);
        break;
      }
  }
  if (!probe) return Err("probe not registered locally");

  ProbeStatus out;
  out.id = probe->id;
  out.alias = probe->alias;
  auto deadline = Context::WithTimeout(ctx ? ctx : Context::Background(), kProbeTimeout);
  auto start = std::chrono::steady_clock::now();
  ChildProcess::Options o;
  o.program = probe->executable;
  o.args = probe->args.items();
  // Output goes nowhere: a leftover background child cannot hold a pipe of
  // ours open, and whatever is left of the group dies with the probe.
  o.stdin_mode = ChildProcess::In::Null;
  o.stdout_mode = ChildProcess::Out::Null;
  o.stderr_mode = ChildProcess::Out::Null;
  ChildProcess::WaitOptions w;
  w.ctx = deadline;
  w.kill_group_at_exit = true;
  auto ran = ChildProcess::Run(std::move(o), w);
  deadline->Cancel();
  out.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ran.ok() && ran->exit.Success()) {
    out.status = "healthy";
    out.exit_code = 0;
  } else {
    out.status = "unavailable";
    out.exit_code = ran.ok() && ran->exit.exited && ran->exit.code != 0 ? ran->exit.code : -1;
  }
  return out;
}

// ---- requests and approval ----

Result<Run> RunsService::Submit(const std::string& provider, const std::string& project_id, const std::string& prompt,
                           const std::string& parent_id) {
  auto l = engine_.Lock();
  return SubmitLocked(l, provider, project_id, prompt, parent_id);
}

Result<Run> RunsService::SubmitLocked(Engine::Locked& l, const std::string& provider, const std::string& project_id,
                                 const std::string& prompt, const std::string& parent_id) {
  auto run = AppendRunLocked(l, provider, project_id, prompt, parent_id);
  if (!run.ok()) return run.error();
  SORVANE_TRY(l.Save());
  return run;
}

Result<Run> RunsService::AppendRunLocked(Engine::Locked& l, const std::string& provider,
                                         const std::string& project_id, const std::string& prompt,
                                         const std::string& parent_id) {
  if (prompt.empty() || prompt.size() > runs::kPromptLimit || prompt.find('\0') != std::string::npos)
    return Err("prompt must be 1–24000 bytes");
  auto prov = CopyOf(FindProvider(l.state(), provider));
  if (!prov || !prov->enabled) return Err("enable the provider locally first");
  if (!ProviderExecutable(*prov, engine_.platform().search_path).ok()) return Err("provider executable unavailable");
  if (!CopyOf(FindProject(l.state(), project_id))) return Err("project must be registered locally");
  std::string full = prompt;
  if (!parent_id.empty()) {
    const Run* parent = FindRun(l.state(), parent_id);
    if (!parent || parent->provider != provider || parent->project_id != project_id || runs::Pending(parent->state))
      return Err("follow-up requires a finished run in this project/provider");
    full = "Follow-up to the previous request:\n" + parent->prompt + "\nPrevious terminal output (bounded):\n" +
           parent->output + "\nNew request:\n" + prompt;
    if (full.size() > kFollowUpLimit) return Err("follow-up context exceeds limit");
  }
  // The agent must get exactly the approved bytes: where the terminal would
  // edit them, the request is refused before anyone approves it.
  SORVANE_TRY(runs::CheckTerminalPrompt(*prov, engine_.platform().script_raw_input, full));
  auto finished = [](const Run& r) { return !runs::Pending(r.state); };
  const auto& list = l.state().runs;
  if (list.size() >= runs::kRunLimit && std::find_if(list.begin(), list.end(), finished) == list.end())
    return Err("run limit reached; finish or stop pending work");
  Run run;
  run.id = NewID();
  run.provider = provider;
  run.project_id = project_id;
  run.prompt = std::move(full);
  run.parent_id = parent_id;
  run.state = "awaiting_approval";
  run.created_at = l.now();
  run.updated_at = run.created_at;
  // Judged by its encoded size: a prompt of "<" takes six times its length.
  SORVANE_TRY(l.Fit(static_cast<int64_t>(json::Marshal(run).size()) + 1));
  if (list.size() >= runs::kRunLimit) {
    auto& items = l.state().runs.items();
    items.erase(std::find_if(items.begin(), items.end(), finished));
  }
  l.state().runs.push_back(run);
  return json::Clone(run);
}

std::string RunsService::Fingerprint(const Engine::Locked& l, const Run& run) const {
  ApprovalSnapshot s;
  s.id = run.id;
  s.prompt = run.prompt;
  s.parent = run.parent_id;
  s.provider = CopyOf(FindProvider(l.state(), run.provider)).value_or(Provider{});
  s.project = CopyOf(FindProject(l.state(), run.project_id)).value_or(Project{});
  s.timeout = l.state().settings.timeout_minutes;
  return HashWorkflow(s);
}

json::List<Run> RunsService::Runs() {
  auto l = engine_.Lock();
  json::List<Run> out;
  if (!l.state().runs.null()) out = json::List<Run>::Empty();
  for (auto& r : l.state().runs) {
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

Result<json::Object> RunsService::Approval(const std::string& id) {
  auto l = engine_.Lock();
  const Run* r = FindRun(l.state(), id);
  if (!r || r->state != "awaiting_approval") return Err("run is not awaiting approval");
  json::Object review;
  review["fingerprint"] = json::ToRaw(Fingerprint(l, *r));
  review["project"] = json::ToRaw(CopyOf(FindProject(l.state(), r->project_id)).value_or(Project{}));
  review["provider"] = json::ToRaw(CopyOf(FindProvider(l.state(), r->provider)).value_or(Provider{}));
  review["run"] = json::ToRaw(*r);
  return review;
}

Status RunsService::Approve(const std::string& id, const std::string& fingerprint) {
  auto l = engine_.Lock();
  Run* r = FindRun(l.state(), id);
  if (!r || r->state != "awaiting_approval" || fingerprint != Fingerprint(l, *r))
    return Err("approval snapshot changed; review locally again");
  // The provider may have become interactive since the request.
  if (const Provider* prov = FindProvider(l.state(), r->provider))
    SORVANE_TRY(runs::CheckTerminalPrompt(*prov, engine_.platform().script_raw_input, r->prompt));
  // A queued run keeps room for all the output it may print. Fit may remove
  // finished runs, so the run is looked up again.
  SORVANE_TRY(l.Fit(kOutputRoom));
  r = FindRun(l.state(), id);
  r->approved_fingerprint = fingerprint;
  r->state = "queued";
  r->updated_at = l.now();
  SORVANE_TRY(l.Save());
  Pump(l);
  return {};
}

Status RunsService::Review(const std::string& id) {
  auto l = engine_.Lock();
  Run* r = FindRun(l.state(), id);
  if (!r || r->state != "ready_for_review") return Err("run is not ready for review");
  r->state = "completed";
  r->updated_at = l.now();
  return l.Save();
}

Status RunsService::Stop(const std::string& id) {
  auto l = engine_.Lock();
  Run* r = FindRun(l.state(), id);
  if (!r) return Err("unknown run");
  if (!runs::Pending(r->state)) return Err("run already finished");
  r->state = "stopped";
  r->updated_at = l.now();
  auto it = active_.find(id);
  if (it != active_.end()) {
    // Cancel first: a run whose process has not started yet never starts.
    it->second->Cancel();
    it->second->Kill();
  }
  return l.Save();
}

void RunsService::StopAll(Engine::Locked& l) {
  Time t = l.now();
  for (auto& [id, proc] : active_) {
    proc->Cancel();
    proc->Kill();
  }
  for (auto& r : l.state().runs) {
    if (runs::Pending(r.state)) {
      r.state = "stopped";
      r.updated_at = t;
      r.approved_fingerprint.clear();
    }
  }
}

void RunsService::Close(Engine::Locked& l) {
  for (auto& [id, proc] : active_) {
    proc->Cancel();
    proc->Kill();
    Run* r = FindRun(l.state(), id);
    if (r && r->state == "active") {
      r->state = "interrupted";
      r->updated_at = l.now();
    }
  }
}

// ---- the queue and execution ----

std::vector<std::string> RunsService::LiveRuns(const Engine::Locked&) const {
  std::vector<std::string> ids;
  for (const auto& [id, proc] : active_) ids.push_back(id);
  return ids;
}

void RunsService::Pump(Engine::Locked& l) {
  // Each save lets the lock go while it writes: the service may begin to
  // close meanwhile, and the list is searched again every time.
  while (!l.closing() &&
         active_.size() < static_cast<size_t>(std::max<int64_t>(l.state().settings.concurrency, 0))) {
    Run* next = nullptr;
    for (auto& r : l.state().runs)
      if (r.state == "queued") {
        next = &r;
        break;
      }
    if (!next) return;
    if (Fingerprint(l, *next) != next->approved_fingerprint) {
      next->state = "awaiting_approval";
      next->approved_fingerprint.clear();
      next->updated_at = l.now();
      (void)l.Save();
      continue;
    }
    Provider provider = CopyOf(FindProvider(l.state(), next->provider)).value_or(Provider{});
    Project project = CopyOf(FindProject(l.state(), next->project_id)).value_or(Project{});
    // The run's own clock: no request's context bounds it.
    auto ctx = Context::WithTimeout(nullptr, std::chrono::nanoseconds(l.state().settings.timeout_minutes * TimeoutUnit()));
    auto proc = std::make_shared<RunProcess>(ctx, provider.interactive);
    const std::string id = next->id;
    active_[id] = proc;
    next->state = "active";
    next->updated_at = l.now();
    Run copy = json::Clone(*next);
    (void)l.Save();
    // Closed while the file was written: the close killed the process that
    // never started and marked its run, in memory only, after the file had
    // been given "active"; this save takes the mark there. A stop meanwhile
    // cancelled it, so it never starts either.
    if (l.closing()) {
      (void)l.Save();
      return;
    }
    if (!tasks_) {
      tasks_ = std::make_shared<RunTasks>([this] {
        auto l = engine_.Lock();
        l.MarkClosing();
        Close(l);
      });
    }
    Platform plat = engine_.platform();
    try {
      tasks_->Spawn([this, proc, copy = std::move(copy), provider = std::move(provider),
                         project = std::move(project), plat = std::move(plat)]() mutable {
        ExecuteRun(std::move(proc), std::move(copy), std::move(provider), std::move(project), std::move(plat));
      });
    } catch (const std::system_error&) {
      // No thread for the run: it fails like a process that could not start.
      active_.erase(id);
      if (Run* r = FindRun(l.state(), id); r && r->state == "active") {
        r->state = "failed";
        r->exit_code = -1;
        r->updated_at = l.now();
        runs::AppendTail(r->output, r->output_offset, kFailureNote);
      }
      (void)l.Save();
      return;
    }
  }
}

void RunsService::ExecuteRun(std::shared_ptr<RunProcess> proc, Run run, Provider provider, Project project,
                        Platform plat) {
  const std::string id = run.id;
  bool ok = false;
  int exit_code = -1;
  auto program = ProviderExecutable(provider, plat.search_path);
  auto args = ProviderArguments(run.prompt, provider);
  // The end of a character that a chunk of output cut off.
  auto carry = std::make_shared<std::string>();
  if (program.ok() && args.ok() && provider.enabled) {
    ChildProcess::Options o;
    if (provider.interactive) {
      o.program = plat.script;
      o.args = {"-q"};
      // The prompt and its line end reach the agent byte for byte, past the
      // terminal's line editing, where the wrapper can do so.
      if (plat.script_raw_input) o.args.insert(o.args.end(), {"-i", std::to_string(run.prompt.size() + 1)});
      o.args.insert(o.args.end(), {"/dev/null", program.value()});
      o.args.insert(o.args.end(), args->begin(), args->end());
      o.stdin_mode = ChildProcess::In::Pipe;  // stays open for terminal input
      // The agent leads a session of its own inside the terminal: stop and
      // timeout must reach it and whatever it started there.
      o.reach_sessions = true;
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
    // The sink runs on this thread only (the wait below).
    o.sink = [this, id, carry](std::string_view bytes) {
      std::string valid = runs::ValidOutput(*carry, bytes);
      if (!valid.empty()) AppendOutput(id, valid);
    };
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
  if (!carry->empty()) AppendOutput(id, runs::FlushOutput(*carry));
  if (!ok) AppendOutput(id, kFailureNote);
  proc->Clear();
  {
    auto l = engine_.Lock();
    auto it = active_.find(id);
    if (it != active_.end() && it->second == proc) active_.erase(it);
    if (Run* r = FindRun(l.state(), id)) {
      // A run stopped or interrupted meanwhile keeps its state.
      if (r->state == "active") r->state = ok ? "ready_for_review" : "failed";
      r->exit_code = exit_code;
      r->updated_at = l.now();
    }
    (void)l.Save();
    Pump(l);
  }
  proc->Cancel();
}

void RunsService::AppendOutput(const std::string& id, std::string_view bytes) {
  std::chrono::nanoseconds held{};
  {
    auto l = engine_.Lock();
    auto t0 = std::chrono::steady_clock::now();
    if (Run* r = FindRun(l.state(), id)) runs::AppendTail(r->output, r->output_offset, bytes);
    held = std::chrono::steady_clock::now() - t0;
  }
  if (deps_.on_output_chunk) deps_.on_output_chunk(held);
}

// ---- output and terminal input ----

Result<RunOutput> RunsService::Output(const std::string& id, int64_t cursor) {
  auto l = engine_.Lock();
  const Run* r = FindRun(l.state(), id);
  if (!r) return Err("unknown run");
  RunOutput out = runs::Slice(*r, cursor);
  for (const auto& p : l.state().settings.providers)
    if (p.id == r->provider) {
      out.interactive = p.interactive;
      break;
    }
  return out;
}

Status RunsService::Input(const std::string& id, const std::string& text) {
  if (text.empty() || text.size() > kInputLimit || text.find('\0') != std::string::npos)
    return Err("terminal input must be 1–4096 bytes");
  std::shared_ptr<RunProcess> proc;
  {
    auto l = engine_.Lock();
    auto it = active_.find(id);
    if (it != active_.end()) proc = it->second;
  }
  if (!proc || !proc->interactive()) return Err("terminal input requires a locally approved interactive adapter");
  return proc->Input(text);
}

}  // namespace sorvane
