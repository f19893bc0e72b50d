// Endpoints of the Messages connection and its history pages.
#include "sorvane/http/routes.h"
#include "sorvane/runs/runs.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

struct ConnectBody {
  std::string database;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("database", s.database);
  }
};

struct GuidBody {
  std::string guid;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("guid", s.guid);
  }
};

// The page request's query values; a "before" that is not a decimal integer
// is refused before the engine is asked.
struct PageQuery {
  std::string chat, search;
  int64_t before = 0;
};
Result<PageQuery> ReadPageQuery(const Call& c) {
  PageQuery q;
  q.chat = c.req.Query("chat").value_or("");
  q.search = c.req.Query("q").value_or("");
  auto before = runs::ParseCursor(c.req.Query("before"));
  if (!before.ok()) return before.error();
  q.before = before.value();
  return q;
}

}  // namespace

void AddMessagesRoutes(RouteTable& t, Service& s) {
  MessagesService& messages = s.messages;
  t.Post<ConnectBody>("messages/connect", kAdmin, [&messages](const Call& c, const ConnectBody& b) {
    ReplyStatus(c.w, messages.Enroll(c.ctx(), b.database), True("enrolled"));
  });
  t.Post<GuidBody>("messages/allow", kAdmin, [&messages](const Call& c, const GuidBody& b) {
    ReplyStatus(c.w, messages.AllowChat(c.ctx(), b.guid), True("allowed"));
  });
  // What the owner sees before allowing a conversation: never offered to
  // the app, which could otherwise learn handles it was not allowed.
  t.Get("messages/review", kAdmin, [&messages](const Call& c) {
    ReplyResult(c.w, messages.ReviewChat(c.ctx(), c.req.Query("guid").value_or("")));
  });
  t.Post("messages/disconnect", kBoth,
         [&messages](const Call& c) { ReplyStatus(c.w, messages.Forget(c.callers), True("disconnected")); });
  t.Get("messages/status", kBoth,
        [&messages](const Call& c) { ReplyResult(c.w, messages.ConnectionStatus(c.ctx(), c.callers)); });
  t.Get("messages/page", kBoth, [&messages](const Call& c) {
    auto q = ReadPageQuery(c);
    if (!q.ok()) return ReplyError(c.w, 400, q.error().text());
    ReplyResult(c.w, messages.Page(c.ctx(), c.callers, q->chat, q->search, q->before));
  });
  t.Get("messages/history", kBoth, [&messages](const Call& c) {
    auto q = ReadPageQuery(c);
    if (!q.ok()) return ReplyError(c.w, 400, q.error().text());
    ReplyResult(c.w, messages.History(c.ctx(), c.callers, q->chat, q->search, q->before));
  });
}

}  // namespace sorvane::http
