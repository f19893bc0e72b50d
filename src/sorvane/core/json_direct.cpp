#include "sorvane/core/json_direct.h"

#include <vector>

#include "sorvane/core/hex.h"
#include "sorvane/core/scan.h"
#include "sorvane/core/utf8.h"

namespace sorvane::json::direct {
namespace {

int Hex4(const unsigned char* p) {
  int v = 0;
  for (int k = 0; k < 4; k++) {
    int d = hex::Value(static_cast<char>(p[k]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes the UTF-8 form of a code point (no surrogates reach here) at `o`;
// returns its length.
size_t PutRune(char* o, uint32_t cp) {
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | (cp >> 6));
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (cp >> 12));
    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (cp >> 18));
  o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

bool Reader::Integer(bool& negative, uint64_t& magnitude) {
  Space();
  const unsigned char* p = p_;
  negative = p < end_ && *p == '-';
  if (negative) p++;
  if (p == end_ || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  if (*p == '0') {
    p++;
  } else {
    while (p < end_ && *p >= '0' && *p <= '9') {
      const uint64_t d = *p - '0';
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      p++;
    }
  }
  // Fractions and exponents make a floating-point number, which no whole
  // number field takes.
  if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  if (negative && v > (uint64_t{1} << 63)) return false;
  magnitude = v;
  p_ = p;
  return true;
}

// Decodes the string at p_ (its opening quote) into buf[0..len). Plain runs
// are copied sixteen bytes at a time: the block is stored whole, and the
// write position then moves only as far as its first byte to look at.
bool Reader::StringInto(std::string& buf, size_t& len) {
  if (Peek() != '"') return false;
  const unsigned char* p = p_ + 1;
  // Room for a whole block and one decoded character past the write position.
  constexpr size_t kRoom = scan::kBlock + 8;
  if (buf.size() < 256) buf.resize(256);
  size_t w = 0;
  for (;;) {
    if (buf.size() - w < kRoom) buf.resize(buf.size() * 2);
    char* o = buf.data();
    if (end_ - p >= static_cast<ptrdiff_t>(scan::kBlock)) {
      std::memcpy(o + w, p, scan::kBlock);
      const size_t k = scan::FirstInString(p);
      w += k;
      p += k;
      if (k == scan::kBlock) continue;
    } else {
      while (p < end_ && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') {
        if (buf.size() - w < kRoom) {
          buf.resize(buf.size() * 2);
          o = buf.data();
        }
        o[w++] = static_cast<char>(*p++);
      }
      if (p == end_) return false;
    }
    const unsigned char c = *p;
    if (c == '"') {
      p_ = p + 1;
      len = w;
      return true;
    }
    if (c < 0x20) return false;  // raw control bytes are not JSON
    if (c >= 0x80) {
      const size_t n = text::ValidRuneLen(p, 0, static_cast<size_t>(end_ - p));
      if (n == 0) return false;
      std::memcpy(o + w, p, n);
      w += n;
      p += n;
      continue;
    }
    // A backslash.
    if (end_ - p < 2) return false;
    char one = 0;
    switch (p[1]) {
      case '"': one = '"'; break;
      case '\\': one = '\\'; break;
      case '/': one = '/'; break;
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (p[1] != 'u') {
      o[w++] = one;
      p += 2;
      continue;
    }
    if (end_ - p < 6) return false;
    const int unit = Hex4(p + 2);
    if (unit < 0) return false;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A pair is one character; a surrogate on its own names none, and is
      // left to the tree reader (which reads it as U+FFFD).
      if (unit > 0xDBFF || end_ - p < 12 || p[6] != '\\' || p[7] != 'u') return false;
      const int low = Hex4(p + 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      w += PutRune(o + w, cp);
      p += 12;
      continue;
    }
    w += PutRune(o + w, static_cast<uint32_t>(unit));
    p += 6;
  }
}

bool Reader::String(std::string& out) {
  size_t len = 0;
  if (!StringInto(scratch_, len)) return false;
  out.assign(scratch_.data(), len);
  return true;
}

bool Reader::Key(std::string_view& key) {
  size_t len = 0;
  if (!StringInto(key_, len)) return false;
  key = std::string_view(key_.data(), len);
  return true;
}

// Without recursion: nesting is only counted, so no depth of brackets can
// exhaust the stack.
bool Reader::Skip() {
  std::vector<char> open;  // '{' or '['
  for (;;) {
    // A value.
    const unsigned char c = Peek();
    if (c == '{' || c == '[') {
      p_++;
      if (Take(c == '{' ? '}' : ']')) {
        // Empty: the value is complete.
      } else {
        open.push_back(static_cast<char>(c));
        if (c == '{') {
          std::string_view key;
          if (!Key(key) || !Take(':')) return false;
        }
        continue;
      }
    } else if (c == '"') {
      size_t len = 0;
      if (!StringInto(scratch_, len)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool negative = false;
      uint64_t m = 0;
      if (!Integer(negative, m)) return false;
    } else {
      bool b = false;
      if (!Null() && !Bool(b)) return false;
    }
    // After a complete value: the next member or element, or the ends of
    // the containers that are complete now.
    for (;;) {
      if (open.empty()) return true;
      const char kind = open.back();
      if (Take(',')) {
        if (kind == '{') {
          std::string_view key;
          if (!Key(key) || !Take(':')) return false;
        }
        break;
      }
      if (!Take(kind == '{' ? '}' : ']')) return false;
      open.pop_back();
    }
  }
}

}  // namespace sorvane::json::direct
