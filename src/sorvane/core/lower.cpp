#include "sorvane/core/lower.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "sorvane/core/utf8.h"

namespace sorvane::text {
namespace {

utf8proc_int32_t LowerCodepoint(utf8proc_int32_t c, void*) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  c = utf8proc_tolower(c);
  return c == 0x3C2 ? 0x3C3 : c;
}

void LowerAscii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

}  // namespace

std::string Lower(std::string_view s) {
  // Most names, addresses and messages are ASCII, which is already in NFC.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    LowerAscii(out);
    return out;
  }
  std::string valid = ToValidUtf8(s);
  utf8proc_uint8_t* mapped = nullptr;
  // The mapping runs on each character before the canonical decomposition,
  // so both the mapped and the decomposed forms are composed again.
  utf8proc_ssize_t n = utf8proc_map_custom(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                           static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                           static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE),
                                           LowerCodepoint, nullptr);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (n < 0) {
    // Only a failed allocation gets here (the text is valid UTF-8): the
    // ASCII letters at least are lowered.
    LowerAscii(valid);
    return valid;
  }
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
}

}  // namespace sorvane::text
