// The contact text rule, address keys, the validation of a profile's
// contact, the merge of profiles with the native directory, and the
// filter, sort and page of a search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/contacts/rules.h"
#include "sorvane/core/json.h"

namespace sorvane::contacts::contacts_rules_test {
namespace {

// Starts from Empty() because a default list is null, which is a different value: it marshals as
// null, not as [].
json::List<std::string> L(std::initializer_list<std::string> v) {
  auto l = json::List<std::string>::Empty();
  for (const auto& s : v) l.push_back(s);
  return l;
}

// The defaults describe a contact from the native directory; native_id stays unset until a test or
// the merge fills it.
ContactRecord Rec(std::string id, std::string name, std::initializer_list<std::string> phones,
                  std::initializer_list<std::string> emails, std::string source = "native") {
  ContactRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.phones = L(phones);
  r.emails = L(emails);
  r.source = std::move(source);
  return r;
}

TEST(ContactText, ControlCharactersInvalidUtf8AndLength) {
  // Characters from U+0080 to U+009F count as controls like the ASCII ones, while U+00A0, the next
  // one after them, is allowed. The limit is inclusive: "abc" fits in 3, and "é" needs 2.
  struct Case {
    std::string text;
    size_t max;
    bool ok;
  } cases[] = {
      {"Zoë 😀 \u200d\u202e", 64, true},  // formatting characters are allowed
      {"", 1, true},
      {"tab\there", 64, false},
      {"del\x7f", 64, false},
      {"c1\u0085", 64, false},
      {"\u00a0nbsp", 64, true},
      {"\xff\xfe", 64, false},
      {"abc", 3, true},
      {"abcd", 3, false},
      {"é", 1, false},  // bytes, not characters
  };
  for (const auto& c : cases) EXPECT_EQ(ContactText(c.text, c.max), c.ok) << c.text;
  // Kept out of the table so that the NUL is counted: the length 3 is given, where a plain literal
  // would stop after the "a".
  EXPECT_FALSE(ContactText(std::string("a\0b", 3), 10));
}

TEST(ContactAddressKey, PhoneNotations) {
  // Spaces, dots, hyphens and parentheses are dropped, and a slash, a letter or a "#" leaves no
  // key. A plus is taken only at the front. Both "+49" and "0049" lead to 49, so the two notations
  // share a key. Between 7 and 15 digits must remain once the prefix is gone.
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"+49 (30) 1234-5678", "phone:493012345678"},
      {"0049 30 12345678", "phone:493012345678"},
      {"030/1234567", ""},
      {"+1 555 010 9999", "phone:15550109999"},
      {"001 555 010 9999", "phone:15550109999"},
      {"  555.010.9999\t", "phone:5550109999"},
      {"123456", ""},
      {"1234567", "phone:1234567"},
      {"123456789012345", "phone:123456789012345"},
      {"1234567890123456", ""},
      {"00123456789012345", "phone:123456789012345"},  // 17 digits, prefix dropped
      {"0 0123456789", "phone:00123456789"},         // "00" only as written
      {"1+2345678", ""},
      {"++12345678", ""},
      {"12345678#1", ""},
      {"ext 12345678", ""},
      {"١٢٣٤٥٦٧٨", ""},  // other digits
      {"", ""},
      {"   ", ""},
      {"1234567\n", "phone:1234567"},  // trimmed first
      {"12\n34567", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContactAddressKey(c.text), c.key) << c.text;
}

TEST(ContactAddressKey, MailAddresses) {
  // A key is given only to a bare address, without a display name, brackets around it or a
  // comment, and is lower-cased as a whole. A dot may not begin or end the part before the @, and
  // two dots in a row are refused on either side.
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"  Ana.Silva@Example.COM ", "email:ana.silva@example.com"},
      {"a@b", "email:a@b"},
      {"first.last+tag@sub.example.org", "email:first.last+tag@sub.example.org"},
      {"o'hara@example.ie", "email:o'hara@example.ie"},
      {"\"quoted.local\"@example.com", "email:\"quoted.local\"@example.com"},
      {"Ана@пример.рф", "email:ана@пример.рф"},
      {"Ana <ana@example.com>", ""},
      {"<ana@example.com>", ""},
      {"ana@example.com (work)", ""},
      {"ana silva@example.com", ""},
      {"ana@@example.com", ""},
      {"@example.com", ""},
      {"ana@", ""},
      {".ana@example.com", ""},
      {"ana.@example.com", ""},
      {"an..a@example.com", ""},
      {"ana@example..com", ""},
      {"ana@[192.0.2.1]", ""},
      {"a,b@example.com", ""},
      {"ana@example.com,bob@example.com", ""},
      {"\"unterminated@example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContactAddressKey(c.text), c.key) << c.text;
  // "@example.com" is 12 bytes, so 243 + 12 = 255 is one too many and 242 + 12 = 254 just fits.
  // Only the total is limited here, as the part before the @ may take up 242 of them.
  EXPECT_EQ(ContactAddressKey(std::string(243, 'a') + "@example.com"), "");  // 255 bytes
  EXPECT_NE(ContactAddressKey(std::string(242, 'a') + "@example.com"), "");  // 254 bytes
}

TEST(ValidateContact, RefusalsAndCleaning) {
  const std::string kName = kInvalidContact;
  const std::string kAddr = kInvalidAddresses;
  // Every entry is different and valid, so a list from here can be refused only for its length.
  // Phone number 0 is "+1 555 010 1000" and number 16 ends in 1016.
  auto many = [](int n, bool mail) {
    auto l = json::List<std::string>::Empty();
    for (int i = 0; i < n; i++)
      l.push_back(mail ? "p" + std::to_string(i) + "@example.com" : "+1 555 010 " + std::to_string(1000 + i));
    return l;
  };
  // A bad name, a list that is too long and a contact with no address at all share one error. The
  // other error is for entries that have no key, stand in the wrong list or repeat the key of an
  // earlier one. The limit of 16 applies to each list separately, so 16 phones and 16 mail
  // addresses pass together.
  struct Case {
    std::string what;
    ContactInput in;
    std::string error;
  } cases[] = {
      {"blank name", {"  ", L({"+1 555 010 9999"}), L({})}, kName},
      {"161 bytes", {std::string(161, 'n'), L({"+1 555 010 9999"}), L({})}, kName},
      {"160 bytes after trim", {" " + std::string(160, 'n') + " ", L({"+1 555 010 9999"}), L({})}, ""},
      {"tab in name", {"Ana\tSilva", L({"+1 555 010 9999"}), L({})}, kName},
      {"emoji", {"Ana 😀 Silva", L({"+1 555 010 9999"}), L({})}, ""},
      {"no address", {"Ana", L({}), L({})}, kName},
      {"null lists", {"Ana", {}, {}}, kName},
      {"17 phones", {"Ana", many(17, false), L({})}, kName},
      {"17 emails", {"Ana", L({}), many(17, true)}, kName},
      {"16 and 16", {"Ana", many(16, false), many(16, true)}, ""},
      {"same number twice", {"Ana", L({"+1 555 010 9999", "001 555 010 9999"}), L({})}, kAddr},
      {"same mail ignoring case", {"Ana", L({}), L({"a@example.com", "A@Example.com"})}, kAddr},
      {"mail in phones", {"Ana", L({"ana@example.com"}), L({})}, kAddr},
      {"phone in emails", {"Ana", L({}), L({"+1 555 010 9999"})}, kAddr},
      {"display name", {"Ana", L({}), L({"Ana <ana@example.com>"})}, kAddr},
      {"no key", {"Ana", L({"030/1234567"}), L({})}, kAddr},
  };
  for (const auto& c : cases) {
    auto r = ValidateContact(c.in);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.what;
  }

  // The name ends in a no-break space, which is trimmed like an ordinary one.
  ContactInput in{"  Ana Silva\u00a0", L({" +1 555 010 9999 "}), {}};
  auto r = ValidateContact(in);
  ASSERT_TRUE(r.ok());
  // The phone keeps the notation it was typed in, as the key serves only for comparing. The null
  // mail list comes out as [], so readers of the JSON find a list.
  EXPECT_EQ(json::Marshal(r.value()), R"({"name":"Ana Silva","phones":["+1 555 010 9999"],"emails":[]})");
}

TEST(MergeContacts, ProfilesStandForTheOneNativeContactOwningAllTheirAddresses) {
  // The last contact has a phone without a key, so nothing can match it and it passes through
  // unchanged.
  std::vector<ContactRecord> native = {
      Rec("native:1", "Ana", {"+49 30 12345678"}, {"ana@example.com"}),
      Rec("native:2", "Bo", {"555 010 2222"}, {}),
      Rec("native:3", "Cy", {}, {"cy@example.com"}),
      Rec("native:4", "Di", {"not a phone"}, {}),
  };
  // Addresses are matched by key: "0049 (30) 1234-5678" and "+49 30 12345678" both become
  // phone:493012345678. The second profile has Bo's number and Ana's mail, so it cannot stand for
  // either of them.
  std::vector<ContactRecord> profiles = {
      Rec("local:a", "Ana (work)", {"0049 (30) 1234-5678"}, {}, "local"),          // one owner: merged
      Rec("local:b", "Ana and Bo", {"5550102222"}, {"ANA@example.com"}, "local"),   // two owners: local
      Rec("local:c", "Unknown", {"+1 555 010 9999"}, {}, "local"),                  // no owner: local
      Rec("local:d", "Ana again", {}, {"ana@example.com"}, "merged"),               // also stands for native:1
  };
  profiles[2].native_id = "native:9";  // a stale link is cleared
  auto out = MergeContacts(native, profiles);
  std::vector<std::string> got;
  for (const auto& r : out) got.push_back(r.id + " " + r.source + " " + r.native_id);
  // Profiles come first, followed by the native contacts that none of them stands for. native:1 is
  // dropped once although two profiles took it. native:2 stays, because the profile that shares
  // its number remained local. An empty native_id leaves a space at the end.
  EXPECT_EQ(got, (std::vector<std::string>{"local:a merged native:1", "local:b local ", "local:c local ",
                                           "local:d merged native:1", "native:2 native ", "native:3 native ",
                                           "native:4 native "}));
  // The profile's own name and addresses stay.
  EXPECT_EQ(out[0].name, "Ana (work)");
  EXPECT_EQ(out[0].phones[0], "0049 (30) 1234-5678");
}

TEST(FilterSortPage, QueryPhoneKeyIdentifierSortAndPaging) {
  // The names and identifiers are deliberately out of order, and two names differ only in case.
  std::vector<ContactRecord> dir = {
      Rec("native:b", "zed", {"+49 (30) 1234-5678"}, {}),
      Rec("native:a", "Zed", {}, {"zed@example.com"}),
      Rec("native:c", "Émile", {}, {}),
      Rec("local:x", "anna", {"555 010 1234"}, {"ANNA@EXAMPLE.COM"}, "local"),
  };
  // Puts a page into one line: the identifiers, then offset/next_offset/total, then "more" if
  // records follow.
  auto run = [&](const std::string& q, const std::string& id, int64_t off, int64_t lim) {
    ContactsPage p;
    FilterSortPage(dir, q, id, off, lim, p);
    std::string ids;
    for (const auto& r : p.contacts) ids += r.id + ",";
    return ids + " " + std::to_string(p.offset) + "/" + std::to_string(p.next_offset) + "/" +
           std::to_string(p.total) + (p.has_more ? " more" : "");
  };
  // Names are compared after lowering and without the rules of a language, so "émile" comes after
  // "zed".
  EXPECT_EQ(run("", "", 0, 100), "local:x,native:a,native:b,native:c, 0/4/4");  // "zed" == "zed": by id
  EXPECT_EQ(run("ZED", "", 0, 100), "native:a,native:b, 0/2/2");
  EXPECT_EQ(run("émile", "", 0, 100), "native:c, 0/1/1");
  // The stored address is in capitals, so it is lowered like the query before the search.
  EXPECT_EQ(run("anna@example", "", 0, 100), "local:x, 0/1/1");
  EXPECT_EQ(run("0049 30 12345678", "", 0, 100), "native:b, 0/1/1");  // phone key, not text
  EXPECT_EQ(run("", "native:b", 0, 100), "native:b, 0/1/1");
  // The identifier filter is exact and respects case, unlike the text query.
  EXPECT_EQ(run("", "native:B", 0, 100), " 0/0/0");
  // The total counts the matches before paging. Offset 1 and limit 2 reach position 3, and 3 < 4
  // leaves more.
  EXPECT_EQ(run("", "", 1, 2), "native:a,native:b, 1/3/4 more");
  // An offset past the end is pulled back to the total, so 9 becomes 4 and the page is empty.
  EXPECT_EQ(run("", "", 9, 2), " 4/4/4");

  std::vector<ContactRecord> fifty;
  // Starting at 100 gives every identifier three digits, so that sorting them as text keeps the
  // order of the numbers.
  for (int i = 0; i < 50; i++) fifty.push_back(Rec("native:" + std::to_string(100 + i), "n", {}, {}));
  ContactsPage p;
  // Only 10 records are left after offset 40, so the next offset is 50 and not 40 + 20 = 60.
  FilterSortPage(fifty, "", "", 40, 20, p);
  EXPECT_EQ(p.contacts.size(), 10u);
  EXPECT_EQ(p.contacts[0].id, "native:140");
  EXPECT_EQ(p.next_offset, 50);
  EXPECT_FALSE(p.has_more);
  // The page object is used again, so the ten records of the previous call must be cleared. The
  // empty result has to be [] and not null.
  FilterSortPage(fifty, "", "", 70, 20, p);
  EXPECT_EQ(json::Marshal(p.contacts), "[]");
  EXPECT_EQ(p.offset, 50);
  EXPECT_EQ(p.next_offset, 50);
}

// Names as people write them in the scripts with case, found by the query
// the owner types, in either normalization form.
TEST(FilterSortPage, LowerCaseRuleAcrossScriptsAndForms) {
  // The query and the stored text go through the same lowering and the same composed form. İ must
  // become a plain i, since the usual lowering leaves a combining dot after it and "ilker" would
  // not match. The capital sigma that ends ΝΊΚΟΣ must meet the final ς of the query.
  struct Case {
    const char* query;
    const char* name;
    const char* email = "";
  } cases[] = {
      {"ilker", "İLKER Başbuğ"},
      {"ștefan", "ȘTEFAN Popescu"},
      {"άννα", "ΆΝΝΑ Παπαδοπούλου"},
      {"νίκος", "ΝΊΚΟΣ Παππάς"},
      {"nguyễn văn", "NGUYỄN VĂN An"},
      {"արամ", "ԱՐԱՄ Խաչատրյան"},
      {"ნინო", "\u1C9C\u1C98\u1C9C\u1C9D ბერიძე"},
      {"ӂеорӂе", "Ӂеорӂе Ӂосан"},
      {"ӁОСАН", "Ӂеорӂе Ӂосан"},
      {"josé", "Jose\u0301 Silva"},
      {"JOSE\u0301", "José Silva"},
      {"zoë", "ZOE\u0308 Müller"},
      {"ilker@örnek", "İlker", "İLKER@ÖRNEK.COM.TR"},
  };
  for (const auto& c : cases) {
    // The second record matches none of the queries, so a total of 1 shows that the filter chose
    // and did not let everything through.
    std::vector<ContactRecord> dir = {Rec("native:1", c.name, {}, {}), Rec("native:2", "Someone Else", {}, {})};
    // In the last case the query contains an @ and the name does not, so the record can be found
    // only by its address.
    if (*c.email) dir[0].emails = L({c.email});
    ContactsPage p;
    FilterSortPage(dir, c.query, "", 0, 100, p);
    ASSERT_EQ(p.total, 1) << c.query << " in " << c.name;
    EXPECT_EQ(p.contacts[0].id, "native:1");
  }

  // The sort key is the same lower-cased name: İ sorts as i, and names that
  // differ only in case or form are ordered by identifier.
  std::vector<ContactRecord> dir = {
      Rec("native:4", "Zoe", {}, {}),     Rec("native:3", "İlker", {}, {}),
      Rec("native:2", "Jose\u0301", {}, {}), Rec("native:1", "JOSÉ", {}, {}),
      Rec("native:5", "ӂан", {}, {}),     Rec("native:6", "Ӂан", {}, {}),
  };
  ContactsPage p;
  FilterSortPage(dir, "", "", 0, 100, p);
  std::string ids;
  for (const auto& r : p.contacts) ids += r.id + ",";
  // The two spellings of José have equal sort keys, so native:1 comes before native:2 although it
  // was added later. The Cyrillic names follow the Latin ones.
  EXPECT_EQ(ids, "native:3,native:1,native:2,native:4,native:5,native:6,");
}

TEST(ContactAddressKey, MailKeysLowerEveryScriptInOneForm) {
  // Keys are compared byte by byte, so an e with a combining accent has to become the single
  // character é, or one mailbox would have two keys.
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"İLKER@ÖRNEK.COM.TR", "email:ilker@örnek.com.tr"},
      {"ȘTEFAN@EXEMPLU.RO", "email:ștefan@exemplu.ro"},
      {"Jose\u0301@Example.es", "email:josé@example.es"},
      {"ΆΝΝΑ@ΠΑΡΆΔΕΙΓΜΑ.GR", "email:άννα@παράδειγμα.gr"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContactAddressKey(c.text), c.key) << c.text;

  // One address in two forms is one address.
  ContactInput twice;
  twice.name = "José";
  twice.emails = L({"josé@example.es", "Jose\u0301@example.es"});
  auto r = ValidateContact(twice);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kInvalidAddresses);

  // A profile's address in one form merges with the native contact holding
  // it in the other.
  std::vector<ContactRecord> native = {Rec("native:1", "José", {}, {"JOSE\u0301@EXAMPLE.ES"})};
  auto merged = MergeContacts(native, {Rec("local:1", "José", {}, {"josé@example.es"}, "local")});
  // One record is left: the native contact has been taken into the profile and is not listed
  // beside it.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].source, "merged");
  EXPECT_EQ(merged[0].native_id, "native:1");
}

}  // namespace
}  // namespace sorvane::contacts::contacts_rules_test
