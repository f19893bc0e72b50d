#pragma once
// Reading JSON text straight into records, without a tree in between: the
// state file holds tens of megabytes of text, read at every start, and a
// tree costs an allocation per value and a second copy of every string.
//
// The reader takes the common, valid forms only. Anything else (a syntax
// fault, a type that does not fit, a member given twice, a number with a
// fraction or beyond 64 bits, a lone surrogate escape, a byte-order mark)
// makes it give up, and the text then goes through Unmarshal, so what a text
// decodes to, and the error a bad text gets, are always Unmarshal's.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "sorvane/core/json.h"

namespace sorvane::json {

namespace direct {

class Reader {
 public:
  Reader(std::string_view text, bool strict)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), strict_(strict) {}

  bool strict() const { return strict_; }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }
  // The next byte after white space, or 0 at the end.
  unsigned char Peek() {
    Space();
    return p_ < end_ ? *p_ : 0;
  }
  bool Take(unsigned char c) {
    if (Peek() != c) return false;
    p_++;
    return true;
  }
  bool Null() { return Word("null", 4); }
  bool Bool(bool& out) {
    if (Word("true", 4)) out = true;
    else if (Word("false", 5)) out = false;
    else return false;
    return true;
  }
  // A whole number without fraction or exponent; `negative` with its
  // magnitude (at most 2^63 then).
  bool Integer(bool& negative, uint64_t& magnitude);
  // A string at the next byte into `out`, escapes decoded.
  bool String(std::string& out);
  // A member name, valid until the next call.
  bool Key(std::string_view& key);
  // Checks and passes over one value of any kind.
  bool Skip();

 private:
  bool Word(const char* w, size_t n) {
    Space();
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool StringInto(std::string& buf, size_t& len);

  const unsigned char* p_;
  const unsigned char* end_;
  bool strict_;
  std::string scratch_;
  std::string key_;
};

template <class T>
bool Read(Reader& r, T& out);

template <class I>
bool ReadInteger(Reader& r, I& out) {
  bool negative = false;
  uint64_t m = 0;
  if (!r.Integer(negative, m)) return false;
  if (negative) {
    if constexpr (std::is_signed_v<I>) {
      // The magnitude of the smallest value is one more than the largest.
      const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<I>::max()) + 1;
      if (m > limit) return false;
      out = m == limit ? std::numeric_limits<I>::min() : static_cast<I>(-static_cast<int64_t>(m));
      return true;
    } else {
      if (m != 0) return false;
      out = 0;
      return true;
    }
  }
  if (m > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
  out = static_cast<I>(m);
  return true;
}

struct FieldReader {
  Reader& r;
  std::string_view key;
  uint64_t& seen;
  int index = 0;
  bool matched = false;
  bool ok = true;
  template <class F>
  void operator()(const char* name, F& value, Omit = Omit::Never) {
    const int i = index++;
    if (matched || !ok) return;
    if (key.size() != std::char_traits<char>::length(name) || key != name) return;
    matched = true;
    // A member given twice is left to the tree reader (the last one wins
    // there, as a whole).
    if (i >= 64 || (seen >> i) & 1) {
      ok = false;
      return;
    }
    seen |= uint64_t{1} << i;
    ok = Read(r, value);
  }
};

template <class T>
bool Read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, Json> || std::is_floating_point_v<T> || std::is_same_v<T, Raw>) {
    return false;  // left to the tree reader
  } else if constexpr (is_optional<T>::value) {
    if (r.Null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Read(r, *out);
  } else if constexpr (is_list<T>::value || is_vector<T>::value) {
    if (r.Null()) {
      if constexpr (is_list<T>::value) out.set_null();
      else out.clear();
      return true;
    }
    if (!r.Take('[')) return false;
    out.clear();
    auto& items = [&]() -> auto& {
      if constexpr (is_list<T>::value) return out.items();
      else return out;
    }();
    if (r.Take(']')) return true;
    do {
      items.emplace_back();
      if (!Read(r, items.back())) return false;
    } while (r.Take(','));
    return r.Take(']');
  } else if constexpr (is_map<T>::value) {
    if (r.Null()) {
      out.clear();
      return true;
    }
    if (!r.Take('{')) return false;
    out.clear();
    if (r.Take('}')) return true;
    do {
      std::string_view key;
      if (!r.Key(key) || !r.Take(':')) return false;
      auto [it, fresh] = out.try_emplace(std::string(key));
      if (!fresh || !Read(r, it->second)) return false;
    } while (r.Take(','));
    return r.Take('}');
  } else {
    // Scalars and records: null leaves the value as it was.
    if (r.Null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
      return r.String(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      return r.Bool(out);
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(r, out);
    } else if constexpr (std::is_same_v<T, Time>) {
      std::string text;
      if (!r.String(text)) return false;
      auto t = Time::Parse(text);
      if (!t) return false;
      out = *t;
      return true;
    } else {
      if (!r.Take('{')) return false;
      if (r.Take('}')) return true;
      uint64_t seen = 0;
      do {
        std::string_view key;
        if (!r.Key(key) || !r.Take(':')) return false;
        FieldReader f{r, key, seen};
        T::describe(out, f);
        if (!f.ok) return false;
        if (!f.matched && (r.strict() || !r.Skip())) return false;
      } while (r.Take(','));
      return r.Take('}');
    }
  }
}

}  // namespace direct

// Decodes `text` onto `out` exactly as Unmarshal does (same result, same
// error), reading straight into the records whenever the text allows.
template <class T>
Status UnmarshalDirect(std::string_view text, T& out, bool strict = false) {
  T defaults = out;
  {
    direct::Reader r(text, strict);
    if (direct::Read(r, out) && r.AtEnd()) return {};
  }
  out = std::move(defaults);
  return Unmarshal(text, out, strict);
}

}  // namespace sorvane::json
