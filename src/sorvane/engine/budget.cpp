#include "sorvane/engine/budget.h"

#include <vector>

namespace sorvane {
namespace {

bool Finished(const Run& r) { return r.state != "active" && r.state != "queued" && r.state != "awaiting_approval"; }

}  // namespace

int64_t ReservedRoom(const State& s) {
  int64_t queued = 0;
  for (const auto& r : s.runs)
    if (r.state == "queued") queued++;
  return (kLiveOutputs + queued) * kOutputRoom + kStateSlack;
}

std::optional<int64_t> MakeRoom(State& s, int64_t size, int64_t need, int64_t limit) {
  if (size + need <= limit) return size;
  // Oldest first: the list is in creation order.
  std::vector<size_t> drop;
  int64_t freed = 0;
  size_t left = s.runs.size();
  for (size_t i = 0; i < s.runs.size() && size - freed + need > limit; i++) {
    if (!Finished(s.runs[i])) continue;
    // The run and the comma that separated it from a neighbour.
    freed += static_cast<int64_t>(json::Marshal(s.runs[i]).size()) + (left > 1 ? 1 : 0);
    left--;
    drop.push_back(i);
  }
  if (size - freed + need > limit) return std::nullopt;
  auto& items = s.runs.items();
  for (auto it = drop.rbegin(); it != drop.rend(); ++it) items.erase(items.begin() + static_cast<long>(*it));
  return size - freed;
}

}  // namespace sorvane
