// The owner's view of what waits for approval and its refusal, the
// notification setting, and the clean-up of recipes and worktree requests.
#include <algorithm>
#include <ostream>

#include "cli/cli.h"
#include "sorvane/owner/pending.h"
#include "sorvane/owner/records.h"
#include "sorvane/platform/platform.h"

namespace sorvane::cli {
namespace {

constexpr const char* kPendingUsage = "usage: pending [--json]";
constexpr const char* kRejectUsage = "usage: reject KIND ID (as pending shows them)";
constexpr const char* kNotifyUsage = "usage: notify | notify on | notify off";
constexpr const char* kRecipeUsage = "usage: recipe disable RECIPE_ID | recipe forget RECIPE_ID";
constexpr const char* kWorktreeUsage = "usage: worktree forget REQUEST_ID";

struct PendingReply {
  json::List<PendingItem> items;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("items", s.items);
  }
};

std::string Age(const Time& since, const Time& now) {
  int64_t s = std::max<int64_t>(0, now.Sub(since) / kSecond);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 48 * 3600) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

Status CmdPending(const std::vector<std::string>& args, Env& env) {
  const bool as_json = args.size() == 1 && (args[0] == "--json" || args[0] == "-json");
  if (!args.empty() && !as_json) return Err(kPendingUsage);
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "GET", "pending", {nullptr, &reply}));
  PendingReply pending;
  json::DecodeContext ctx;
  if (!json::Decode(reply, pending, ctx)) return Err(ctx.error);
  if (as_json) {
    if (pending.items.null()) pending.items = json::List<PendingItem>::Empty();
    PrintValue(env, pending);
    return {};
  }
  if (pending.items.empty()) {
    *env.out << "Nothing waits for approval.\n";
    return {};
  }
  const Time now = Time::Now();
  for (const auto& item : pending.items)
    *env.out << EscapeLine(item.kind + "  " + item.id + "  " + Age(item.requested_at, now) + "  " + item.summary +
                           "  review: " + item.command)
             << "\n";
  return {};
}

Status CmdReject(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 2) return Err(kRejectUsage);
  // Refusing is always safe: no APPROVE is asked.
  json::Json body = json::Json::object({{"kind", args[0]}, {"id", args[1]}});
  return Call(env.state_dir, "POST", "reject", {&body, nullptr});
}

Status CmdNotify(const std::vector<std::string>& args, Env& env) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "on" && args[0] != "off")) return Err(kNotifyUsage);
  json::Json reply;
  if (args.empty()) {
    SORVANE_TRY(Call(env.state_dir, "GET", "notify", {nullptr, &reply}));
  } else {
    json::Json body = json::Json::object({{"notifications", args[0]}});
    SORVANE_TRY(Call(env.state_dir, "POST", "notify", {&body, &reply}));
  }
  auto it = reply.is_object() ? reply.find("notifications") : reply.end();
  if (it == reply.end() || !it->is_string()) return Err("notification setting unavailable");
  *env.out << "Desktop notifications: " << it->get<std::string>() << "\n";
  if (!Platform::Default().post_notifications)
    *env.out << "This system has no notification centre; serve still prints a line for each new request.\n";
  return {};
}

Status CmdRecipe(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 2 || (args[0] != "disable" && args[0] != "forget")) return Err(kRecipeUsage);
  return Call(env.state_dir, "POST", "recipes/" + PercentEncode(args[1]) + "/" + args[0]);
}

Status CmdWorktree(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 2 || args[0] != "forget") return Err(kWorktreeUsage);
  return Call(env.state_dir, "POST", "worktrees/" + PercentEncode(args[1]) + "/forget");
}

}  // namespace

void AddOwnerCommands(CommandTable& t) {
  t["pending"] = {CmdPending, "pending [--json]",
                  "Lists everything that waits for approval on this Mac, oldest first, with its age and the exact "
                  "command that reviews it."};
  t["reject"] = {CmdReject, "reject KIND ID",
                 "Refuses one pending item as pending shows it: a run ends as failed, a settings proposal is "
                 "dropped, a worktree request or recipe is removed, a source, Health or Contacts request is "
                 "disconnected."};
  t["notify"] = {CmdNotify, "notify | notify on | notify off",
                 "Shows or sets whether serve also posts a desktop notification for each new request."};
  t["recipe"] = {CmdRecipe, "recipe disable RECIPE_ID | recipe forget RECIPE_ID",
                 "Disables a recipe, or removes it whatever its state; the runs it made stay."};
  t["worktree"] = {CmdWorktree, "worktree forget REQUEST_ID",
                   "Removes a finished worktree request from the list; its folder and project stay."};
}

}  // namespace sorvane::cli
