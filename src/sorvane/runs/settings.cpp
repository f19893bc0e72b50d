#include <sys/stat.h>

#include "sorvane/runs/settings.h"

#include "sorvane/platform/platform.h"

namespace sorvane {
namespace {

bool KnownProvider(const std::string& id) {
  for (const char* k : kProviderIDs)
    if (id == k) return true;
  return false;
}

// ^[a-zA-Z0-9._:/-]{0,120}$
bool SafeSetting(const std::string& s) {
  if (s.size() > 120) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

Status ValidateSettings(const Settings& s) {
  if (s.concurrency < 1 || s.concurrency > 4 || s.timeout_minutes < 1 || s.timeout_minutes > 240 ||
      s.providers.size() != 4)
    return Err("invalid settings limits");
  std::vector<std::string> seen;
  for (const auto& p : s.providers) {
    if (!KnownProvider(p.id)) return Err("unknown provider");
    for (const auto& id : seen)
      if (id == p.id) return Err("invalid provider settings");
    seen.push_back(p.id);
    if (!SafeSetting(p.model) || !SafeSetting(p.effort) || p.args.size() > 32) return Err("invalid provider settings");
    for (const auto& a : p.args)
      if (a.size() > 4096 || a.find('\0') != std::string::npos) return Err("invalid command argument");
    if (!p.executable.empty()) {
      if (p.executable[0] != '/') return Err("registered executable must be absolute");
      struct stat st {};
      if (stat(p.executable.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0)
        return Err("registered executable unavailable");
    }
    bool local = p.id == "omp" || p.id == "cli";
    if (local && p.enabled && p.executable.empty())
      return Err("OMP/CLI require a locally registered executable and arguments");
    if (!local && (!p.executable.empty() || !p.args.empty() || p.interactive))
      return Err("native Codex/Claude adapters use fixed arguments");
  }
  return {};
}

Result<std::string> ProviderExecutable(const Provider& p, const std::string& search_path) {
  if (!p.executable.empty()) return p.executable;
  if (p.id == "cli") return Err("command not registered");
  return LookPath(p.id, search_path);
}

Result<std::vector<std::string>> ProviderArguments(const std::string&, const Provider& p) {
  std::vector<std::string> a;
  if (p.id == "codex") {
    a = {"exec", "--json", "--sandbox", "workspace-write", "-c", "approval_policy=\"on-request\"", "--skip-git-repo-check"};
    if (!p.model.empty()) a.insert(a.end(), {"--model", p.model});
    if (!p.effort.empty()) a.insert(a.end(), {"-c", "model_reasoning_effort=\"" + p.effort + "\""});
    a.push_back("-");
    return a;
  }
  if (p.id == "claude") {
    a = {"--print", "--output-format", "stream-json", "--verbose", "--permission-mode", "default"};
    if (!p.model.empty()) a.insert(a.end(), {"--model", p.model});
    if (!p.effort.empty()) a.insert(a.end(), {"--effort", p.effort});
    return a;
  }
  if (p.id == "omp" || p.id == "cli") {
    if (p.executable.empty()) return Err("register the command locally first");
    for (const auto& t : p.args) a.push_back(ReplaceAll(ReplaceAll(t, "{{model}}", p.model), "{{effort}}", p.effort));
    return a;
  }
  return Err("unknown provider");
}

std::vector<ProviderStatus> ProviderStatuses(const Settings& s, const std::string& search_path) {
  std::vector<ProviderStatus> rows;
  for (const auto& p : s.providers) {
    ProviderStatus r;
    r.id = p.id;
    r.installed = ProviderExecutable(p, search_path).ok();
    r.enabled = p.enabled;
    r.account_status = p.enabled ? "user_configured" : "unknown";
    r.model = p.model;
    r.effort = p.effort;
    r.interactive = p.interactive;
    rows.push_back(std::move(r));
  }
  return rows;
}

Settings DefaultSettings() {
  Settings s;
  s.concurrency = 1;
  s.timeout_minutes = 60;
  s.providers.clear();
  for (const char* id : kProviderIDs) {
    Provider p;
    p.id = id;
    s.providers.push_back(p);
  }
  return s;
}

}  // namespace sorvane
