#pragma once
// Records of the owner's side: what waits for approval, and the owner's own
// settings. None of them is shown to the browser or enters a review.
#include <map>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"

namespace sorvane {

// One thing that waits for the owner on this Mac.
struct PendingItem {
  std::string kind;     // "run", "settings", "worktree", "recipe", "session", "source", ...
  std::string id;       // what `reject KIND ID` and the review command take
  std::string summary;  // what it is, as the owner needs to recognise it
  // When it started waiting; zero when its subsystem keeps no time for it
  // (the owner service then gives the time it first saw the item).
  Time requested_at;
  std::string command;  // the exact command that reviews it
  // Where it comes from, for the one-line notice ("in project web (codex)");
  // not part of the reply.
  std::string headline;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("kind", s.kind);
    v("id", s.id);
    v("summary", s.summary);
    v("requested_at", s.requested_at);
    v("command", s.command);
  }
};

// The owner's side of the state file.
struct OwnerState {
  // Desktop notifications of new requests; on unless turned off.
  bool notifications_off = false;
  // When items whose records keep no request time were first seen waiting,
  // by "KIND ID"; pruned once they stop waiting.
  std::map<std::string, Time> waiting_since;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("notifications_off", s.notifications_off, json::omitempty);
    v("waiting_since", s.waiting_since, json::omitempty);
  }
};

}  // namespace sorvane
