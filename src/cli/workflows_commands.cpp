// approve-worktree and approve-recipe: review a request of the browser,
// confirm, and approve its fingerprint.
#include <cctype>

#include "cli/cli.h"

namespace sorvane::cli {
namespace {

const char* kUsage = "usage: approve-worktree REQUEST_ID or approve-recipe RECIPE_ID";
// Creating a worktree runs Git for up to 15 seconds, and a failure is then
// taken back by Git for up to 10 more, with saves either side: an ordinary
// call's 20 seconds would give up while the service is still at work and
// report a failure for a worktree that is then created.
constexpr std::chrono::milliseconds kCreateCallTimeout{60000};

// Prints the review, confirms, and posts its fingerprint back.
Status ApproveReviewed(const std::vector<std::string>& args, Env& env, const std::string& collection,
                       const std::string& question, std::chrono::milliseconds approve_timeout) {
  if (args.size() != 1) return Err(kUsage);
  const std::string path = collection + "/" + PercentEncode(args[0]);
  json::Json review;
  SORVANE_TRY(Call(env.state_dir, "GET", path, {nullptr, &review}));
  PrintJSON(env, json::Marshal(review));
  auto fp = review.is_object() ? review.find("fingerprint") : review.end();
  if (!review.is_object() || fp == review.end() || !fp->is_string()) return Err("approval fingerprint unavailable");
  SORVANE_TRY(Confirm(env, question));
  json::Json body = json::Json::object({{"fingerprint", *fp}});
  return Call(env.state_dir, "POST", path + "/approve", {&body, nullptr, approve_timeout});
}

Status CmdApproveWorktree(const std::vector<std::string>& args, Env& env) {
  return ApproveReviewed(args, env, "worktrees",
                         "Create this isolated Git worktree and branch at the exact reviewed commit?",
                         kCreateCallTimeout);
}

Status CmdApproveRecipe(const std::vector<std::string>& args, Env& env) {
  return ApproveReviewed(args, env, "recipes",
                         "Enable this recurring local request? Each generated agent run still requires its own "
                         "local approval.",
                         kCallTimeout);
}

}  // namespace

void AddWorkflowsCommands(CommandTable& t) {
  t["approve-worktree"] = {CmdApproveWorktree, "approve-worktree REQUEST_ID",
                           "Reviews a Git worktree request and creates it as a new project after APPROVE."};
  t["approve-recipe"] = {CmdApproveRecipe, "approve-recipe RECIPE_ID",
                         "Reviews a recurring request and enables it after APPROVE; each run it makes needs approve."};
}

}  // namespace sorvane::cli
