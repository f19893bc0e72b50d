#pragma once
// Request bodies shared by several subsystems' endpoints.
#include <string>

namespace sorvane::http {

struct EmptyBody {
  template <class S, class V>
  static void describe(S&, V&) {}
};

struct FingerprintBody {
  std::string fingerprint;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("fingerprint", s.fingerprint);
  }
};

struct PromptBody {
  std::string prompt;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("prompt", s.prompt);
  }
};

}  // namespace sorvane::http
