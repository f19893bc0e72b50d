// Endpoints of projects, probes and runs.
#include "sorvane/http/http.h"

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

struct FingerprintBody {
  std::string fingerprint;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("fingerprint", s.fingerprint);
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

bool RouteRuns(Engine& engine, const Request& r, Response& w, Api api, const Callers&,
               const std::vector<std::string>& rest) {
  const bool admin = api == Api::Admin;
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  if (rest.empty()) return false;
  const std::string& res = rest[0];

  if (rest.size() == 1 && res == "projects" && post && admin) {
    ProjectBody b;
    auto st = Decode(r, b);
    if (!st.ok()) return ReplyError(w, 400, st.error().text()), true;
    return ReplyResult(w, engine.AddProject(b.alias, b.root)), true;
  }
  if (rest.size() == 1 && res == "probes" && post && admin) {
    Probe b;
    auto st = Decode(r, b);
    if (!st.ok()) return ReplyError(w, 400, st.error().text()), true;
    return ReplyStatus(w, engine.AddProbe(std::move(b)), True("registered")), true;
  }
  if (rest.size() == 2 && res == "probes" && post) {
    return ReplyResult(w, engine.RunProbe(r.ctx ? r.ctx : Context::Background(), rest[1])), true;
  }
  if (res != "runs") return false;

  if (rest.size() == 1) {
    if (get) return Reply(w, 200, json::Marshal(engine.Runs())), true;
    if (post) {
      SubmitBody b;
      auto st = Decode(r, b);
      if (!st.ok()) return ReplyError(w, 400, st.error().text()), true;
      return ReplyResult(w, engine.Submit(b.provider, b.project_id, b.prompt, b.parent_id)), true;
    }
    return false;
  }
  const std::string& id = rest[1];
  if (rest.size() == 2) {
    if (get && admin) return ReplyResult(w, engine.Approval(id)), true;
    return false;
  }
  if (rest.size() != 3) return false;
  const std::string& action = rest[2];
  if (action == "approve" && post && admin) {
    FingerprintBody b;
    auto st = Decode(r, b);
    if (!st.ok()) return ReplyError(w, 400, st.error().text()), true;
    return ReplyStatus(w, engine.Approve(id, b.fingerprint), True("approved")), true;
  }
  if (action == "output" && get) {
    auto cursor = runs::ParseCursor(r.Query("cursor"));
    if (!cursor.ok()) return ReplyError(w, 400, cursor.error().text()), true;
    return ReplyResult(w, engine.Output(id, cursor.value())), true;
  }
  if (action == "input" && post) {
    InputBody b;
    auto st = Decode(r, b);
    if (!st.ok()) return ReplyError(w, 400, st.error().text()), true;
    return ReplyStatus(w, engine.Input(id, b.text), True("accepted")), true;
  }
  if (action == "stop" && post) return ReplyStatus(w, engine.Stop(id), True("stopped")), true;
  if (action == "review" && post) return ReplyStatus(w, engine.Review(id), True("reviewed")), true;
  return false;
}

}  // namespace sorvane::http
