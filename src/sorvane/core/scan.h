#pragma once
// Sixteen bytes at a time: where the first byte of a block that the JSON
// writer or reader must look at sits. The state file is mostly long texts
// (prompts, terminal output) in which such bytes are a few percent, so the
// speed of both directions is the speed of this scan.
//
// SSE2 on x86-64 and NEON on ARM64 are part of the base instruction sets, so
// no check at run time is needed; elsewhere eight bytes are judged at once
// in a general-purpose register.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define SORVANE_SCAN_SSE2 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define SORVANE_SCAN_NEON 1
#endif

namespace sorvane::scan {

constexpr size_t kBlock = 16;

#if !defined(SORVANE_SCAN_SSE2) && !defined(SORVANE_SCAN_NEON)
namespace detail {
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
// High bit of each byte equal to `b`; exact for the lowest such byte, which
// is all a search for the first one needs.
inline uint64_t Equal(uint64_t x, unsigned char b) {
  uint64_t v = x ^ (kOnes * b);
  return (v - kOnes) & ~v & kHigh;
}
// Bytes below 0x20 or from 0x80 on (controls and every non-ASCII byte).
inline uint64_t ControlOrHigh(uint64_t x) { return ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh); }
inline size_t First8(uint64_t m) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<size_t>(__builtin_ctzll(m)) / 8;
#else
  for (size_t k = 0; k < 8; k++)
    if ((m >> (56 - 8 * k)) & 0x80) return k;
  return 8;
#endif
}
template <class Mask>
inline size_t First16(const unsigned char* p, Mask mask) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  if (uint64_t m = mask(a)) return First8(m);
  if (uint64_t m = mask(b)) return 8 + First8(m);
  return kBlock;
}
}  // namespace detail
#endif

#if defined(SORVANE_SCAN_NEON)
namespace detail {
// Four bits per byte, in order: the usual stand-in for x86's movemask.
inline uint64_t Nibbles(uint8x16_t v) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(v), 4)), 0);
}
inline size_t FirstOf(uint8x16_t v) {
  uint64_t m = Nibbles(v);
  return m ? static_cast<size_t>(__builtin_ctzll(m)) / 4 : kBlock;
}
}  // namespace detail
#endif

// The first of the 16 bytes at `p` that the canonical writer cannot copy as
// it is: a control byte, '"', '\\', '<', '>', '&', or any byte from 0x80 on
// (which must be checked as UTF-8). kBlock when there is none.
inline size_t FirstToEscape(const unsigned char* p) {
#if defined(SORVANE_SCAN_SSE2)
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: bytes from 0x80 on are negative, so one comparison finds them
  // together with the controls.
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
  return bits ? static_cast<size_t>(__builtin_ctz(bits)) : kBlock;
#elif defined(SORVANE_SCAN_NEON)
  uint8x16_t x = vld1q_u8(p);
  uint8x16_t m = vorrq_u8(vcltq_u8(x, vdupq_n_u8(0x20)), vcgeq_u8(x, vdupq_n_u8(0x80)));
  m = vorrq_u8(m, vceqq_u8(x, vdupq_n_u8('"')));
  m = vorrq_u8(m, vceqq_u8(x, vdupq_n_u8('\\')));
  m = vorrq_u8(m, vceqq_u8(x, vdupq_n_u8('<')));
  m = vorrq_u8(m, vceqq_u8(x, vdupq_n_u8('>')));
  m = vorrq_u8(m, vceqq_u8(x, vdupq_n_u8('&')));
  return detail::FirstOf(m);
#else
  return detail::First16(p, [](uint64_t x) {
    return detail::ControlOrHigh(x) | detail::Equal(x, '"') | detail::Equal(x, '\\') | detail::Equal(x, '<') |
           detail::Equal(x, '>') | detail::Equal(x, '&');
  });
#endif
}

// The first of the 16 bytes at `p` that a reader of a JSON string must look
// at: the closing '"', a '\\', a control byte (refused inside strings), or a
// byte from 0x80 on (checked as UTF-8). kBlock when there is none.
inline size_t FirstInString(const unsigned char* p) {
#if defined(SORVANE_SCAN_SSE2)
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
  return bits ? static_cast<size_t>(__builtin_ctz(bits)) : kBlock;
#elif defined(SORVANE_SCAN_NEON)
  uint8x16_t x = vld1q_u8(p);
  uint8x16_t m = vorrq_u8(vcltq_u8(x, vdupq_n_u8(0x20)), vcgeq_u8(x, vdupq_n_u8(0x80)));
  m = vorrq_u8(m, vceqq_u8(x, vdupq_n_u8('"')));
  m = vorrq_u8(m, vceqq_u8(x, vdupq_n_u8('\\')));
  return detail::FirstOf(m);
#else
  return detail::First16(
      p, [](uint64_t x) { return detail::ControlOrHigh(x) | detail::Equal(x, '"') | detail::Equal(x, '\\'); });
#endif
}

}  // namespace sorvane::scan
