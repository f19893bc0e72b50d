// sources: the owner's side of the local-source registry.
#include <ostream>

#include "cli/cli.h"
#include "sorvane/sources/records.h"

namespace sorvane::cli {
namespace {

constexpr const char* kUsage =
    "usage: sources status | sources request SOURCE_ID | sources approve SOURCE_ID [ABSOLUTE_VAULT] | sources read "
    "SOURCE_ID | sources disconnect SOURCE_ID";

Status PrintCall(Env& env, const std::string& method, const std::string& path, const json::Json* body = nullptr) {
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, method, path, {body, &reply}));
  PrintJSON(env, json::Marshal(reply));
  return {};
}

Status Approve(const std::vector<std::string>& args, Env& env) {
  const std::string& id = args[1];
  json::Json review;
  SORVANE_TRY(Call(env.state_dir, "GET", "sources/" + id, {nullptr, &review}));
  PrintJSON(env, json::Marshal(review));
  if (id == "obsidian" && args.size() == 2) return Err("usage: sources approve obsidian ABSOLUTE_VAULT");
  // The owner approves what was printed: a review without its fingerprint
  // could only be approved blind.
  auto fp = review.is_object() ? review.find("fingerprint") : review.end();
  if (!review.is_object() || fp == review.end() || !fp->is_string() || fp->get_ref<const std::string&>().size() != 64)
    return Err("source review fingerprint is unavailable");
  std::string path = args.size() == 3 ? args[2] : "";
  if (!path.empty()) *env.out << "Selected vault: " << path << "\n";
  SORVANE_TRY(Confirm(env,
                      "Allow this paired app to read this source's bounded metadata locally? macOS may ask for source "
                      "permissions. Records stay on this Mac and are not uploaded to Orlundy."));
  json::Json body = json::Json::object({{"fingerprint", *fp}, {"path", path}});
  return PrintCall(env, "POST", "sources/" + id + "/approve", &body);
}

Status CmdSources(const std::vector<std::string>& args, Env& env) {
  if (args.empty()) return Err(kUsage);
  if (args.size() == 1 && args[0] == "status") return PrintCall(env, "GET", "sources");
  bool vault_form = args.size() == 3 && args[0] == "approve" && args[1] == "obsidian";
  if (args.size() != 2 && !vault_form) return Err("supply a source ID; only Obsidian approval takes a vault path");
  const std::string& id = args[1];
  if (!SourceKnown(id)) return Err("unknown local source");
  const std::string& verb = args[0];
  json::Json empty = json::Json::object();
  if (verb == "approve") return Approve(args, env);
  if (verb == "request") return PrintCall(env, "POST", "sources/" + id + "/request", &empty);
  if (verb == "read") return PrintCall(env, "GET", "sources/" + id + "/metadata");
  if (verb == "disconnect") return PrintCall(env, "POST", "sources/" + id + "/disconnect", &empty);
  return Err("unknown sources command");
}

}  // namespace

void AddSourcesCommands(CommandTable& t) {
  t["sources"] = {CmdSources,
                  "sources status | sources request SOURCE_ID | sources approve SOURCE_ID [ABSOLUTE_VAULT] | "
                  "sources read SOURCE_ID | sources disconnect SOURCE_ID",
                  "Requests, approves, reads and disconnects the local sources the paired app may read."};
}

}  // namespace sorvane::cli
