// The command table against the sentence that lists the commands and against
// the README's command table.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/cli.h"
#include "support/testutil.h"

namespace sorvane {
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
  // The fixed sentence names a command still to come, and leaves out
  // "sessions", the contacts commands and the two workflow approvals.
  EXPECT_EQ(only_listed, (std::set<std::string>{"messages"}));
  EXPECT_EQ(only_registered, (std::set<std::string>{"sessions", "contacts", "approve-contact", "approve-worktree",
                                                     "approve-recipe"}));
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
}  // namespace sorvane
