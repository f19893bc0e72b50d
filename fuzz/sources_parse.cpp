// The parser of JXA script output. Whatever the bytes, it gives either a
// result within every bound, which reads back to itself when written in the
// script's own form, or a read error carrying a state word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorvane/core/json.h"
#include "sorvane/sources/reader.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  auto r = sources::ParseNativeMetadata(output);
  if (!r.ok()) {
    if (NativeReadState(r.error()).empty()) abort();
    return 0;
  }
  NativeMetadataResult result = r.value();
  if (result.records.null() || result.records.size() > sources::kRecordsPerRead) abort();
  if (!sources::ValidateMetadata(result).ok()) abort();
  std::string again = "{\"records\":" + json::Marshal(result.records) +
                      ",\"truncated\":" + (result.truncated ? "true" : "false") + "}";
  auto back = sources::ParseNativeMetadata(again);
  if (!back.ok() || !(back->records == result.records) || back->truncated != result.truncated) abort();
  return 0;
}
