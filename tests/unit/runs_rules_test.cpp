/*
 * Checks the rules for runs by calling them directly: which aliases are allowed, how output is
 * repaired and shortened, how a reader's cursor picks a slice, and how the reply is encoded.
 * Positions count bytes from the start of the whole stream, and the offset is the number of bytes
 * already dropped from its front, so the byte at index i of the kept text has position offset + i.
 * Repairing output keeps an unfinished character between calls, so it needs a final flush when the
 * stream ends.
 */
#include <gtest/gtest.h>

#include "sorvane/core/utf8.h"
#include "sorvane/runs/runs.h"

namespace sorvane::runs::runs_rules_test {
namespace {

// Safe means 1 to 64 characters without slashes, backslashes or control characters. Blank is a
// separate question: three spaces are both safe and blank, so a caller that wants a visible alias
// has to ask both. Sixty-four characters with a three-byte euro sign are 66 bytes and still fit.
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

// The tail holds 65536 bytes. With 65530 kept and 10 more arriving, 65540 - 65536 = 4 bytes leave
// at the front and the offset becomes 4.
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
    // A running alphabet shows a tail taken a few bytes off; a single repeated letter would hide
    // it.
    for (size_t i = 0; i < c.before + c.chunk; i++) stream.push_back(static_cast<char>('a' + i % 26));
    std::string out;
    int64_t offset = 0;
    AppendTail(out, offset, std::string_view(stream).substr(0, c.before));
    AppendTail(out, offset, std::string_view(stream).substr(c.before));
    EXPECT_EQ(offset, c.offset) << c.before << "+" << c.chunk;
    EXPECT_EQ(out, stream.substr(static_cast<size_t>(offset))) << c.before << "+" << c.chunk;
  }
}

// Output is kept as valid UTF-8, whatever the chunk boundaries: the same
// bytes whichever way the stream is split.
TEST(RunsRules, OutputIsMadeValidAcrossChunks) {
  // Each byte that cannot be part of a character gets a replacement of its own: two bytes of a
  // cut-short character followed by "b" give two replacements and then the "b".
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"plain", {"ab", "c"}, "abc"},
      {"split character", {"a\xe2\x82", "\xac" "b"}, "a\xe2\x82\xac" "b"},
      {"split four bytes", {"\xf0", "\x9f", "\x98", "\x80"}, "\xf0\x9f\x98\x80"},
      {"invalid bytes", {"\xff" "a\xc0\x80"}, r + "a" + r + r},
      {"cut short, then no continuation", {"a\xe2\x82", "b"}, "a" + r + r + "b"},
      {"surrogate start", {"\xed", "\xa0\x80"}, r + r + r},
      {"overlong start", {"\xe0", "\x80\x80"}, r + r + r},
      {"cut short at the end", {"a\xf0\x9f\x98"}, "a" + r + r + r},
      {"lone continuation", {"\x80", "a"}, r + "a"},
  };
  for (const auto& c : cases) {
    std::string carry, out;
    for (const auto& chunk : c.chunks) out += ValidOutput(carry, chunk);
    // The longest character has four bytes, so an unfinished one can leave at most three waiting.
    EXPECT_LE(carry.size(), 3u) << c.name;
    // Nothing can complete the character any more, so the waiting bytes are replaced one by one:
    // three bytes of an emoji give three replacements.
    out += FlushOutput(carry);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(carry.empty()) << c.name;
  }
}

// The tail is cut between characters, so what is kept stays valid UTF-8 and
// its stream positions stay exact.
TEST(RunsRules, TailCutKeepsWholeCharacters) {
  for (size_t first : {1u, 100u, 65535u, 65536u, 70000u}) {
    for (size_t second : {0u, 1u, 2u, 3u, 4000u, 65536u, 70001u}) {
      std::string stream;
      // Adds whole characters until n is reached, so the result may be up to two bytes longer than
      // asked: make(1) returns 3 bytes.
      auto make = [&](size_t n) {
        std::string s;
        while (s.size() < n) s += s.size() % 3 == 0 ? "\xe2\x82\xac" : "\xc3\xa9";
        return s;
      };
      std::string a = make(first), b = make(second);
      stream = a + b;
      std::string out;
      int64_t offset = 0;
      AppendTail(out, offset, a);
      AppendTail(out, offset, b);
      SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(second));
      EXPECT_LE(out.size(), kOutputTail);
      // A character split by the limit is dropped whole, so the tail may fall up to three bytes
      // short of it.
      EXPECT_GE(out.size() + 3, std::min(stream.size(), kOutputTail));
      EXPECT_TRUE(text::ValidUtf8(out));
      // The offset has to include the bytes dropped to reach a character boundary, or later
      // cursors would point at the wrong text.
      EXPECT_EQ(out, stream.substr(static_cast<size_t>(offset)));
    }
  }
}

// The kept text covers positions 4464 to 70000, and a slice has at most 32768 bytes, so reading
// from 4464 ends at 37232. A cursor before 4464 starts there and is marked truncated, because text
// was missed. One at or past the end gets nothing and is set to 70000, and the extreme values must
// not overflow on the way.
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

// A missing or empty cursor means 0. Negative numbers are accepted here, as slicing moves them up
// to the first kept byte. Spaces, fractions and a lone sign are syntax errors, and a number one
// above the largest is out of range.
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

// The cut character becomes one escaped replacement for each stray byte, so the reply stays valid
// JSON. Keys come in alphabetical order, and flags that were not set are written as false instead
// of being left out.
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
}  // namespace sorvane::runs::runs_rules_test
