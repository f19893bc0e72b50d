// The transcript line scanner against the general JSON parser: the fast path
// of DecodeSessionRecord must agree with DecodeSessionRecordGeneral, which
// reads the same line through nlohmann-json alone, on every line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sorvane/sessions/transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorvane::sessions;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The reader hands over lines without their line feed, of valid UTF-8 and
  // within the record limit.
  if (line.size() > kRecordLimit || line.find('\n') != std::string_view::npos || !ValidUtf8(line)) return 0;
  auto fast = DecodeSessionRecord(line);
  auto general = DecodeSessionRecordGeneral(line);
  if (fast.ok() != general.ok()) abort();
  if (fast.ok() && !(fast.value() == general.value())) abort();
  return 0;
}
