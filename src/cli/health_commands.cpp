// health: the owner's side of the health sources: request, point at local
// files, approve, preview and disconnect.
#include <limits.h>
#include <stdlib.h>

#include <ostream>

#include "cli/cli.h"
#include "sorvane/health/records.h"

namespace sorvane::cli {
namespace {

constexpr const char* kUsage =
    "usage: health status | health request SOURCE_ID | health approve apple-health-export FILE | health approve "
    "apple-health-watch-folder FOLDER | health approve garmin PYTHON312 CREDENTIALS TOKENS | health preview "
    "SOURCE_ID | health disconnect SOURCE_ID";
constexpr const char* kGarminUsage =
    "usage: health approve garmin ABSOLUTE_PYTHON312 ABSOLUTE_CREDENTIALS ABSOLUTE_TOKENS";
constexpr const char* kPrompt =
    "Allow this paired app to preview numeric observations from exactly this local source? Files and credentials "
    "remain on this Mac; importing the projection requires a separate review in Orlundy.";
// A preview reads for up to 80 seconds before it answers.
constexpr std::chrono::milliseconds kPreviewTimeout{85000};

Status PrintCall(Env& env, const std::string& path, const json::Json* body,
                 std::chrono::milliseconds timeout = kCallTimeout) {
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, body ? "POST" : "GET", path, {body, &reply, timeout}));
  PrintJSON(env, json::Marshal(reply));
  return {};
}

// The folder of a chosen path with its links resolved; the last element is
// left as given, so a final link still reaches the service and is judged there.
Status Canonical(std::string& value) {
  if (value.empty()) return {};
  if (value[0] != '/') return Err("choose an absolute local Health path");
  auto slash = value.rfind('/');
  std::string folder = slash == 0 ? "/" : value.substr(0, slash);
  std::string last = value.substr(slash + 1);
  char buf[PATH_MAX];
  if (!::realpath(folder.c_str(), buf)) return Err("the selected Health folder is unavailable");
  std::string resolved(buf);
  value = resolved == "/" ? "/" + last : resolved + "/" + last;
  return {};
}

Status CanonicalHealthPaths(HealthSourceConfig& c) {
  SORVANE_TRY(Canonical(c.path));
  SORVANE_TRY(Canonical(c.python_executable));
  SORVANE_TRY(Canonical(c.credentials_path));
  return Canonical(c.session_path);
}

Status Approve(const std::string& id, HealthSourceConfig config, Env& env) {
  SORVANE_TRY(CanonicalHealthPaths(config));
  json::Json review;
  json::Json body = ToJson(config);
  SORVANE_TRY(Call(env.state_dir, "POST", "health/" + id + "/configure", {&body, &review}));
  PrintJSON(env, json::Marshal(review));
  auto fp = review.is_object() ? review.find("fingerprint") : review.end();
  if (!review.is_object() || fp == review.end() || !fp->is_string())
    return Err("Health source review changed; review it locally again");
  SORVANE_TRY(Confirm(env, kPrompt));
  json::Json approve = json::Json::object({{"fingerprint", *fp}});
  return PrintCall(env, "health/" + id + "/approve", &approve);
}

Status CmdHealth(const std::vector<std::string>& args, Env& env) {
  if (args.size() == 1 && args[0] == "status") return PrintCall(env, "health", nullptr);
  if (args.size() < 2) return Err(kUsage);
  const std::string& verb = args[0];
  const std::string& id = args[1];
  json::Json empty = json::Json::object();
  if (verb == "approve" && id == "garmin") {
    if (args.size() != 5) return Err(kGarminUsage);
    HealthSourceConfig c;
    c.python_executable = args[2];
    c.credentials_path = args[3];
    c.session_path = args[4];
    return Approve(id, std::move(c), env);
  }
  if (!HealthSourceKnown(id)) return Err("unknown Health source");
  if (verb == "request" || verb == "disconnect") {
    if (args.size() != 2) return Err("this Health command takes only a source ID");
    return PrintCall(env, "health/" + id + "/" + verb, &empty);
  }
  if (verb == "preview") {
    if (args.size() != 2) return Err("preview takes only an approved source ID");
    return PrintCall(env, "health/" + id + "/preview", &empty, kPreviewTimeout);
  }
  if (verb == "approve") {
    if (args.size() != 3) return Err("choose the exact absolute Health export file or folder");
    HealthSourceConfig c;
    c.path = args[2];
    return Approve(id, std::move(c), env);
  }
  return Err("unknown Health command");
}

}  // namespace

void AddHealthCommands(CommandTable& t) {
  t["health"] = {CmdHealth,
                 "health status | health request SOURCE_ID | health approve apple-health-export FILE | health approve "
                 "apple-health-watch-folder FOLDER | health approve garmin PYTHON312 CREDENTIALS TOKENS | health "
                 "preview SOURCE_ID | health disconnect SOURCE_ID",
                 "Requests, points at local files, approves, previews and disconnects health sources."};
}

}  // namespace sorvane::cli
