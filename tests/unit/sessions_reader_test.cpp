// Reading a selected transcript file: path and file checks, record rules of
// both agents, visible messages, retention and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixtures/transcripts.h"
#include "sorvane/core/ids.h"
#include "sorvane/sessions/transcript.h"

namespace sorvane::sessions {
namespace {

using fixtures::ClaudeTranscript;
using fixtures::CodexTranscript;
using fixtures::Json;

const char* kID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const char* kOtherID = "0199a1b2-c3d4-7e5f-8a9b-ffffffffffff";
const char* kNoHistory =
    "selected transcript needs a matching native identity, project and visible user/assistant history";

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Join("work/app");
    std::filesystem::create_directories(root);
    project = Project{"p-1", "app", root};
  }
  std::string CodexName(const std::string& id = kID) { return "rollout-2025-03-01T10-00-00-" + id + ".jsonl"; }
  Result<NativeSession> Read(const std::string& provider, const std::string& path) {
    return ReadSelectedSession(Context::Background(), provider, path, project);
  }
  Result<NativeSession> ReadCodex(const std::string& content) {
    return Read("codex", dir.Write("sessions/" + CodexName(), content));
  }
  Result<NativeSession> ReadClaude(const std::string& content) {
    return Read("claude", dir.Write(std::string("projects/") + kID + ".jsonl", content));
  }
  static std::string ErrorOf(const Result<NativeSession>& r) { return r.ok() ? "ok" : r.error().text(); }

  fixtures::TempDir dir;
  std::string root;
  Project project;
};

TEST_F(ReaderTest, CodexSnapshotKeepsVisibleMessagesOfTheSelectedIdentity) {
  CodexTranscript t;
  t.Message("user", "before any session_meta");                                  // 1: no identity yet
  t.Meta(kID, root);                                                               // 2
  t.MessageContent("developer", Json::array({{{"type", "input_text"}, {"text", "sandbox rules"}}}));  // 3
  t.Message("user", "<environment_context>\n  <cwd>" + root + "</cwd>\n</environment_context>");      // 4: runtime
  t.TurnContext(root + "/");                                                       // 5
  t.Message("user", "  Fix the\n\tflaky   test in parser.cc  \n", "2025-03-01T10:01:02.5+02:00");   // 6
  t.ToolCall("ctest", 4000);                                                       // 7, 8
  t.Reasoning(500);                                                                // 9
  t.Message("assistant", "Done. The token was ghp_abcdefghijklmnopqrstuvwxyz0123.", "not a time");    // 10
  t.Meta(kOtherID, "/elsewhere");                                                  // 11: another session
  t.Message("user", "message of the other session");                               // 12
  t.TurnContext("/elsewhere");                                                     // 13: not checked
  t.Meta(kID, root);                                                               // 14: back again
  t.Message("user", "```\n<environment_context>\n```\nwhy is this in my prompt?"); // 15: fenced copy stays
  t.Message("assistant", "\n\nIt is injected by the agent.\n");                    // 16

  std::string path = dir.Write("sessions/" + CodexName(), t.str());
  auto r = Read("codex", path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const NativeSession& s = r.value();
  EXPECT_EQ(s.provider, "codex");
  EXPECT_EQ(s.project_id, "p-1");
  EXPECT_EQ(s.native_id, kID);
  EXPECT_EQ(s.path, path);
  EXPECT_EQ(s.bytes, static_cast<int64_t>(t.str().size()));
  EXPECT_EQ(s.digest, Sha256Hex(t.str()));
  EXPECT_EQ(s.title, "Fix the flaky test in parser.cc");
  EXPECT_EQ(s.visible_events, 4);
  EXPECT_EQ(s.omitted_events, 0);
  EXPECT_FALSE(s.truncated);
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[0].id, "6");
  EXPECT_EQ(s.events[0].role, "user");
  EXPECT_EQ(s.events[0].text, "  Fix the\n\tflaky   test in parser.cc  ");
  EXPECT_EQ(s.events[0].timestamp, "2025-03-01T10:01:02.5+02:00");
  EXPECT_EQ(s.events[1].id, "10");
  EXPECT_EQ(s.events[1].text, "Done. The token was [redacted].");
  EXPECT_EQ(s.events[1].timestamp, "");
  EXPECT_EQ(s.events[2].id, "15");
  EXPECT_EQ(s.events[3].text, "It is injected by the agent.");
  EXPECT_EQ(s.events[3].timestamp, CodexTranscript::Stamp());
  // Nothing but the reader's own fields is filled.
  EXPECT_TRUE(s.id.empty() && s.generation.empty() && s.owner_id.empty() && !s.approved_at);
}

TEST_F(ReaderTest, ClaudeSnapshotUsesMessageRolesAndTextParts) {
  ClaudeTranscript t(kID, root);
  t.Summary("Parser work");
  t.User("<system-reminder>\nThe user opened parser.cc\n</system-reminder>");
  t.User("Please review\r\nparser.cc: Authorization: Bearer abc123");
  t.ToolUse("ls");
  t.ToolResult(3000);
  t.Assistant("Looks fine; password=\"p@ss word\" should move to the keychain.");
  Json no_role = t.Base("assistant", {{"content", "role taken from the record type"}});
  t.Add(no_role);
  Json other = t.Base("user", {{"role", "system"}, {"content", "not visible"}});
  t.Add(other);

  auto r = ReadClaude(t.str());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const NativeSession& s = r.value();
  EXPECT_EQ(s.title, "Please review parser.cc: Authorization: [redacted]");
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].id, "3");
  EXPECT_EQ(s.events[0].text, "Please review\nparser.cc: Authorization: [redacted]");
  EXPECT_EQ(s.events[0].timestamp, "2025-03-01T10:00:00.000Z");
  EXPECT_EQ(s.events[1].text, "Looks fine; password=[redacted] should move to the keychain.");
  EXPECT_EQ(s.events[2].role, "assistant");
  EXPECT_EQ(s.events[2].text, "role taken from the record type");
}

TEST_F(ReaderTest, PathAndFileChecksInOrder) {
  std::string good = dir.Write(std::string("projects/") + kID + ".jsonl", ClaudeTranscript(kID, root).User("hi").str());
  std::filesystem::create_directories(dir.Join("real"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("linked"));
  std::string via_link = dir.Write(std::string("linked/") + kID + ".jsonl", "x\n");
  std::string link_file = dir.Join(std::string("projects/link-") + ".jsonl");
  std::filesystem::create_symlink(good, link_file);
  std::string as_dir = dir.Join(std::string("dir/") + kID + ".jsonl");
  std::filesystem::create_directories(as_dir);
  std::string empty = dir.Write(std::string("empty/") + kID + ".jsonl", "");
  std::string big = dir.Join(std::string("big/") + kID + ".jsonl");
  std::filesystem::create_directories(dir.Join("big"));
  { std::ofstream(big) << ""; }
  std::filesystem::resize_file(big, kTranscriptLimit + 1);
  std::string fifo = dir.Join(std::string("fifo/") + kID + ".jsonl");
  std::filesystem::create_directories(dir.Join("fifo"));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string subagent = dir.Write(std::string("projects/agent-") + kID + ".jsonl", "{}\n");
  std::string codex_short = dir.Write("projects/abc.jsonl", "{}\n");

  const char* canonical = "select one absolute, canonical .jsonl transcript path locally";
  const char* symlinks = "selected session must be available without symlinks";
  const char* regular = "selected session must be a regular JSONL file between 1 byte and 32 MiB";
  const char* filename =
      "selected transcript filename must identify a native session UUID; subagent files are unsupported";
  struct Case {
    std::string provider, path, want;
  };
  const std::string base = std::string(kID) + ".jsonl";
  const std::vector<Case> cases = {
      {"omp", good, "selected sessions support Codex or Claude JSONL transcripts"},
      {"claude", "projects/" + base, canonical},
      {"claude", dir.Join("projects/./" + base), canonical},
      {"claude", dir.Join("projects//" + base), canonical},
      {"claude", dir.Join("x/../projects/" + base), canonical},
      {"claude", good + "/", canonical},
      {"claude", dir.Join(std::string("projects/") + kID + ".json"), canonical},
      {"claude", dir.Join(std::string("projects/") + kID + ".JSONL"), canonical},
      {"claude", via_link, symlinks},
      {"claude", link_file, symlinks},
      {"claude", dir.Join("missing/" + base), symlinks},
      {"claude", as_dir, regular},
      {"claude", empty, regular},
      {"claude", big, regular},
      {"claude", fifo, regular},
      {"claude", subagent, filename},
      {"codex", codex_short, filename},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Read(c.provider, c.path)), c.want) << c.provider << " " << c.path;
  EXPECT_EQ(ErrorOf(Read("claude", good)), "ok");
}

// The file may change at any moment between the reader's steps; each change
// is caught by the step after it, never read as a stable snapshot.
TEST_F(ReaderTest, ChangesBetweenStepsAreRefused) {
  const std::string content = ClaudeTranscript(kID, root).User("hi").str();
  const std::string path = dir.Join(std::string("stable/") + kID + ".jsonl");
  auto replace = [&](const std::string& with) {
    std::string tmp = dir.Write("stable/replacement", with);
    std::filesystem::rename(tmp, path);
  };
  auto append = [&](const std::string& more) { std::ofstream(path, std::ios::app) << more; };
  using Seam = std::function<void()> ReadSeams::*;
  struct Case {
    std::string name;
    Seam seam;
    std::function<void()> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unchanged", &ReadSeams::after_examine, [] {}, "ok"},
      {"replaced before the open", &ReadSeams::after_examine, [&] { replace(content); },
       "selected session changed during selection; retry locally"},
      {"grown before the open", &ReadSeams::after_examine, [&] { append("\n"); },
       "selected session changed during selection; retry locally"},
      {"turned into a link before the open", &ReadSeams::after_examine,
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_symlink(dir.Write("stable/elsewhere", content), path);
       },
       "selected session cannot be opened safely"},
      {"grown before the read", &ReadSeams::after_open, [&] { append("\n"); },
       "selected session changed or could not be read within the limit"},
      {"shrunk before the read", &ReadSeams::after_open, [&] { std::filesystem::resize_file(path, 3); },
       "selected session changed or could not be read within the limit"},
      {"touched after the read", &ReadSeams::after_read,
       [&] {
         timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "selected session changed while reading; choose a stable snapshot"},
      {"replaced after the read", &ReadSeams::after_read, [&] { replace(content); },
       "selected session changed while reading; choose a stable snapshot"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.Join("stable"));
    dir.Write(std::string("stable/") + kID + ".jsonl", content);
    ReadSeams seams;
    seams.*(c.seam) = c.change;
    EXPECT_EQ(ErrorOf(ReadSelectedSessionWithSeams(Context::Background(), "claude", path, project, seams)), c.want) << c.name;
  }
}

TEST_F(ReaderTest, FileNameIdentity) {
  const std::string upper = "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  // Codex: a long name ends in the UUID; Claude: the name is the UUID.
  auto codex = Read("codex", dir.Write("s/rollout-x-" + upper + ".jsonl", CodexTranscript().Meta(kID, root).Message("user", "hi").str()));
  ASSERT_TRUE(codex.ok()) << codex.error().text();
  EXPECT_EQ(codex->native_id, kID);
  auto claude = Read("claude", dir.Write("c/" + upper + ".jsonl", ClaudeTranscript(upper, root).User("hi").str()));
  ASSERT_TRUE(claude.ok()) << claude.error().text();
  EXPECT_EQ(claude->native_id, kID);
  EXPECT_EQ(ErrorOf(Read("claude", dir.Write("c/session-" + std::string(kID) + ".jsonl", "{}\n"))),
            "selected transcript filename must identify a native session UUID; subagent files are unsupported");
}

TEST_F(ReaderTest, ContentRulesAndLimits) {
  const std::string hello = ClaudeTranscript(kID, root).User("hello").str();
  const std::string malformed = "selected session contains a malformed JSONL record";
  const std::string incomplete =
      "selected session has an incomplete record or invalid text; choose a completed JSONL snapshot";
  // A line of exactly 1 MiB is a record; one byte more is not.
  auto padded = [&](size_t len) {
    std::string line = R"({"type":"note","pad":")";
    line += std::string(len - line.size() - 2, 'a') + "\"}";
    return line + "\n";
  };
  std::string filler_records;
  for (int i = 0; i < 99999; i++) filler_records += "{}\n";
  struct Case {
    const char* name;
    std::string content, want;
  };
  const std::vector<Case> cases = {
      {"no final line feed", hello.substr(0, hello.size() - 1), incomplete},
      {"invalid UTF-8", hello + "{\"x\":\"\xC3\"}\n", incomplete},
      {"blank line in the middle", hello + "\n" + hello, malformed},
      {"array record", hello + "[]\n", malformed},
      {"two values on a line", hello + "{}{}\n", malformed},
      {"null record", hello + "null\n", "ok"},
      {"carriage returns", "{}\r\n" + hello.substr(0, hello.size() - 1) + "\r\n", "ok"},
      {"record of exactly 1 MiB", hello + padded(kRecordLimit), "ok"},
      {"record above 1 MiB", hello + padded(kRecordLimit + 1), "selected session contains a record above the 1 MiB import limit"},
      {"100000 records", hello + filler_records, "ok"},
      {"100001 records", hello + filler_records + "{}\n", "selected session exceeds the 100000 record import limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ReadClaude(c.content)), c.want) << c.name;
}

TEST_F(ReaderTest, IdentityAndProjectRules) {
  struct Case {
    const char* name;
    std::string provider, content, want;
  };
  const char* codex_identity = "selected Codex transcript has an invalid native identity";
  const char* claude_identity = "selected Claude transcript contains a different session identity";
  const char* mismatch = "selected session project does not match the registered local project";
  const std::vector<Case> cases = {
      {"codex meta without a UUID", "codex", CodexTranscript().Meta(kID, root).Message("user", "a").Meta("nope", root).str(),
       codex_identity},
      {"codex meta of another session only", "codex", CodexTranscript().Meta(kOtherID, root).Message("user", "a").str(),
       kNoHistory},
      {"codex cwd of another folder", "codex", CodexTranscript().Meta(kID, "/elsewhere").Message("user", "a").str(),
       mismatch},
      {"codex relative cwd", "codex", CodexTranscript().Meta(kID, "work/app").Message("user", "a").str(), mismatch},
      {"codex turn context of a subfolder", "codex",
       CodexTranscript().Meta(kID, root).TurnContext(root + "/src").Message("user", "a").str(), mismatch},
      {"codex without any cwd", "codex", CodexTranscript().Meta(kID, "").Message("user", "a").str(), kNoHistory},
      {"codex with only developer and tool records", "codex",
       CodexTranscript().Meta(kID, root).Message("developer", "rules").ToolCall("ls", 100).str(), kNoHistory},
      {"codex with only runtime context", "codex",
       CodexTranscript().Meta(kID, root).Message("user", "# AGENTS.md instructions for /w\nbe nice").str(), kNoHistory},
      {"claude other session id", "claude",
       ClaudeTranscript(kID, root).User("a").str() + ClaudeTranscript(kOtherID, root).User("b").str(), claude_identity},
      {"claude session id not a UUID", "claude", ClaudeTranscript("abc", root).User("a").str(), claude_identity},
      {"claude cwd elsewhere on a record without session", "claude",
       ClaudeTranscript(kID, root).User("a").str() + fixtures::Line({{"cwd", "/tmp"}}), mismatch},
      {"claude without session id", "claude", fixtures::Line({{"type", "user"}, {"cwd", root}, {"message", {{"content", "a"}}}}),
       kNoHistory},
      {"claude messages without cwd", "claude",
       fixtures::Line({{"type", "user"}, {"sessionId", kID}, {"message", {{"content", "a"}}}}), kNoHistory},
  };
  for (const auto& c : cases) {
    auto r = c.provider == "codex" ? ReadCodex(c.content) : ReadClaude(c.content);
    EXPECT_EQ(ErrorOf(r), c.want) << c.name;
  }
}

TEST_F(ReaderTest, RetentionKeepsTheNewestMessagesWithinBudget) {
  // 250 short messages: the last 200 stay; IDs are line numbers.
  CodexTranscript many;
  many.Meta(kID, root);
  for (int i = 0; i < 250; i++) {
    many.Message(i % 2 ? "assistant" : "user", "message " + std::to_string(i));
    if (i % 50 == 0) many.ToolCall("ls", 50, static_cast<uint32_t>(i));
  }
  auto r = ReadCodex(many.str());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->visible_events, 250);
  EXPECT_EQ(r->omitted_events, 50);
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->events.size(), 200u);
  EXPECT_EQ(r->events[0].text, "message 50");
  EXPECT_EQ(r->events[199].text, "message 249");
  EXPECT_EQ(r->events[199].id, std::to_string(many.lines()));
  EXPECT_EQ(r->title, "message 0");

  // Byte budget: three messages of 20000 bytes do not fit in 49152 bytes.
  CodexTranscript large;
  large.Meta(kID, root);
  for (int i = 0; i < 3; i++) large.Message("assistant", std::string(20000, static_cast<char>('a' + i)));
  r = ReadCodex(large.str());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->omitted_events, 1);
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].text[0], 'b');
  EXPECT_EQ(r->title, std::string("codex session ") + kID);
}

TEST_F(ReaderTest, LongMessagesAndTitles) {
  // 60000 bytes with a two-byte character straddling the cut.
  std::string body = std::string(60000 - kMessageTail - 1, 'x') + "é" + std::string(kMessageTail - 1, 'y');
  ASSERT_EQ(body.size(), 60000u);
  std::string title = std::string(90, 'w') + " " + std::string(20, 'z');
  auto r = ReadClaude(ClaudeTranscript(kID, root).User(title).Assistant(body).User(std::string(kMessageLimit, 'q')).str());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->omitted_events, 2);  // the last message alone fills the budget
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].text, std::string(kMessageLimit, 'q'));  // exactly at the limit: whole
  EXPECT_EQ(r->title, std::string(80, 'w'));

  auto tail = ReadClaude(ClaudeTranscript(kID, root).User("short").Assistant(body).str());
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail->events.size(), 2u);
  EXPECT_EQ(tail->events[1].text, std::string(kEarlierOmitted) + std::string(kMessageTail - 1, 'y'));
  EXPECT_TRUE(tail->truncated);
  EXPECT_EQ(tail->omitted_events, 0);

  // Titles count characters, not bytes.
  std::string wide;
  for (int i = 0; i < 60; i++) wide += "ü";
  auto t = ReadClaude(ClaudeTranscript(kID, root).User(wide).str());
  ASSERT_TRUE(t.ok());
  std::string want;
  for (int i = 0; i < 60; i++) want += "ü";
  EXPECT_EQ(t->title, want);  // 120 bytes, 60 characters: shortened to at most 80 characters
}

TEST_F(ReaderTest, EndedContextStopsTheImport) {
  std::string path = dir.Write(std::string("c/") + kID + ".jsonl", ClaudeTranscript(kID, root).User("a").str());
  auto cancelled = Context::Background();
  cancelled->Cancel();
  EXPECT_EQ(ErrorOf(ReadSelectedSession(cancelled, "claude", path, project)), "context canceled");
  auto expired = Context::WithTimeout(nullptr, std::chrono::nanoseconds(0));
  EXPECT_EQ(ErrorOf(ReadSelectedSession(expired, "claude", path, project)), "context deadline exceeded");

  // Cancelled while a large file is read and scanned.
  ClaudeTranscript big(kID, root);
  big.User("start");
  while (big.str().size() < 30u * 1024 * 1024) big.ToolResult(20000, static_cast<uint32_t>(big.lines()));
  std::string big_path = dir.Write(std::string("big/") + kID + ".jsonl", big.str());
  for (auto seam : {&ReadSeams::after_open, &ReadSeams::after_read}) {
    auto ctx = Context::Background();
    ReadSeams seams;
    seams.*seam = [&] { ctx->Cancel(); };
    EXPECT_EQ(ErrorOf(ReadSelectedSessionWithSeams(ctx, "claude", big_path, project, seams)), "context canceled");
  }
}

}  // namespace
}  // namespace sorvane::sessions
