// Projects (folders where agents may work) and probes (fixed status commands).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "sorvane/core/engine.h"
#include "sorvane/core/ids.h"
#include "sorvane/platform/process.h"

namespace sorvane {
namespace {

constexpr size_t kProjectLimit = 64;
constexpr size_t kProbeLimit = 16;
constexpr size_t kProbeArgs = 32;
constexpr size_t kArgBytes = 4096;
constexpr auto kProbeTimeout = std::chrono::seconds(5);

bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<Project> Engine::AddProject(const std::string& alias, const std::string& root) {
  if (!runs::SafeAlias(alias) || runs::Blank(alias)) return Err("project alias must be 1–64 characters without paths");
  if (root.empty() || root[0] != '/') return Err("project root must be absolute");
  // File-system checks run before the lock is taken.
  char resolved[PATH_MAX];
  if (!realpath(root.c_str(), resolved)) return SysError("lstat", root, errno);
  std::string real = resolved;
  struct stat st {};
  if (real == "/" || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err("project root must be an existing directory below filesystem root");

  std::lock_guard<std::mutex> l(mu_);
  if (state_.projects.size() >= kProjectLimit) return Err("project limit reached");
  for (const auto& p : state_.projects)
    if (p.alias == alias) return Err("project alias already registered");
  Project p;
  p.id = NewID();
  p.alias = alias;
  p.root = real;
  state_.projects.push_back(p);
  auto saved = SaveLocked();
  if (!saved.ok()) return saved.error();
  return json::Clone(p);
}

Status Engine::AddProbe(Probe probe) {
  if (!runs::SafeAlias(probe.alias) || probe.executable.empty() || probe.executable[0] != '/' ||
      probe.args.size() > kProbeArgs)
    return Err("invalid probe");
  if (!Executable(probe.executable)) return Err("probe executable unavailable");
  for (const auto& a : probe.args)
    if (a.size() > kArgBytes || a.find('\0') != std::string::npos) return Err("invalid probe argument");

  std::lock_guard<std::mutex> l(mu_);
  if (state_.probes.size() >= kProbeLimit) return Err("probe limit reached");
  probe.id = NewID();
  state_.probes.push_back(std::move(probe));
  return SaveLocked();
}

Result<ProbeStatus> Engine::RunProbe(const ContextPtr& ctx, const std::string& id) {
  std::optional<Probe> probe;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& p : state_.probes)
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

}  // namespace sorvane
