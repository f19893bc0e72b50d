#pragma once
// Records and pure rules of projects, probes and agent runs. The engine
// operations that use them are members of Engine (src/sorvane/runs/*.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/core/result.h"
#include "sorvane/core/types.h"

namespace sorvane {

// The reply of one probe execution; never stored.
struct ProbeStatus {
  std::string id;
  std::string alias;
  std::string status;  // "healthy" or "unavailable"
  int exit_code = 0;
  int64_t elapsed_ms = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("alias", s.alias);
    v("status", s.status);
    v("exit_code", s.exit_code);
    v("elapsed_ms", s.elapsed_ms);
  }
};

// One slice of a run's retained output (members in key order).
struct RunOutput {
  int64_t cursor = 0;
  bool interactive = false;
  bool resize_supported = false;
  std::string state;
  std::string text;
  bool truncated = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("cursor", s.cursor);
    v("interactive", s.interactive);
    v("resize_supported", s.resize_supported);
    v("state", s.state);
    v("text", s.text);
    v("truncated", s.truncated);
  }
};

namespace runs {

constexpr size_t kOutputTail = 65536;   // bytes of output a run keeps
constexpr size_t kOutputSlice = 32768;  // bytes of output per reply

// 1 to 64 characters, none of them "/", "\", a control character or DEL.
bool SafeAlias(std::string_view alias);
// Only white space (the empty text included).
bool Blank(std::string_view text);

// Appends output bytes to a run's retained tail: `output` keeps the last
// kOutputTail bytes of the stream and `offset` counts the bytes dropped before
// it. The cut may fall inside a character.
void AppendTail(std::string& output, int64_t& offset, std::string_view chunk);
// The slice of the retained tail at a stream cursor.
RunOutput Slice(const Run& run, int64_t cursor);

// The "cursor" query value: absent or empty is 0; otherwise a decimal 64-bit
// integer, else the number parser's error text.
Result<int64_t> ParseCursor(const std::optional<std::string>& value);

}  // namespace runs
}  // namespace sorvane
