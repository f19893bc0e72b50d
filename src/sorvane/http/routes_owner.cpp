// The owner's endpoints: what waits for approval, its refusal, the
// notification setting, and the clean-up of workflows. Admin only: none of
// it reaches the browser.
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

struct RejectBody {
  std::string kind;
  std::string id;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("kind", s.kind);
    v("id", s.id);
  }
};

struct NotifyBody {
  std::string notifications;  // "on" or "off"
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("notifications", s.notifications);
  }
};

json::Object NotifyReply(bool on) { return {{"notifications", json::ToRaw(std::string(on ? "on" : "off"))}}; }

}  // namespace

void AddOwnerRoutes(RouteTable& t, Service& s) {
  OwnerService& owner = s.owner;
  WorkflowsService& wf = s.workflows;
  t.Get("pending", kAdmin, [&owner](const Call& c) {
    json::List<PendingItem> items = json::List<PendingItem>::Empty();
    for (auto& item : owner.Pending()) items.push_back(std::move(item));
    Reply(c.w, 200, json::Marshal(json::Object{{"items", json::ToRaw(items)}}));
  });
  t.Post<RejectBody>("reject", kAdmin, [&owner](const Call& c, const RejectBody& b) {
    ReplyStatus(c.w, owner.Reject(b.kind, b.id), True("rejected"));
  });
  t.Get("notify", kAdmin, [&owner](const Call& c) { Reply(c.w, 200, json::Marshal(NotifyReply(owner.NotificationsOn()))); });
  t.Post<NotifyBody>("notify", kAdmin, [&owner](const Call& c, const NotifyBody& b) {
    if (b.notifications != "on" && b.notifications != "off")
      return ReplyError(c.w, 400, "notifications must be \"on\" or \"off\"");
    const bool on = b.notifications == "on";
    ReplyStatus(c.w, owner.SetNotifications(on), NotifyReply(on));
  });
  t.Post("recipes/:id/forget", kAdmin,
         [&wf](const Call& c) { ReplyStatus(c.w, wf.ForgetRecipe(c.params[0]), True("forgotten")); });
  t.Post("worktrees/:id/forget", kAdmin,
         [&wf](const Call& c) { ReplyStatus(c.w, wf.ForgetWorktree(c.params[0]), True("forgotten")); });
}

}  // namespace sorvane::http
