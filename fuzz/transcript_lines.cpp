// The transcript line scanner against the general JSON parser: the fast path
// of DecodeSessionRecord must agree with DecodeSessionRecordGeneral, which
// reads the same line through nlohmann-json alone, on every line. The same
// bytes then go through the text rules as a message would: escape sequences
// and controls never survive the clean-up, and its output stays valid text.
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

  std::string cleaned = CleanSessionText(line);
  if (!ValidUtf8(cleaned)) abort();
  for (unsigned char c : cleaned)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) abort();
  // Only to run them over odd text; their answers have no simple rule.
  volatile bool injected = InjectedUserText(cleaned);
  volatile bool runtime = RuntimeSessionEnvelope(cleaned);
  (void)injected;
  (void)runtime;
  return 0;
}
