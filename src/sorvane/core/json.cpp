#include "sorvane/core/json.h"

#include "sorvane/core/hex.h"
#include "sorvane/core/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace sorvane::json {
namespace {

// Bytes that leave the fast path: controls, quote, backslash, the three HTML
// characters and every non-ASCII byte (which needs UTF-8 validation).
constexpr bool kSpecial[256] = {
#define S1(i) ((i) < 0x20 || (i) == '"' || (i) == '\\' || (i) == '<' || (i) == '>' || (i) == '&' || (i) >= 0x80)
#define S4(i) S1(i), S1(i + 1), S1(i + 2), S1(i + 3)
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
#define S64(i) S16(i), S16(i + 16), S16(i + 32), S16(i + 48)
    S64(0), S64(64), S64(128), S64(192)
#undef S64
#undef S16
#undef S4
#undef S1
};

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
using text::ValidRuneLen;


// Eight bytes at a time: true when any of them leaves the fast path.
inline bool Special8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t m = ((x - kOnes * 0x20) & ~x & kHigh)  // a control byte
               | (x & kHigh)                       // a non-ASCII byte
               | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) | has_zero(x ^ (kOnes * '<')) |
               has_zero(x ^ (kOnes * '>')) | has_zero(x ^ (kOnes * '&'));
  return m != 0;
}

// Index of the first byte at or after `i` that needs a closer look.
inline size_t SkipPlain(const unsigned char* s, size_t i, size_t n) {
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    if (Special8(x)) break;
    i += 8;
  }
  while (i < n && !kSpecial[s[i]]) i++;
  return i;
}

}  // namespace

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass writing straight into the string: room for the plain bytes is
// made up front and grown only when escapes need more, so plain text (the
// bulk of prompts and output) costs a word-at-a-time scan and a copy.
void AppendString(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  size_t w = out.size();
  out.resize(w + n + 8);
  auto ensure = [&](size_t need, size_t i) {
    if (w + need <= out.size()) return;
    out.resize(out.size() + need + (n - i) / 2 + 64);
  };
  out[w++] = '"';
  size_t start = 0;
  for (size_t i = SkipPlain(s, 0, n); i < n; i = SkipPlain(s, i, n)) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t len = ValidRuneLen(s, i, n);
      if (len > 0) {
        i += len;
        continue;
      }
    }
    size_t chunk = i - start;
    ensure(chunk + 6, i);
    char* p = out.data() + w;
    std::memcpy(p, s + start, chunk);
    p += chunk;
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        if (c >= 0x80) {
          std::memcpy(p, "ufffd", 5);
        } else {
          p[0] = 'u';
          p[1] = '0';
          p[2] = '0';
          p[3] = hex::kDigits[c >> 4];
          p[4] = hex::kDigits[c & 15];
        }
        p += 5;
    }
    w = static_cast<size_t>(p - out.data());
    i++;
    start = i;
  }
  size_t chunk = n - start;
  ensure(chunk + 1, n);
  std::memcpy(out.data() + w, s + start, chunk);
  w += chunk;
  out[w++] = '"';
  out.resize(w);
}

void Writer::String(std::string_view s) { AppendString(out_, s); }

bool SanitizeUtf8(std::string& str) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t n = str.size();
  size_t i = 0;
  // Fast path: valid text is left alone.
  while (i < n) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    size_t len = ValidRuneLen(s, i, n);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return false;
  std::string out(str, 0, i);
  while (i < n) {
    size_t len = s[i] < 0x80 ? 1 : ValidRuneLen(s, i, n);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      i++;
    } else {
      out.append(str, i, len);
      i += len;
    }
  }
  str = std::move(out);
  return true;
}

void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for these; null is the least surprising stand-in.
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Two-digit negative exponents lose their leading zero: 1e-07 is 1e-7.
    size_t n = static_cast<size_t>(r.ptr - buf);
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out_.append(buf, n);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}

void EncodeJson(Writer& w, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: w.Null(); break;
    case Json::value_t::boolean: w.Bool(j.get<bool>()); break;
    case Json::value_t::number_integer: w.Int(j.get<int64_t>()); break;
    case Json::value_t::number_unsigned: w.Uint(j.get<uint64_t>()); break;
    case Json::value_t::number_float: w.Double(j.get<double>()); break;
    case Json::value_t::string: w.String(j.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      w.Char('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) w.Char(',');
        first = false;
        EncodeJson(w, e);
      }
      w.Char(']');
      break;
    }
    case Json::value_t::object: {
      // nlohmann's default object is a std::map: keys come out sorted.
      w.Char('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) w.Char(',');
        first = false;
        w.String(it.key());
        w.Char(':');
        EncodeJson(w, it.value());
      }
      w.Char('}');
      break;
    }
    default: w.Null();
  }
}

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + j.dump();
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    auto p = msg.find("] ");
    if (msg.rfind("[json.exception", 0) == 0 && p != std::string::npos) msg = msg.substr(p + 2);
    return Err(msg);
  }
}

size_t FirstValueEnd(std::string_view t) {
  size_t i = 0, n = t.size();
  while (i < n && IsJsonSpace(t[i])) i++;
  if (i == n) return std::string_view::npos;
  char c = t[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_str = false;
    for (; i < n; i++) {
      char d = t[i];
      if (in_str) {
        if (d == '\\') i++;
        else if (d == '"') {
          in_str = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (d == '"') in_str = true;
      else if (d == '{' || d == '[') depth++;
      else if (d == '}' || d == ']') {
        depth--;
        if (depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A scalar ends at white space or a structural character; one that runs to
  // the end of the text may be cut short, so it has not provably ended.
  for (; i < n; i++) {
    char d = t[i];
    if (IsJsonSpace(d) || d == ',' || d == ']' || d == '}' || d == '{' || d == '[' || d == '"' || d == ':') return i;
  }
  return std::string_view::npos;
}

std::string Indent(std::string_view src) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < src.size(); i++) {
    char c = src[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        out.append(src.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < src.size() && src[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          i++;
          break;
        }
        out.push_back(c);
        depth++;
        newline(depth);
        break;
      }
      case '}':
      case ']':
        depth--;
        newline(depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(depth);
        break;
      case ':': out += ": "; break;
      default:
        if (!IsJsonSpace(c)) out.push_back(c);
    }
  }
  return out;
}

}  // namespace sorvane::json
