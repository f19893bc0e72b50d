// Reading a selected transcript file: path and file checks, record rules of
// both agents, visible messages, retention and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "fixtures/transcripts.h"
#include "sorvane/core/ids.h"
#include "sorvane/sessions/transcript.h"

namespace sorvane::sessions::sessions_reader_test {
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
  const char* regular = "selected session must be a regular JSONL file between 1 byte and 1 GiB";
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
      {"record above 1 MiB is passed over", hello + padded(kRecordLimit + 1), "ok"},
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

// A Claude Code session as the agent writes it: the program's own records
// around the person's turns, a pasted screenshot, thinking, tool calls, a
// sub-agent, a compaction and the shell wandering into subfolders.
TEST_F(ReaderTest, ClaudeSessionAsTheAgentWritesIt) {
  std::filesystem::create_directories(root + "/src/ui");
  ClaudeTranscript t(kID, root);
  t.Summary("Sidebar overlaps the editor");                                           // 1
  t.FileHistorySnapshot();                                                             // 2
  t.UserMarked("Caveat: The messages below were generated by the user while running local commands. DO NOT "
               "respond to these messages or otherwise consider them in your response unless the user explicitly "
               "asks you to.",
               {{"isMeta", true}});                                                    // 3
  t.User("<command-name>/clear</command-name>\n            <command-message>clear</command-message>\n"
         "            <command-args></command-args>");                                // 4
  t.User("<local-command-stdout>\x1b[2m(no content)\x1b[22m</local-command-stdout>");  // 5
  t.UserWithImage(3 << 20, "The sidebar overlaps the editor, see the screenshot");     // 6: above the line limit
  t.User("The sidebar overlaps the editor in \x1b[1msrc/ui\x1b[0m;\nfix the layout");   // 7
  t.AssistantThinking("The layout code lives in src/ui.", "I'll check the layout in src/ui.");  // 8
  t.ToolUse("cd src/ui && rg -n sidebar");                                             // 9
  t.Cwd(root + "/src/ui");
  t.BashResult("\x1b[35msidebar.tsx\x1b[0m:12:  width: 240px;");                        // 10
  t.Sidechain(true);
  t.User("Search the codebase for sidebar width rules");                               // 11: the sub-agent's prompt
  t.Assistant("Found two rules in sidebar.tsx.");                                      // 12
  t.Sidechain(false);
  t.UserMarked(Json::array({{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}}),
               Json::object());                                                        // 13
  t.User("[Request interrupted by user]");                                             // 14
  t.UserMarked("This session is being continued from a previous conversation that ran out of context. The "
               "conversation is summarized below:\nAnalysis: the sidebar has a fixed width.",
               {{"isCompactSummary", true}, {"isVisibleInTranscriptOnly", true}});     // 15
  t.User("<task-notification>\n<task-id>b41</task-id>\n<status>completed</status>\n<summary>Background command "
         "\"npm test\" completed</summary>\n</task-notification>");                    // 16
  t.System("Conversation compacted");                                                  // 17
  t.Cwd(root + "/build-tmp");  // removed after the agent left it
  t.Assistant("Layout fixed: the sidebar now shrinks below 900px.");                   // 18
  t.UserWithImage(1536 * 1024, "And this one?", 2);                                    // 19: above the limit
  t.User("<command-message>review is running\u2026</command-message>\n<command-name>/review</command-name>\n"
         "<command-args>src/ui</command-args>");                                       // 20
  t.UserMarked("Base directory for this skill: /Users/me/.claude/skills/review\n\nReview the pending changes.",
               {{"isMeta", true}});                                                    // 21
  t.User("Thanks, please also run the tests");                                         // 22
  ASSERT_EQ(t.lines(), 22u);

  std::string path = dir.Write(std::string("projects/-work-app/") + kID + ".jsonl", t.str());
  auto r = Read("claude", path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const NativeSession& s = r.value();
  EXPECT_EQ(s.title, "The sidebar overlaps the editor in src/ui; fix the layout");
  EXPECT_EQ(s.skipped_records, 2);
  EXPECT_EQ(s.visible_events, 4);
  EXPECT_EQ(s.omitted_events, 0);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(s.bytes, static_cast<int64_t>(t.str().size()));
  EXPECT_EQ(s.digest, Sha256Hex(t.str()));
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& e : s.events) events.emplace_back(e.id, e.text);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"7", "The sidebar overlaps the editor in src/ui;\nfix the layout"},
                        {"8", "I'll check the layout in src/ui."},
                        {"18", "Layout fixed: the sidebar now shrinks below 900px."},
                        {"22", "Thanks, please also run the tests"},
                    }));
}

// The injected records alone are no history, and never a title.
TEST_F(ReaderTest, InjectedRecordsAloneAreNoHistory) {
  ClaudeTranscript t(kID, root);
  t.UserMarked("Caveat: local commands follow.", {{"isMeta", true}});
  t.User("<command-name>/init</command-name>\n<command-message>init</command-message>\n<command-args></command-args>");
  t.UserMarked("This session is being continued from a previous conversation.", {{"isCompactSummary", true}});
  t.Sidechain(true).User("Explore the repository layout").Assistant("It has src and tests.").Sidechain(false);
  t.User("[Request interrupted by user]");
  EXPECT_EQ(ErrorOf(ReadClaude(t.str())), kNoHistory);

  // An assistant answer makes it a session; the title falls back to its name.
  t.Assistant("Ready.");
  auto r = ReadClaude(t.str());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->title, std::string("claude session ") + kID);
  EXPECT_EQ(r->visible_events, 1);
}

// Records above the line limit are passed over, wherever they fall among the
// pieces the file is read in; the line numbers of later records still count
// them, and the whole file is still checked as text.
TEST_F(ReaderTest, LongRecordsArePassedOverWithoutEndingTheImport) {
  const std::string head = ClaudeTranscript(kID, root).User("start").str();
  auto long_line = [](size_t len, char fill = 'A') {
    std::string line = R"({"type":"user","pad":")";
    line += std::string(len - line.size() - 2, fill) + "\"}";
    return line;
  };
  const std::string tail = ClaudeTranscript(kID, root).Assistant("after").str();
  struct Case {
    const char* name;
    std::string middle;
    std::string want;
    int skipped;
  };
  const std::vector<Case> cases = {
      {"exactly at the limit", long_line(kRecordLimit) + "\n", "ok", 0},
      {"at the limit with a carriage return", long_line(kRecordLimit) + "\r\n", "ok", 0},
      {"one byte above", long_line(kRecordLimit + 1) + "\n", "ok", 1},
      {"several MB", long_line(7 * kRecordLimit + 12345) + "\n", "ok", 1},
      {"two in a row", long_line(2 * kRecordLimit) + "\n" + long_line(kRecordLimit + 7) + "\n", "ok", 2},
      {"not JSON at all", std::string(3 * kRecordLimit, '{') + "\n", "ok", 1},
      {"invalid text inside", long_line(2 * kRecordLimit, '\xff') + "\n",
       "selected session has an incomplete record or invalid text; choose a completed JSONL snapshot", 0},
  };
  for (const auto& c : cases) {
    std::string content = head + c.middle + tail;
    auto r = ReadClaude(content);
    ASSERT_EQ(ErrorOf(r), c.want) << c.name;
    if (!r.ok()) continue;
    EXPECT_EQ(r->skipped_records, c.skipped) << c.name;
    EXPECT_EQ(r->digest, Sha256Hex(content)) << c.name;
    ASSERT_EQ(r->events.size(), 2u) << c.name;
    const size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    EXPECT_EQ(r->events[1].id, std::to_string(lines)) << c.name;
  }
  // A long last record without its line feed is an incomplete snapshot.
  EXPECT_EQ(ErrorOf(ReadClaude(head + long_line(3 * kRecordLimit))),
            "selected session has an incomplete record or invalid text; choose a completed JSONL snapshot");
  // Passed-over records count towards the record limit.
  std::string many = head;
  for (int i = 0; i < 99998; i++) many += "{}\n";
  EXPECT_EQ(ErrorOf(ReadClaude(many + long_line(kRecordLimit + 1) + "\n")), "ok");
  EXPECT_EQ(ErrorOf(ReadClaude(many + long_line(kRecordLimit + 1) + "\n{}\n")),
            "selected session exceeds the 100000 record import limit");
}

// The stream must give the outcome a whole read followed by a scan gives:
// the text checks of the whole file come before any record's failure.
TEST_F(ReaderTest, StreamKeepsTheOrderOfFailures) {
  const std::string hello = ClaudeTranscript(kID, root).User("hello").str();
  // Enough lines to spread the file over many read pieces.
  std::string bulk;
  while (bulk.size() < 3 * kRecordLimit) bulk += ClaudeTranscript(kID, root).ToolResult(20000).str();
  const std::string malformed = "selected session contains a malformed JSONL record";
  const std::string incomplete =
      "selected session has an incomplete record or invalid text; choose a completed JSONL snapshot";
  struct Case {
    const char* name;
    std::string content, want;
  };
  const std::vector<Case> cases = {
      {"malformed early, invalid text late", hello + "{\n" + bulk + "{\"x\":\"\xC3\"}\n", incomplete},
      {"malformed early, no final line feed", hello + "{\n" + bulk + "{}", incomplete},
      {"malformed early only", hello + "{\n" + bulk, malformed},
      {"other session early, cut late", hello + ClaudeTranscript(kOtherID, root).User("x").str() + bulk + "{",
       incomplete},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ReadClaude(c.content)), c.want) << c.name;

  // A four-byte character cut by the boundary of the file's first read
  // piece (256 KiB) after each of its bytes is whole again.
  const std::string text = "\xF0\x9F\x98\x80 and \xE2\x82\xAC";
  const std::string last = ClaudeTranscript(kID, root).Assistant(text).str();
  const size_t text_at = last.find(text);
  const size_t empty_line = ClaudeTranscript(kID, root).Assistant("").str().size();
  for (size_t cut = 0; cut < 4; cut++) {
    std::string pad(262144 - cut - text_at - hello.size() - empty_line, 'p');
    std::string content = hello + ClaudeTranscript(kID, root).Assistant(pad).str() + last;
    ASSERT_EQ(content.compare(262144 - cut, 4, "\xF0\x9F\x98\x80"), 0);
    auto r = ReadClaude(content);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->events.items().back().text, text);
  }
}

// Reading the file piece by piece must give what scanning the whole content
// at once gives, wherever lines, long records and carriage returns fall
// against the pieces.
TEST_F(ReaderTest, StreamAgreesWithScanningTheWholeContent) {
  std::mt19937 rng(5);
  for (int round = 0; round < 6; round++) {
    ClaudeTranscript t(kID, root);
    t.User("round " + std::to_string(round));
    while (t.str().size() < 4u * kRecordLimit) {
      switch (rng() % 6) {
        case 0: t.UserWithImage(kRecordLimit - 600 + rng() % 1200, "look", rng()); break;  // either side of the limit
        case 1: t.BashResult(fixtures::Filler(1 + rng() % 300000, rng())); break;
        case 2: t.Raw(fixtures::Line({{"type", "user"}, {"sessionId", kID}, {"cwd", root},
                                      {"message", {{"content", fixtures::Filler(rng() % 200, rng())}}}}));
          break;
        case 3: {
          std::string line = ClaudeTranscript(kID, root).Assistant(fixtures::Filler(rng() % 5000, rng())).str();
          line.insert(line.size() - 1, "\r");  // written on a system with CRLF line ends
          t.Raw(line);
          break;
        }
        default: t.Assistant(fixtures::Filler(rng() % 800, rng())); break;
      }
    }
    auto streamed = ReadClaude(t.str());
    auto whole = ScanSessionContent(Context::Background(), "claude", kID, project, t.str());
    ASSERT_TRUE(streamed.ok()) << streamed.error().text();
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    NativeSession a = streamed.value();
    a.path.clear();
    a.digest.clear();
    a.bytes = 0;
    EXPECT_EQ(json::Marshal(a), json::Marshal(whole.value())) << "round " << round;
    EXPECT_GT(a.skipped_records + a.visible_events, 10);
  }
}

// Tens of MB, far above what one record may hold, with screenshots of
// several MB: read as a stream, the result does not depend on the size.
TEST_F(ReaderTest, LargeSessionsAreReadAsAStream) {
  ClaudeTranscript t(kID, root);
  t.User("Make the dashboard load faster");
  int screenshots = 0, answers = 0;
  std::string last_answer;
  uint32_t seed = 1;
  while (t.str().size() < 48u * 1024 * 1024) {
    if (seed % 40 == 0) {
      t.UserWithImage((2 + seed % 7) * 1024 * 1024, "this is what I see now", seed);
      screenshots++;
    } else if (seed % 9 == 0) {
      last_answer = "Step " + std::to_string(seed) + " done.";
      t.AssistantThinking(fixtures::Filler(2000, seed), last_answer);
      answers++;
    } else {
      t.ToolUse("rg -n dashboard src");
      t.BashResult(fixtures::Filler(30000, seed));
    }
    seed++;
  }
  ASSERT_GT(screenshots, 3);
  std::string path = dir.Write(std::string("big/") + kID + ".jsonl", t.str());
  auto r = Read("claude", path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->skipped_records, screenshots);
  EXPECT_EQ(r->bytes, static_cast<int64_t>(t.str().size()));
  EXPECT_EQ(r->digest, Sha256Hex(t.str()));
  EXPECT_EQ(r->title, "Make the dashboard load faster");
  EXPECT_EQ(r->visible_events, 1 + answers);
  EXPECT_EQ(r->events.items().back().text, last_answer);
}

// Claude's working folder follows the shell: the project root or a folder
// inside it, judged after resolving links; anything else still refuses.
TEST_F(ReaderTest, ClaudeWorkingFolderMayBeInsideTheProject) {
  const char* mismatch = "selected session project does not match the registered local project";
  std::filesystem::create_directories(root + "/src/deep");
  std::filesystem::create_directories(dir.Join("work/app2"));
  std::filesystem::create_directories(dir.Join("outside"));
  std::filesystem::create_directory_symlink(dir.Join("outside"), root + "/escape");
  std::filesystem::create_directory_symlink(root + "/src", dir.Join("shortcut"));
  std::filesystem::create_directory_symlink(dir.Join("gone"), root + "/dangling");
  struct Case {
    const char* name;
    std::string cwd, want;
  };
  const std::vector<Case> cases = {
      {"the root", root, "ok"},
      {"a subfolder", root + "/src/deep", "ok"},
      {"a subfolder written with a trailing slash", root + "/src/", "ok"},
      {"a subfolder that no longer exists", root + "/build/tmp", "ok"},
      {"reached through a link from outside", dir.Join("shortcut/deep"), "ok"},
      {"a link inside that leads outside", root + "/escape", mismatch},
      {"below a link inside that leads outside", root + "/escape/more", mismatch},
      {"a link inside that leads nowhere", root + "/dangling/x", mismatch},
      {"a sibling sharing the root's name", dir.Join("work/app2"), mismatch},
      {"up and out again", root + "/src/../../app2", mismatch},
      {"the parent", dir.Join("work"), mismatch},
      {"relative", "work/app/src", mismatch},
      {"a NUL inside", root + std::string("\0/x", 3), mismatch},
  };
  for (const auto& c : cases) {
    ClaudeTranscript t(kID, root);
    t.User("start");
    t.Cwd(c.cwd).Assistant("moved");
    EXPECT_EQ(ErrorOf(ReadClaude(t.str())), c.want) << c.name;
  }
}

// A Codex rollout as it is written: events beside the response items,
// injected instructions, reasoning and tool calls; only the messages count.
TEST_F(ReaderTest, CodexRolloutAsTheAgentWritesIt) {
  CodexTranscript t;
  t.Meta(kID, root);                                                                            // 1
  t.MessageContent("user", Json::array({{{"type", "input_text"},
                                         {"text", "<user_instructions>\n\nUse pnpm.\n\n</user_instructions>"}}}));  // 2
  t.Message("user", "<environment_context>\n  <cwd>" + root + "</cwd>\n  <approval_policy>on-request</approval_policy>\n"
                    "</environment_context>");                                                  // 3
  t.Message("user", "Add a --json flag to the export command");                                 // 4
  t.Event("user_message", "Add a --json flag to the export command");                          // 5
  t.TurnContext(root);                                                                          // 6
  t.Reasoning(800);                                                                             // 7
  t.ToolCall("rg -n export src", 4000);                                                         // 8, 9
  t.Event("token_count", "");                                                                   // 10
  t.Message("assistant", "Added `--json`; \x1b[32mtests pass\x1b[0m.");                          // 11
  t.Event("agent_message", "Added `--json`; tests pass.");                                      // 12
  auto r = ReadCodex(t.str());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->title, "Add a --json flag to the export command");
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].id, "4");
  EXPECT_EQ(r->events[1].id, "11");
  EXPECT_EQ(r->events[1].text, "Added `--json`; tests pass.");
  EXPECT_EQ(r->skipped_records, 0);
}

}  // namespace
}  // namespace sorvane::sessions::sessions_reader_test
