#pragma once
// The one way a Messages read reaches the database: a read-only query run by
// the system's sqlite3 tool with JSON output, bounded to 3 seconds and 2 MiB,
// and its rows decoded strictly into a record type.
//
// Outside values enter a query only as SQL text literals (`SqlLiteral`) or as
// integers the caller parsed itself.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"

namespace sorvane {
class ChildProcess;
}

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

// One read-only sqlite3 process for a whole read (a history page, a
// listing): statements go to its standard input one at a time, and each is
// bounded as a single query is (3 seconds from when it was sent, 2 MiB of
// output); the process ends with the session, when `ctx` ends, or at the
// first failure, after which every statement fails. Not thread safe: one
// reader drives it.
//
// Each statement is followed by a select of a random marker, so the output
// of a statement is what sqlite3 printed before the marker's row (nothing at
// all for a statement without rows). sqlite3 stops at the first error.
class MessageSession {
 public:
  // Fails with kReadFailed when the path is not absolute or sqlite3 cannot
  // start; a database that cannot be opened fails the first statement.
  static Result<std::unique_ptr<MessageSession>> Open(const ContextPtr& ctx, const std::string& sqlite3,
                                                      const std::string& database);
  ~MessageSession();
  MessageSession(const MessageSession&) = delete;
  MessageSession& operator=(const MessageSession&) = delete;

  // The output of one statement, unparsed; kReadFailed when it fails, runs
  // past its time or output bound, or the session already failed;
  // kUnsupportedFormat when the marker does not come back as printed.
  Result<std::string> Run(std::string_view statement);
  template <class Row>
  Status Query(std::string_view statement, std::vector<Row>& rows);

 private:
  struct Shared;
  MessageSession() = default;
  void Fail();

  ContextPtr ctx_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ChildProcess> child_;
  std::thread waiter_;
  std::string marker_;
  bool failed_ = false;
};

// The argument list of a session's sqlite3 (after the program name).
std::vector<std::string> MessageSessionArgs(const std::string& database);

// Finds the end of one statement's output in what a session's sqlite3 has
// printed so far: the row of the select of `marker`. Once that row's line is
// complete, the statement's own output moves to `out` and both leave
// `buffer`. `scanned` remembers how far the search got between calls (start
// at 0, reset on Done).
enum class StatementEnd { Incomplete, Done, Broken };
StatementEnd TakeStatementOutput(std::string& buffer, std::string_view marker, size_t& scanned, std::string& out);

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

template <class Row>
Status MessageSession::Query(std::string_view statement, std::vector<Row>& rows) {
  rows.clear();
  auto out = Run(statement);
  if (!out.ok()) return out.error();
  return DecodeMessageRows(out.value(), rows);
}

}  // namespace sorvane::messages
