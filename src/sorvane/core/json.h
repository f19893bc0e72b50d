#pragma once
// The one JSON form of the system. Records describe their fields once, in
// declaration order, through a static `describe(self, visitor)`; the canonical
// encoder, the decoders, `Clone` and fingerprints all walk that description.
//
//   struct Project {
//     std::string id, alias, root;
//     template <class S, class V> static void describe(S& s, V& v) {
//       v("id", s.id); v("alias", s.alias); v("root", s.root);
//     }
//   };
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sorvane/core/result.h"
#include "sorvane/core/time.h"

namespace sorvane::json {

using Json = nlohmann::json;

enum class Omit { Never, Empty };
constexpr Omit omitempty = Omit::Empty;

// A list that remembers whether it is null (never set) or empty: the two are
// written differently ("null" and "[]") and both survive a copy.
template <class T>
class List {
 public:
  List() = default;
  List(std::initializer_list<T> items) : items_(items), null_(false) {}
  static List Empty() {
    List l;
    l.null_ = false;
    return l;
  }
  bool null() const { return null_; }
  void set_null() {
    items_.clear();
    null_ = true;
  }
  void clear() {
    items_.clear();
    null_ = false;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void push_back(T v) {
    null_ = false;
    items_.push_back(std::move(v));
  }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::vector<T>& items() {
    null_ = false;
    return items_;
  }
  const std::vector<T>& items() const { return items_; }
  bool operator==(const List&) const = default;

 private:
  std::vector<T> items_;
  bool null_ = true;
};

// Already-encoded canonical JSON text, embedded as is.
struct Raw {
  std::string text;
};

// A reply or payload built as a map: members are written in ascending key order.
using Object = std::map<std::string, Raw>;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  void RawText(std::string_view s) { out_ += s; }
  void Char(char c) { out_.push_back(c); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Canonical escaping of one string, quotes included.
void AppendString(std::string& out, std::string_view s);
// The length AppendString gives, without writing anything.
size_t EncodedSize(std::string_view s);
// Indents compact JSON with two spaces per level (the command line's form).
std::string Indent(std::string_view compact);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<List<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

template <class T>
void Encode(Writer& w, const T& v);
void EncodeJson(Writer& w, const Json& j);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (is_list<T>::value || is_vector<T>::value || is_map<T>::value) return v.empty();
  else return false;  // records and times are never "empty"
}

struct EncodeVisitor {
  Writer& w;
  bool first = true;
  template <class F>
  void operator()(const char* key, const F& value, Omit omit = Omit::Never) {
    if (omit == Omit::Empty && IsEmptyValue(value)) return;
    if (!first) w.Char(',');
    first = false;
    w.String(key);
    w.Char(':');
    Encode(w, value);
  }
};

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(v.Format());
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawText(v.text);
  } else if constexpr (std::is_same_v<T, Json>) {
    EncodeJson(w, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) Encode(w, *v);
    else w.Null();
  } else if constexpr (is_list<T>::value) {
    if (v.null()) {
      w.Null();
      return;
    }
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      Encode(w, e);
    }
    w.Char(']');
  } else if constexpr (is_vector<T>::value) {
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      Encode(w, e);
    }
    w.Char(']');
  } else if constexpr (is_map<T>::value) {
    w.Char('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      Encode(w, e);
    }
    w.Char('}');
  } else {
    w.Char('{');
    EncodeVisitor vis{w};
    T::describe(v, vis);
    w.Char('}');
  }
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Writer w(out);
  Encode(w, v);
  return out;
}

// Encodes into `out`, replacing its contents but keeping its capacity: large
// buffers reused this way skip the page faults of a fresh allocation.
template <class T>
void MarshalTo(std::string& out, const T& v) {
  out.clear();
  Writer w(out);
  Encode(w, v);
}

template <class T>
Raw ToRaw(const T& v) {
  return Raw{Marshal(v)};
}

// Decoding. In strict mode a member that the record does not define is an
// error (request bodies); otherwise it is ignored (the state file).
struct DecodeContext {
  DecodeContext() = default;
  explicit DecodeContext(bool strict_members) : strict(strict_members) {}
  bool strict = false;
  std::string error;
  std::string path;
  bool Fail(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }
};

std::string TypeName(const Json& j);

template <class T>
bool Decode(const Json& j, T& out, DecodeContext& ctx);

struct DecodeVisitor {
  const Json& obj;
  DecodeContext& ctx;
  size_t matched = 0;
  bool ok = true;
  template <class F>
  void operator()(const char* key, F& value, Omit = Omit::Never) {
    if (!ok) return;
    auto it = obj.find(key);
    if (it == obj.end()) return;
    matched++;
    std::string saved = ctx.path;
    ctx.path = saved.empty() ? std::string(key) : saved + "." + key;
    ok = Decode(*it, value, ctx);
    ctx.path = saved;
  }
};

struct KeyCollector {
  std::vector<std::string> keys;
  template <class F>
  void operator()(const char* key, F&, Omit = Omit::Never) {
    keys.emplace_back(key);
  }
};

inline bool TypeError(const Json& j, const char* want, DecodeContext& ctx) {
  return ctx.Fail("cannot decode " + TypeName(j) + " into " + (ctx.path.empty() ? std::string("value") : "\"" + ctx.path + "\"") +
                  " of type " + want);
}

template <class I>
bool DecodeInt(const Json& j, I& out, DecodeContext& ctx) {
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(j, "integer in range", ctx);
    out = static_cast<I>(v);
    return true;
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return TypeError(j, "integer in range", ctx);
    out = static_cast<I>(v);
    return true;
  }
  return TypeError(j, "integer", ctx);
}

template <class T>
bool Decode(const Json& j, T& out, DecodeContext& ctx) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Decode(j, *out, ctx);
  } else if constexpr (is_list<T>::value || is_vector<T>::value) {
    if (j.is_null()) {
      if constexpr (is_list<T>::value) out.set_null();
      else out.clear();
      return true;
    }
    if (!j.is_array()) return TypeError(j, "array", ctx);
    out.clear();
    auto& items = [&]() -> auto& {
      if constexpr (is_list<T>::value) return out.items();
      else return out;
    }();
    items.reserve(j.size());
    for (const auto& e : j) {
      items.emplace_back();
      if (!Decode(e, items.back(), ctx)) return false;
    }
    return true;
  } else if constexpr (is_map<T>::value) {
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_object()) return TypeError(j, "object", ctx);
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!Decode(it.value(), out[it.key()], ctx)) return false;
    }
    return true;
  } else {
    // Scalars and records: null leaves the value as it was.
    if (j.is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeError(j, "string", ctx);
      out = j.get_ref<const std::string&>();
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeError(j, "boolean", ctx);
      out = j.get<bool>();
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      return DecodeInt(j, out, ctx);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return TypeError(j, "number", ctx);
      out = j.get<double>();
      return true;
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return TypeError(j, "time", ctx);
      auto t = Time::Parse(j.get_ref<const std::string&>());
      if (!t) return ctx.Fail("cannot parse " + j.dump() + " as an RFC 3339 time");
      out = *t;
      return true;
    } else {
      if (!j.is_object()) return TypeError(j, "object", ctx);
      DecodeVisitor vis{j, ctx};
      T::describe(out, vis);
      if (!vis.ok) return false;
      if (ctx.strict && vis.matched != j.size()) {
        KeyCollector kc;
        T::describe(out, kc);
        for (auto it = j.begin(); it != j.end(); ++it) {
          bool known = false;
          for (const auto& k : kc.keys) known = known || k == it.key();
          if (!known) return ctx.Fail("unknown field \"" + it.key() + "\"");
        }
      }
      return true;
    }
  }
}

// Parses a whole text holding one JSON value (trailing data is an error).
Result<Json> Parse(std::string_view text);

// Decodes `text` onto `out` (whose current values serve as defaults).
template <class T>
Status Unmarshal(std::string_view text, T& out, bool strict = false) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  DecodeContext ctx(strict);
  if (!Decode(parsed.value(), out, ctx)) return Err(ctx.error);
  return {};
}

// Replaces each invalid UTF-8 byte by U+FFFD, as a trip through the JSON
// form does; true when anything changed.
bool SanitizeUtf8(std::string& s);

// After a plain copy, makes the copy what a trip through the JSON form would
// give: omitted empty members are reset to zero and strings are made valid
// UTF-8. Everything else survives the JSON form unchanged.
struct NormalizeVisitor {
  template <class F>
  void operator()(const char*, F& value, Omit omit = Omit::Never);
};

template <class T>
void Normalize(T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    SanitizeUtf8(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    auto parsed = Parse(Marshal(v));
    v = parsed.ok() ? std::move(parsed.value()) : Json();
  } else if constexpr (is_optional<T>::value) {
    if (v) Normalize(*v);
  } else if constexpr (is_list<T>::value) {
    if (!v.null())
      for (auto& e : v.items()) Normalize(e);
  } else if constexpr (is_vector<T>::value) {
    for (auto& e : v) Normalize(e);
  } else if constexpr (is_map<T>::value) {
    T fixed;
    bool changed = false;
    for (auto& [k, e] : v) {
      std::string key = k;
      changed = SanitizeUtf8(key) || changed;
      Normalize(e);
      fixed[key] = e;
    }
    if (changed) v = std::move(fixed);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Time> || std::is_same_v<T, Raw>) {
  } else {
    NormalizeVisitor vis;
    T::describe(v, vis);
  }
}

template <class F>
void NormalizeVisitor::operator()(const char*, F& value, Omit omit) {
  if (omit == Omit::Empty && IsEmptyValue(value)) {
    value = F{};
    return;
  }
  Normalize(value);
}

// A deep copy that carries exactly what the JSON form carries (as if encoded
// and decoded again), made by copying and normalising rather than by a
// parse: copies are taken under the engine lock.
template <class T>
T Clone(const T& v) {
  T out = v;
  Normalize(out);
  return out;
}

// The literal trip through the JSON form, kept to check Clone against.
template <class T>
T CloneThroughJson(const T& v) {
  // Records have zero-valued members (defaults live in constructors such as
  // DefaultState), so decoding onto a fresh value adds nothing of its own.
  T out{};
  auto st = Unmarshal(Marshal(v), out);
  (void)st;  // our own canonical output always decodes
  return out;
}

// Length of the first JSON value in `text` (after leading white space), or
// npos when the value does not end inside `text`. Only brackets and strings
// are tracked; the value itself is validated by the parser.
size_t FirstValueEnd(std::string_view text);

bool IsJsonSpace(char c);

}  // namespace sorvane::json
