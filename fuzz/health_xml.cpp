// Apple Health XML exports of any shape. The first byte chooses the size of
// the pieces the rest is read in; the walk must give the same verdict, the
// same token count and the same projection as a walk over the whole text,
// and a projection that keeps every bound.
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
using sorvane::health::TextByteReader;

const Time kNow = *Time::Parse("2024-03-10T12:00:00Z");

std::string Verdict(const Status& st) { return st.ok() ? "ok" : st.error().text(); }

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckBounds(const sorvane::HealthLocalProjection& p) {
  Check(p.measurements.size() + p.workouts.size() <= 2000);
  Check(p.rejected_count >= 0 && p.rejected_count <= 2000);
  Check(p.duplicates_ignored >= 0 && p.duplicates_ignored <= 2000);
  for (const auto& m : p.measurements) {
    Check(m.value >= 0 && m.value <= 250000);
    Check(m.external_id.size() == 64 && m.observed_at.size() == 24 && !m.graph_visible);
  }
  for (const auto& w : p.workouts) {
    Check(w.minutes >= 0.01 && w.minutes <= 1440);
    Check(!w.distance_km || (*w.distance_km >= 0 && *w.distance_km <= 1000));
    Check(!w.energy_kcal || (*w.energy_kcal >= 0 && *w.energy_kcal <= 20000));
    Check(w.sets.empty() && !w.sets.null());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + static_cast<size_t>(data[0]) * 7;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  HealthProjector split("apple_health", kNow, 90);
  Status a = split.AppleXML(nullptr, TextByteReader(text, chunk));
  HealthProjector whole("apple_health", kNow, 90);
  Status b = whole.AppleXML(nullptr, TextByteReader(text));
  std::string va = Verdict(a);
  Check(va == Verdict(b));
  Check(va == "ok" || va == HealthProjector::kInvalidExport || va == HealthProjector::kHistoryLimit);
  // Where a document fails, expat may notice it a few tokens later in one of
  // the walks; only the verdict must agree then. A document that passes is
  // counted the same whatever the pieces.
  if (a.ok()) Check(split.xml_stats().tokens == whole.xml_stats().tokens);
  Check(sorvane::json::Marshal(split.projection()) == sorvane::json::Marshal(whole.projection()));
  if (a.ok()) {
    Status f = split.Finish();
    Check(f.ok() || f.error().text() == HealthProjector::kInvalidExport ||
          f.error().text() == HealthProjector::kHistoryLimit);
  }
  CheckBounds(split.projection());
  return 0;
}
