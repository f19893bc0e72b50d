// Local-source requests that wait for the owner's approval, and the owner's
// refusal of one.
#include <algorithm>

#include "sorvane/owner/pending.h"
#include "sorvane/sources/service.h"

namespace sorvane {

std::vector<PendingItem> SourcesService::PendingItems(const Engine::Locked& l) const {
  std::vector<PendingItem> out;
  for (const auto& record : l.state().native_sources) {
    NativeSourceStatus row = SourceStatus(l, record.id);
    if (row.state != "awaiting_approval" || !record.requested_at) continue;
    PendingItem item;
    item.kind = "source";
    item.id = record.id;
    item.headline = "for " + row.name;
    item.summary = row.name + " (local source metadata)";
    item.requested_at = *record.requested_at;
    // The row's own command, placeholders included.
    item.command = row.approval_command;
    out.push_back(std::move(item));
  }
  return out;
}

Status SourcesService::RejectSource(const std::string& id) {
  if (!SourceKnown(id)) return Err("unknown local source");
  auto l = engine_.Lock();
  if (SourceStatus(l, id).state != "awaiting_approval") return Err("source is not awaiting approval");
  // Only the request goes: unlike a disconnection, a refused request ends
  // no other connection (an approved Contacts connection stays).
  auto& items = l.state().native_sources.items();
  items.erase(std::remove_if(items.begin(), items.end(), [&](const NativeSource& s) { return s.id == id; }),
              items.end());
  return l.Save();
}

}  // namespace sorvane
