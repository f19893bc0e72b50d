// project add, probe add and approve (run requests).
#include <cctype>

#include "cli/cli.h"
#include "sorvane/runs/records.h"

namespace sorvane::cli {
namespace {

// The run review as printed: members in this order.
struct RunReview {
  sorvane::Run run;
  Provider provider;
  Project project;
  std::string fingerprint;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("run", s.run);
    v("provider", s.provider);
    v("project", s.project);
    v("fingerprint", s.fingerprint);
  }
};

template <class T>
Status DecodeReply(const json::Json& j, T& out) {
  json::DecodeContext ctx;
  if (!json::Decode(j, out, ctx)) return Err(ctx.error);
  return {};
}

Status CmdProject(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 3 || args[0] != "add") return Err("usage: project add ALIAS ABSOLUTE_ROOT");
  const std::string& alias = args[1];
  const std::string& root = args[2];
  auto ok = Confirm(env, "Allow native agent work in project " + alias + " at " + root +
                             "? Each request still needs local approval.");
  if (!ok.ok()) return ok;
  json::Json body = json::Json::object({{"alias", alias}, {"root", root}});
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "POST", "projects", {&body, &reply}));
  Project project;
  SORVANE_TRY(DecodeReply(reply, project));
  PrintValue(env, project);
  return {};
}

Status CmdProbe(const std::vector<std::string>& args, Env& env) {
  if (args.size() < 3 || args[0] != "add") return Err("usage: probe add ALIAS ABSOLUTE_EXECUTABLE [ARGS...]");
  Probe probe;
  probe.alias = args[1];
  probe.executable = args[2];
  probe.args = json::List<std::string>::Empty();
  for (size_t i = 3; i < args.size(); i++) probe.args.push_back(args[i]);
  PrintValue(env, probe);
  auto ok = Confirm(env,
                    "Register this trusted read-only status command? Orlundy may run these fixed arguments with a "
                    "five-second timeout; it cannot guarantee that an arbitrary command is read-only.");
  if (!ok.ok()) return ok;
  auto body = ToJson(probe);
  return Call(env.state_dir, "POST", "probes", {&body, nullptr});
}

Status CmdApprove(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 1) return Err("usage: approve RUN_ID");
  const std::string id = PercentEncode(args[0]);
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "GET", "runs/" + id, {nullptr, &reply}));
  RunReview review;
  SORVANE_TRY(DecodeReply(reply, review));
  PrintValue(env, review);
  auto ok = Confirm(env,
                    "Run this exact prompt with this provider in this project? The native agent may perform actions "
                    "permitted by its own account and permission settings.");
  if (!ok.ok()) return ok;
  json::Json body = json::Json::object({{"fingerprint", review.fingerprint}});
  return Call(env.state_dir, "POST", "runs/" + id + "/approve", {&body, nullptr});
}

}  // namespace

void AddRunsCommands(CommandTable& t) {
  t["project"] = {CmdProject, "project add ALIAS ABSOLUTE_ROOT",
                  "Registers a project folder for agent runs after APPROVE."};
  t["probe"] = {CmdProbe, "probe add ALIAS ABSOLUTE_EXECUTABLE [ARGS...]",
                "Registers a read-only status command after APPROVE."};
  t["approve"] = {CmdApprove, "approve RUN_ID",
                  "Reviews a run request with its prompt, provider and project, and lets it start after APPROVE."};
}

}  // namespace sorvane::cli
