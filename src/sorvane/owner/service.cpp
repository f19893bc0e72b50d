#include "sorvane/owner/service.h"

#include "sorvane/owner/pending.h"

namespace sorvane {
namespace {

// A sighting in the state file: the key and the time, encoded.
constexpr int64_t kSightingBytes = 160;

std::string LedgerKey(const PendingItem& item) { return item.kind + " " + item.id; }

}  // namespace

OwnerService::OwnerService(Engine& engine, PendingSources sources) : engine_(engine), sources_(sources) {}

std::vector<PendingItem> OwnerService::Collect(Engine::Locked& l) {
  std::vector<PendingItem> items;
  auto add = [&items](std::vector<PendingItem> more) {
    for (auto& i : more) items.push_back(std::move(i));
  };
  add(sources_.runs.PendingItems(l));
  add(sources_.workflows.PendingItems(l));
  add(sources_.sessions.PendingItems(l));
  add(sources_.sources.PendingItems(l));
  add(sources_.health.PendingItems(l));
  add(sources_.contacts.PendingItems(l));

  auto& owner = l.state().owner;
  std::map<std::string, Time> before = owner ? owner->waiting_since : std::map<std::string, Time>{};
  std::map<std::string, Time> after;
  const Time now = l.now();
  for (auto& item : items) {
    if (!item.requested_at.IsZero()) continue;
    const std::string key = LedgerKey(item);
    auto it = before.find(key);
    Time since = it != before.end() ? it->second : now;
    // A state file too full for one more sighting still lists the item,
    // with the time of this look.
    if (it == before.end() && !l.Fit(kSightingBytes).ok()) {
      item.requested_at = now;
      continue;
    }
    after[key] = since;
    item.requested_at = since;
  }
  if (after != before) {
    if (!owner) owner.emplace();
    owner->waiting_since = std::move(after);
    // A failed save keeps the times in memory; the next change saves them.
    (void)l.Save();
  }
  owner::SortOldestFirst(items);
  return items;
}

std::vector<PendingItem> OwnerService::Pending() {
  auto l = engine_.Lock();
  return Collect(l);
}

std::vector<PendingItem> OwnerService::NewlyWaiting() {
  auto l = engine_.Lock();
  std::vector<PendingItem> items = Collect(l);
  std::set<std::string> keys;
  std::vector<PendingItem> fresh;
  for (auto& item : items) {
    std::string key = owner::ItemKey(item);
    if (primed_ && !seen_.count(key)) fresh.push_back(item);
    keys.insert(std::move(key));
  }
  // Only what waits now is remembered: a request that ends and comes again
  // is new again.
  seen_ = std::move(keys);
  primed_ = true;
  return fresh;
}

Status OwnerService::Reject(const std::string& kind, const std::string& id) {
  if (kind == "run") return sources_.runs.RejectRun(id);
  if (kind == "settings") return sources_.runs.RejectSettings(id);
  if (kind == "worktree") return sources_.workflows.RejectWorktree(id);
  if (kind == "recipe") return sources_.workflows.RejectRecipe(id);
  if (kind == "session") return sources_.sessions.RejectNativeSession(id);
  if (kind == "source") return sources_.sources.RejectSource(id);
  if (kind == "health") return sources_.health.RejectHealthSource(id);
  if (kind == "contacts") return sources_.contacts.RejectContacts(id);
  if (kind == "contact-profile") return sources_.contacts.RejectContactReview(id);
  std::string kinds;
  for (const char* k : owner::kKinds) kinds += (kinds.empty() ? "" : ", ") + std::string(k);
  return Err("unknown pending kind; use one that pending shows: " + kinds);
}

bool OwnerService::NotificationsOn() {
  auto l = engine_.Lock();
  return !(l.state().owner && l.state().owner->notifications_off);
}

Status OwnerService::SetNotifications(bool on) {
  auto l = engine_.Lock();
  auto& owner = l.state().owner;
  if (on == !(owner && owner->notifications_off)) return {};
  if (!owner) owner.emplace();
  owner->notifications_off = !on;
  return l.Save();
}

}  // namespace sorvane
