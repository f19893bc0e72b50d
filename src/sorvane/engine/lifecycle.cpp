#include "sorvane/engine/lifecycle.h"

#include <algorithm>

namespace sorvane {
namespace {

const char* kInterruptedWorktree =
    "Sorvane restarted during creation; inspect Git worktrees locally before requesting another";

}  // namespace

void ForgetConsents(State& s) {
  // In this order: Messages, local sources, Contacts, adopted sessions, health sources.
  s.messages.reset();
  s.native_sources.clear();
  s.contacts.reset();
  s.native_sessions.clear();
  s.health_sources.clear();
}

void ForgetMessages(State& s) {
  s.messages.reset();
  auto& items = s.native_sources.items();
  items.erase(std::remove_if(items.begin(), items.end(), [](const NativeSource& r) { return r.id == "messages"; }),
              items.end());
}

void RecoverAfterRestart(State& s, Time now) {
  for (auto& run : s.runs) {
    if (run.state == "active" || run.state == "queued") {
      run.state = "interrupted";
      run.updated_at = now;
    }
  }
  for (auto& wt : s.worktrees) {
    if (wt.state == "creating") {
      wt.state = "interrupted";
      wt.error = kInterruptedWorktree;
    }
  }
}

}  // namespace sorvane
