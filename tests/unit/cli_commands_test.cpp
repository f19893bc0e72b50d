// The command table against the sentence that lists the commands and against
// the README's command table.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/cli.h"
#include "support/testutil.h"

namespace sorvane::cli_commands_test {
namespace {

std::set<std::string> ListedWords() {
  std::string list = cli::kCommandList;
  list = list.substr(list.find(':') + 1);
  std::set<std::string> words;
  std::stringstream in(list);
  for (std::string w; std::getline(in, w, ',');) words.insert(w.substr(w.find_first_not_of(' ')));
  return words;
}

TEST(Commands, ListedSentenceDiffersFromTheTableOnlyWhereKnown) {
  std::set<std::string> registered;
  for (const auto& [word, entry] : cli::Commands()) registered.insert(word);
  std::set<std::string> listed = ListedWords();
  std::set<std::string> only_listed, only_registered;
  for (const auto& w : listed)
    if (!registered.count(w)) only_listed.insert(w);
  for (const auto& w : registered)
    if (!listed.count(w)) only_registered.insert(w);
  // The fixed sentence leaves out "sessions", the contacts commands, the two
  // workflow approvals, "health" and the owner's commands.
  EXPECT_EQ(only_listed, (std::set<std::string>{}));
  EXPECT_EQ(only_registered, (std::set<std::string>{"sessions", "contacts", "approve-contact", "approve-worktree",
                                                     "approve-recipe", "health", "pending", "reject", "notify",
                                                     "recipe", "worktree", "help", "launch-agent"}));
}

// What the owner approves is printed as it is: characters that a terminal
// shows as nothing or as something else come out as escapes, in a printout
// that is still JSON with the same values.
TEST(Printing, HiddenCharactersInReviewsAreEscaped) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"a\xe2\x80\xae" "b", "a\\u202eb"},              // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},  // isolates
      {"\xe2\x80\x8b", "\\u200b"},                       // zero width space
      {"\xef\xbb\xbf", "\\ufeff"},                       // byte order mark
      {"\xc2\xad", "\\u00ad"},                           // soft hyphen
      {"\x7f", "\\u007f"},
      {"\xc2\x85", "\\u0085"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xf3\xa0\x80\x81", "\\udb40\\udc01"},  // language tag
      {"\xee\x80\x80", "\\ue000"},              // private use
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5"},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    cli::Env env{"", &in, &out, &err};
    cli::PrintValue(env, json::Object{{"prompt", json::ToRaw(c.text)}});
    EXPECT_EQ(out.str(), "{\n  \"prompt\": \"" + c.shown + "\"\n}\n") << c.shown;
    auto back = json::Parse(out.str());
    ASSERT_TRUE(back.ok()) << out.str();
    EXPECT_EQ((*back)["prompt"], c.text) << c.shown;
  }
}

TEST(Commands, ReadmeTableShowsEveryForm) {
  std::string readme = testing::ReadFile(std::string(SORVANE_SOURCE_DIR) + "/README.md");
  // The table escapes "|" inside its cells.
  for (size_t at; (at = readme.find("\\|")) != std::string::npos;) readme.replace(at, 2, "|");
  for (const auto& [word, entry] : cli::Commands()) {
    ASSERT_FALSE(entry.usage.empty()) << word;
    EXPECT_EQ(entry.usage.rfind(word, 0), 0u) << entry.usage;
    std::string usage = entry.usage;
    size_t start = 0;
    while (start <= usage.size()) {
      size_t end = usage.find(" | ", start);
      if (end == std::string::npos) end = usage.size();
      std::string form = usage.substr(start, end - start);
      EXPECT_NE(readme.find("`" + form + "`"), std::string::npos) << "README lacks " << form;
      start = end + 3;
    }
  }
}

}  // namespace
}  // namespace sorvane::cli_commands_test
