#pragma once
// Errors are values that carry the exact sentence the user will read.
// Sentinel errors (those callers must recognise) carry a tag and are compared
// by identity, never by text.
#include <cassert>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sorvane {

struct ErrorTag {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, const ErrorTag* tag = nullptr) : text_(std::move(text)), tag_(tag) {}
  const std::string& text() const { return text_; }
  const ErrorTag* tag() const { return tag_; }
  // True when this error is the given sentinel (same tag), whatever the text.
  bool is(const Error& sentinel) const { return tag_ != nullptr && tag_ == sentinel.tag_; }

 private:
  std::string text_;
  const ErrorTag* tag_ = nullptr;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Error Err(std::string text) { return Error(std::move(text)); }

// "op path: reason", the way the system reports a failed call.
inline Error SysError(const std::string& op, const std::string& path, int err) {
  std::string reason = strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(tolower(static_cast<unsigned char>(reason[0])));
  return Err(op + " " + path + ": " + reason);
}

// Passes a failed Status or Result up: `SORVANE_TRY(store.Save(s));`.
#define SORVANE_TRY(expr)                        \
  do {                                           \
    if (auto try_st_ = (expr); !try_st_.ok())    \
      return try_st_.error();                    \
  } while (0)

}  // namespace sorvane
