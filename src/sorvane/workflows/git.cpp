#include "sorvane/workflows/git.h"

#include <string_view>

#include "sorvane/core/utf8.h"
#include "sorvane/platform/process.h"

extern char** environ;

namespace sorvane::workflows {

const char* const kGitFailed = "Git could not complete the worktree operation; inspect the repository locally";
const char* const kGitTooLong = "Git response exceeds the local limit";

namespace {

constexpr std::string_view kGitVars = "GIT_";
constexpr const char* kPromptOff = "GIT_TERMINAL_PROMPT=0";

}  // namespace

std::vector<std::string> GitEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, kGitVars.size()) == kGitVars) continue;
    env.emplace_back(entry);
  }
  env.emplace_back(kPromptOff);
  return env;
}

std::vector<std::string> GitArguments(const std::string& dir, const std::vector<std::string>& args) {
  // core.hooksPath keeps the repository's hooks from running; core.fsmonitor
  // is a command too, run by any index refresh (a checkout among them), and
  // no hook setting reaches it.
  std::vector<std::string> out{"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", dir};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Result<GitExit> RunGit(const ContextPtr& ctx, const std::string& git, const std::string& dir,
                       const std::vector<std::string>& args) {
  if (ctx && ctx->Done()) return Err(kGitFailed);
  ChildProcess::Options o;
  o.program = git;
  o.args = GitArguments(dir, args);
  o.env = GitEnvironment();
  o.stdin_mode = ChildProcess::In::Null;
  o.stdout_mode = ChildProcess::Out::Capture;
  o.stderr_mode = ChildProcess::Out::Null;
  o.capture_limit = kGitOutputLimit;
  ChildProcess::WaitOptions w;
  w.ctx = ctx;
  w.grace = kGitOutputGrace;
  // Git waits for its own children (checkout, filters); anything still alive
  // once it exited has no business going on.
  w.kill_group_at_exit = true;
  auto ran = ChildProcess::Run(std::move(o), w);
  if (!ran.ok()) return Err(kGitFailed);
  GitExit out;
  const auto& ex = ran->exit;
  out.completed = ex.exited && !ex.cancelled && !ex.abandoned;
  out.code = ex.exited ? ex.code : -1;
  out.over_limit = ex.stdout_truncated;
  out.out = std::move(ran->out);
  return out;
}

Result<std::string> GitOutput(const ContextPtr& ctx, const std::string& git, const std::string& dir,
                              const std::vector<std::string>& args) {
  auto ran = RunGit(ctx, git, dir, args);
  if (!ran.ok()) return ran.error();
  if (!ran->completed || ran->code != 0) return Err(kGitFailed);
  if (ran->over_limit) return Err(kGitTooLong);
  return std::string(text::TrimSpace(ran->out));
}

}  // namespace sorvane::workflows
