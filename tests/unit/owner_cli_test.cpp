// The owner's command-line pieces without a service: the pending rules, the
// notice line, help and the manual page from the command table, the nearest
// command, the JavaScript literal of notifications and the launch agent's
// property list.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/cli.h"
#include "cli/launch_agent.h"
#include "cli/notices.h"
#include "sorvane/owner/pending.h"
#include "sorvane/platform/notification.h"
#include "support/plist.h"

namespace sorvane::owner_cli_test {
namespace {

// Lets the long cases be counted in characters: a hundred copies of a four-byte emoji are 400
// bytes but 100 characters. With n at zero or below the loop never runs and the result is empty.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Leading blank lines and the spaces around the line are dropped first. The ellipsis then marks
// anything left out, whether the line itself was cut or more text follows below it. Trailing
// whitespace does not count as left out: "Fix it" before a line end, or 80 characters followed by
// 500 spaces, come back without a mark.
TEST(OwnerRules, FirstLineOfAPrompt) {
  struct Case {
    std::string text;
    // A limit in characters, with the ellipsis added on top of it: four two-byte letters and a
    // limit of 2 give four bytes of text plus the three-byte mark.
    size_t max;
    std::string want;
  } cases[] = {
      {"Fix the login bug", 80, "Fix the login bug"},
      {"\n\n  Fix the login bug  \nand the tests", 80, "Fix the login bug\xe2\x80\xa6"},
      {"Fix it\r\n", 80, "Fix it"},
      {"   \n\t\n", 80, ""},
      {"abcdef", 3, "abc\xe2\x80\xa6"},
      // Characters, not bytes, and never half a character.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
      {"a\xff" "b", 80, "a\xef\xbf\xbd" "b"},
      // Only the shown line is read, however long the text.
      {std::string(24000, 'x'), 80, std::string(80, 'x') + "\xe2\x80\xa6"},
      {"\t  " + Repeat("\xf0\x9f\x98\x80", 100) + "\nmore", 80, Repeat("\xf0\x9f\x98\x80", 80) + "\xe2\x80\xa6"},
      {Repeat("\xc3\xa9", 80) + std::string(500, ' '), 80, Repeat("\xc3\xa9", 80)},
  };
  for (const auto& c : cases) EXPECT_EQ(owner::FirstLine(c.text, c.max), c.want) << c.text;
}

// Time decides first, then kind, then identifier. Three items share second 10, so "health" comes
// before "run" by kind, and "run:a" before "run:b" by identifier.
TEST(OwnerRules, OldestFirstThenKindThenIdentifier) {
  // Fields not set here keep their defaults, so the expected order can rest only on these three.
  auto item = [](std::string kind, std::string id, int64_t sec) {
    PendingItem i;
    i.kind = std::move(kind);
    i.id = std::move(id);
    i.requested_at = Time::FromUnix(sec);
    return i;
  };
  // The two runs of second 10 stand here as b, then a. A stable sort that compared only time and
  // kind would leave them that way and fail.
  std::vector<PendingItem> items{item("source", "apple-notes", 30), item("run", "b", 10), item("run", "a", 10),
                                 item("health", "garmin", 10), item("settings", "s", 5)};
  owner::SortOldestFirst(items);
  std::vector<std::string> order;
  // Joining kind and identifier makes a wrong order readable in the failure message.
  for (const auto& i : items) order.push_back(i.kind + ":" + i.id);
  EXPECT_EQ(order, (std::vector<std::string>{"settings:s", "health:garmin", "run:a", "run:b", "source:apple-notes"}));
}

// The identifier in front is for the eye and may be cut: the 36-character one shows its first 8
// characters and an ellipsis, the 25-character one stays whole. The command at the end carries the
// full identifier in both cases, since it has to work when copied.
TEST(OwnerNotice, LineShowsWhatArrivedAndItsCommandEscaped) {
  PendingItem item;
  item.kind = "run";
  item.id = "3f2a1c9e-8d4b-4e7a-9b1c-2d3e4f5a6b7c";
  item.headline = "in project web (codex)";
  item.command = "orlundy-sorvane approve 3f2a1c9e-8d4b-4e7a-9b1c-2d3e4f5a6b7c";
  // The caller passes the broken-down time in, so the result depends on neither the clock nor the
  // time zone. The line shows hour, minute and second, each padded to two digits; the date fields
  // stay zero.
  std::tm t{};
  t.tm_hour = 12;
  t.tm_min = 4;
  t.tm_sec = 31;
  EXPECT_EQ(cli::NoticeLine(item, t),
            "12:04:31 run 3f2a1c9e\xe2\x80\xa6 requested in project web (codex): orlundy-sorvane approve "
            "3f2a1c9e-8d4b-4e7a-9b1c-2d3e4f5a6b7c");
  // Short identifiers stay whole; what a terminal would hide or act on is shown as escapes.
  item.kind = "health";
  item.id = "apple-health-watch-folder";
  // Holds a right-to-left override, the start of a clear-screen sequence and a newline. Only the
  // escape byte of the sequence is rewritten, so "[2J" stays behind as harmless letters, and the
  // rewritten newline keeps the notice on one line.
  item.headline = "for \xe2\x80\xae" "Notes\x1b[2J\n";
  item.command = "orlundy-sorvane health approve apple-health-watch-folder ABSOLUTE_FOLDER";
  EXPECT_EQ(cli::NoticeLine(item, t),
            "12:04:31 health apple-health-watch-folder requested for \\u202eNotes\\u001b[2J\\u000a: orlundy-sorvane "
            "health approve apple-health-watch-folder ABSOLUTE_FOLDER");
}

TEST(OwnerNotice, LinesEscapeLikeReviews) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\there", "tab\\u0009here"},
      {"back\\slash", "back\\\\slash"},
      {"bell\x07", "bell\\u0007"},
      {"del\x7f", "del\\u007f"},
      {"bidi \xe2\x81\xa6x\xe2\x81\xa9", "bidi \\u2066x\\u2069"},
      {"zero\xe2\x80\x8bwidth", "zero\\u200bwidth"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  // The escaped form labels a failure, because the raw text could disturb the terminal that prints
  // it.
  for (const auto& c : cases) EXPECT_EQ(cli::EscapeLine(c.text), c.shown) << c.shown;
}

// Unlike the notice line, the literal leaves nothing outside ASCII. A character above U+FFFF needs
// a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give d83d and lower ten
// bits de00. The row with a NUL passes its length of 5, since a string built from the bare literal
// would stop at the NUL.
TEST(Notification, JavaScriptLiteralIsAsciiAndCannotEndEarly) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\");app.doShellScript(\"x", "\"\\\");app.doShellScript(\\\"x\""},
      {"line\nbreak\r", "\"line\\u000abreak\\u000d\""},
      {"sep\xe2\x80\xa8" "x", "\"sep\\u2028x\""},
      {"caf\xc3\xa9", "\"caf\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const auto& c : cases) {
    std::string lit = JxaString(c.text);
    EXPECT_EQ(lit, c.literal);
    // Checks the output byte by byte as well, so a raw control character or a raw U+2028, either
    // of which could break the script's line, fails here too.
    for (unsigned char ch : lit) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.literal;
  }
}

// Walks the command table itself, so a command added there is held to these rules without a change
// here.
TEST(Help, EveryCommandHasFormsAndOneSentence) {
  for (const auto& [word, entry] : cli::Commands()) {
    EXPECT_FALSE(entry.about.empty()) << word;
    EXPECT_EQ(entry.about.back(), '.') << word;
    std::istringstream in;
    std::ostringstream out, err;
    cli::Env env{"", &in, &out, &err};
    ASSERT_TRUE(cli::PrintHelp(env, word).ok()) << word;
    // A reverse search limited to position 0 is a prefix test: it yields 0 when the help starts
    // with this text and npos otherwise.
    EXPECT_EQ(out.str().rfind("usage: orlundy-sorvane " + word, 0), 0u) << out.str();
    EXPECT_NE(out.str().find("\n" + entry.about + "\n"), std::string::npos) << out.str();
  }
  std::istringstream in;
  std::ostringstream out, err;
  cli::Env env{"", &in, &out, &err};
  ASSERT_TRUE(cli::PrintHelp(env, "reject").ok());
  EXPECT_EQ(out.str(), "usage: orlundy-sorvane reject KIND ID\n" + cli::Commands().at("reject").about + "\n");
  // The environment still points at this stream, so it is emptied to let the second help text be
  // compared alone.
  out.str("");
  ASSERT_TRUE(cli::PrintHelp(env, "launch-agent").ok());
  // The inner search finds "status" and the outer one the end of its line. The comparison thus
  // covers the three usage lines, with later ones aligned under the first, and leaves the sentence
  // below them out.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n', out.str().find("status"))),
            "usage: orlundy-sorvane launch-agent install\n"
            "       orlundy-sorvane launch-agent uninstall\n"
            "       orlundy-sorvane launch-agent status");
}

// A suggestion needs a word close to a command: a different case, two swapped letters, or one
// letter missing or extra. Being the start of a command is not enough, so "launch" gets none
// although "launch-agent" exists. Far-off words and the empty word get the bare error.
TEST(Help, NearestCommandToAMistypedWord) {
  const auto table = cli::Commands();
  struct Case {
    std::string word, error;
  } cases[] = {
      {"Status", "unknown command; did you mean \"status\"?"},
      {"stauts", "unknown command; did you mean \"status\"?"},
      {"aprove", "unknown command; did you mean \"approve\"?"},
      {"pendng", "unknown command; did you mean \"pending\"?"},
      {"approve-recipes", "unknown command; did you mean \"approve-recipe\"?"},
      {"rejct", "unknown command; did you mean \"reject\"?"},
      {"xyz", "unknown command"},
      {"", "unknown command"},
      {"launch", "unknown command"},
      {"deploy-everything", "unknown command"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::UnknownCommand(c.word, table).text(), c.error) << c.word;
}

// The state folder named here does not exist, yet the command must succeed: printing the manual
// needs no state.
TEST(Help, ManualPageIsRoffOfTheWholeTable) {
  std::istringstream in;
  std::ostringstream out, err;
  cli::Env env{"", &in, &out, &err};
  ASSERT_TRUE(cli::Run({"--state-dir", "/nonexistent", "help", "--man"}, env).ok()) << err.str();
  const std::string man = out.str();
  // The title macro has to come first. Hyphens are written as \- because roff may set a plain one
  // as a typographic hyphen, which no longer works in a copied command.
  EXPECT_EQ(man.rfind(".TH ORLUNDY\\-SORVANE 1 ", 0), 0u);
  // Every control line is a macro the page means to use: text that began
  // with "." or "'" would be taken as one.
  const std::set<std::string> macros{".TH", ".SH", ".TP", ".B", ".BI", ".br", ".PP", ".I"};
  std::istringstream lines(man);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    // For a macro without arguments, such as ".PP", the search gives npos and substr takes the
    // whole line.
    EXPECT_TRUE(macros.count(line.substr(0, line.find(' ')))) << line;
  }
  for (const auto& [word, entry] : cli::Commands()) {
    std::string roff_word;
    // Repeats the page's escaping before the search: "launch-agent" is looked up as
    // "launch\-agent".
    for (char c : word) roff_word += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find("\n.B " + roff_word), std::string::npos) << word;
  }
  // Two escaped hyphens read \-\- and never contain two bare ones side by side, so a hit means
  // that option text reached the page unescaped.
  EXPECT_EQ(man.find("--"), std::string::npos) << "unescaped hyphens";
}

// The property list is parsed back and compared with the job's values instead of with XML text, so
// the way a character is escaped is free as long as its value survives.
TEST(LaunchAgent, PlistIsWellFormedAndKeepsEveryValue) {
  cli::LaunchAgentJob job;
  // Contains all five characters that XML treats specially, along with spaces and a letter outside
  // ASCII.
  const std::string odd = "/Users/o'ne & <two> \"3\"/caf\xc3\xa9";
  job.program = {"/opt/homebrew/bin/orlundy-sorvane", "--state-dir", odd + "/state", "serve"};
  job.stdout_path = odd + "/serve.out.log";
  job.stderr_path = odd + "/serve.err.log";
  job.search_path = "/opt/homebrew/bin:/usr/bin:/bin";
  auto parsed = testing::ParsePlist(cli::LaunchAgentPlist(job));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const auto& d = parsed.root;
  ASSERT_EQ(d.type, "dict");
  // Each key is asserted before it is dereferenced, so a missing one ends the test with a message
  // instead of a crash.
  ASSERT_TRUE(d.Get("Label"));
  EXPECT_EQ(d.Get("Label")->text, "com.orlundy.sorvane");
  ASSERT_TRUE(d.Get("ProgramArguments"));
  std::vector<std::string> args;
  for (const auto& a : d.Get("ProgramArguments")->items) {
    EXPECT_EQ(a.type, "string");
    args.push_back(a.text);
  }
  EXPECT_EQ(args, job.program);
  ASSERT_TRUE(d.Get("RunAtLoad"));
  // A property list writes a boolean as an element of its own, so the value is found in the type
  // and not in the text.
  EXPECT_EQ(d.Get("RunAtLoad")->type, "true");
  // Restarted after a crash only: an orderly stop stays stopped.
  ASSERT_TRUE(d.Get("KeepAlive"));
  ASSERT_EQ(d.Get("KeepAlive")->type, "dict");
  ASSERT_TRUE(d.Get("KeepAlive")->Get("SuccessfulExit"));
  EXPECT_EQ(d.Get("KeepAlive")->Get("SuccessfulExit")->type, "false");
  // A single entry means that no second condition can make launchd start the job again.
  EXPECT_EQ(d.Get("KeepAlive")->dict.size(), 1u);
  EXPECT_EQ(d.Get("StandardOutPath")->text, job.stdout_path);
  EXPECT_EQ(d.Get("StandardErrorPath")->text, job.stderr_path);
  ASSERT_TRUE(d.Get("EnvironmentVariables"));
  EXPECT_EQ(d.Get("EnvironmentVariables")->Get("PATH")->text, job.search_path);

  // Characters XML 1.0 cannot carry become U+FFFD rather than a document
  // launchd refuses; without a search path the job keeps launchd's own.
  job.program = {"/bin/x\x01y", "serve"};
  job.search_path.clear();
  // `d` refers to parsed.root, so from this assignment on it names the new tree, and pointers
  // taken from the old one are stale.
  parsed = testing::ParsePlist(cli::LaunchAgentPlist(job));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.root.Get("ProgramArguments")->items[0].text, "/bin/x\xef\xbf\xbdy");
  EXPECT_FALSE(parsed.root.Get("EnvironmentVariables"));
}

}  // namespace
}  // namespace sorvane::owner_cli_test
