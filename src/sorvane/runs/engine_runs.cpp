#include "sorvane/core/engine.h"

namespace sorvane {

// Live processes do not exist yet; these keep the state-level rules.
void Engine::PumpLocked() {}

void Engine::CloseProcessesLocked() {}

void Engine::StopAllLocked() {
  Time t = now();
  for (auto& r : state_.recipes) r.enabled = false;
  for (auto& r : state_.runs) {
    if (r.state == "active" || r.state == "queued" || r.state == "awaiting_approval") {
      r.state = "stopped";
      r.updated_at = t;
      r.approved_fingerprint.clear();
    }
  }
}

void Engine::TickRecipes() {}

}  // namespace sorvane
