#include "sorvane/core/json.h"

#include "sorvane/core/hex.h"
#include "sorvane/core/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "sorvane/core/scan.h"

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

// The escape of each ASCII byte that needs one, padded to eight bytes so it
// is stored with one move; its length beside it.
struct Escape {
  char text[8];
  unsigned char len;
};
constexpr Escape MakeEscape(unsigned char c) {
  Escape e{{'\\', 'u', '0', '0', hex::kDigits[c >> 4], hex::kDigits[c & 15], 0, 0}, 6};
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: break;
  }
  if (short_form) e = Escape{{'\\', short_form, 0, 0, 0, 0, 0, 0}, 2};
  return e;
}
struct EscapeTable {
  Escape e[128];
  constexpr EscapeTable() : e{} {
    for (int c = 0; c < 128; c++) e[c] = MakeEscape(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscapes;

using text::ValidRuneLen;

}  // namespace

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass writing straight into the string. Room for every byte plain, plus
// a block's overrun, is made up front, so plain text costs a 16-byte scan and
// a 16-byte store (stored whole, then overwritten from the first byte that
// needs an escape); room grows only when escapes need more.
void AppendString(std::string& out, std::string_view sv) {
  // The closing quote, a whole block stored past the end of the text, and
  // one escape or character.
  constexpr size_t kPad = scan::kBlock + 8;
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  size_t w = out.size();
  size_t cap = w + 1 + n + kPad;
  out.resize(cap);
  char* o = out.data();
  o[w++] = '"';
  size_t i = 0;
  for (;;) {
    if (n - i >= scan::kBlock) {
      std::memcpy(o + w, s + i, scan::kBlock);
      size_t k = scan::FirstToEscape(s + i);
      w += k;
      i += k;
      if (k == scan::kBlock) continue;
    } else {
      while (i < n && !kSpecial[s[i]]) o[w++] = static_cast<char>(s[i++]);
      if (i == n) break;
    }
    const unsigned char c = s[i];
    if (c >= 0x80) {
      size_t len = ValidRuneLen(s, i, n);
      if (len > 0) {
        std::memcpy(o + w, s + i, len);
        w += len;
        i += len;
        continue;
      }
    }
    // One byte becomes up to six: keep the room for what is left.
    if (cap - w < (n - i) + kPad + 6) {
      cap += (n - i) / 2 + kPad + 64;
      out.resize(cap);
      o = out.data();
    }
    if (c >= 0x80) {
      std::memcpy(o + w, "\\ufffd", 6);
      w += 6;
    } else {
      const Escape& e = kEscapes.e[c];
      std::memcpy(o + w, e.text, 8);
      w += e.len;
    }
    i++;
  }
  o[w++] = '"';
  out.resize(w);
}

size_t EncodedSize(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  size_t size = 2 + n;
  size_t i = 0;
  while (i < n) {
    if (n - i >= scan::kBlock) {
      const size_t k = scan::FirstToEscape(s + i);
      i += k;
      if (k == scan::kBlock) continue;
    } else {
      while (i < n && !kSpecial[s[i]]) i++;
      if (i == n) break;
    }
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const size_t len = ValidRuneLen(s, i, n);
      if (len > 0) {
        i += len;
        continue;
      }
      size += 5;  // \ufffd
    } else {
      size += kEscapes.e[c].len - 1u;
    }
    i++;
  }
  return size;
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

namespace {

int HexQuad(std::string_view t, size_t i) {
  if (i + 4 > t.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    int d = hex::Value(t[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A "\uXXXX" escape of a UTF-16 surrogate without its partner is valid JSON
// text but names no character; the parser refuses the whole value for it.
// Such escapes decode as U+FFFD instead, as in Go's and the browsers'
// decoders, so one odd string in a request or a cloud reply is not fatal.
// Backslashes stand only inside strings in valid JSON, so no string
// tracking is needed: elsewhere the parser refuses the text anyway.
// Nothing is copied when no lone surrogate is found.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view t) {
  std::optional<std::string> out;
  size_t copied = 0;
  for (size_t i = t.find('\\'); i != std::string_view::npos && i + 1 < t.size(); i = t.find('\\', i)) {
    if (t[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int unit = HexQuad(t, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF && i + 8 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
      int low = HexQuad(t, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(t.substr(copied, i - copied));
    out->append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (out) out->append(t.substr(copied));
  return out;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    if (auto fixed = ReplaceLoneSurrogates(text)) return Json::parse(fixed->begin(), fixed->end());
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
