// Endpoints of provider projects, probes and runs.
#include "sorvane/http/bodies.h"
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

struct ProjectBody {
  std::string alias;
  std::string root;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("alias", s.alias);
    v("root", s.root);
  }
};

struct SubmitBody {
  std::string provider;
  std::string project_id;
  std::string prompt;
  std::string parent_id;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("prompt", s.prompt);
    v("parent_id", s.parent_id);
  }
};

struct InputBody {
  std::string text;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("text", s.text);
  }
};

}  // namespace

void AddRunsRoutes(RouteTable& t, Service& s) {
  RunsService& runs = s.runs;
  t.Post<ProjectBody>("projects", kAdmin, [&runs](const Call& c, const ProjectBody& b) {
    ReplyResult(c.w, runs.AddProject(b.alias, b.root));
  });
  t.Post<Probe>("probes", kAdmin,
                [&runs](const Call& c, const Probe& b) { ReplyStatus(c.w, runs.AddProbe(b), True("registered")); });
  t.Post("probes/:id", kBoth, [&runs](const Call& c) { ReplyResult(c.w, runs.RunProbe(c.ctx(), c.params[0])); });

  t.Get("runs", kBoth, [&runs](const Call& c) { Reply(c.w, 200, json::Marshal(runs.Runs())); });
  t.Post<SubmitBody>("runs", kBoth, [&runs](const Call& c, const SubmitBody& b) {
    ReplyResult(c.w, runs.Submit(b.provider, b.project_id, b.prompt, b.parent_id));
  });
  t.Get("runs/:id", kAdmin, [&runs](const Call& c) { ReplyResult(c.w, runs.Approval(c.params[0])); });
  t.Post<FingerprintBody>("runs/:id/approve", kAdmin, [&runs](const Call& c, const FingerprintBody& b) {
    ReplyStatus(c.w, runs.Approve(c.params[0], b.fingerprint), True("approved"));
  });
  t.Get("runs/:id/output", kBoth, [&runs](const Call& c) {
    auto cursor = c.cursor();
    if (!cursor.ok()) return ReplyError(c.w, 400, cursor.error().text());
    ReplyResult(c.w, runs.Output(c.params[0], cursor.value()));
  });
  t.Post<InputBody>("runs/:id/input", kBoth, [&runs](const Call& c, const InputBody& b) {
    ReplyStatus(c.w, runs.Input(c.params[0], b.text), True("accepted"));
  });
  t.Post("runs/:id/stop", kBoth,
         [&runs](const Call& c) { ReplyStatus(c.w, runs.Stop(c.params[0]), True("stopped")); });
  t.Post("runs/:id/review", kBoth,
         [&runs](const Call& c) { ReplyStatus(c.w, runs.Review(c.params[0]), True("reviewed")); });
}

}  // namespace sorvane::http
