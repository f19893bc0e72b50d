#pragma once
// UTF-8 and Unicode white space: one decoder for every caller.
//
// Invalid input (a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF, a sequence cut short) decodes one byte at a time as
// U+FFFD, the way Go's and the browsers' decoders do, so every caller agrees
// on where characters begin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane::text {

struct Rune {
  char32_t cp;   // the code point, or U+FFFD for an invalid byte
  uint8_t len;   // bytes taken: 1 to 4 (1 for an invalid byte)
  bool valid;    // false when the byte at the position starts no valid sequence
};

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence at `i`, or 0 when the byte starts none.
// (Inline: the readers call it for every character they scan.)
inline size_t ValidRuneLen(const unsigned char* s, size_t i, size_t n) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return i + 1 < n && (s[i + 1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = s[i + 1];
    if ((c1 & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = s[i + 1];
    if ((c1 & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 || (s[i + 3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The character at byte `i` (which must be < s.size()).
inline Rune DecodeRune(std::string_view s, size_t i) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[i];
  if (c < 0x80) return {c, 1, true};
  size_t len = ValidRuneLen(p, i, s.size());
  switch (len) {
    case 2:
      return {static_cast<char32_t>(((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu)), 2, true};
    case 3:
      return {static_cast<char32_t>(((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu)), 3, true};
    case 4:
      return {static_cast<char32_t>(((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                                    (p[i + 3] & 0x3Fu)),
              4, true};
    default:
      return {kReplacement, 1, false};
  }
}

bool ValidUtf8(std::string_view s);
// Every invalid byte replaced with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values
// out of range).
void AppendRune(std::string& out, char32_t cp);

// The Unicode White_Space property (Go's unicode.IsSpace).
bool IsUnicodeSpace(char32_t r);
// Without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Only white space (the empty text included).
bool IsBlank(std::string_view s);
// Number of characters (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that does not end inside a
// valid character.
std::string_view CutBytes(std::string_view s, size_t max_bytes);
// The first `max_runes` characters.
std::string_view CutRunes(std::string_view s, size_t max_runes);

}  // namespace sorvane::text
