// Endpoints of the health sources, their previews and confirmations.
#include "sorvane/http/bodies.h"
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

struct HealthList {
  json::List<HealthSourceStatus> sources;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("sources", s.sources);
  }
};

struct PreviewBody {
  std::optional<int64_t> history_days;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("history_days", s.history_days);
  }
};

struct ConfirmBody {
  std::string review_id;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("review_id", s.review_id);
  }
};

}  // namespace

void AddHealthRoutes(RouteTable& t, Service& s) {
  HealthService& health = s.health;
  t.Get("health", kBoth, [&health](const Call& c) {
    auto rows = health.HealthSourceStatuses(c.callers);
    if (!rows.ok()) return ReplyError(c.w, 400, rows.error().text());
    Reply(c.w, 200, json::Marshal(HealthList{std::move(rows.value())}));
  });
  t.Post<EmptyBody>("health/:id/request", kBoth, [&health](const Call& c, const EmptyBody&) {
    ReplyResult(c.w, health.RequestHealthSource(c.params[0], c.callers));
  });
  t.Post<HealthSourceConfig>("health/:id/configure", kAdmin, [&health](const Call& c, const HealthSourceConfig& b) {
    ReplyResult(c.w, health.ConfigureHealthSource(c.params[0], b));
  });
  t.Post<FingerprintBody>("health/:id/approve", kAdmin, [&health](const Call& c, const FingerprintBody& b) {
    ReplyResult(c.w, health.ApproveHealthSource(c.params[0], b.fingerprint));
  });
  t.Post<EmptyBody>("health/:id/disconnect", kBoth, [&health](const Call& c, const EmptyBody&) {
    ReplyStatus(c.w, health.DisconnectHealthSource(c.params[0], c.callers), True("disconnected"));
  });
  // The reply is written even after a long read: the write deadline of the
  // servers starts when the reply is ready, not when the request arrived.
  t.Post<PreviewBody>("health/:id/preview", kBoth, [&health](const Call& c, const PreviewBody& b) {
    std::vector<int64_t> days;
    if (b.history_days) days.push_back(*b.history_days);
    ReplyResult(c.w, health.PreviewHealthSource(c.ctx(), c.params[0], days, c.callers));
  });
  t.Post<ConfirmBody>("health/:id/confirm", kBoth, [&health](const Call& c, const ConfirmBody& b) {
    ReplyResult(c.w, health.ConfirmHealthPreview(c.params[0], b.review_id, c.callers));
  });
}

}  // namespace sorvane::http
