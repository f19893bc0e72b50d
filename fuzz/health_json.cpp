// Compact JSON exports and collector items of any shape: the document
// reader, then every object found in it fed to each item reader, as the
// collector path does. The projection keeps every bound and survives the
// trip through its JSON form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorvane/core/json.h"
#include "sorvane/health/projection.h"

namespace {

using sorvane::Status;
using sorvane::Time;
using sorvane::health::HealthProjector;
using Json = sorvane::json::Json;

const Time kNow = *Time::Parse("2024-03-10T12:00:00Z");

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Word(const Status& st) {
  return st.ok() || st.error().text() == HealthProjector::kInvalidExport ||
         st.error().text() == HealthProjector::kHistoryLimit;
}

void CheckProjection(const sorvane::HealthLocalProjection& p) {
  Check(p.measurements.size() + p.workouts.size() <= 2000);
  Check(p.rejected_count >= 0 && p.rejected_count <= 2000);
  Check(p.duplicates_ignored >= 0 && p.duplicates_ignored <= 2000);
  for (const auto& m : p.measurements) Check(m.value >= 0 && m.value <= 250000 && m.external_id.size() == 64);
  for (const auto& w : p.workouts) Check(w.minutes >= 0.01 && w.minutes <= 1440 && w.external_id.size() == 64);
  auto copy = sorvane::json::CloneThroughJson(p);
  Check(sorvane::json::Marshal(copy) == sorvane::json::Marshal(p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HealthProjector doc("garmin", kNow, 90);
  Status st = doc.CompactJSON(text);
  Check(Word(st));
  if (st.ok()) Check(Word(doc.Finish()));
  CheckProjection(doc.projection());

  auto parsed = sorvane::json::Parse(text);
  if (!parsed.ok()) return 0;
  HealthProjector items("apple_health", kNow, 90);
  auto feed = [&](const Json& item) {
    Check(Word(items.CompactMetric(item)));
    Check(Word(items.CompactWorkout(item)));
    Check(Word(items.AppleRecord(item)));
  };
  const Json& root = parsed.value();
  feed(root);
  if (root.is_object() || root.is_array()) {
    for (const auto& v : root) {
      feed(v);
      if (v.is_array())
        for (const auto& item : v) feed(item);
    }
  }
  Check(Word(items.Finish()));
  CheckProjection(items.projection());
  return 0;
}
