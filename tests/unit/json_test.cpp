#include <gtest/gtest.h>

#include <random>

#include "sorvane/core/ids.h"
#include "sorvane/core/json.h"
#include "sorvane/engine/state.h"

namespace sorvane {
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
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      // Let the decoder of the standard library-free kind decide: a valid
      // sequence survives as is, every other byte is a replacement escape.
      std::string one = in.substr(i, 4);
      size_t len = 0;
      if (c >= 0xC2 && c < 0xE0) len = 2;
      else if (c >= 0xE0 && c < 0xF0) len = 3;
      else if (c >= 0xF0 && c < 0xF5) len = 4;
      bool ok = len > 0 && i + len <= in.size();
      for (size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
      if (ok && len == 3) {
        unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
        ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      }
      if (ok && len == 4) {
        unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
        ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
      }
      if (ok) {
        out += in.substr(i, len);
        i += len;
      } else {
        out += "\\ufffd";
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
    if (round % 10 == 0) in = std::string(len, '<');
    std::string prefix = "x";
    json::AppendString(prefix, in);
    ASSERT_EQ(prefix, "x" + ReferenceEscape(in)) << round;
  }
}

TEST(CanonicalJson, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},         {1, "1"},           {-2.5, "-2.5"},      {0.1, "0.1"},
               {1e20, "100000000000000000000"},    {1e21, "1e+21"},     {1e-7, "1e-7"},
               {0.000001, "0.000001"}, {123456.789, "123456.789"}, {1.5e-10, "1.5e-10"}};
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.in), c.want) << c.in;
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
  s.items = List<Inner>::Empty();
  s.maybe = Inner{"m"};
  s.code = 0;
  EXPECT_EQ(json::Marshal(s),
            R"({"b_first":"b","a_second":"a","count":0,"note":"n","tags":["t"],"items":[],"maybe":{"name":"m"},)"
            R"("code":0,"at":"0001-01-01T00:00:00Z"})");
}

TEST(CanonicalJson, MapsAreSorted) {
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 0}};
  EXPECT_EQ(json::Marshal(m), R"({"B":0,"a":1,"b":2})");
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
  EXPECT_EQ(fast.b_first, "bad \xef\xbf\xbd utf8 \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(fast.tags.null(), slow.tags.null());
  EXPECT_TRUE(fast.tags.null());
  EXPECT_EQ(fast.items[0].name, slow.items[0].name);
  EXPECT_EQ(fast.at, slow.at);
  std::map<std::string, int> m{{"k\xff", 1}};
  EXPECT_EQ(json::Clone(m), json::CloneThroughJson(m));
}

TEST(JsonDecode, StrictRefusesUnknownMembersLenientIgnoresThem) {
  Inner in;
  EXPECT_FALSE(json::Unmarshal(R"({"name":"x","extra":1})", in, true).ok());
  EXPECT_TRUE(json::Unmarshal(R"({"name":"x","extra":1})", in, false).ok());
  EXPECT_EQ(in.name, "x");
}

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

TEST(JsonDecode, OntoDefaultsKeepsMissingMembers) {
  State st = DefaultState();
  ASSERT_TRUE(json::Unmarshal(R"({"settings":{"concurrency":3}})", st).ok());
  EXPECT_EQ(st.settings.concurrency, 3);
  EXPECT_EQ(st.settings.timeout_minutes, 60);
  ASSERT_EQ(st.settings.providers.size(), 4u);
  EXPECT_EQ(st.settings.providers[3].id, "cli");
}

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

TEST(JsonIndent, TwoSpacesAndEmptyContainers) {
  EXPECT_EQ(json::Indent(R"({"a":[],"b":{},"c":[1,{"d":"x:,{"}]})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x:,{\"\n    }\n  ]\n}");
}

TEST(Fingerprint, StableAndSensitiveToEncodedFieldsOnly) {
  Project p{"id-1", "alias", "/root"};
  std::string f = HashWorkflow(p);
  EXPECT_EQ(f.size(), 64u);
  EXPECT_EQ(f, HashWorkflow(json::Clone(p)));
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
  EXPECT_FALSE(ConstantTimeEqual(s, s.substr(0, 63) + (s[63] == 'a' ? "b" : "a")));
}

}  // namespace
}  // namespace sorvane
