// Fuzz target: decoding sqlite3's JSON output into each Messages row record,
// then the work a page does with a decoded history row. Seeds:
// fuzz/corpus/messages_rows/ (real sqlite3 output of generated databases).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/json.h"
#include "sorvane/messages/archive.h"
#include "sorvane/messages/query.h"
#include "sorvane/messages/records.h"
#include "sorvane/core/utf8.h"

using namespace sorvane;

namespace {

template <class Row>
void DecodeAs(std::string_view output) {
  std::vector<Row> rows;
  auto st = messages::DecodeMessageRows(output, rows);
  if (!st.ok()) {
    if (!rows.empty() || st.error().text() != messages::kUnsupportedFormat) __builtin_trap();
    return;
  }
  for (const auto& row : rows) {
    // Decoded rows always write as valid JSON.
    auto again = json::Parse(json::Marshal(row));
    if (!again.ok()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  DecodeAs<MessageChatRow>(output);
  DecodeAs<MessageAttachmentRow>(output);
  DecodeAs<MessageReactionRow>(output);
  DecodeAs<MessageColumnRow>(output);

  std::vector<MessageArchiveRow> rows;
  if (!messages::DecodeMessageRows(output, rows).ok()) return 0;
  for (auto& row : rows) {
    if (!text::ValidUtf8(row.text) || !text::ValidUtf8(row.guid)) __builtin_trap();
    auto body = messages::DecodeHex(row.body);
    if (body) (void)messages::DecodeMessageArchive(*body);
    (void)messages::ReactionTarget(row.guid);
  }
  return 0;
}
