#pragma once
// The `message_summary_info` column: a binary property list Messages writes
// when a message was edited or unsent. Unsending leaves the row without text
// or body and lists the parts taken back under the key "rp"; this reader
// looks for exactly that. No I/O.
#include <cstddef>
#include <string_view>

namespace sorvane::messages {

// How much of the column a history read fetches: an unsend record holds a
// few dozen bytes per part.
constexpr size_t kSummaryMaxBytes = 4096;

// True when `plist` is a binary property list ("bplist00") whose top object
// is a dictionary with the key "rp" holding a non-empty array of integers.
// Anything else (another format, a cut or malformed list, no such key) is
// false. Never reads outside `plist`.
bool SummaryRecordsUnsentParts(std::string_view plist);

}  // namespace sorvane::messages
