// messages: the owner's side of the Messages connection.
#include <ostream>

#include "cli/cli.h"
#include "sorvane/messages/pages.h"

namespace sorvane::cli {
namespace {

constexpr const char* kUsage =
    "usage: messages connect [ABSOLUTE_DATABASE] | messages allow CHAT_GUID | messages disconnect";

// Names and handles come from the Messages database, which other people's
// messages fill: they are shown as JSON strings with every hidden character
// escaped, as every review shows its texts, so nothing in them can rewrite,
// reorder or hide what the owner sees before confirming.
std::string Shown(const std::string& s) { return EscapeHidden(json::Marshal(s)); }

std::string TextMember(const json::Json& v, const char* key) {
  auto it = v.is_object() ? v.find(key) : v.end();
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Status Connect(const std::vector<std::string>& args, Env& env) {
  if (args.size() > 2) return Err("usage: messages connect [ABSOLUTE_DATABASE]");
  auto def = messages::DefaultMessagesDatabase();
  if (!def.ok()) return def.error();
  std::string database = args.size() == 2 ? args[1] : def.value();
  *env.out << "Local Messages database: " << database << "\n";
  SORVANE_TRY(Confirm(env,
                      "Allow the paired app to list local conversation metadata from this Messages database? Bodies "
                      "require a separate local conversation approval. Nothing is uploaded to Orlundy."));
  json::Json body = json::Json::object({{"database", database}});
  return Call(env.state_dir, "POST", "messages/connect", {&body, nullptr});
}

Status Allow(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 2) return Err("usage: messages allow CHAT_GUID");
  const std::string& guid = args[1];
  *env.out << "Conversation: " << guid << "\n";
  // The owner sees who is behind the GUID before allowing it: the app names
  // the GUID and could otherwise pass off a different conversation.
  json::Json review;
  SORVANE_TRY(Call(env.state_dir, "GET", "messages/review?guid=" + PercentEncode(guid), {nullptr, &review}));
  if (TextMember(review, "guid") != guid) return Err("conversation review is unavailable");
  std::string participants = TextMember(review, "participants");
  *env.out << "Name: " << Shown(TextMember(review, "name")) << "\n";
  *env.out << "Participants: " << (participants.empty() ? "(none listed)" : Shown(participants)) << "\n";
  SORVANE_TRY(Confirm(env,
                      "Allow the paired app to read and search this conversation locally? Message text and "
                      "participants stay on this Mac."));
  json::Json body = json::Json::object({{"guid", guid}});
  return Call(env.state_dir, "POST", "messages/allow", {&body, nullptr});
}

Status CmdMessages(const std::vector<std::string>& args, Env& env) {
  if (args.empty()) return Err(kUsage);
  if (args[0] == "connect") return Connect(args, env);
  if (args[0] == "allow") return Allow(args, env);
  if (args[0] == "disconnect") return Call(env.state_dir, "POST", "messages/disconnect");
  return Err("unknown Messages command");
}

}  // namespace

void AddMessagesCommands(CommandTable& t) {
  t["messages"] = {CmdMessages, "messages connect [ABSOLUTE_DATABASE] | messages allow CHAT_GUID | messages disconnect",
                   "Enrols a Messages database, allows single conversations for reading, or disconnects."};
}

}  // namespace sorvane::cli
