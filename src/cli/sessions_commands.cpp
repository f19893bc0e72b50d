// sessions: list adopted sessions, select a transcript for review, approve
// the reviewed snapshot, forget a session.
#include <stdlib.h>

#include <memory>

#include "cli/cli.h"
#include "sorvane/sessions/transcript.h"

namespace sorvane::cli {
namespace {

const char* kUsage =
    "sessions commands: list, select codex|claude PROJECT_ID ABSOLUTE_JSONL_FILE, approve SESSION_ID, forget "
    "SESSION_ID";

// Session identifiers as the service makes them: lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12. Nothing else reaches a request path.
bool ValidSessionID(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The selected file with the symbolic links of its folder resolved; the file
// name itself is left for the service to judge.
Result<std::string> ResolveFolder(const std::string& file) {
  std::string folder = sessions::CleanPath(file.substr(0, file.rfind('/') + 1));
  std::string trimmed = file;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string base = trimmed == "/" ? trimmed : trimmed.substr(trimmed.rfind('/') + 1);
  std::unique_ptr<char, decltype(&free)> real(::realpath(folder.c_str(), nullptr), &free);
  if (!real) return Err("selected session folder is unavailable");
  return sessions::CleanPath(std::string(real.get()) + "/" + base);
}

Status Select(const std::vector<std::string>& args, Env& env) {
  auto path = ResolveFolder(args[3]);
  if (!path.ok()) return path.error();
  json::Json body = json::Json::object({{"provider", args[1]}, {"project_id", args[2]}, {"path", path.value()}});
  json::Json review;
  SORVANE_TRY(Call(env.state_dir, "POST", "sessions/select", {&body, &review}));
  PrintJSON(env, json::Marshal(review));
  *env.out << "Review the selected snapshot, then run: orlundy-sorvane sessions approve SESSION_ID\n";
  return {};
}

Status Approve(const std::string& id, Env& env) {
  json::Json review;
  auto st = Call(env.state_dir, "GET", "sessions/" + id, {nullptr, &review});
  if (!st.ok()) return st;
  PrintJSON(env, json::Marshal(review));
  auto fp = review.is_object() ? review.find("fingerprint") : review.end();
  if (!review.is_object() || fp == review.end() || !fp->is_string() || fp->get_ref<const std::string&>().size() != 64)
    return Err("selected session review fingerprint is unavailable");
  auto ok = Confirm(env,
                    "Approve this exact selected session snapshot for this paired owner. Its retained text stays "
                    "local; continuation needs a separate execution approval.");
  if (!ok.ok()) return ok;
  json::Json body = json::Json::object({{"fingerprint", *fp}});
  json::Json reply;
  st = Call(env.state_dir, "POST", "sessions/" + id + "/approve", {&body, &reply});
  if (!st.ok()) return st;
  PrintJSON(env, json::Marshal(reply));
  return {};
}

Status Forget(const std::string& id, Env& env) {
  json::Json body = json::Json::object();
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "POST", "sessions/" + id + "/forget", {&body, &reply}));
  PrintJSON(env, json::Marshal(reply));
  return {};
}

Status CmdSessions(const std::vector<std::string>& args, Env& env) {
  if (args.size() == 1 && args[0] == "list") {
    json::Json reply;
    SORVANE_TRY(Call(env.state_dir, "GET", "sessions", {nullptr, &reply}));
    PrintJSON(env, json::Marshal(reply));
    return {};
  }
  if (args.size() == 4 && args[0] == "select" && (args[1] == "codex" || args[1] == "claude") &&
      !args[3].empty() && args[3][0] == '/')
    return Select(args, env);
  if (args.size() == 2 && args[0] == "approve" && ValidSessionID(args[1])) return Approve(args[1], env);
  if (args.size() == 2 && args[0] == "forget" && ValidSessionID(args[1])) return Forget(args[1], env);
  return Err(kUsage);
}

}  // namespace

void AddSessionsCommands(CommandTable& t) {
  t["sessions"] = {CmdSessions,
                   "sessions list | sessions select codex|claude PROJECT_ID FILE | sessions approve ID | "
                   "sessions forget ID",
                   "Adopts a Codex or Claude transcript: select it, review the bounded snapshot, approve within five "
                   "minutes, or forget it."};
}

}  // namespace sorvane::cli
