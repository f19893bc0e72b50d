#include "sorvane/core/utf8.h"

namespace sorvane::text {

bool ValidUtf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    size_t len = ValidRuneLen(p, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendRune(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToValidUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid) out.append(s.substr(i, r.len));
    else AppendRune(out, kReplacement);
    i += r.len;
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    Rune r = DecodeRune(s, b);
    if (!IsUnicodeSpace(r.cp)) break;
    b += r.len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    Rune r = DecodeRune(s, start);
    if (start + r.len != e) {
      // The bytes before `e` are no whole character: the last byte stands alone.
      start = e - 1;
      r = DecodeRune(s, start);
    }
    if (!IsUnicodeSpace(r.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!IsUnicodeSpace(r.cp)) return false;
    i += r.len;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).len;
  return n;
}

std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (i + r.len > max_bytes) break;
    i += r.len;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view CutRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; n < max_runes && i < s.size(); n++) i += DecodeRune(s, i).len;
  return s.substr(0, i);
}

}  // namespace sorvane::text
