// Pure readers of what Messages and sqlite3 hand over: the unsend record in
// a message's summary (a binary property list) and the end of one
// statement's output in a session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/messages_db.h"
#include "sorvane/messages/query.h"
#include "sorvane/messages/summary.h"

namespace sorvane::messages::messages_summary_test {
namespace {

using namespace std::string_literals;
using fixtures::BinaryPlistWriter;
using fixtures::PlistValue;

// Every list gets its own writer, so no object or offset of one can reach the next.
std::string Plist(PlistValue v) { return BinaryPlistWriter().Write(v); }

// The list with its trailer's field at `at` (from the trailer's start) set
// to `value`, big-endian over `width` bytes.
std::string WithTrailerField(std::string plist, size_t at, uint64_t value, size_t width) {
  // A binary property list ends in a trailer of 32 bytes, so fields are found from the end. The
  // list must have at least that many bytes, or the subtraction wraps round.
  size_t trailer = plist.size() - 32;
  // Writes the highest byte first. For 1 << 20 over 8 bytes, the byte at i = 5 is shifted by 16
  // and becomes 0x10, and the other seven become 0.
  for (size_t i = 0; i < width; i++) plist[trailer + at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
  return plist;
}

TEST(MessageSummaryTest, UnsentPartsAreFoundOnlyInAWellFormedList) {
  using P = PlistValue;
  const std::string unsent = fixtures::UnsentSummary();
  struct Case {
    const char* name;
    std::string plist;
    bool unsent;
  };
  // Only a key "rp" in the top dictionary counts, and only with a list that holds a number. The
  // row with many entries has 17 of them: a marker's low four bits hold a count up to 14, so the
  // real count follows in an integer of its own. Cutting one byte off the end shifts where the
  // trailer is looked for, so all its fields are misread. The huge table offset is the largest
  // 64-bit value, which wraps to a small one if anything is added before the range check.
  std::vector<Case> cases = {
      {"one part unsent", unsent, true},
      {"two of three parts", fixtures::UnsentSummary(3, {0, 2}), true},
      {"large part numbers", Plist(P::Map({{"rp", P::List({P::Integer(1000000)})}})), true},
      {"many entries before it",
       Plist(P::Map({{"a", P::Integer(1)}, {"b", P::Boolean(true)}, {"c", P::Text("x")}, {"d", P::Integer(2)},
                     {"e", P::Integer(3)}, {"f", P::Integer(4)}, {"g", P::Integer(5)}, {"h", P::Integer(6)},
                     {"i", P::Integer(7)}, {"j", P::Integer(8)}, {"k", P::Integer(9)}, {"l", P::Integer(10)},
                     {"m", P::Integer(11)}, {"n", P::Integer(12)}, {"o", P::Integer(13)}, {"p", P::Integer(14)},
                     {"rp", P::List({P::Integer(0)})}})),
       true},
      {"edited, nothing unsent", fixtures::EditedSummary(700000000000000000), false},
      {"empty list of parts", Plist(P::Map({{"rp", P::List({})}})), false},
      {"parts that are not numbers", Plist(P::Map({{"rp", P::List({P::Text("0")})}})), false},
      {"rp not a list", Plist(P::Map({{"rp", P::Integer(0)}})), false},
      {"rp only nested", Plist(P::Map({{"otr", P::Map({{"rp", P::List({P::Integer(0)})}})}})), false},
      {"top object a list", Plist(P::List({P::Text("rp"), P::List({P::Integer(0)})})), false},
      {"similar key", Plist(P::Map({{"rpx", P::List({P::Integer(0)})}})), false},
      {"empty", "", false},
      {"header only", "bplist00", false},
      {"XML property list", "<?xml version=\"1.0\"?><plist><dict><key>rp</key><array><integer>0</integer></array>"
                            "</dict></plist>", false},
      {"cut in the middle", unsent.substr(0, unsent.size() / 2), false},
      {"trailer cut", unsent.substr(0, unsent.size() - 1), false},
      {"offset size 0", WithTrailerField(unsent, 6, 0, 1), false},
      {"reference size 9", WithTrailerField(unsent, 7, 9, 1), false},
      {"top object past the count", WithTrailerField(unsent, 16, 1u << 20, 8), false},
      {"object count past the table", WithTrailerField(unsent, 8, 1u << 30, 8), false},
      {"table offset past the end", WithTrailerField(unsent, 24, unsent.size(), 8), false},
      {"table offset huge", WithTrailerField(unsent, 24, ~uint64_t{0}, 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryRecordsUnsentParts(c.plist), c.unsent) << c.name;

  // Every truncation and every single-byte change of a real record is read
  // without reaching outside it (the sanitizer builds check the reads).
  for (size_t n = 0; n <= unsent.size(); n++) (void)SummaryRecordsUnsentParts(unsent.substr(0, n));
  for (size_t i = 0; i < unsent.size(); i++) {
    // The last five values have all low bits set. In a marker byte that announces a count stored
    // separately, so for text, lists and dictionaries the reader is sent on to whatever bytes
    // follow. The result is not checked, because some changes still leave a valid record.
    for (int b : {0x00, 0x0F, 0x1F, 0x5F, 0xAF, 0xDF, 0xFF}) {
      std::string changed = unsent;
      changed[i] = static_cast<char>(b);
      (void)SummaryRecordsUnsentParts(changed);
    }
  }
}

TEST(MessageSessionOutputTest, AStatementEndsAtItsMarkerRow) {
  const std::string marker = "5f0c2d9e4b7a8163";
  // The row that closes a statement's output, with its line end. The tests treat the statement as
  // unfinished until that line end has arrived.
  const std::string row = "[{\"sorvane_end\":\"" + marker + "\"}]\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // as the output arrives
    // What the call for the last chunk returns; the results of the calls before it are not
    // checked.
    StatementEnd end;
    std::string out, rest;
  };
  // In the row that arrives in pieces, both the key and the marker are cut, as "5f0c2d" and
  // "9e4b7a8163", so looking at each chunk alone would find neither. The marker's text in a place
  // other than its own row is Broken and not Incomplete, since more output could not put it right.
  std::vector<Case> cases = {
      {"rows then marker", {"[{\"id\":1},\n{\"id\":2}]\n" + row}, StatementEnd::Done, "[{\"id\":1},\n{\"id\":2}]\n", ""},
      {"no rows", {row}, StatementEnd::Done, "", ""},
      {"arrives in pieces", {"[{\"id\":1}]\n[{\"sorvane_", "end\":\"5f0c2d", "9e4b7a8163\"}", "]\n"}, StatementEnd::Done,
       "[{\"id\":1}]\n", ""},
      {"marker without its line end", {"[{\"id\":1}]\n[{\"sorvane_end\":\"" + marker + "\"}]"}, StatementEnd::Incomplete,
       "", ""},
      {"nothing yet", {"[{\"id\":1},\n"}, StatementEnd::Incomplete, "", ""},
      {"spaced as another version may print it", {"[{\"id\":1}]\n[\n  {\"sorvane_end\": \"" + marker + "\"}\n]\n"},
       StatementEnd::Done, "[{\"id\":1}]\n", ""},
      {"spaced row still open", {"[\n  {\"sorvane_end\": \"" + marker + "\"}\n"}, StatementEnd::Incomplete, "", ""},
      {"spaced row closing later", {"[\n  {\"sorvane_end\": \"" + marker + "\"}\n", "]\n"}, StatementEnd::Done, "",
       ""},
      {"marker inside a value", {"[{\"text\":\"" + marker + "\"}]\n"}, StatementEnd::Broken, "", ""},
      {"the marker under another name", {"[{\"other\":\"" + marker + "\"}]\n"}, StatementEnd::Broken, "", ""},
      {"more on the marker's line", {"[{\"sorvane_end\":\"" + marker + "\"}],{\"x\":1}\n"}, StatementEnd::Broken, "", ""},
  };
  for (const auto& c : cases) {
    std::string buffer, out;
    // Lives across all the chunks of one case together with `buffer`. A search that resumes from
    // it must still see a marker that began in an earlier chunk.
    size_t scanned = 0;
    StatementEnd end = StatementEnd::Incomplete;
    for (const auto& chunk : c.chunks) {
      buffer += chunk;
      end = TakeStatementOutput(buffer, marker, scanned, out);
    }
    EXPECT_EQ(end, c.end) << c.name;
    // The output and the rest have a defined value only when the statement is done, so they are
    // not compared for the other two ends.
    if (c.end == StatementEnd::Done) {
      EXPECT_EQ(out, c.out) << c.name;
      // The marker row must be gone from both sides: it is not part of `out`, and it may not stay
      // in the buffer, where the next statement's output would follow it.
      EXPECT_EQ(buffer, c.rest) << c.name;
    }
  }
}

}  // namespace
}  // namespace sorvane::messages::messages_summary_test
