// Fuzz target: the reader of a message's summary (a binary property list
// that says which parts were unsent), and the splitter that finds the end
// of one statement in a session's sqlite3 output. Seeds:
// fuzz/corpus/messages_summary/ (summaries as Messages writes them, and
// session output with its marker rows).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sorvane/messages/query.h"
#include "sorvane/messages/summary.h"

using namespace sorvane;

namespace {

// The marker the seeds of session output carry.
constexpr std::string_view kMarker = "c0ffee00d15ea5e5";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)messages::SummaryRecordsUnsentParts(bytes);

  // The same bytes as output arriving in two pieces: the split point comes
  // from the first byte.
  size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  std::string buffer(bytes.substr(0, cut)), out;
  size_t scanned = 0;
  auto end = messages::TakeStatementOutput(buffer, kMarker, scanned, out);
  if (end == messages::StatementEnd::Incomplete) {
    buffer.append(bytes.substr(cut));
    end = messages::TakeStatementOutput(buffer, kMarker, scanned, out);
  } else if (end == messages::StatementEnd::Done) {
    buffer.append(bytes.substr(cut));  // what came after stays for the next statement
  }
  if (end == messages::StatementEnd::Done) {
    // The statement's output is what came before the marker's row, and what
    // is left is what came after that row's line.
    if (out.size() + buffer.size() > size) __builtin_trap();
    if (bytes.substr(0, out.size()) != out) __builtin_trap();
    if (bytes.substr(size - buffer.size()) != buffer) __builtin_trap();
    if (out.find(kMarker) != std::string::npos) __builtin_trap();
  }
  return 0;
}
