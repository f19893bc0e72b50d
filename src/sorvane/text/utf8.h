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

// The character at byte `i` (which must be < s.size()).
Rune DecodeRune(std::string_view s, size_t i);
// Length of the valid sequence at `i`, or 0 when the byte starts none.
size_t ValidRuneLen(const unsigned char* s, size_t i, size_t n);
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
