#pragma once
// The owner's side over every subsystem: one list of what waits for approval
// on this Mac, the refusal of any of it, what started waiting since the last
// look (for the notice of `serve`), and the owner's notification setting.
#include <set>
#include <string>
#include <vector>

#include "sorvane/contacts/service.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"
#include "sorvane/health/service.h"
#include "sorvane/owner/records.h"
#include "sorvane/runs/service.h"
#include "sorvane/sessions/service.h"
#include "sorvane/sources/service.h"
#include "sorvane/workflows/service.h"

namespace sorvane {

// The services the owner's list asks.
struct PendingSources {
  RunsService& runs;
  WorkflowsService& workflows;
  SessionsService& sessions;
  SourcesService& sources;
  HealthService& health;
  ContactsService& contacts;
};

class OwnerService {
 public:
  OwnerService(Engine& engine, PendingSources sources);
  OwnerService(const OwnerService&) = delete;
  OwnerService& operator=(const OwnerService&) = delete;

  // Everything that waits for the owner, oldest first.
  std::vector<PendingItem> Pending();
  // Ends one pending item as `pending` shows it (kind and identifier).
  Status Reject(const std::string& kind, const std::string& id);
  // What started waiting since the previous call, oldest first. The first
  // call learns what waits already and gives nothing: only new requests
  // are announced.
  std::vector<PendingItem> NewlyWaiting();

  bool NotificationsOn();
  Status SetNotifications(bool on);

 private:
  // Every subsystem's items with a time each; records the first sighting of
  // items that keep no time of their own and forgets those that stopped
  // waiting, saving when that changed anything.
  std::vector<PendingItem> Collect(Engine::Locked& l);

  Engine& engine_;
  PendingSources sources_;
  // Guarded by the engine lock.
  std::set<std::string> seen_;
  bool primed_ = false;
};

}  // namespace sorvane
