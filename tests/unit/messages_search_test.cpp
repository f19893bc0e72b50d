// The history search's matching on messages as people write them: every
// script with case, either normalization form, search texts typed in either
// case.
#include <gtest/gtest.h>

#include <string>

#include "sorvane/messages/archive.h"

namespace sorvane::messages::messages_search_test {
namespace {

TEST(MessageSearchScripts, LowerCasedSearchInLowerCasedText) {
  struct Case {
    const char* needle;
    const char* text;
    bool want;
  } cases[] = {
      {"istanbul", "İSTANBUL'A yarın dönüyorum", true},
      {"İstanbul", "istanbul'a yarın dönüyorum", true},
      {"ștefan", "La mulți ani, ȘTEFAN!", true},
      {"ΆΝΝΑ", "Χρόνια πολλά άννα!", true},
      {"σας", "ΚΑΛΗΣΠΈΡΑ ΣΑΣ", true},
      {"ΣΑΣ", "καλησπέρα σας", true},
      {"NGUYỄN", "anh nguyễn ơi, tối nay đi ăn phở nhé", true},
      {"ԲԱՐԵՒ", "բարեւ ձեզ", true},
      {"გამარჯობა", "\u1C92\u1C90\u1C9B\u1C90\u1CA0\u1CAF\u1C9D\u1C91\u1C90 ყველას", true},
      {"ӂеорӂе", "Ӂеорӂе а венит", true},
      {"josé", "Jose\u0301 is here", true},
      {"Jose\u0301", "ask JOSÉ tomorrow", true},
      {"\u212Aelvin", "kelvin", true},
      {"cafe", "the café on the corner", false},
      {"blue door", "The Blue Door at eight", true},
      {"a.b", "axb", false},
      {"", "anything", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MessageSearch(c.needle).Matches(c.text), c.want) << c.needle << " in " << c.text;
}

}  // namespace
}  // namespace sorvane::messages::messages_search_test
