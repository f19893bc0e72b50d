#include <gtest/gtest.h>

#include "sorvane/runs/runs.h"

namespace sorvane::runs {
namespace {

TEST(RunsRules, Aliases) {
  struct Case {
    std::string text;
    bool safe, blank;
  } cases[] = {
      {"a", true, false},
      {std::string(64, 'a'), true, false},
      {std::string(65, 'a'), false, false},
      {std::string(64, 'a').replace(0, 1, "\xe2\x82\xac"), true, false},  // counted in characters
      {"\xff", true, false},                                            // an invalid byte is one character
      {"", false, true},
      {"   ", true, true},
      {"\xc2\xa0\xe3\x80\x80", true, true},  // no-break and ideographic spaces
      {"a/b", false, false},
      {"a\\b", false, false},
      {"a\tb", false, false},
      {"a\x7f", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeAlias(c.text), c.safe) << c.text;
    EXPECT_EQ(Blank(c.text), c.blank) << c.text;
  }
}

TEST(RunsRules, TailKeepsTheLastBytesAndCountsTheRest) {
  struct Case {
    size_t before, chunk;
    int64_t offset;
  } cases[] = {
      {0, 10, 0},
      {65530, 6, 0},
      {65530, 10, 4},
      {100, 70000, 100 + 70000 - 65536},
      {65536, 65536, 65536},
  };
  for (const auto& c : cases) {
    std::string stream;
    for (size_t i = 0; i < c.before + c.chunk; i++) stream.push_back(static_cast<char>('a' + i % 26));
    std::string out;
    int64_t offset = 0;
    AppendTail(out, offset, std::string_view(stream).substr(0, c.before));
    AppendTail(out, offset, std::string_view(stream).substr(c.before));
    EXPECT_EQ(offset, c.offset) << c.before << "+" << c.chunk;
    EXPECT_EQ(out, stream.substr(static_cast<size_t>(offset))) << c.before << "+" << c.chunk;
  }
}

TEST(RunsRules, SlicesByCursor) {
  sorvane::Run r;
  r.state = "active";
  r.output = std::string(65536, 'x');
  r.output_offset = 4464;
  struct Case {
    int64_t cursor;
    size_t len;
    int64_t next;
    bool truncated;
  } cases[] = {
      {0, 32768, 37232, true},
      {4463, 32768, 37232, true},
      {4464, 32768, 37232, false},
      {37232, 32768, 70000, false},
      {69999, 1, 70000, false},
      {70000, 0, 70000, false},
      {INT64_MAX, 0, 70000, false},
      {INT64_MIN, 32768, 37232, true},
  };
  for (const auto& c : cases) {
    auto s = Slice(r, c.cursor);
    EXPECT_EQ(s.text.size(), c.len) << c.cursor;
    EXPECT_EQ(s.cursor, c.next) << c.cursor;
    EXPECT_EQ(s.truncated, c.truncated) << c.cursor;
    EXPECT_EQ(s.state, "active");
  }
}

TEST(RunsRules, CursorParsing) {
  struct Case {
    std::optional<std::string> text;
    int64_t value;
    std::string error;
  } cases[] = {
      {std::nullopt, 0, ""},
      {"", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-3", -3, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"1.5", 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseCursor(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << *c.text;
      EXPECT_EQ(r.value(), c.value);
    } else {
      ASSERT_FALSE(r.ok()) << *c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(RunsRules, OutputReplyEncoding) {
  RunOutput o;
  o.cursor = 5;
  o.state = "active";
  o.text = "a\xe2\x82";  // a character cut at the slice's end
  EXPECT_EQ(json::Marshal(o),
            "{\"cursor\":5,\"interactive\":false,\"resize_supported\":false,\"state\":\"active\","
            "\"text\":\"a\\ufffd\\ufffd\",\"truncated\":false}");
}

}  // namespace
}  // namespace sorvane::runs
