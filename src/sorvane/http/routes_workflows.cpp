// Endpoints of Git worktree requests, recipes and their joint listing.
#include "sorvane/http/bodies.h"
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

struct WorktreeBody {
  std::string project_id;
  std::string alias;
  std::string branch;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("project_id", s.project_id);
    v("alias", s.alias);
    v("branch", s.branch);
  }
};

struct RecipeBody {
  std::string name;
  std::string provider;
  std::string project_id;
  std::string prompt;
  int64_t every_minutes = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("name", s.name);
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("prompt", s.prompt);
    v("every_minutes", s.every_minutes);
  }
};

}  // namespace

void AddWorkflowsRoutes(RouteTable& t, Service& s) {
  WorkflowsService& wf = s.workflows;
  t.Get("workflows", kBoth, [&wf](const Call& c) { Reply(c.w, 200, json::Marshal(wf.Workflows())); });

  t.Post<WorktreeBody>("worktrees", kBoth, [&wf](const Call& c, const WorktreeBody& b) {
    ReplyResult(c.w, wf.RequestWorktree(c.ctx(), b.project_id, b.alias, b.branch));
  });
  t.Get("worktrees/:id", kAdmin, [&wf](const Call& c) { ReplyResult(c.w, wf.WorktreeApproval(c.params[0])); });
  t.Post<FingerprintBody>("worktrees/:id/approve", kAdmin, [&wf](const Call& c, const FingerprintBody& b) {
    ReplyResult(c.w, wf.ApproveWorktree(c.ctx(), c.params[0], b.fingerprint));
  });

  t.Post<RecipeBody>("recipes", kBoth, [&wf](const Call& c, const RecipeBody& b) {
    ReplyResult(c.w, wf.RequestRecipe(b.name, b.provider, b.project_id, b.prompt, b.every_minutes));
  });
  t.Get("recipes/:id", kAdmin, [&wf](const Call& c) { ReplyResult(c.w, wf.RecipeApproval(c.params[0])); });
  t.Post<FingerprintBody>("recipes/:id/approve", kAdmin, [&wf](const Call& c, const FingerprintBody& b) {
    ReplyStatus(c.w, wf.EnableRecipe(c.params[0], b.fingerprint), True("enabled"));
  });
  t.Post("recipes/:id/disable", kBoth,
         [&wf](const Call& c) { ReplyStatus(c.w, wf.DisableRecipe(c.params[0]), True("disabled")); });
}

}  // namespace sorvane::http
