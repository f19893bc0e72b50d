// Endpoints of adopted native sessions.
#include "sorvane/http/bodies.h"
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

struct SelectBody {
  std::string provider;
  std::string project_id;
  std::string path;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("path", s.path);
  }
};

struct SessionList {
  json::List<NativeSessionStatus> sessions;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("sessions", s.sessions);
  }
};

}  // namespace

void AddSessionsRoutes(RouteTable& t, Service& s) {
  SessionsService& sessions = s.sessions;
  t.Get("sessions", kBoth, [&sessions](const Call& c) {
    auto list = sessions.NativeSessions(c.callers);
    if (!list.ok()) return ReplyError(c.w, 400, list.error().text());
    Reply(c.w, 200, json::Marshal(SessionList{std::move(list.value())}));
  });
  t.Post<SelectBody>("sessions/select", kAdmin, [&sessions](const Call& c, const SelectBody& b) {
    ReplyResult(c.w, sessions.ConfigureNativeSession(c.ctx(), b.provider, b.project_id, b.path));
  });
  t.Get("sessions/:id", kAdmin,
        [&sessions](const Call& c) { ReplyResult(c.w, sessions.NativeSessionApproval(c.params[0])); });
  t.Post<FingerprintBody>("sessions/:id/approve", kAdmin, [&sessions](const Call& c, const FingerprintBody& b) {
    ReplyResult(c.w, sessions.ApproveNativeSession(c.ctx(), c.params[0], b.fingerprint));
  });
  t.Get("sessions/:id/history", kBoth, [&sessions](const Call& c) {
    auto cursor = c.cursor();
    if (!cursor.ok()) return ReplyError(c.w, 400, cursor.error().text());
    ReplyResult(c.w, sessions.NativeSessionHistory(c.params[0], cursor.value(), c.callers));
  });
  t.Post<PromptBody>("sessions/:id/continue", kBoth, [&sessions](const Call& c, const PromptBody& b) {
    ReplyResult(c.w, sessions.ContinueNativeSession(c.params[0], b.prompt, c.callers));
  });
  t.Post<EmptyBody>("sessions/:id/forget", kBoth, [&sessions](const Call& c, const EmptyBody&) {
    ReplyStatus(c.w, sessions.ForgetNativeSession(c.params[0], c.callers), True("forgotten"));
  });
}

}  // namespace sorvane::http
