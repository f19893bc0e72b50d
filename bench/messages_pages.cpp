// Messages reads on a large database built from Apple's macOS 15 chat.db
// schema (every table, index and trigger, with the statistics Messages
// keeps): 500,000 messages in 2,000 chats, one conversation of 300,000 (with
// tapbacks, rich bodies, edits, unsent messages and attachments spread
// through it), generated once with sqlite3.
//
// Reported per read: the time, the number of sqlite3 processes it started
// (counted by running the same read once more through a counting stand-in,
// outside the timed loop), and "x_one_query": its time over that of one
// sqlite3 query returning the plain first page's 100 rows at once, measured
// in the same run (the median of several), so the ratio holds on a loaded
// machine. A database missing its tool or failing to build fails the run.
//
// The binary doubles as the counting stand-in: started under the name
// "sqlite3" it notes one start and runs the real tool.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/fixtures/messages_db.h"
#include "sorvane/messages/pages.h"
#include "sorvane/messages/query.h"

namespace {

using namespace sorvane;
using namespace sorvane::messages;

const char* kRealSqlite3 = "/usr/bin/sqlite3";
const char* kCountFileVar = "SORVANE_BENCH_SQLITE3_COUNT";
const char* kSearchMiss = "zebra crossing";
std::string g_self;  // this program, for the counting stand-in
std::string g_failure;  // the first failure: the run fails

struct Fixture {
  char dir[64] = "/tmp/sv-msgbench-XXXXXX";
  std::string db, counter_program, count_file;
  std::string error;
  double generate_seconds = 0;
  int64_t messages_in_big_chat = 0;

  Fixture() {
    if (access(kRealSqlite3, X_OK) != 0) {
      error = std::string(kRealSqlite3) + " is missing: the Messages reads need it";
      return;
    }
    if (!mkdtemp(dir)) {
      error = "cannot create a temporary folder";
      return;
    }
    // A database generated earlier may be named to skip the generation; a
    // name that does not exist yet is generated there and kept (to compare
    // two builds on the same bytes).
    const char* given = getenv("SORVANE_BENCH_MESSAGES_DB");
    db = given && given[0] ? given : std::string(dir) + "/chat.db";
    if (access(db.c_str(), F_OK) != 0) {
      auto start = std::chrono::steady_clock::now();
      error = fixtures::WriteLargeMessagesDb(db);
      generate_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!error.empty()) return;
    }
    counter_program = std::string(dir) + "/sqlite3";
    count_file = std::string(dir) + "/starts";
    if (g_self.empty() || symlink(g_self.c_str(), counter_program.c_str()) != 0) {
      error = "cannot set up the counting stand-in";
      return;
    }
    setenv(kCountFileVar, count_file.c_str(), 1);
  }
  ~Fixture() {
    if (std::string(dir).find("XXXXXX") == std::string::npos) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  // Runs `read` once through the counting stand-in; the number of sqlite3
  // starts.
  template <class Read>
  int64_t CountStarts(Read read) {
    unlink(count_file.c_str());
    read(counter_program);
    FILE* f = std::fopen(count_file.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    int64_t n = std::ftell(f);
    std::fclose(f);
    return n;
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

bool Ready(benchmark::State& state) {
  Fixture& f = Data();
  if (!f.error.empty()) {
    if (g_failure.empty()) g_failure = f.error;
    state.SkipWithError(f.error.c_str());
    return false;
  }
  state.counters["generate_s"] = f.generate_seconds;
  return true;
}

ContextPtr PageContext() { return Context::WithTimeout(Context::Background(), kPageTimeLimit); }

// The query a page is compared with: the plain first page's 100 rows from
// one sqlite3 query.
std::string OneQueryText() {
  auto cols = MessageColumns(Context::Background(), kRealSqlite3, Data().db, "message");
  if (!cols.ok()) return "";
  std::string query = HistoryBatchQuery(cols.value(), fixtures::kBigChatGuid, 0, false).value();
  query.replace(query.rfind("limit 10"), 8, "limit 100");
  return query;
}

// Seconds of that one query: the median of several runs.
double OneQuerySeconds() {
  static double seconds = [] {
    std::string query = OneQueryText();
    std::vector<double> runs;
    for (int i = 0; i < 9 && !query.empty(); i++) {
      auto start = std::chrono::steady_clock::now();
      std::vector<MessageArchiveRow> rows;
      if (!MessageQuery(Context::Background(), kRealSqlite3, Data().db, query, rows).ok()) return 0.0;
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (runs.empty()) return 0.0;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return seconds;
}

template <class Read>
void RunRead(benchmark::State& state, Read read) {
  if (!Ready(state)) return;
  Fixture& f = Data();
  std::string failure;
  int64_t starts = f.CountStarts([&](const std::string& program) { failure = read(program, state); });
  double reference = OneQuerySeconds();
  if (failure.empty() && reference <= 0) failure = "the one-query reference failed";
  if (!failure.empty()) {
    if (g_failure.empty()) g_failure = failure;
    state.SkipWithError(failure.c_str());
    return;
  }
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    failure = read(kRealSqlite3, state);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    n++;
    if (!failure.empty()) {
      if (g_failure.empty()) g_failure = failure;
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  state.counters["processes"] = static_cast<double>(starts);
  state.counters["one_query_ms"] = reference * 1000;
  if (n > 0) state.counters["x_one_query"] = total / static_cast<double>(n) / reference;
}

void Page(benchmark::State& state, const std::string& search) {
  RunRead(state, [&](const std::string& program, benchmark::State& st) -> std::string {
    auto page = ReadMessagesPage(PageContext(), program, Data().db, fixtures::kBigChatGuid, search, 0);
    if (!page.ok()) return page.error().text();
    size_t reactions = 0;
    for (const auto& m : page->messages) reactions += m.reactions.size();
    st.counters["messages"] = static_cast<double>(page->messages.size());
    st.counters["scanned"] = static_cast<double>(page->scanned);
    st.counters["reaction_groups"] = static_cast<double>(reactions);
    return "";
  });
}

// The conversation listing of the status reply (250 newest chats plus the
// big one, which is the oldest).
void BM_StatusListing(benchmark::State& state) {
  RunRead(state, [](const std::string& program, benchmark::State& st) -> std::string {
    MessageSource src{Data().db, {fixtures::kBigChatGuid}, "bench"};
    auto status = MessagesStatusForSource(Context::Background(), program, src);
    if (!status.ok()) return status.error().text();
    st.counters["chats"] = static_cast<double>(status->chats.size());
    return "";
  });
}

// The newest page of the big conversation: 10 batches, attachments and the
// reaction query.
void BM_FirstPagePlain(benchmark::State& state) { Page(state, ""); }

// A search that matches nothing: scans 1,000 rows in 100 batches.
void BM_SearchPageToScanLimit(benchmark::State& state) { Page(state, kSearchMiss); }

// The reaction query alone for the first page's messages, through the
// index on associated_message_guid.
void BM_ReactionQueryBigConversation(benchmark::State& state) {
  if (!Ready(state)) return;
  auto page = ReadMessagesPage(PageContext(), kRealSqlite3, Data().db, fixtures::kBigChatGuid, "", 0);
  if (!page.ok()) {
    g_failure = page.error().text();
    state.SkipWithError(page.error().text().c_str());
    return;
  }
  std::vector<std::string> targets;
  for (const auto& m : page->messages)
    if (m.retracted <= 0) targets.push_back(m.guid);
  auto session = MessageSession::Open(Context::Background(), kRealSqlite3, Data().db);
  auto schema = session.ok() ? ReadMessageSchema(*session.value()) : Result<MessageSchema>(session.error());
  if (!schema.ok()) {
    g_failure = schema.error().text();
    state.SkipWithError(schema.error().text().c_str());
    return;
  }
  auto query = ReactionQuery(schema->message, fixtures::kBigChatGuid, targets, schema->reaction_index);
  RunRead(state, [&](const std::string& program, benchmark::State& st) -> std::string {
    std::vector<MessageReactionRow> rows;
    auto q = MessageQuery(Context::Background(), program, Data().db, query.value(), rows);
    if (!q.ok()) return q.error().text();
    st.counters["reaction_rows"] = static_cast<double>(rows.size());
    return "";
  });
}

// For comparison: one sqlite3 query returning the plain first page's 100
// rows (text, sender, date, body, counts) at once.
void BM_OneQuerySameRows(benchmark::State& state) {
  if (!Ready(state)) return;
  std::string query = OneQueryText();
  RunRead(state, [&](const std::string& program, benchmark::State& st) -> std::string {
    std::vector<MessageArchiveRow> rows;
    auto q = MessageQuery(Context::Background(), program, Data().db, query, rows);
    if (!q.ok()) return q.error().text();
    st.counters["rows"] = static_cast<double>(rows.size());
    return "";
  });
}

BENCHMARK(BM_StatusListing)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FirstPagePlain)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SearchPageToScanLimit)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReactionQueryBigConversation)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_OneQuerySameRows)->Unit(benchmark::kMillisecond)->Iterations(10);

// Started as "sqlite3": note one start, then become the real tool.
int CountingStandIn(char** argv) {
  const char* file = getenv(kCountFileVar);
  if (file) {
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t w = write(fd, "1", 1);
      (void)w;
      close(fd);
    }
  }
  argv[0] = const_cast<char*>(kRealSqlite3);
  execv(kRealSqlite3, argv);
  std::perror("sqlite3 stand-in");
  return 127;
}

}  // namespace

namespace {

// Started as "sqlite3" the program counts and becomes the real tool; else it
// remembers its own path for the stand-in's link.
int StandInOrSelf(int, char** argv) {
  std::string self = argv[0];
  if (self.size() >= 8 && self.compare(self.size() - 8, 8, "/sqlite3") == 0) return CountingStandIn(argv);
  if (char* real = realpath(argv[0], nullptr)) {
    g_self = real;
    free(real);
  }
  return -1;
}

// The first failure, again at the end where a long run's reader looks.
void SayFailure() {
  if (!g_failure.empty()) std::fprintf(stderr, "messages benchmark failed: %s\n", g_failure.c_str());
}

}  // namespace

SORVANE_BENCHMARK_MAIN_WITH(StandInOrSelf, SayFailure);
