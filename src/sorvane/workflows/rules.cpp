#include "sorvane/workflows/rules.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "sorvane/core/ids.h"
#include "sorvane/runs/runs.h"

namespace sorvane::workflows {
namespace {

bool AsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool BranchName(std::string_view b) {
  if (b.empty() || b.size() > 101 || !AsciiAlnum(b[0])) return false;
  for (char c : b.substr(1))
    if (!AsciiAlnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  return true;
}

bool ValidWorktreeInput(std::string_view alias, std::string_view branch) {
  return runs::SafeAlias(alias) && !runs::Blank(alias) && BranchName(branch) &&
         branch.find("..") == std::string_view::npos && branch.find("//") == std::string_view::npos;
}

bool ValidRecipeInput(std::string_view name, std::string_view prompt, int64_t every_minutes) {
  return runs::SafeAlias(name) && !runs::Blank(name) && !prompt.empty() && prompt.size() <= runs::kPromptLimit &&
         prompt.find('\0') == std::string_view::npos && every_minutes >= kMinEveryMinutes &&
         every_minutes <= kMaxEveryMinutes;
}

int64_t IntervalNanos(int64_t every_minutes) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / kMinute;
  return std::clamp(every_minutes, -kMost, kMost) * kMinute;
}

bool FullObjectName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string WorktreeFingerprint(const WorktreeRequest& req, const Project& project) {
  return HashWorkflow(std::vector<json::Raw>{json::ToRaw(req), json::ToRaw(project)});
}

std::string RecipeFingerprint(const Recipe& recipe, const Project& project, const Provider& provider) {
  return HashWorkflow(std::vector<json::Raw>{json::ToRaw(recipe), json::ToRaw(project), json::ToRaw(provider)});
}

std::string ReviewDestination(const std::string& state_dir, const std::string& id) {
  std::string dir = state_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return std::string(kWorktreesFolder) + "/" + id;
  return Join(Join(dir, kWorktreesFolder), id);
}

Result<std::string> PrepareWorktreeDestination(const std::string& state_dir, const std::string& id) {
  // Git runs in the source project's folder: a relative destination would
  // land inside that project, and the new project's root would mean nothing
  // to its runs.
  std::string absolute = state_dir;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return SysError("getwd", "", errno);
    absolute = Join(cwd, absolute);
  }
  char resolved[PATH_MAX];
  if (!realpath(absolute.c_str(), resolved)) return SysError("lstat", absolute, errno);
  const std::string root = resolved;
  if (root.empty() || root[0] != '/') return Err(kWorktreeParentRefused);
  // The ID names one folder inside "worktrees", never a path.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) return Err(kWorktreeParentRefused);

  const std::string parent = Join(root, kWorktreesFolder);
  if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", parent, errno);
  struct stat st {};
  if (lstat(parent.c_str(), &st) != 0) return SysError("lstat", parent, errno);
  char parent_real[PATH_MAX];
  if (!S_ISDIR(st.st_mode) || !realpath(parent.c_str(), parent_real) || parent != parent_real)
    return Err(kWorktreeParentRefused);

  const std::string dest = Join(parent, id);
  if (lstat(dest.c_str(), &st) == 0) return Err(kWorktreeDestinationExists);
  if (errno != ENOENT) return SysError("lstat", dest, errno);
  return dest;
}

}  // namespace sorvane::workflows
