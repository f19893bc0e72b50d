// The pure rules of the Messages readers: typedstream bodies, reaction
// targets and emoji, SQL literals, row decoding, search matching, filters and
// the JSON form of the records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/messages_db.h"
#include "sorvane/core/json.h"
#include "sorvane/messages/archive.h"
#include "sorvane/messages/pages.h"
#include "sorvane/messages/query.h"
#include "sorvane/messages/records.h"

namespace sorvane::messages::messages_archive_test {
namespace {

using namespace std::string_literals;
using fixtures::ArchiveBody;
using fixtures::ArchiveHeader;
using fixtures::ArchiveLength;
using fixtures::ArchiveTrailer;
using fixtures::BrokenArchive;
using fixtures::BrokenArchiveBody;
using fixtures::LengthForm;

// The body in a heap block of exactly its size, so that a read past its end
// is caught by the address sanitizer instead of landing in spare capacity.
std::optional<std::string> DecodeExact(const std::string& body) {
  std::unique_ptr<char[]> block(new char[body.size() == 0 ? 1 : body.size()]);
  if (!body.empty()) std::memcpy(block.get(), body.data(), body.size());
  // The view carries the body's size and not the block's, so an empty body reaches the decoder as
  // a view of length zero whose pointer is not null.
  return DecodeMessageArchive(std::string_view(block.get(), body.size()));
}

// A body whose string starts `gap` bytes after the class name's version
// byte (the decoder looks for "+" in the 8 bytes there).
std::string BodyWithGap(size_t gap, const std::string& text) {
  std::string head = ArchiveHeader();
  head.resize(head.size() - 3);  // drop the three bytes Messages puts before "+"
  // The filler stands where the dropped bytes were, so `gap` alone decides the place of "+": a gap
  // of 7 makes it the 8th byte, the last one searched, and a gap of 8 the 9th. The length is
  // written as a single byte, which suits only short texts.
  return head + std::string(gap, '\x84') + "+" + ArchiveLength(text.size(), LengthForm::One) + text + ArchiveTrailer();
}

TEST(MessageArchiveTest, DecodesTheStringWithEveryLengthForm) {
  // Mixes characters of one, two, three and four bytes, so a length counted in characters instead
  // of bytes would cut the text short.
  const std::string utf8 = "Caf\xc3\xa9 \xf0\x9f\x91\x8d \xe2\x80\x94 see you";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Most rows sit on a limit. A length of 128 is the byte 0x80 and still counts as the length
  // itself, because the tags for longer forms start at 0x81. A short text in a long form is
  // accepted as well, so the form need not be the smallest one. With 115 bytes of filler the magic
  // ends at byte 128, the last place allowed; the refused twin in the next test uses 116.
  std::vector<Case> cases = {
      {"one byte", ArchiveBody("Hi!"), "Hi!"},
      {"one byte UTF-8", ArchiveBody(utf8), utf8},
      {"one byte 0x80 is the length itself", ArchiveBody(std::string(128, 'a'), LengthForm::One), std::string(128, 'a')},
      {"two bytes", ArchiveBody(std::string(300, 'b')), std::string(300, 'b')},
      {"two bytes, short text", ArchiveBody("ok", LengthForm::Two), "ok"},
      {"four bytes", ArchiveBody(std::string(1000, 'c'), LengthForm::Four), std::string(1000, 'c')},
      {"eight bytes", ArchiveBody("eight", LengthForm::Eight), "eight"},
      {"longest text", ArchiveBody(std::string(16384, 'd')), std::string(16384, 'd')},
      {"text ends the body", ArchiveHeader() + "+" + ArchiveLength(5, LengthForm::One) + "tail!", "tail!"},
      {"plus as the 8th byte of the window", BodyWithGap(7, "edge"), "edge"},
      {"magic ends at byte 128", std::string(115, 'x') + ArchiveBody("late magic"), "late magic"},
      {"largest body", [] {
         std::string b = ArchiveBody("big");
         // Fills the body up to exactly 65535 bytes. What follows the string does not matter to
         // the decoder, so the text is still "big".
         return b + std::string(65535 - b.size(), '\x86');
       }(), "big"},
  };
  for (const auto& c : cases) {
    auto got = DecodeExact(c.body);
    // Has to stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(MessageArchiveTest, RefusesBodiesOutsideTheRules) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Several rows are one step beyond an accepted row of the test above: 65536 bytes instead of
  // 65535, magic ending at byte 129 instead of 128, "+" as the 9th byte instead of the 8th. The
  // four-byte length of 0xFFFFFFFF would wrap if it were added to a 32-bit offset, so it must be
  // compared with the bytes that are left. In the last row a length of 4 covers "abc" and the
  // first byte of a two-byte character, which leaves invalid UTF-8.
  std::vector<Case> cases = {
      {"empty", ""},
      {"too short", BrokenArchiveBody(BrokenArchive::TooShort)},
      {"too long", BrokenArchiveBody(BrokenArchive::TooLong)},
      {"one byte too long", [] {
         std::string b = ArchiveBody("big");
         // One byte more than the largest body that decodes; the string inside is the same, so
         // only the size can cause the refusal.
         return b + std::string(65536 - b.size(), '\x86');
       }()},
      {"magic after byte 128", BrokenArchiveBody(BrokenArchive::MagicLate)},
      {"magic ends at byte 129", std::string(116, 'x') + ArchiveBody("late magic")},
      {"no attributed string", BrokenArchiveBody(BrokenArchive::NoAttributedString)},
      {"string class only before it", BrokenArchiveBody(BrokenArchive::StringClassBefore)},
      {"no plus", BrokenArchiveBody(BrokenArchive::NoPlus)},
      {"plus out of the window", BrokenArchiveBody(BrokenArchive::PlusOutOfWindow)},
      {"plus 9th byte", BodyWithGap(8, "edge")},
      {"unknown length tag", BrokenArchiveBody(BrokenArchive::BadLengthTag)},
      {"length past the end", BrokenArchiveBody(BrokenArchive::LengthPastEnd)},
      {"length bytes cut", BrokenArchiveBody(BrokenArchive::LengthCut)},
      {"two length bytes cut", ArchiveHeader() + "+\x81\x05"},
      {"eight length bytes cut", ArchiveHeader() + "+\x83\x05\x00\x00\x00"s},
      {"plus ends the body", ArchiveHeader() + "+"},
      {"zero length", BrokenArchiveBody(BrokenArchive::ZeroLength)},
      {"text too long", BrokenArchiveBody(BrokenArchive::TextTooLong)},
      {"huge four-byte length", ArchiveHeader() + "+\x82\xff\xff\xff\xff" + "abc" + ArchiveTrailer()},
      {"huge eight-byte length", ArchiveHeader() + "+\x83\x05\x00\x00\x00\x00\x00\x00\x80" + "abcde" + ArchiveTrailer()},
      {"NUL in text", BrokenArchiveBody(BrokenArchive::NulInText)},
      {"invalid UTF-8", BrokenArchiveBody(BrokenArchive::InvalidUtf8)},
      {"UTF-8 cut by the length", ArchiveHeader() + "+" + ArchiveLength(4, LengthForm::One) + "abc\xc3\xa9" + ArchiveTrailer()},
  };
  for (const auto& c : cases) {
    auto got = DecodeExact(c.body);
    // On failure this prints the text that was decoded although the body should have been refused.
    EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
  }
}

TEST(MessageArchiveTest, HexDecoding) {
  // The `s` suffix keeps the leading NUL. As a plain literal the expected value would end before
  // its first byte and be empty. Digits are accepted in either case.
  EXPECT_EQ(DecodeHex("00FFa0"), "\x00\xff\xa0"s);
  // No digits decode to an empty string, which is a result and not a refusal; the refusals below
  // give no value.
  EXPECT_EQ(DecodeHex(""), "");
  // An odd number of digits leaves half a byte over, so the whole input is refused instead of
  // being decoded up to "AB".
  EXPECT_FALSE(DecodeHex("ABC").has_value());
  EXPECT_FALSE(DecodeHex("0G").has_value());
  EXPECT_FALSE(DecodeHex(" 0").has_value());
}

TEST(ReactionRulesTest, TargetsAndParts) {
  // A row with both `guid` and `part` empty expects a refusal. A target without a prefix belongs
  // to the whole message and has the part "message".
  struct Case {
    std::string stored;
    std::string guid, part;
  };
  const std::string guid = "4C3B9F0A-1E2D-4B5C-8A7F-0123456789AB";
  // The part is kept as text, so "p:01" does not turn into "p:1". It may have up to eight digits,
  // and the target after the prefix may hold no further slash or colon. A target of 1024 bytes
  // passes and one of 1025 does not. The literal for the 0x7F byte is split because a following
  // "b" would be read as one more hex digit of the escape.
  std::vector<Case> cases = {
      {guid, guid, "message"},
      {"p:0/" + guid, guid, "p:0"},
      {"p:1/" + guid, guid, "p:1"},
      {"p:12345678/" + guid, guid, "p:12345678"},
      {"p:01/" + guid, guid, "p:01"},
      {"bp:" + guid, guid, "bp"},
      {"p:123456789/" + guid, "", ""},  // nine digits
      {"p:/" + guid, "", ""},
      {"p:x/" + guid, "", ""},
      {"p:1" + guid, "", ""},  // no slash
      {"p:0/", "", ""},
      {"p:0/a/b", "", ""},
      {"bp:", "", ""},
      {"bp:a:b", "", ""},
      {"P:1/" + guid, "", ""},  // not the prefix: the colon stays in the target
      {"a b", "", ""},
      {"a\u00a0b", "", ""},   // no-break space
      {"a\u2003b", "", ""},   // em space
      {"a\tb", "", ""},
      {"a\x7f" "b", "", ""},
      {"a\u0085b", "", ""},  // C1 control
      {"caf\xe9", "", ""},   // not UTF-8
      {"", "", ""},
      {std::string(1024, 'a'), std::string(1024, 'a'), "message"},
      {std::string(1025, 'a'), "", ""},
      {"\xf0\x9f\x91\x8d-guid", "\xf0\x9f\x91\x8d-guid", "message"},
  };
  for (const auto& c : cases) {
    auto got = ReactionTarget(c.stored);
    EXPECT_EQ(got.guid, c.guid) << c.stored;
    EXPECT_EQ(got.part, c.part) << c.stored;
  }
}

TEST(ReactionRulesTest, CustomEmoji) {
  struct Case {
    std::string text;
    bool want;
  };
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; i++) sixteen += "\xf0\x9f\x98\x80";
  // Sixteen characters of four bytes make 64 bytes. The extra one has three, so this text has 17
  // characters and 67 bytes and goes past both figures.
  seventeen = sixteen + "\xe2\x9c\x8c";
  // A digit, "#" or "*" counts only as the base of a keycap, that is, with U+20E3 after it and
  // optionally U+FE0F in between. Joiners, selectors and the keycap mark are accepted next to a
  // base but not on their own. One plain letter or space beside a real emoji spoils the whole
  // text.
  std::vector<Case> cases = {
      {"\xf0\x9f\x91\x8d", true},                                                   // thumbs up
      {"\u2764\uFE0F", true},                                                       // heart, variation selector
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", true},                                   // skin tone modifier (Sk)
      {"\xf0\x9f\x91\xa8\u200d\xf0\x9f\x91\xa9\u200d\xf0\x9f\x91\xa7", true},       // family, zero width joiners
      {"\xf0\x9f\x87\xba\xf0\x9f\x87\xb8", true},                                   // flag: regional indicators
      {"\u00a9", true},                                                             // copyright sign is So
      {"1\uFE0F\u20E3", true},                                                      // keycap one
      {"#\u20E3", true},
      {"*\uFE0F\u20E3", true},
      {sixteen, true},  // 64 bytes, 16 characters
      {seventeen, false},
      {"1", false},
      {"1\uFE0F", false},  // a digit without the keycap
      {"abc", false},
      {"a\xf0\x9f\x91\x8d", false},
      {"\xf0\x9f\x91\x8d ", false},
      {"\u200d", false},            // joiner alone
      {"\uFE0F\u20E3", false},      // keycap without a base
      {"", false},
      {"\xf0\x9f\x91", false},      // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(ValidReactionEmoji(c.text), c.want) << c.text;
}

TEST(ReactionRulesTest, EmojiOfEachKind) {
  EXPECT_EQ(ReactionEmoji(2000, ""), "\u2764\uFE0F");
  // The kinds 2000 to 2005 have a fixed emoji, so the stored text "x" is ignored here.
  EXPECT_EQ(ReactionEmoji(2001, "x"), "\xf0\x9f\x91\x8d");
  EXPECT_EQ(ReactionEmoji(2002, ""), "\xf0\x9f\x91\x8e");
  EXPECT_EQ(ReactionEmoji(2003, ""), "\xf0\x9f\x98\x82");
  EXPECT_EQ(ReactionEmoji(2004, ""), "\u203C\uFE0F");
  EXPECT_EQ(ReactionEmoji(2005, ""), "\u2753");
  EXPECT_EQ(ReactionEmoji(2006, "\xf0\x9f\x8e\x89"), "\xf0\x9f\x8e\x89");
  // Only kind 2006 takes its emoji from the text, and a text that is no emoji gives an empty
  // result instead of being passed on.
  EXPECT_EQ(ReactionEmoji(2006, "lol"), "");
  EXPECT_EQ(ReactionEmoji(2007, "\xf0\x9f\x8e\x89"), "");
  EXPECT_EQ(ReactionEmoji(1999, ""), "");
  EXPECT_EQ(ReactionEmoji(3001, ""), "");  // removals are mapped by the caller
}

TEST(MessageQueryRulesTest, LiteralsDoubleQuotesAndRefuseNul) {
  EXPECT_EQ(SqlLiteral("").value(), "''");
  EXPECT_EQ(SqlLiteral("chat123").value(), "'chat123'");
  EXPECT_EQ(SqlLiteral("it's").value(), "'it''s'");
  // Each of the two quotes is doubled, which gives four, and the enclosing pair makes six.
  EXPECT_EQ(SqlLiteral("''").value(), "''''''");
  // Every quote of the input is doubled, so the text cannot close the literal early and the "or"
  // stays part of the string.
  EXPECT_EQ(SqlLiteral("x' or '1'='1").value(), "'x'' or ''1''=''1'");
  EXPECT_FALSE(SqlLiteral("a\0b"s).ok());
  // A refused literal has to fail the query built from it. One bad value in the list is enough,
  // even after a good one.
  EXPECT_FALSE(ChatListingQuery({"ok", "bad\0"s}, {}).ok());
  EXPECT_FALSE(HistoryBatchQuery({}, "bad\0"s, 0, false).ok());
}

// A small record for the decoder to fill. `describe` ties the JSON names to the fields, and the
// defaults are what a row shows for a member that is null or missing.
struct Row {
  int64_t id = 0;
  std::string name;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("name", s.name);
  }
};

TEST(MessageQueryRulesTest, RowDecoding) {
  struct Case {
    const char* name;
    std::string output;
    bool ok;
    std::vector<std::pair<int64_t, std::string>> rows;
  };
  // Empty output counts as success because sqlite3 in JSON mode prints nothing for a result
  // without rows. The number in the "out of range" row is 2^63, one more than an int64_t can hold,
  // and must be refused instead of wrapped. A stray 0xE9 byte becomes U+FFFD, the bytes EF BF BD,
  // so one badly encoded name does not cost the whole result.
  std::vector<Case> cases = {
      {"no output", "", true, {}},
      {"white space", " \n", true, {}},
      {"rows", "[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"b\"}]\n", true, {{1, "a"}, {2, "b"}}},
      {"unknown members ignored", "[{\"id\":3,\"extra\":[1,{}],\"name\":\"c\"}]", true, {{3, "c"}}},
      {"null leaves zero", "[{\"id\":null,\"name\":null}]", true, {{0, ""}}},
      {"missing members", "[{}]", true, {{0, ""}}},
      {"empty list", "[]", true, {}},
      {"invalid UTF-8 is replaced", "[{\"id\":1,\"name\":\"caf\xe9\"}]", true, {{1, "caf\xef\xbf\xbd"}}},
      {"escaped control characters", "[{\"id\":1,\"name\":\"a\\u0001\\n\"}]", true, {{1, "a\x01\n"}}},
      {"wrong type", "[{\"id\":\"1\",\"name\":\"a\"}]", false, {}},
      {"fraction", "[{\"id\":1.5}]", false, {}},
      {"out of range", "[{\"id\":9223372036854775808}]", false, {}},
      {"trailing data", "[{\"id\":1}] [{\"id\":2}]", false, {}},
      {"object", "{\"id\":1}", false, {}},
      {"null", "null", false, {}},
      {"null row", "[null]", false, {}},
      {"scalar row", "[1]", false, {}},
      {"not JSON", "Error: no such table: chat", false, {}},
      {"cut short", "[{\"id\":1,", false, {}},
  };
  for (const auto& c : cases) {
    // The vector starts with a stale row, so decoding must replace the contents and not append.
    // For empty output that means a list with no rows.
    std::vector<Row> rows{{99, "stale"}};
    auto st = DecodeMessageRows(c.output, rows);
    ASSERT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      // All refusals share one text, whether the output was an error message, cut short or of the
      // wrong type.
      EXPECT_EQ(st.error().text(), kUnsupportedFormat) << c.name;
      continue;
    }
    // Checked first with an assertion, because the loop indexes the expected rows by the size of
    // the decoded ones.
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].id, c.rows[i].first) << c.name;
      EXPECT_EQ(rows[i].name, c.rows[i].second) << c.name;
    }
  }
}

// The sqlite3 shell reads a line that starts with a dot as a command of its own, and an argument
// that starts with a dash as an option. A NUL would end the text early for any reader of C
// strings, so what follows it would go unseen.
TEST(MessageQueryRulesTest, QueriesThatSqliteWouldTakeForItsOwnCommandsAreRefused) {
  // Refused before any process starts: the program does not even exist.
  for (const std::string& q : {".output /tmp/x"s, " .shell id"s, "-cmd"s, "select 1\0; .x"s}) {
    auto r = RunMessageQuery(Context::Background(), "/nonexistent/sqlite3", "/tmp/db", q);
    ASSERT_FALSE(r.ok()) << q;
    EXPECT_EQ(r.error().text(), kReadFailed);
  }
  for (const std::string& db : {""s, "relative.db"s, "-readonly"s, "file:/tmp/x.db?mode=rwc"s}) {
    // The query is an ordinary one here, so the refusal is due to the database argument. An
    // accepted one is an absolute path: a relative path would depend on the working directory, a
    // dash would make it an option, and a URI could carry a mode such as rwc, which creates and
    // writes files.
    auto r = RunMessageQuery(Context::Background(), "/usr/bin/sqlite3", db, "select 1");
    ASSERT_FALSE(r.ok()) << db;
    EXPECT_EQ(r.error().text(), kReadFailed);
  }
}

TEST(MessageSearchTest, CaseInsensitiveContainment) {
  struct Case {
    std::string needle, text;
    bool want;
  };
  // The needle is compared as plain text, so "." and "(" stand for themselves, and an empty needle
  // matches any text. Some literals are split before "C" or "c" because the hex escape would
  // otherwise take that letter as another digit.
  std::vector<Case> cases = {
      {"DINNER", "see you at dinner tonight", true},
      {"dinner", "DINNER at 8", true},
      {"\xc3\x89" "COLE", "l'\xc3\xa9" "cole", true},  // É and é
      {"\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", true},  // ПРИ in привет
      {"a.b", "axb", false},  // no pattern characters
      {"(x", "call (x) now", true},
      {"lunch", "dinner", false},
      {"", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageSearch(c.needle).Matches(c.text), c.want) << c.needle;
}

TEST(MessageFiltersTest, GuidsHistoryFiltersAttachmentNames) {
  EXPECT_TRUE(ValidChatGuid("a"));
  EXPECT_TRUE(ValidChatGuid(std::string(256, 'g')));
  // A chat guid may have 256 characters; this is the first length refused.
  EXPECT_FALSE(ValidChatGuid(std::string(257, 'g')));
  EXPECT_FALSE(ValidChatGuid(""));
  EXPECT_FALSE(ValidChatGuid("a\0b"s));

  // An empty search text with zero is valid, so a caller that filters nothing needs no separate
  // path.
  EXPECT_TRUE(ValidHistoryFilter("", 0));
  EXPECT_TRUE(ValidHistoryFilter(std::string(200, 'q'), 5));
  EXPECT_FALSE(ValidHistoryFilter(std::string(201, 'q'), 5));
  EXPECT_FALSE(ValidHistoryFilter("caf\xe9", 0));
  EXPECT_FALSE(ValidHistoryFilter("a\0b"s, 0));
  EXPECT_FALSE(ValidHistoryFilter("", -1));

  struct Case {
    std::string file, want;
  };
  // The name is the last component of the path once trailing slashes are dropped. With nothing
  // left, or only ".", it falls back to "Attachment". The path is not resolved, so "a/.." gives
  // ".." and not an empty name.
  std::vector<Case> names = {
      {"~/Library/Messages/Attachments/0a/10/IMG_0001.HEIC", "IMG_0001.HEIC"},
      {"IMG_0002.JPG", "IMG_0002.JPG"},
      {"folder/", "folder"},
      {"", "Attachment"},
      {"/", "Attachment"},
      {"//", "Attachment"},
      {".", "Attachment"},
      {"a/b/.", "Attachment"},
      {"a/..", ".."},
  };
  for (const auto& c : names) EXPECT_EQ(AttachmentName(c.file), c.want) << c.file;

  // The set holds the columns that the database has. A column outside it must not appear in the
  // SQL, since sqlite3 rejects a query that names an unknown column, so its fallback is written in
  // its place. For a column that exists, the same fallback covers null values.
  ColumnSet cols{"date_edited"};
  EXPECT_EQ(MessageOptional(cols, "date_edited", "0"), "coalesce(m.date_edited,0)");
  EXPECT_EQ(MessageOptional(cols, "date_retracted", "0"), "0");
}

TEST(MessageRecordsTest, JsonKeysAndOmissions) {
  // Empty lists are written as [] and not left out, so a reader can count on the keys being there.
  EXPECT_EQ(json::Marshal(MessagesStatus{}), R"({"enabled":false,"allowed_chats":[],"chats":[]})");
  EXPECT_EQ(json::Marshal(MessageHistoryPage{}),
            R"({"messages":[],"next":0,"has_more":false,"scanned":0,"search_limited":false})");
  MessageSource src;
  src.database = "/Users/me/Library/Messages/chat.db";
  // An empty `generation` is left out, while an empty list of chats is still written.
  EXPECT_EQ(json::Marshal(src), R"({"database":"/Users/me/Library/Messages/chat.db","allowed_chats":[]})");
  src.allowed_chats = {"a'b"};
  src.generation = "g-1";
  EXPECT_EQ(json::Marshal(src),
            R"({"database":"/Users/me/Library/Messages/chat.db","allowed_chats":["a'b"],"generation":"g-1"})");

  NativeMessage m;
  m.id = 7;
  m.guid = "G";
  m.unique_target = true;  // never written
  EXPECT_EQ(json::Marshal(m),
            R"({"id":7,"guid":"G","text":"","sender":"","from_me":0,"sent_at":"","attachments":0,)"
            R"("rich_text_unavailable":0})");
  m.edited = 5;
  // A negative value is written too, so only zero counts as absent for `edited` and `retracted`.
  m.retracted = -1;
  m.attachment_details.push_back({"a.png", "image/png", 3});
  m.reactions.push_back({"p:1", "\xf0\x9f\x91\x8d", 2, true});
  m.reactions_limited = true;
  // The text is compared as a whole, which fixes the order of the keys as well. `from_me` is a
  // number in a message but a boolean in a reaction, and the emoji is written as its UTF-8 bytes
  // and not as an escape.
  EXPECT_EQ(json::Marshal(m),
            R"({"id":7,"guid":"G","text":"","sender":"","from_me":0,"sent_at":"","attachments":0,)"
            R"("rich_text_unavailable":0,"edited":5,"retracted":-1,)"
            R"("attachment_details":[{"name":"a.png","mime":"image/png","bytes":3}],)"
            R"("reactions":[{"part":"p:1","emoji":"👍","count":2,"from_me":true}],"reactions_limited":true})");

  MessageChat chat{1, "g", "n", "p", 2, true};
  EXPECT_EQ(json::Marshal(chat), R"({"id":1,"guid":"g","name":"n","participants":"p","count":2,"allowed":true})");
}

}  // namespace
}  // namespace sorvane::messages::messages_archive_test
