// Endpoints of the local-source registry and its metadata reads.
#include "sorvane/http/bodies.h"
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

struct ApproveSourceBody {
  std::string fingerprint;
  std::string path;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("fingerprint", s.fingerprint);
    v("path", s.path);
  }
};

struct SourceList {
  json::List<NativeSourceStatus> sources;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("sources", s.sources);
  }
};

}  // namespace

void AddSourcesRoutes(RouteTable& t, Service& s) {
  SourcesService& sources = s.sources;
  t.Get("sources", kBoth, [&sources](const Call& c) {
    auto rows = sources.SourceStatuses(c.callers);
    if (!rows.ok()) return ReplyError(c.w, 400, rows.error().text());
    Reply(c.w, 200, json::Marshal(SourceList{std::move(rows.value())}));
  });
  t.Post<EmptyBody>("sources/:id/request", kBoth, [&sources](const Call& c, const EmptyBody&) {
    ReplyResult(c.w, sources.RequestSource(c.params[0], c.callers));
  });
  t.Get("sources/:id", kAdmin, [&sources](const Call& c) { ReplyResult(c.w, sources.SourceApproval(c.params[0])); });
  t.Post<ApproveSourceBody>("sources/:id/approve", kAdmin, [&sources](const Call& c, const ApproveSourceBody& b) {
    ReplyResult(c.w, sources.ApproveSource(c.ctx(), c.params[0], b.fingerprint, b.path));
  });
  t.Post<EmptyBody>("sources/:id/disconnect", kBoth, [&sources](const Call& c, const EmptyBody&) {
    ReplyStatus(c.w, sources.DisconnectSource(c.params[0], c.callers), True("disconnected"));
  });
  t.Get("sources/:id/metadata", kBoth, [&sources](const Call& c) {
    ReplyResult(c.w, sources.SourceMetadata(c.ctx(), c.params[0], c.callers));
  });
}

}  // namespace sorvane::http
