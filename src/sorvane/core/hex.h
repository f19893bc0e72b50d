#pragma once
// Hexadecimal digits, both ways.
#include <cstddef>
#include <string>

namespace sorvane::hex {

inline constexpr char kDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit (either case), or -1.
inline int Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case digits of `n` bytes.
inline std::string Encode(const unsigned char* b, size_t n) {
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

}  // namespace sorvane::hex
