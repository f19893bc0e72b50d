/*
 * Exercises the JSON layer that state files, hashes and clones rely on: the canonical encoder, the
 * decoder that goes through a parsed tree, and the direct reader that skips the tree. Small record
 * types with a describe visitor drive encoding and decoding alike. Where a second route to the
 * same answer exists, a test runs both and compares them: the encoder with a byte-at-a-time
 * escaper, Clone with a trip through JSON, and the direct reader with the tree. Random tests use
 * fixed seeds. The last tests cover the workflow hash, which is taken over the canonical encoding,
 * and the generated identifiers and secrets.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sorvane/core/ids.h"
#include "sorvane/core/json.h"
#include "sorvane/core/json_direct.h"
#include "sorvane/engine/state.h"

namespace sorvane::json_test {
namespace {

using json::List;
using json::omitempty;

struct Inner {
  std::string name;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("name", s.name);
  }
};

// The members are deliberately out of alphabetical order, so an encoder that sorted record members
// would fail. Between them they pair each kind of emptiness with and without omitempty: tags and
// maybe vanish when empty, while items and code are written as null.
struct Sample {
  std::string b_first;
  std::string a_second;
  int count = 0;
  std::string note;
  List<std::string> tags;
  List<Inner> items;
  std::optional<Inner> maybe;
  std::optional<int> code;
  Time at;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("b_first", s.b_first);
    v("a_second", s.a_second);
    v("count", s.count);
    v("note", s.note, omitempty);
    v("tags", s.tags, omitempty);
    v("items", s.items);
    v("maybe", s.maybe, omitempty);
    v("code", s.code);
    v("at", s.at);
  }
};

// Expected strings hold the exact output bytes, so valid multi-byte text and 0x7f must pass
// through unescaped. The NUL case passes its length of 5, since a plain literal would end at the
// zero byte. Literals such as "a\xff" "b" are split because the hex escape would otherwise swallow
// the b as another digit.
TEST(CanonicalJson, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"tab\tnl\ncr\r\\", "\"tab\\tnl\\ncr\\r\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each invalid byte becomes one replacement escape.
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xc3", "\"\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xe2\x82" "x", "\"\\ufffd\\ufffdx\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.in), c.want) << c.in;
}

// A byte-at-a-time reference for the escaping rules.
std::string ReferenceEscape(const std::string& in) {
  std::string out = "\"";
  // The loop has no step of its own: a valid sequence advances by its whole length, anything else
  // by one byte.
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      // Let the decoder of the standard library-free kind decide: a valid
      // sequence survives as is, every other byte is a replacement escape.
      std::string one = in.substr(i, 4);
      // Stays 0 for bytes that can't start a sequence: stray continuation bytes 0x80 to 0xBF, 0xC0
      // and 0xC1, which could only begin overlong forms, and 0xF5 upwards, which lies beyond
      // U+10FFFF.
      size_t len = 0;
      if (c >= 0xC2 && c < 0xE0) len = 2;
      else if (c >= 0xE0 && c < 0xF0) len = 3;
      else if (c >= 0xF0 && c < 0xF5) len = 4;
      // A sequence cut off by the end of the input is invalid, and this check also keeps the
      // continuation loop inside the string.
      bool ok = len > 0 && i + len <= in.size();
      for (size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
      if (ok && len == 3) {
        unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
        // After E0 a second byte below A0 is an overlong form of a shorter sequence; after ED one
        // from A0 up encodes a surrogate, as in ED A0 80 for U+D800.
        ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      }
      if (ok && len == 4) {
        unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
        // F0 needs a second byte of at least 90 to reach U+10000, and F4 one below 90 to stay
        // within U+10FFFF.
        ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
      }
      if (ok) {
        out += in.substr(i, len);
        i += len;
      } else {
        out += "\\ufffd";
        // Moving on by a single byte gives each bad byte its own escape: for E2 82 78, E2 fails,
        // then 82 fails as a lead byte, and the x survives, giving two escapes and an x.
        i++;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  return out + "\"";
}

TEST(CanonicalJson, StringEscapesMatchTheReferenceOnRandomText) {
  // Specials land at every offset within the word-at-a-time scan, and runs of
  // escapes grow the output well past the input's length.
  std::mt19937 rng(7);
  const std::string alphabet = std::string("abcdefgh <>&\"\\\n\t\x01\x1f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xed\xa0");
  for (int round = 0; round < 2000; round++) {
    size_t len = rng() % 200;
    std::string in;
    for (size_t i = 0; i < len; i++) in.push_back(alphabet[rng() % alphabet.size()]);
    // Every tenth round is the worst growth for this alphabet: 199 input bytes of '<' become 1194
    // bytes of escapes plus two quotes.
    if (round % 10 == 0) in = std::string(len, '<');
    // Starting from a non-empty string shows that AppendString adds to what is there rather than
    // replacing it.
    std::string prefix = "x";
    json::AppendString(prefix, in);
    ASSERT_EQ(prefix, "x" + ReferenceEscape(in)) << round;
    // The size counts both quotes but not the leading x, hence the minus one.
    ASSERT_EQ(json::EncodedSize(in), prefix.size() - 1) << round;
  }
}

// The cases straddle the points where notation changes: 1e20 is written out in full and 1e21 is
// not, 0.000001 stays decimal and 1e-7 does not. Exponents carry no padding zeros.
TEST(CanonicalJson, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},         {1, "1"},           {-2.5, "-2.5"},      {0.1, "0.1"},
               {1e20, "100000000000000000000"},    {1e21, "1e+21"},     {1e-7, "1e-7"},
               {0.000001, "0.000001"}, {123456.789, "123456.789"}, {1.5e-10, "1.5e-10"}};
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.in), c.want) << c.in;
  // The smallest int64 is built by subtraction because 9223372036854775808 doesn't fit in a long
  // long before the minus sign is applied.
  EXPECT_EQ(json::Marshal(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
}

TEST(CanonicalJson, RecordOrderOmissionAndNulls) {
  Sample s;
  s.b_first = "b";
  s.a_second = "a";
  EXPECT_EQ(json::Marshal(s),
            R"({"b_first":"b","a_second":"a","count":0,"items":null,"code":null,"at":"0001-01-01T00:00:00Z"})");
  s.note = "n";
  s.tags.push_back("t");
  // An explicitly empty list encodes as [], unlike the default null list above.
  s.items = List<Inner>::Empty();
  s.maybe = Inner{"m"};
  // A present zero must be written as 0; only an absent value becomes null.
  s.code = 0;
  EXPECT_EQ(json::Marshal(s),
            R"({"b_first":"b","a_second":"a","count":0,"note":"n","tags":["t"],"items":[],"maybe":{"name":"m"},)"
            R"("code":0,"at":"0001-01-01T00:00:00Z"})");
}

TEST(CanonicalJson, MapsAreSorted) {
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 0}};
  // Order is by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(json::Marshal(m), R"({"B":0,"a":1,"b":2})");
  // Raw values are already encoded, so the '<' must come out escaped exactly once.
  json::Object o{{"z", json::ToRaw(true)}, {"m", json::ToRaw(std::string("<"))}};
  EXPECT_EQ(json::Marshal(o), R"({"m":"\u003c","z":true})");
}

TEST(CanonicalJson, CloneKeepsNullVersusEmptyAndDropsNothingEncoded) {
  Sample s;
  s.items = List<Inner>::Empty();
  s.at = Time::FromUnix(1700000000, 120000000, 3600);
  Sample c = json::Clone(s);
  EXPECT_FALSE(c.items.null());
  EXPECT_TRUE(c.items.empty());
  EXPECT_TRUE(c.tags.null());
  EXPECT_EQ(c.at, s.at);
  EXPECT_EQ(json::Marshal(c), json::Marshal(s));
}

TEST(CanonicalJson, CloneEqualsTheTripThroughJson) {
  Sample s;
  s.b_first = "bad \xff utf8 \xe2\x82";
  s.note = "";                       // omitted: stays empty
  s.tags = List<std::string>::Empty();  // omitted when empty: comes back null
  s.items.push_back(Inner{"\xc0"});
  s.maybe = Inner{"ok"};
  s.code = 7;
  s.at = Time::FromUnix(12345, 678, -7200);
  Sample fast = json::Clone(s);
  Sample slow = json::CloneThroughJson(s);
  EXPECT_EQ(json::Marshal(fast), json::Marshal(slow));
  EXPECT_EQ(fast.b_first, slow.b_first);
  // Cloning repairs text just as encoding does: 0xff becomes one U+FFFD (EF BF BD), and the
  // truncated E2 82 becomes two.
  EXPECT_EQ(fast.b_first, "bad \xef\xbf\xbd utf8 \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(fast.tags.null(), slow.tags.null());
  EXPECT_TRUE(fast.tags.null());
  EXPECT_EQ(fast.items[0].name, slow.items[0].name);
  EXPECT_EQ(fast.at, slow.at);
  // Map keys go through the same repair as values, so a bad byte in a key must not make the two
  // routes differ.
  std::map<std::string, int> m{{"k\xff", 1}};
  EXPECT_EQ(json::Clone(m), json::CloneThroughJson(m));
}

TEST(JsonDecode, StrictRefusesUnknownMembersLenientIgnoresThem) {
  Inner in;
  EXPECT_FALSE(json::Unmarshal(R"({"name":"x","extra":1})", in, true).ok());
  EXPECT_TRUE(json::Unmarshal(R"({"name":"x","extra":1})", in, false).ok());
  EXPECT_EQ(in.name, "x");
}

// Integers must be written as integers: 1e2 is refused even though its value is whole. A null is
// accepted for a member and for the whole record, but a container of the wrong kind is not. The
// two dates show that the calendar is checked, with 30 February refused and the leap day accepted.
TEST(JsonDecode, TypeMismatchesAndNulls) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"count":1})", true},
      {R"({"count":1.5})", false},
      {R"({"count":"1"})", false},
      {R"({"count":1e2})", false},
      {R"({"count":9999999999})", false},  // beyond int
      {R"({"count":null})", true},
      {R"({"items":[{"name":"a"}]})", true},
      {R"({"items":{}})", false},
      {R"({"at":"2024-02-30T00:00:00Z"})", false},
      {R"({"at":"2024-02-29T23:59:59.5+01:00"})", true},
      {R"(null)", true},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(json::Unmarshal(c.text, s, true).ok(), c.ok) << c.text;
  }
}

// A surrogate escape without its partner names no character: it decodes as
// U+FFFD instead of failing the whole value; pairs and escaped backslashes
// are left alone.
TEST(JsonDecode, LoneSurrogateEscapesDecodeAsReplacement) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("\ud800")", r},
      {R"("\uDC00")", r},
      {R"("a\ud800b")", "a" + r + "b"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\ud83d\ude00")", r + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff")", r},
      {R"("\ud800\\ud800")", r + "\\ud800"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\ude00\ud83d")", r + r},
      {R"("x\ud800)", ""},  // still unterminated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = json::Parse(c.text);
    // An empty want marks text that must fail to parse; no successful case here decodes to an
    // empty string.
    if (c.want.empty()) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->get<std::string>(), c.want);
  }
  // Inside a record, as a request body or a cloud reply holds it.
  Inner in;
  ASSERT_TRUE(json::Unmarshal(R"({"name":"Mac \ud800"})", in, true).ok());
  EXPECT_EQ(in.name, "Mac " + r);
}

TEST(JsonDecode, OntoDefaultsKeepsMissingMembers) {
  State st = DefaultState();
  ASSERT_TRUE(json::Unmarshal(R"({"settings":{"concurrency":3}})", st).ok());
  EXPECT_EQ(st.settings.concurrency, 3);
  EXPECT_EQ(st.settings.timeout_minutes, 60);
  // This has to stop the test on a mismatch, because the next line indexes the fourth provider.
  ASSERT_EQ(st.settings.providers.size(), 4u);
  EXPECT_EQ(st.settings.providers[3].id, "cli");
}

struct Keyed {
  std::map<std::string, Inner> by_name;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("by_name", s.by_name);
  }
};

// Decodes `text` both ways onto `start`; both must agree on the outcome, the
// error text and the value. Returns whether the direct reader took the text
// itself rather than leaving it to the tree.
template <class T>
bool BothWays(const std::string& text, const T& start) {
  T tree = start;
  auto want = json::Unmarshal(text, tree);
  T direct = start;
  auto got = json::UnmarshalDirect(text, direct);
  // These are EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value.
  EXPECT_EQ(got.ok(), want.ok()) << text.substr(0, 200);
  if (!got.ok() && !want.ok()) {
    EXPECT_EQ(got.error().text(), want.error().text()) << text.substr(0, 200);
  }
  if (got.ok() && want.ok()) {
    // Values are compared by their encoding, so differences that omitempty hides, such as a null
    // against an empty list, go unnoticed.
    EXPECT_EQ(json::Marshal(direct), json::Marshal(tree)) << text.substr(0, 200);
  }
  // A third copy of the start keeps this answer independent of the two decodes above.
  T alone = start;
  json::direct::Reader r(text, false);
  // Reaching the end is required too, so a second value after the first, as in {"version":1} {},
  // counts as not taken.
  return json::direct::Read(r, alone) && r.AtEnd();
}

TEST(JsonDirect, AgreesWithTheTreeAndTakesTheCommonForms) {
  // Deep nesting inside an unknown member: the direct reader must get past 5000 open arrays and
  // still read the version that follows.
  const std::string deep = R"({"unknown":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"version":1})";
  struct Case {
    std::string text;
    bool direct;  // taken without the tree
  } cases[] = {
      {json::Marshal(DefaultState()), true},
      {"{}", true},
      {" null ", true},
      {" {\n\t\"version\" : 1 ,\r\"runs\" : [ ] } ", true},
      {R"({"version":1,"unknown_member":{"x":[1,{"y":null,"z":[true,false]}],"w":"s\"}"}})", true},
      {R"({"x":1,"x":"again","version":1})", true},  // unknown members may repeat
      {deep, true},
      {R"({"version":2})", true},
      {R"({"version":-0})", true},
      {R"({"pairing":null,"recipes":null,"runs":[{"exit_code":null,"output":"a\u0000b"}]})", true},
      {R"({"owner_id":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00"})", true},
      {R"({"\u0076ersion":1})", true},  // member names are read with their escapes
      // Left to the tree, which decides.
      {R"({"settings":{"concurrency":2},"settings":{"timeout_minutes":5}})", false},
      {R"({"owner_id":"a\ud800"})", false},
      {R"({"owner_id":"\udc00\ud800\u0041"})", false},
      {R"({"unknown":[1.5,1e3,-2]})", false},
      {"\xef\xbb\xbf{}", false},
      {R"({"version":"1"})", false},
      {R"({"version":1.0})", false},
      {R"({"version":01})", false},
      {R"({"settings":{"concurrency":99999999999999999999}})", false},
      {R"({"settings":{"concurrency":-9223372036854775809}})", false},
      {R"({"runs":[{"created_at":"not a time"}]})", false},
      {R"({"runs":{}})", false},
      {R"({"version":1} {})", false},
      {R"({"version":1,})", false},
      {R"({"version":1)", false},
      {"", false},
      {"{\"owner_id\":\"tab\there\"}", false},
      {"{\"owner_id\":\"\xff\"}", false},
      {R"({"owner_id":"\x"})", false},
      {R"({"settings":{"providers":[{"enabled":tru}]}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BothWays(c.text, DefaultState()), c.direct) << c.text.substr(0, 120);

  // Maps: a name given twice is the tree's to decide too.
  EXPECT_TRUE(BothWays<Keyed>(R"({"by_name":{"a":{"name":"x"},"b":{}}})", {}));
  EXPECT_FALSE(BothWays<Keyed>(R"({"by_name":{"a":{"name":"x"},"a":{}}})", {}));
  // Strict decoding: an unknown member is an error with the tree's text.
  Inner in;
  auto strict = json::UnmarshalDirect(R"({"name":"x","extra":1})", in, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().text(), "unknown field \"extra\"");
}

TEST(JsonDirect, DamagedStateFilesGetTheTreesVerdict) {
  // A small state as the service writes it, then damaged byte by byte.
  State s = DefaultState();
  s.owner_id = "owner-\xc3\xa9";
  s.projects.push_back(Project{NewID(), "p<1>", "/Users/me/p"});
  // The qualification is needed because inside a test body plain Run would find the member
  // function of testing::Test.
  sorvane::Run r;
  r.id = NewID();
  r.prompt = "fix the \"<tag>\" & more\n\ttabbed \xe2\x82\xac \xf0\x9f\x98\x80";
  r.output = "\x1b[1mbold\x1b[0m\r\n";
  r.exit_code = 0;
  r.output_offset = 12345;
  s.runs.push_back(r);
  const std::string good = json::Marshal(s);
  // The undamaged text must be taken directly, otherwise the rounds below would start from a form
  // that the direct reader already declines.
  ASSERT_TRUE(BothWays(good, DefaultState()));
  // The seed repeats the same random numbers, but the ids in the text are new in each run, so the
  // exact texts differ.
  std::mt19937 rng(11);
  // Mostly characters with meaning in JSON, such as brackets, quotes, digits and the letters of
  // the literals, so that damage often lands near valid syntax. The last few are a control byte,
  // 0x7f and pieces of UTF-8 sequences.
  const std::string bytes = "{}[]\",:\\u0123456789abcdefEe.-+ ntrfl\x01\x7f\xc3\xa9\xed\xa0\x80";
  for (int round = 0; round < 3000; round++) {
    std::string text = good;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; k++) {
      // The size can't reach zero here: a round makes at most three edits, each removing at most
      // four bytes from a much longer text.
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = bytes[rng() % bytes.size()]; break;
        case 1: text.erase(at, 1 + rng() % 4); break;
        default: text.insert(at, 1, bytes[rng() % bytes.size()]);
      }
    }
    // The result is ignored because damaged text may or may not be taken directly; only the
    // agreement checked inside matters.
    BothWays(text, DefaultState());
    // Failures inside BothWays don't stop the loop, so this ends the test at the first bad round
    // and reports its number.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

// The result is the offset just past the first value, counted from the start of the text with
// leading spaces included: two spaces plus the nine bytes of {"a":"}"} give 11. A bare number ends
// only once something follows it, since more digits could still arrive.
TEST(JsonFirstValue, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"{}", 2},
      {"  {\"a\":\"}\"} {}", 11},
      {"[1,[2]] x", 7},
      {"\"a\\\"b\"", 6},
      {"123 ", 3},
      {"123", std::string_view::npos},  // may continue
      {"{\"a\":", std::string_view::npos},
      {"   ", std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FirstValueEnd(c.text), c.want) << c.text;
}

// The string "x:,{" holds punctuation that must not trigger line breaks or spacing.
TEST(JsonIndent, TwoSpacesAndEmptyContainers) {
  EXPECT_EQ(json::Indent(R"({"a":[],"b":{},"c":[1,{"d":"x:,{"}]})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x:,{\"\n    }\n  ]\n}");
}

TEST(Fingerprint, StableAndSensitiveToEncodedFieldsOnly) {
  Project p{"id-1", "alias", "/root"};
  std::string f = HashWorkflow(p);
  EXPECT_EQ(f.size(), 64u);
  EXPECT_EQ(f, HashWorkflow(json::Clone(p)));
  // Pins the hash to the exact encoded bytes, so a change to member order, names or escaping would
  // change every stored or compared hash of this kind.
  EXPECT_EQ(f, Sha256Hex(R"({"id":"id-1","alias":"alias","root":"/root"})"));
  p.root = "/other";
  EXPECT_NE(f, HashWorkflow(p));
  // A field that the JSON form omits when empty does not change the hash
  // when it stays empty.
  Provider a;
  a.id = "cli";
  Provider b = a;
  b.args = List<std::string>::Empty();
  EXPECT_EQ(HashWorkflow(a), HashWorkflow(b));
}

// In the 8-4-4-4-12 layout the third group starts at index 14, which holds the version digit, and
// the fourth at 19, where the variant bits allow only 8, 9, a or b.
TEST(Identifiers, NewIDIsVersion4AndNewSecretIs64Hex) {
  std::string a = NewID(), b = NewID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
  std::string s = NewSecret();
  EXPECT_EQ(s.size(), 64u);
  EXPECT_NE(s, NewSecret());
  EXPECT_TRUE(ConstantTimeEqual(s, s));
  EXPECT_FALSE(ConstantTimeEqual(s, s.substr(0, 63)));
  // The replacement digit depends on the last one, so the two strings are certain to differ, and
  // only in their final character.
  EXPECT_FALSE(ConstantTimeEqual(s, s.substr(0, 63) + (s[63] == 'a' ? "b" : "a")));
}

}  // namespace
}  // namespace sorvane::json_test
