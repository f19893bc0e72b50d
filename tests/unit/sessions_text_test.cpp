// The text rules of transcript import: redaction, runtime-context detection,
// content extraction, tails and record decoding.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <re2/re2.h>

#include "sorvane/sessions/transcript.h"

namespace sorvane::sessions::sessions_text_test {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(CleanSessionText, RedactsCredentialsAndRemovesControls) {
  const std::vector<TextCase> cases = {
      {"authorization header keeps name", "Authorization: Bearer abc.def-123\nnext", "Authorization: [redacted]\nnext"},
      {"header value to end of line only", "cookie=a=1; b=2\r\nok", "cookie=[redacted]\nok"},
      {"set-cookie header", "HTTP/1.1 200\nSet-Cookie:  sid=xyz; Path=/", "HTTP/1.1 200\nSet-Cookie:  [redacted]"},
      {"header name is case-insensitive", "AUTHORIZATION=xyz tail", "AUTHORIZATION=[redacted]"},
      {"bearer alone", "use bearer abc123, then", "use Bearer [redacted], then"},
      {"bearer needs a word boundary", "xBearer abc", "xBearer abc"},
      {"json api_key keeps key and separator", R"({"api_key": "sk-live-secret", "n": 1})", R"({"api_key": [redacted], "n": 1})"},
      {"quoted value with escaped quote", R"("secret":"a\"b;c" rest)", R"("secret":[redacted] rest)"},
      {"bare value stops at separators", "password=hunter2;user=bob", "password=[redacted];user=bob"},
      {"refresh_token with spaces", "refresh_token =  r-1 x", "refresh_token =  [redacted] x"},
      {"secret key shape", "key sk-abcdefghijklmnop1234 end", "key [redacted] end"},
      {"short secret key shape stays", "key sk-abcdefghijklmno end", "key sk-abcdefghijklmno end"},
      {"github token", "push ghp_abcdefghijklmnopqrstuvwxyz0123 done", "push [redacted] done"},
      {"github token needs 20 characters", "gho_abcdefghijklmnopqrs", "gho_abcdefghijklmnopqrs"},
      {"aws access key id", "id AKIAABCDEFGHIJKLMNOP.", "id [redacted]."},
      {"aws key is exact length", "AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
      {"control characters go, tab and line feed stay", std::string("a\x01" "b\x7f" "c\td\ne\r", 11), "abc\td\ne"},
      {"C1 controls and bidi marks go", "x\u0085y\u202Ez\u2066w\u2069v\u200Fu", "xyzwv\u200Fu"},
      {"invalid bytes become replacement characters", std::string("a\xff" "b"), "a\uFFFDb"},
      {"plain text unchanged", "Refactor the parser; keep tests green.", "Refactor the parser; keep tests green."},
      {"words in any case", "PassWord: hunter2\nApiKey=abc\nSECRET = x", "PassWord: [redacted]\nApiKey=[redacted]\nSECRET = [redacted]"},
      {"token shapes at the very start", "sk-abcdefghijklmnop1234", "[redacted]"},
      {"github token at the very start", "ghs_abcdefghijklmnopqrstuvwxyz0123", "[redacted]"},
      {"token shapes keep their case", "SK-abcdefghijklmnop1234 akiaABCDEFGHIJKLMNOP", "SK-abcdefghijklmnop1234 akiaABCDEFGHIJKLMNOP"},
      {"cookie word inside another word", "cookies: chocolate", "cookies: chocolate"},
      {"case folding beyond ASCII (KELVIN SIGN, LONG S)", "coo\u212Aie: a\n\u017Fecret=b", "coo\u212Aie: [redacted]\n\u017Fecret=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSessionText(c.in), c.want) << c.name;
}

// The clean-up looks for the patterns' words before it runs them, sixteen
// bytes at a time; it must redact exactly what the patterns alone redact,
// wherever a word falls against those sixteen-byte steps and in any case.
std::string RedactWithThePatternsAlone(std::string text) {
  static const RE2 header(R"re((?im)(\b(?:cookie|set-cookie|authorization)[ \t]*[:=][ \t]*)[^\r\n]*)re");
  static const RE2 bearer(R"re((?i)\bBearer\s+[^\s"',;]+)re");
  static const RE2 credential(
      R"re((?i)("?(?:access_token|refresh_token|api_key|apikey|authorization|password|secret|cookie)"?\s*[:=]\s*)(?:"(?:\\.|[^"\\])*"|[^\s,;]+))re");
  static const RE2 token(R"re(\b(?:sk-[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|AKIA[0-9A-Z]{16})\b)re");
  RE2::GlobalReplace(&text, header, R"(\1[redacted])");
  RE2::GlobalReplace(&text, bearer, "Bearer [redacted]");
  RE2::GlobalReplace(&text, credential, R"(\1[redacted])");
  RE2::GlobalReplace(&text, token, "[redacted]");
  return text;
}

TEST(CleanSessionText, RedactsWhatThePatternsAloneRedact) {
  const std::vector<std::string> samples = {
      "Cookie: sid=1",         "set-COOKIE=a",          "AUTHORIZATION: Basic x", "bearer tok.en",
      "\"access_token\": \"v\"", "Refresh_Token=r",     "api_key: k",             "ApiKey=k",
      "PASSWORD=p",            "secret: s",             "sk-abcdefghijklmnop12",  "ghp_abcdefghijklmnopqrstuv",
      "gho_abcdefghijklmnopqrst", "ghu_ABCDEFGHIJKLMNOPQRST1", "ghr_abcdefghijklmnopqrst", "ghs_abcdefghijklmnopqrst",
      "AKIAABCDEFGHIJKLMNOP",  "coo\u212Aie: k",        "\u017Fecret=s",          "pa\u017F\u017Fword: x",
  };
  for (const auto& sample : samples) {
    for (size_t at = 0; at < 40; at++) {
      for (const char* around : {"x", " ", "_"}) {
        std::string text = std::string(at, *around) + sample + " tail" + std::string(at % 7, *around);
        EXPECT_EQ(CleanSessionText(text), RedactWithThePatternsAlone(text)) << text;
      }
    }
  }
  // Random texts made of the words' pieces.
  const std::vector<std::string> pieces = {"coo", "kie", "set-", "auth", "orization", "bear", "er", "access", "refresh",
                                           "_token", "api", "_key", "key", "pass", "word", "sec", "ret", "sk-", "gh",
                                           "p_", "s_", "AKIA", "ABCDEFGHIJKLMNOP", "abcdefghij", "0123456789", ":",
                                           "=", " ", "\"", "\n", ",", ";", "\u212A", "\u017F", "é", "_", "-"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; round++) {
    std::string text;
    for (int k = static_cast<int>(rng() % 40); k > 0; k--) text += pieces[rng() % pieces.size()];
    EXPECT_EQ(CleanSessionText(text), RedactWithThePatternsAlone(text)) << text;
  }
}

// What a shell printed through an agent: colours, cursor moves, titles and
// links are gone, the words stay.
TEST(CleanSessionText, RemovesTerminalEscapeSequences) {
  const std::vector<TextCase> cases = {
      {"colours", "\x1b[1;31merror\x1b[0m: build failed", "error: build failed"},
      {"erase line and cursor moves", "\x1b[2K\x1b[1G\x1b[?25lDone\x1b[?25h", "Done"},
      {"progress redrawn with carriage returns", "50%\r\x1b[K100%", "50%100%"},
      {"window title ended by BEL", "\x1b]0;npm test\x07PASS src/a.test.ts", "PASS src/a.test.ts"},
      {"hyperlink ended by the string terminator", "see \x1b]8;;https://example.com/x\x1b\\the docs\x1b]8;;\x1b\\ now",
       "see the docs now"},
      {"character set and keypad modes", "\x1b(Bplain\x1b=\x1b>", "plain"},
      {"C1 forms", "\u009b32mgreen\u009b0m \u009d2;title\u009cend", "green end"},
      {"unterminated title keeps the text after it", "\x1b]0;title without end", "0;title without end"},
      {"many unterminated C1 titles", "\u009da\u009db\u009dc", "abc"},
      {"a new escape ends an open string", "\x1b]0;title\x1b[1mbold\x1b[0m", "bold"},
      {"CSI cut short by a line feed", "\x1b[31\nnext", "\nnext"},
      {"lone escape at the end", "bye\x1b", "bye"},
      {"escape before a non-ASCII letter", "\x1b\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"a credential split by colour codes is still found", "Authorization: \x1b[33mBearer\x1b[0m abc", "Authorization: [redacted]"},
      {"escape sequences inside a fenced block go too", "```\n\x1b[32m+ added\x1b[0m\n```", "```\n+ added\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSessionText(c.in), c.want) << c.name;
}

struct InjectedCase {
  const char* name;
  std::string text;
  bool injected;
};

TEST(InjectedUserText, CommandWrappersAndInterruptions) {
  const std::vector<InjectedCase> cases = {
      {"slash command", "<command-name>/clear</command-name>\n            <command-message>clear</command-message>\n"
                        "            <command-args></command-args>", true},
      {"newer order with arguments", "<command-message>review is running\u2026</command-message>\n"
                                     "<command-name>/review</command-name>\n<command-args>src/ui</command-args>", true},
      {"local output", "<local-command-stdout>Compacted. ctrl+r to see full summary</local-command-stdout>", true},
      {"local error output", "<local-command-stderr>Error: no such command</local-command-stderr>", true},
      {"caveat", "<local-command-caveat>Caveat: The messages below were generated by the user while running local "
                 "commands. DO NOT respond to these messages.</local-command-caveat>", true},
      {"task notification", "<task-notification>\n<task-id>b41</task-id>\n<status>completed</status>\n"
                            "<summary>Background command \"npm test\" completed</summary>\n</task-notification>", true},
      {"interrupted", "[Request interrupted by user]", true},
      {"interrupted during a tool", "  [Request interrupted by user for tool use]\n", true},
      {"person's words after a wrapper", "<command-name>/model</command-name>\nuse the faster one", false},
      {"person's words before a wrapper", "see this: <local-command-stdout>x</local-command-stdout>", false},
      {"unclosed wrapper", "<command-name>/clear", false},
      {"other tags", "<bash-input>ls</bash-input>", false},
      {"tag name must end", "<command-names>/x</command-names>", false},
      {"interruption quoted in a sentence", "why did it say [Request interrupted by user]?", false},
      {"empty", "", false},
      {"ordinary request", "Please fix the failing test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InjectedUserText(c.text), c.injected) << c.name;
}

TEST(ValidUtf8, EveryPositionInAndAroundTheWideSteps) {
  // A bad byte, a good multi-byte character and a cut one at every offset
  // around the 32-byte steps.
  for (size_t at = 0; at < 70; at++) {
    std::string base(70, 'a');
    std::string good = base;
    good.insert(at, "\u00e9");
    EXPECT_TRUE(ValidUtf8(good)) << at;
    std::string bad = base;
    bad[at] = '\x80';
    EXPECT_FALSE(ValidUtf8(bad)) << at;
    std::string cut = base.substr(0, at) + "\xE2\x82";
    EXPECT_FALSE(ValidUtf8(cut)) << at;
  }
}

struct EnvelopeCase {
  const char* name;
  std::string text;
  bool runtime;
};

TEST(RuntimeSessionEnvelope, DetectsInjectedContextOutsideQuotesAndFences) {
  const std::vector<EnvelopeCase> cases = {
      {"environment tag", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>", true},
      {"tag with attributes after up to three spaces", "   <system-reminder kind=\"x\">\nbe brief", true},
      {"tag on a later line", "hello\n<runtime_context>", true},
      {"tag name must end", "<environment_contextual>", false},
      {"agents header", "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>", true},
      {"agents header needs the word", "## AGENTS.md notes", false},
      {"runtime header with a field", "## Environment context\ncwd: /w\nshell: zsh", true},
      {"runtime header with a tag field", "### Runtime\n<timezone>UTC</timezone>", true},
      {"header without a field", "## Environment\nWe should pin versions.", false},
      {"field without a header", "cwd: /w", false},
      {"fenced example", "Why does this show up?\n```\n<environment_context>\n```", false},
      {"tilde fence with info string", "~~~xml\n<user_instructions>\n~~~\nexplain", false},
      {"shorter run does not close a fence", "````\n```\n<environment_context>\n````\nok", false},
      {"closed fence, then a real tag", "```\ncode\n```\n<environment_context>", true},
      {"closing run with text does not close", "```\n``` x\n<environment_context>", false},
      {"quoted tag", "> <environment_context>\nwhat is this?", false},
      {"indented with spaces", "    <environment_context>", false},
      {"indented with a tab", "\t<environment_context>", false},
      {"fence opened by an indented line is code", "    ```\n<environment_context>", true},
      {"ordinary request", "Please fix the failing test in parser.cc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RuntimeSessionEnvelope(c.text), c.runtime) << c.name;
}

TEST(TailSessionText, KeepsWholeCharactersAtTheCut) {
  EXPECT_EQ(TailSessionText("short", 5), "short");
  EXPECT_EQ(TailSessionText("abcdef", 3), std::string(kEarlierOmitted) + "def");
  // "é" is two bytes: a cut after its first byte drops the half.
  EXPECT_EQ(TailSessionText("xxé12", 3), std::string(kEarlierOmitted) + "12");
  EXPECT_EQ(TailSessionText("xxé12", 4), std::string(kEarlierOmitted) + "é12");
  // A four-byte character cut after one of its bytes.
  EXPECT_EQ(TailSessionText("a\U0001F600bc", 5), std::string(kEarlierOmitted) + "bc");
}

TEST(SessionText, TakesStringsAndTextParts) {
  using json::Json;
  EXPECT_EQ(SessionText(Json("plain")), "plain");
  EXPECT_EQ(SessionText(Json::parse(R"([{"type":"input_text","text":"a"},{"type":"image","text":"no"},
      "str",{"type":"output_text","text":"b"},{"type":"text","text":7},{"type":"text","text":"c"}])")),
            "a\nb\nc");
  EXPECT_EQ(SessionText(Json::parse(R"({"text":"x"})")), "");
  EXPECT_EQ(SessionText(Json(nullptr)), "");
}

TEST(CleanPath, LexicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},  {"/", "/"},        {"", "."},          {"a/../..", ".."}, {"./a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(DecodeSessionRecord, OneObjectOrNullPerLine) {
  for (const char* bad : {"", " ", "[]", "\"text\"", "1", "true", "{} {}", "{\"a\":1", "{\"a\":1}x", "nul"})
    EXPECT_FALSE(DecodeSessionRecord(bad).ok()) << bad;
  for (const char* good : {"null", "{}", "  {\"type\":\"x\"}  "}) EXPECT_TRUE(DecodeSessionRecord(good).ok()) << good;
  auto r = DecodeSessionRecord("[1]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "selected session contains a malformed JSONL record");
}

TEST(DecodeSessionRecord, MembersOfTheWrongTypeAreMissingAndLaterDuplicatesWin) {
  auto r = DecodeSessionRecord(
      R"({"type":7,"cwd":"/a","cwd":"/b","sessionId":["x"],"timestamp":"t",)"
      R"("payload":{"id":"p","role":"user","content":"first"},"payload":{"type":"message","role":{"r":1},"content":[{"text":"late","type":"input_text"}]},)"
      R"("message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b","text":null}]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->type, "");
  EXPECT_EQ(r->cwd, "/b");
  EXPECT_EQ(r->session_id, "");
  EXPECT_EQ(r->timestamp, "t");
  EXPECT_TRUE(r->has_payload);
  EXPECT_EQ(r->payload_id, "");  // the second payload replaced the first
  EXPECT_EQ(r->payload_type, "message");
  EXPECT_EQ(r->payload_role, "");
  EXPECT_EQ(r->payload_text, "late");  // "type" after "text" still counts
  EXPECT_EQ(r->message_role, "assistant");
  EXPECT_EQ(r->message_text, "a");

  // A later string where an object belongs replaces the earlier object too.
  auto s = DecodeSessionRecord(R"({"type":"response_item","payload":{"type":"message","role":"user","content":"x"},)"
                               R"("payload":"s","message":{"role":"user","content":"y"},"message":"s"})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_payload);
  EXPECT_EQ(s->payload_type, "");
  EXPECT_EQ(s->payload_role, "");
  EXPECT_EQ(s->payload_text, "");
  EXPECT_EQ(s->message_role, "");
  EXPECT_EQ(s->message_text, "");
}

TEST(DecodeSessionRecord, ProgramMarksCountOnlyAsJsonTrue) {
  auto r = DecodeSessionRecord(R"({"type":"user","isMeta":true,"isCompactSummary":true,"isSidechain":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_meta && r->is_compact_summary && r->is_sidechain);
  r = DecodeSessionRecord(R"({"isMeta":"true","isCompactSummary":1,"isSidechain":false,"message":{"isMeta":true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_meta || r->is_compact_summary || r->is_sidechain);
  // A later duplicate decides, whatever its type.
  r = DecodeSessionRecord(R"({"isMeta":true,"isMeta":null,"isSidechain":false,"isSidechain":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_meta);
  EXPECT_TRUE(r->is_sidechain);
}

TEST(DecodeSessionRecord, LoneSurrogateEscapesStandForReplacement) {
  auto r = DecodeSessionRecord(R"({"cwd":"a\ud83d b \udc00 \ud83d\ude00 \\ud800"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cwd, "a\uFFFD b \uFFFD \U0001F600 \\ud800");
}

// The streaming extraction must agree with decoding the whole document.
TEST(DecodeSessionRecord, ContentAgreesWithDocumentDecoding) {
  std::mt19937 rng(42);
  const char* types[] = {"text", "input_text", "output_text", "image", "tool_result"};
  for (int round = 0; round < 300; round++) {
    json::Json content;
    switch (rng() % 4) {
      case 0: content = "s" + std::to_string(round); break;
      case 1: content = 5; break;
      case 2: content = json::Json::object({{"text", "x"}}); break;
      default: {
        content = json::Json::array();
        int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; i++) {
          switch (rng() % 4) {
            case 0: content.push_back("bare"); break;
            case 1: content.push_back(json::Json::array({json::Json::object({{"type", "text"}, {"text", "deep"}})})); break;
            default: {
              json::Json e = json::Json::object();
              if (rng() % 5) e["type"] = types[rng() % 5];
              if (rng() % 5) e["text"] = rng() % 7 ? json::Json("t" + std::to_string(i)) : json::Json(3);
              if (rng() % 3 == 0) e["content"] = json::Json::array({json::Json::object({{"type", "text"}, {"text", "n"}})});
              content.push_back(e);
            }
          }
        }
      }
    }
    json::Json rec = {{"type", "response_item"}, {"payload", {{"type", "message"}, {"content", content}}},
                      {"message", {{"content", content}}}};
    auto r = DecodeSessionRecord(rec.dump());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->payload_text, SessionText(content)) << content.dump();
    EXPECT_EQ(r->message_text, SessionText(content)) << content.dump();
  }
}

// The fast path of record decoding must accept exactly what the general
// parser accepts and extract the same members.
void ExpectSameDecoding(const std::string& line) {
  auto fast = DecodeSessionRecord(line);
  auto general = DecodeSessionRecordGeneral(line);
  ASSERT_EQ(fast.ok(), general.ok()) << line;
  if (fast.ok()) {
    EXPECT_TRUE(fast.value() == general.value()) << line;
  }
}

TEST(DecodeSessionRecord, FastPathAgreesWithTheGeneralParserOnEdgeCases) {
  std::string deep = R"({"type":"x","a":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const std::vector<std::string> lines = {
      R"({"n":1e400})", R"({"n":1E5,"type":"t"})", R"({"n":-0})", R"({"n":01})", R"({"n":1.})", R"({"n":.5})",
      R"({"n":-})", R"({"n":-1.25})", R"({"n":tru})", R"({"n":nul})", R"({"type":"\x"})", R"({"type":"\u12"})",
      R"({"type":"\u00e9\u0000\/\b\f\n\r\t\"\\"})", R"({"type":"a\ud800"})", R"({"type":"\udc00\ud83d\ude00"})",
      "{\"type\":\"a\x01\"}", "{\"type\":\"\xC3\x28\"}", "{\"type\":\"\xE2\x82\xAC\"}", R"({"type":"x",})",
      R"({"type" "x"})", R"({,})", R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":{"b":}})", "{}\t ", "\r{}", deep,
      std::string(R"({"message":{"content":[{"type":"text","text":"a"},)") + std::string(200, '[') +
          std::string(200, ']') + "]}}",
      std::string(R"({"type":"x","n":)") + std::string(320, '9') + "}",
  };
  for (const auto& l : lines) ExpectSameDecoding(l);
}

TEST(DecodeSessionRecord, FastPathAgreesWithTheGeneralParserOnGeneratedRecords) {
  std::mt19937 rng(7);
  const std::vector<std::string> keys = {"type", "payload", "message", "content", "text", "role", "cwd",
                                         "sessionId", "timestamp", "id", "output", "x", "isMeta", "isSidechain",
                                         "isCompactSummary"};
  const std::vector<std::string> strings = {"text", "input_text", "user", "message", "/w", "a\"b",
                                            "tab\tnl\n\x1b[0m", "\u00e9t\u00e9 \u2028", "\xf0\x9f\x98\x80"};
  std::function<json::Json(int)> gen = [&](int depth) -> json::Json {
    switch (rng() % (depth > 3 ? 4 : 7)) {
      case 0: return strings[rng() % strings.size()];
      case 1: return static_cast<int64_t>(rng() % 2000) - 1000;
      case 2: return (rng() % 1000) / 7.0;
      case 3: return rng() % 2 ? json::Json(true) : json::Json(nullptr);
      case 4: {
        json::Json a = json::Json::array();
        for (int i = rng() % 4; i > 0; i--) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        json::Json o = json::Json::object();
        for (int i = rng() % 5; i > 0; i--) o[keys[rng() % keys.size()]] = gen(depth + 1);
        return o;
      }
    }
  };
  const std::string noise = "\"\\{}[],:x0e-. \x01\xc3u";
  for (int round = 0; round < 3000; round++) {
    json::Json rec = json::Json::object();
    for (int i = rng() % 6; i >= 0; i--) rec[keys[rng() % keys.size()]] = gen(0);
    std::string line = rec.dump();
    // Half of the lines are damaged: a byte removed, replaced or inserted,
    // or the line cut short.
    if (round % 2) {
      size_t at = rng() % line.size();
      switch (rng() % 4) {
        case 0: line.erase(at, 1); break;
        case 1: line[at] = noise[rng() % noise.size()]; break;
        case 2: line.insert(at, 1, noise[rng() % noise.size()]); break;
        default: line.resize(at);
      }
    }
    ExpectSameDecoding(line);
  }
}

}  // namespace
}  // namespace sorvane::sessions::sessions_text_test
