// Archives of any shape taken for the iPhone's export.zip: the archive is
// opened, its export member found and inflated as a stream into the XML
// walk. Every verdict is a health error word, the inflated bytes stay within
// the ratio guard, and the projection keeps every bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorvane/health/projection.h"
#include "sorvane/health/zip_export.h"

namespace {

using sorvane::Status;
using sorvane::Time;
using sorvane::health::HealthProjector;

const Time kNow = *Time::Parse("2024-03-10T12:00:00Z");

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Word(const Status& st) {
  if (st.ok()) return true;
  const std::string& w = st.error().text();
  return w == HealthProjector::kInvalidExport || w == HealthProjector::kHistoryLimit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto zip = sorvane::health::ZipExport::Open(nullptr, sorvane::health::TextReadAt(archive), size);
  if (!zip.ok()) {
    Check(Word(zip.error()));
    return 0;
  }
  HealthProjector p("apple_health", kNow, 90);
  Status st = p.AppleXML(nullptr, (*zip)->Reader());
  Check(Word(st));
  Check((*zip)->inflated() <=
        sorvane::health::kZipRatioLimit * size + sorvane::health::kZipRatioAllowance + (1u << 20));
  if (st.ok()) Check(Word(p.Finish()));
  const auto& pr = p.projection();
  Check(pr.measurements.size() + pr.workouts.size() <= 2000);
  Check(pr.rejected_count >= 0 && pr.rejected_count <= 2000);
  for (const auto& m : pr.measurements) Check(m.value >= 0 && m.value <= 250000 && m.external_id.size() == 64);
  return 0;
}
