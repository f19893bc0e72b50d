// Selected transcripts that wait for the owner's approval, and the owner's
// refusal of one.
#include <algorithm>

#include "sorvane/owner/pending.h"
#include "sorvane/sessions/service.h"

namespace sorvane {

std::vector<PendingItem> SessionsService::PendingItems(const Engine::Locked& l) const {
  std::vector<PendingItem> out;
  // Only what can still be approved: unapproved, fresh and bound. A lapsed
  // selection waits for nothing but `sessions forget`.
  for (const auto& s : l.state().native_sessions) {
    if (s.approved_at || !Binding(l, s) || !Fresh(l, s)) continue;
    const Project* p = FindProject(l.state(), s.project_id);
    PendingItem item;
    item.kind = "session";
    item.id = s.id;
    item.headline = "in project " + (p ? p->alias : s.project_id) + " (" + s.provider + ")";
    item.summary = item.headline + ": " + (s.title.empty() ? std::string("untitled session") : owner::FirstLine(s.title));
    item.requested_at = s.selected_at;
    item.command = std::string(owner::kProgram) + "sessions approve " + s.id;
    out.push_back(std::move(item));
  }
  return out;
}

Status SessionsService::RejectNativeSession(const std::string& id) {
  auto l = engine_.Lock();
  auto& items = l.state().native_sessions.items();
  auto it = std::find_if(items.begin(), items.end(), [&](const NativeSession& s) { return s.id == id; });
  if (it == items.end() || it->approved_at) return Err("session is not awaiting approval; forget an adopted one instead");
  items.erase(it);
  return l.Save();
}

}  // namespace sorvane
