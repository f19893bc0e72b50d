#pragma once
// Pure rules of projects, probes and agent runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/core/result.h"
#include "sorvane/runs/records.h"

namespace sorvane {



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
