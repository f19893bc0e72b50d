#include "sorvane/messages/query.h"

#include <condition_variable>
#include <mutex>

#include "sorvane/core/ids.h"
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
bool SafeQueryText(std::string_view query) {
  if (query.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < query.size() && json::IsJsonSpace(query[i])) i++;
  return i == query.size() || (query[i] != '.' && query[i] != '-');
}

// On standard input a line that begins with "." (or "#") outside a
// statement is a command (or a comment) of the tool itself.
bool SafeStatement(std::string_view statement) {
  if (statement.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < statement.size() && json::IsJsonSpace(statement[i])) i++;
  return i < statement.size() && statement[i] != '.' && statement[i] != '#';
}

bool AbsoluteDatabase(const std::string& database) {
  // An absolute path can be neither an option nor a "file:" URI.
  return !database.empty() && database[0] == '/' && database.find('\0') == std::string::npos;
}

constexpr std::string_view kMarkerColumn = "\"sorvane_end\"";
// Room for the marker's own row beyond the output bound.
constexpr size_t kMarkerSlack = 256;

}  // namespace

Result<std::string> RunMessageQuery(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                                    const std::string& query) {
  if (!AbsoluteDatabase(database)) return Err(kReadFailed);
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

std::vector<std::string> MessageSessionArgs(const std::string& database) {
  // Statements come on standard input: "-batch" keeps prompts out of the
  // output even where the input looks like a terminal, and "-bail" ends the
  // process at the first failing statement instead of reading on. Without
  // automatic indexes the planner keeps to the indexes Messages created:
  // with Messages' statistics it may otherwise build a temporary index over
  // the whole message table for a handful of lookups.
  return {"-readonly", "-json", "-bail", "-batch", "-cmd", "PRAGMA query_only=ON;",
          "-cmd", "PRAGMA automatic_index=OFF;", "-init", "/dev/null", database};
}

StatementEnd TakeStatementOutput(std::string& buffer, std::string_view marker, size_t& scanned, std::string& out) {
  if (marker.empty()) return StatementEnd::Broken;
  size_t from = scanned > marker.size() ? scanned - marker.size() : 0;
  size_t at = buffer.find(marker, from);
  if (at == std::string::npos) {
    scanned = buffer.size();
    return StatementEnd::Incomplete;
  }
  // The marker's string closes at once; then "}", "]" and the line end,
  // white space (even line ends) allowed between them.
  size_t k = at + marker.size();
  int closed = 1;
  for (char want : {'"', '}', ']'}) {
    if (want != '"')
      while (k < buffer.size() && json::IsJsonSpace(buffer[k])) k++;
    if (k >= buffer.size()) {
      closed = 0;
      break;
    }
    if (buffer[k++] != want) {
      closed = -1;
      break;
    }
  }
  if (closed == 0) {
    scanned = at;
    return StatementEnd::Incomplete;
  }
  if (closed < 0) return StatementEnd::Broken;
  size_t line_end = k;
  while (line_end < buffer.size() && buffer[line_end] != '\n') {
    if (!json::IsJsonSpace(buffer[line_end])) return StatementEnd::Broken;
    line_end++;
  }
  if (line_end >= buffer.size()) {
    scanned = at;
    return StatementEnd::Incomplete;
  }
  // Walk back over the start of the marker's row, {"sorvane_end":", to the
  // "[" that opens its result; white space may stand between the tokens.
  size_t i = at;
  auto skip_space = [&] {
    while (i > 0 && json::IsJsonSpace(buffer[i - 1])) i--;
  };
  auto expect = [&](std::string_view token) {
    if (i < token.size() || std::string_view(buffer).substr(i - token.size(), token.size()) != token) return false;
    i -= token.size();
    return true;
  };
  bool ok = expect("\"");
  skip_space();
  ok = ok && expect(":");
  skip_space();
  ok = ok && expect(kMarkerColumn);
  skip_space();
  ok = ok && expect("{");
  skip_space();
  ok = ok && expect("[");
  if (!ok) return StatementEnd::Broken;
  out.assign(buffer, 0, i);
  buffer.erase(0, line_end + 1);
  scanned = 0;
  return StatementEnd::Done;
}

struct MessageSession::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::string buffer;     // printed and not yet taken
  bool overflow = false;  // more than a statement may print arrived
  bool ended = false;     // the process is gone
};

Result<std::unique_ptr<MessageSession>> MessageSession::Open(const ContextPtr& ctx, const std::string& sqlite3,
                                                             const std::string& database) {
  if (!AbsoluteDatabase(database)) return Err(kReadFailed);
  if (ctx && ctx->Done()) return Err(kReadFailed);
  std::unique_ptr<MessageSession> s(new MessageSession());
  s->ctx_ = Context::WithCancel(ctx ? ctx : Context::Background());
  s->shared_ = std::make_shared<Shared>();
  s->marker_ = NewSecret();
  std::shared_ptr<Shared> shared = s->shared_;
  ChildProcess::Options opts;
  opts.program = sqlite3;
  opts.args = MessageSessionArgs(database);
  opts.stdin_mode = ChildProcess::In::Pipe;
  opts.stdout_mode = ChildProcess::Out::Sink;
  opts.stderr_mode = ChildProcess::Out::Null;
  opts.sink = [shared](std::string_view chunk) {
    {
      std::lock_guard<std::mutex> l(shared->mu);
      if (shared->overflow) return;
      if (shared->buffer.size() + chunk.size() > kQueryOutputLimit + kMarkerSlack) {
        shared->overflow = true;
      } else {
        shared->buffer.append(chunk);
      }
    }
    shared->cv.notify_all();
  };
  auto started = ChildProcess::Start(std::move(opts));
  if (!started.ok()) return Err(kReadFailed);
  s->child_ = std::move(started.value());
  // An ended context wakes a statement waiting for its output.
  s->ctx_->OnCancel([shared] {
    { std::lock_guard<std::mutex> l(shared->mu); }
    shared->cv.notify_all();
  });
  ChildProcess::WaitOptions wait;
  wait.ctx = s->ctx_;
  wait.grace = std::chrono::milliseconds(1000);
  wait.kill_group_at_exit = true;
  ChildProcess* child = s->child_.get();
  s->waiter_ = std::thread([child, wait, shared] {
    child->Wait(wait);
    {
      std::lock_guard<std::mutex> l(shared->mu);
      shared->ended = true;
    }
    shared->cv.notify_all();
  });
  return s;
}

MessageSession::~MessageSession() {
  ctx_->Cancel();
  if (waiter_.joinable()) waiter_.join();
}

void MessageSession::Fail() {
  failed_ = true;
  ctx_->Cancel();
}

Result<std::string> MessageSession::Run(std::string_view statement) {
  if (failed_) return Err(kReadFailed);
  if (!SafeStatement(statement)) return Err(kReadFailed);
  while (!statement.empty() && (statement.back() == ';' || json::IsJsonSpace(statement.back())))
    statement.remove_suffix(1);
  std::string input(statement);
  input += ";\nselect '" + marker_ + "' as sorvane_end;\n";
  auto deadline = Context::Clock::now() + kQueryTimeLimit;
  if (auto d = ctx_->Deadline(); d && *d < deadline) deadline = *d;
  if (!child_->Write(input).ok()) {
    Fail();
    return Err(kReadFailed);
  }
  std::string out;
  size_t scanned = 0;
  std::unique_lock<std::mutex> l(shared_->mu);
  for (;;) {
    StatementEnd end = TakeStatementOutput(shared_->buffer, marker_, scanned, out);
    if (end == StatementEnd::Done && out.size() <= kQueryOutputLimit) return out;
    if (end == StatementEnd::Broken) {
      l.unlock();
      Fail();
      return Err(kUnsupportedFormat);
    }
    if (end == StatementEnd::Done || shared_->overflow || shared_->ended || ctx_->Done() ||
        Context::Clock::now() >= deadline) {
      l.unlock();
      Fail();
      return Err(kReadFailed);
    }
    shared_->cv.wait_until(l, deadline);
  }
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
