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
// The limits every path that makes a run shares (requests, follow-ups,
// recipes): the bytes of a request's own prompt, the runs the list holds, the
// projects registered (worktree requests in creation count too).
constexpr size_t kPromptLimit = 24000;
constexpr size_t kRunLimit = 200;
constexpr size_t kProjectLimit = 64;

// Not yet finished: awaiting approval, queued or active. Such a run is never
// pruned, blocks a recipe's next run and keeps room for its output.
bool Pending(std::string_view state);

// 1 to 64 characters, none of them "/", "\", a control character or DEL.
bool SafeAlias(std::string_view alias);
// Only white space (the empty text included).
bool Blank(std::string_view text);

// What a terminal's line editing hands on unchanged, the prompt of an
// interactive run where the wrapper cannot pass it raw: lines (line feed
// included) of at most kTerminalLine bytes, and no control byte but tab and
// line feed (the others act as keys: interrupt, erase, end of file, ...).
// A longer line would be cut at the terminal's line buffer (1024 on macOS).
constexpr size_t kTerminalLine = 1000;
bool TerminalSafe(std::string_view prompt);

extern const char* const kTerminalPromptRefused;
// The one rule for every request that may become an interactive run (a run,
// a recipe's runs): where the provider runs behind a terminal that edits its
// input (`raw_input` false), a prompt that is not TerminalSafe is refused
// with kTerminalPromptRefused, before anyone approves it.
Status CheckTerminalPrompt(const Provider& provider, bool raw_input, std::string_view prompt);

// Agent output is kept as valid UTF-8, so the bytes in memory are the bytes
// the state file holds (it can only hold valid UTF-8) and a restart neither
// lengthens the output nor shifts a cursor: each invalid byte becomes U+FFFD
// as it arrives, and a character cut by the end of a chunk waits in `carry`
// (at most three bytes) for the next chunk. The stream counts these bytes.
std::string ValidOutput(std::string& carry, std::string_view chunk);
// The end of the output: what still waits in `carry`, one U+FFFD per byte.
std::string FlushOutput(std::string& carry);

// Appends output to a run's retained tail: `output` keeps at most the last
// kOutputTail bytes of the stream and `offset` counts the bytes dropped before
// it. Of valid UTF-8 the cut drops whole characters only (the tail may be up
// to three bytes shorter), so the tail stays valid.
void AppendTail(std::string& output, int64_t& offset, std::string_view chunk);
// The slice of the retained tail at a stream cursor.
RunOutput Slice(const Run& run, int64_t cursor);

// The "cursor" query value: absent or empty is 0; otherwise a decimal 64-bit
// integer, else the number parser's error text.
Result<int64_t> ParseCursor(const std::optional<std::string>& value);

}  // namespace runs
}  // namespace sorvane
