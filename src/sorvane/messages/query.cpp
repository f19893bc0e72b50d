#include "sorvane/messages/query.h"

#include "sorvane/platform/process.h"
#include "sorvane/core/utf8.h"

namespace sorvane::messages {

const char* const kReadFailed =
    "Messages cannot be read. Check the registered database and grant the sorvane Full Disk Access on this Mac";
const char* const kUnsupportedFormat = "Messages returned an unsupported record format";

Result<std::string> SqlLiteral(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return Err("a Messages query value must not contain a NUL character");
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> MessageQueryArgs(const std::string& database, const std::string& query) {
  // "-init /dev/null" keeps the account's ~/.sqliterc out: it could change
  // the output mode, redirect the output or run commands before the query.
  return {"-readonly", "-json", "-cmd", "PRAGMA query_only=ON;", "-init", "/dev/null", database, query};
}

namespace {

// sqlite3 takes an argument that begins with "." as one of its own commands
// and one that begins with "-" as an option, wherever it stands.
bool SafeQueryText(const std::string& query) {
  if (query.find('\0') != std::string::npos) return false;
  size_t i = 0;
  while (i < query.size() && json::IsJsonSpace(query[i])) i++;
  return i == query.size() || (query[i] != '.' && query[i] != '-');
}

}  // namespace

Result<std::string> RunMessageQuery(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                                    const std::string& query) {
  // An absolute path can be neither an option nor a "file:" URI.
  if (database.empty() || database[0] != '/' || database.find('\0') != std::string::npos) return Err(kReadFailed);
  if (!SafeQueryText(query)) return Err(kReadFailed);
  if (ctx && ctx->Done()) return Err(kReadFailed);

  auto qctx = Context::WithTimeout(ctx, kQueryTimeLimit);
  std::string out;
  bool overflow = false;
  ChildProcess::Options opts;
  opts.program = sqlite3;
  opts.args = MessageQueryArgs(database, query);
  opts.stdin_mode = ChildProcess::In::Null;
  opts.stdout_mode = ChildProcess::Out::Sink;
  opts.stderr_mode = ChildProcess::Out::Null;
  // Output past the bound ends the query at once instead of being drained
  // for the rest of its time.
  opts.sink = [&](std::string_view chunk) {
    if (overflow) return;
    if (out.size() + chunk.size() > kQueryOutputLimit) {
      overflow = true;
      qctx->Cancel();
      return;
    }
    out.append(chunk);
  };
  ChildProcess::WaitOptions wait;
  wait.ctx = qctx;
  wait.grace = std::chrono::milliseconds(1000);
  wait.kill_group_at_exit = true;
  auto outcome = ChildProcess::Run(std::move(opts), wait);
  if (!outcome.ok() || overflow || !outcome->exit.Success()) return Err(kReadFailed);
  return out;
}

Result<json::Json> ParseMessageOutput(std::string_view output) {
  size_t i = 0;
  while (i < output.size() && json::IsJsonSpace(output[i])) i++;
  if (i == output.size()) return json::Json::array();
  // sqlite3 prints stored bytes as they are; text that is not UTF-8 is still
  // the owner's message and must not make the whole page unreadable.
  auto parsed = text::ValidUtf8(output) ? json::Parse(output) : json::Parse(text::ToValidUtf8(output));
  if (!parsed.ok()) return Err(kUnsupportedFormat);
  json::Json& list = parsed.value();
  if (!list.is_array()) return Err(kUnsupportedFormat);
  for (const auto& item : list) {
    if (!item.is_object()) return Err(kUnsupportedFormat);
  }
  return std::move(list);
}

}  // namespace sorvane::messages
