#pragma once
// The one way a Messages read reaches the database: a read-only query run by
// the system's sqlite3 tool with JSON output, bounded to 3 seconds and 2 MiB,
// and its rows decoded strictly into a record type.
//
// Outside values enter a query only as SQL text literals (`SqlLiteral`) or as
// integers the caller parsed itself.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"

namespace sorvane::messages {

constexpr std::chrono::seconds kQueryTimeLimit{3};
constexpr size_t kQueryOutputLimit = 2097152;

extern const char* const kReadFailed;
extern const char* const kUnsupportedFormat;

// The value between single quotes with every single quote doubled. A NUL
// cannot pass through the argument list (it would cut the query short), so
// it is refused.
Result<std::string> SqlLiteral(std::string_view value);

// The exact argument list given to sqlite3 (after the program name).
std::vector<std::string> MessageQueryArgs(const std::string& database, const std::string& query);

// Runs one query and returns sqlite3's standard output, unparsed. Fails with
// kReadFailed when the tool cannot start, fails, is killed at its deadline
// or when `ctx` ends, or prints more than kQueryOutputLimit bytes; and when
// the database path is not absolute or the query could be taken for a
// dot-command or holds a NUL.
Result<std::string> RunMessageQuery(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                                    const std::string& query);

// Decodes sqlite3's JSON output: empty output is the empty list; otherwise
// one JSON array of objects, each decoded onto a fresh `Row` (members the row
// does not define are ignored, null leaves a member at zero). Invalid UTF-8
// in the output is read as U+FFFD. Anything else fails with
// kUnsupportedFormat.
template <class Row>
Status DecodeMessageRows(std::string_view output, std::vector<Row>& rows);

// RunMessageQuery, then DecodeMessageRows into `rows`.
template <class Row>
Status MessageQuery(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                    const std::string& query, std::vector<Row>& rows);

// ---- implementation ----

// The parsed output as an array of objects, or kUnsupportedFormat.
Result<json::Json> ParseMessageOutput(std::string_view output);

template <class Row>
Status DecodeMessageRows(std::string_view output, std::vector<Row>& rows) {
  rows.clear();
  auto parsed = ParseMessageOutput(output);
  if (!parsed.ok()) return parsed.error();
  const json::Json& list = parsed.value();
  rows.reserve(list.size());
  json::DecodeContext dc(false);
  for (const auto& item : list) {
    rows.emplace_back();
    if (!json::Decode(item, rows.back(), dc)) {
      rows.clear();
      return Err(kUnsupportedFormat);
    }
  }
  return {};
}

template <class Row>
Status MessageQuery(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                    const std::string& query, std::vector<Row>& rows) {
  rows.clear();
  auto out = RunMessageQuery(ctx, sqlite3, database, query);
  if (!out.ok()) return out.error();
  return DecodeMessageRows(out.value(), rows);
}

}  // namespace sorvane::messages
