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
std::vector<std::string> GitArguments(const std::string& dir, const std::vector<std::string>& args);

// Runs `git` (an absolute path) in a process group of its own, with the
// service's environment plus GIT_TERMINAL_PROMPT=0, standard input from
// /dev/null, standard error discarded. When `ctx` ends the whole group is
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
