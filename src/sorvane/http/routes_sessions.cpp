// Endpoints of adopted native sessions. Every path whose second segment is
// "sessions" is answered here, with this router's own not-found reply.
#include "sorvane/http/http.h"
#include "sorvane/runs/runs.h"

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

struct FingerprintBody {
  std::string fingerprint;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("fingerprint", s.fingerprint);
  }
};

struct PromptBody {
  std::string prompt;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("prompt", s.prompt);
  }
};

struct EmptyBody {
  template <class S, class V>
  static void describe(S&, V&) {}
};

struct SessionList {
  List<NativeSessionStatus> sessions;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("sessions", s.sessions);
  }
};

// Decodes the body, then replies with the operation's result.
template <class Body, class Fn>
void WithBody(const Request& r, Response& w, Fn fn) {
  Body b;
  auto st = Decode(r, b);
  if (!st.ok()) return ReplyError(w, 400, st.error().text());
  fn(b);
}

void Dispatch(Engine& engine, const Request& r, Response& w, Api api, const Callers& callers,
              const std::vector<std::string>& rest) {
  const bool admin = api == Api::Admin;
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  ContextPtr ctx = r.ctx ? r.ctx : Context::Background();

  if (rest.size() == 1) {
    if (!get) return ReplyError(w, 404, "not_found");
    auto list = engine.NativeSessions(callers);
    if (!list.ok()) return ReplyError(w, 400, list.error().text());
    return Reply(w, 200, json::Marshal(SessionList{std::move(list.value())}));
  }
  if (rest.size() == 2) {
    if (rest[1] == "select" && post && admin) {
      return WithBody<SelectBody>(r, w, [&](const SelectBody& b) {
        ReplyResult(w, engine.ConfigureNativeSession(ctx, b.provider, b.project_id, b.path));
      });
    }
    if (get && admin) return ReplyResult(w, engine.NativeSessionApproval(rest[1]));
    return ReplyError(w, 404, "not_found");
  }
  if (rest.size() != 3) return ReplyError(w, 404, "not_found");
  const std::string& id = rest[1];
  const std::string& action = rest[2];
  if (action == "approve" && post && admin) {
    return WithBody<FingerprintBody>(r, w, [&](const FingerprintBody& b) {
      ReplyResult(w, engine.ApproveNativeSession(ctx, id, b.fingerprint));
    });
  }
  if (action == "history" && get) {
    auto cursor = runs::ParseCursor(r.Query("cursor"));
    if (!cursor.ok()) return ReplyError(w, 400, cursor.error().text());
    return ReplyResult(w, engine.NativeSessionHistory(id, cursor.value(), callers));
  }
  if (action == "continue" && post) {
    return WithBody<PromptBody>(
        r, w, [&](const PromptBody& b) { ReplyResult(w, engine.ContinueNativeSession(id, b.prompt, callers)); });
  }
  if (action == "forget" && post) {
    return WithBody<EmptyBody>(r, w, [&](const EmptyBody&) {
      ReplyStatus(w, engine.ForgetNativeSession(id, callers), True("forgotten"));
    });
  }
  ReplyError(w, 404, "not_found");
}

}  // namespace

bool RouteSessions(Engine& engine, const Request& r, Response& w, Api api, const Callers& callers,
                   const std::vector<std::string>& rest) {
  if (rest.empty() || rest[0] != "sessions") return false;
  Dispatch(engine, r, w, api, callers, rest);
  return true;
}

}  // namespace sorvane::http
