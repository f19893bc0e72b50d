// Health sources that wait for the owner's approval, and the owner's refusal
// of one.
#include <algorithm>

#include "sorvane/health/sources.h"
#include "sorvane/owner/pending.h"
#include "sorvane/health/service.h"

namespace sorvane {

std::vector<PendingItem> HealthService::PendingItems(const Engine::Locked& l) const {
  const State& s = l.state();
  const Pairing* pairing = s.pairing ? &*s.pairing : nullptr;
  std::vector<PendingItem> out;
  for (const auto& r : s.health_sources) {
    // The row decides: a request not yet configured, a configuration not
    // yet approved, and an approval voided by a new pairing all wait.
    HealthSourceStatus row = health::HealthSourceRow(r, pairing);
    if (row.state != "awaiting_approval" || !r.requested_at) continue;
    PendingItem item;
    item.kind = "health";
    item.id = r.id;
    item.headline = "for " + row.name;
    item.summary = row.name + (r.path.empty() && r.python_executable.empty() ? " (not yet pointed at local files)"
                                                                              : " (configured, not yet approved)");
    item.requested_at = *r.requested_at;
    item.command = row.approval_command;
    out.push_back(std::move(item));
  }
  return out;
}

Status HealthService::RejectHealthSource(const std::string& id) {
  auto l = engine_.Lock();
  const HealthSource* found = nullptr;
  for (const auto& r : l.state().health_sources)
    if (r.id == id) found = &r;
  const Pairing* pairing = l.state().pairing ? &*l.state().pairing : nullptr;
  if (!found || health::HealthSourceRow(*found, pairing).state != "awaiting_approval")
    return Err("Health source is not awaiting approval");
  CancelHealth(l, id);
  auto& items = l.state().health_sources.items();
  items.erase(std::remove_if(items.begin(), items.end(), [&](const HealthSource& r) { return r.id == id; }),
              items.end());
  return l.Save();
}

}  // namespace sorvane
