#pragma once
// Git as a bounded child process. Git is outside this system: only the
// arguments, the environment, the exit status and standard output are relied
// on. Its own messages never reach a reply.
#include <chrono>
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"

namespace sorvane::workflows {

constexpr size_t kGitOutputLimit = 4096;
// How long the output of a killed or finished Git may keep flowing before the
// pipes are cut (a grandchild that survived the group kill, for example).
constexpr std::chrono::milliseconds kGitOutputGrace{2000};

extern const char* const kGitFailed;    // any failure of Git itself
extern const char* const kGitTooLong;   // standard output over kGitOutputLimit

// What one Git process did.
struct GitExit {
  bool completed = false;  // exited on its own, before the context ended
  int code = -1;
  std::string out;         // standard output, at most kGitOutputLimit bytes
  bool over_limit = false; // standard output went past kGitOutputLimit
};

// The options every Git call carries before its own arguments: repository
// hooks and the file-system monitor command off, then the folder.
//
// What the repository itself configures for its content still applies: a
// checkout runs its filters (a large-file smudge filter, say) and honours its
// attributes, exactly as the owner's own `git worktree add` would, since the
// worktree must hold the files the owner would get. Only hooks and the
// monitor are turned off: neither is needed to make those files.
std::vector<std::string> GitArguments(const std::string& dir, const std::vector<std::string>& args);

// The service's own environment without any GIT_ variable, plus
// GIT_TERMINAL_PROMPT=0. A GIT_DIR or GIT_WORK_TREE left in the service's
// environment would point every call at another repository, and
// GIT_CONFIG_COUNT and its keys (or GIT_CONFIG_GLOBAL, GIT_EXEC_PATH, ...)
// would add configuration and commands the repository never named. With
// prompts off, a credential helper or an SSH remote fails rather than waits
// for a person.
std::vector<std::string> GitEnvironment();

// Runs `git` (an absolute path) in a process group of its own, with
// GitEnvironment(), standard input from /dev/null, standard error discarded. When `ctx` ends the whole group is
// killed; after a kill or the exit of Git, output may flow for at most
// kGitOutputGrace, and whatever is left of the group is killed.
Result<GitExit> RunGit(const ContextPtr& ctx, const std::string& git, const std::string& dir,
                       const std::vector<std::string>& args);

// Git's standard output with surrounding white space trimmed; kGitFailed for a
// start failure, a non-zero exit or an ended context, kGitTooLong for output
// over the limit.
Result<std::string> GitOutput(const ContextPtr& ctx, const std::string& git, const std::string& dir,
                              const std::vector<std::string>& args);

}  // namespace sorvane::workflows
