// The parser and bounds of the contacts script's output, and the refusal of
// any request but the bounded directory.
#include <gtest/gtest.h>

#include <string>

#include "sorvane/contacts/native.h"
#include "sorvane/core/json.h"
#include "sorvane/sources/native_error.h"

namespace sorvane::contacts::contacts_native_test {
namespace {

// These texts have no state in front, so a case that expects one of them also checks that
// NativeReadState finds none in the error.
const char* kUnsupported = "native Contacts returned an unsupported format";
const char* kExceeds = "native Contacts directory exceeds its bound";
const char* kInvalidRecord = "native Contacts returned an invalid record";
const char* kInvalidAddress = "native Contacts returned an invalid address";

// Folds a result into one string, so that a table row can check success, state and text together.
// The state comes first when there is one, as in "unavailable: ...".
std::string Outcome(const Result<ContactsPage>& r) {
  if (r.ok()) return "ok";
  std::string state = NativeReadState(r.error());
  return (state.empty() ? "" : state + ": ") + r.error().text();
}

// The arguments are pasted in as JSON source without escaping. A caller that wants a tab in a name
// passes a backslash and a t, and the decoder turns them into the tab. The extra text follows the
// last member, so it must begin with a comma.
std::string Person(const std::string& id, const std::string& name = "Ana", const std::string& phones = "[]",
                   const std::string& emails = "[]", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","phones":)" + phones + R"(,"emails":)" + emails +
         R"(,"source":"native")" + extra + "}";
}

// Passing extra replaces the default, so a caller that still wants "complete" has to repeat it.
std::string Dir(const std::string& people, const std::string& extra = ",\"complete\":true") {
  return "{\"contacts\":[" + people + "]" + extra + "}";
}

TEST(ParseNativeContacts, OutputShapes) {
  // The errors fall into groups. Text that is not one JSON value of the known shape, or has an
  // unknown member or a wrong type, is an unsupported format. A missing or null contacts list gets
  // the bound error. Records of the right shape with bad content are invalid records, and a phone
  // or mail entry that is too long or holds a control character is an invalid address. An
  // error_code object is turned into a state.
  struct Case {
    std::string what;
    std::string output;
    std::string outcome;
  } cases[] = {
      {"empty and complete", "  {\"contacts\":[],\"complete\":true}\n", "ok"},
      {"one person", Dir(Person("native:A1", "Ana", R"(["+1 555"])", R"(["a@b.c"])")), "ok"},
      {"only complete", R"({"complete":true})", kExceeds},
      {"null contacts", R"({"contacts":null,"complete":true})", kExceeds},
      {"extra top member", Dir("", ",\"complete\":true,\"x\":1"), kUnsupported},
      {"extra record member", Dir(Person("native:A1", "Ana", "[]", "[]", ",\"x\":1")), kUnsupported},
      {"number as name", R"({"contacts":[{"id":"native:A","name":5}],"complete":true})", kUnsupported},
      {"number in phones", Dir(Person("native:A1", "Ana", "[5]")), kUnsupported},
      {"complete as text", R"({"contacts":[],"complete":"yes"})", kUnsupported},
      {"two values", R"({"contacts":[],"complete":true} {})", kUnsupported},
      {"array", "[]", kUnsupported},
      {"not json", "execution error", kUnsupported},
      {"empty", "", kUnsupported},
      {"denied -1743", R"({"error_code":-1743})", "permission_required: macOS denied Contacts access"},
      {"denied -10004", R"({"error_code":-10004})", "permission_required: macOS denied Contacts access"},
      {"denied -25211", R"({"error_code":-25211})", "permission_required: macOS denied Contacts access"},
      {"other error", R"({"error_code":-1})", "unavailable: native Contacts could not read the directory"},
      {"fractional code", R"({"error_code":1.5})", kUnsupported},
      {"same id twice", Dir(Person("native:A1") + "," + Person("native:A1")), kInvalidRecord},
      {"no prefix", Dir(Person("A1")), kInvalidRecord},
      {"prefix only", Dir(Person("native:")), kInvalidRecord},
      {"id of 257 bytes", Dir(Person("native:" + std::string(250, 'i'))), kInvalidRecord},
      {"id of 256 bytes", Dir(Person("native:" + std::string(249, 'i'))), "ok"},
      {"name of 513 bytes", Dir(Person("native:A", std::string(513, 'n'))), kInvalidRecord},
      // A name cut to 512 characters by the script can pass 512 bytes.
      {"long CJK name", Dir(Person("native:A", [&] {
                              std::string s;
                              // Each of these characters takes 3 bytes in UTF-8, so 171 of them
                              // make 513 bytes, one more than the 512 that a name may have.
                              for (int i = 0; i < 171; i++) s += "张";
                              return s;
                            }())),
       kInvalidRecord},
      {"control in name", Dir(Person("native:A", "A\\tB")), kInvalidRecord},
      {"local source", R"({"contacts":[{"id":"native:A","name":"","phones":[],"emails":[],"source":"local"}]})",
       kInvalidRecord},
      {"native_id set", Dir(Person("native:A", "Ana", "[]", "[]", ",\"native_id\":\"native:B\"")), kInvalidRecord},
      {"updated_at set", Dir(Person("native:A", "Ana", "[]", "[]", ",\"updated_at\":\"x\"")), kInvalidRecord},
      {"null phones", Dir(Person("native:A", "Ana", "null")), kInvalidRecord},
      {"missing emails", R"({"contacts":[{"id":"native:A","name":"","phones":[],"source":"native"}]})",
       kInvalidRecord},
      {"17 phones", Dir(Person("native:A", "Ana", "[" + [] {
                               std::string s;
                               // The comma is left out before the first item. Seventeen entries
                               // are one more than a list may hold.
                               for (int i = 0; i < 17; i++) s += std::string(i ? "," : "") + "\"1\"";
                               return s;
                             }() + "]")),
       kInvalidRecord},
      {"address of 255 bytes", Dir(Person("native:A", "Ana", "[\"" + std::string(255, '1') + "\"]")),
       kInvalidAddress},
      {"control in address", Dir(Person("native:A", "Ana", "[]", "[\"a\\u0000@b\"]")), kInvalidAddress},
      {"invalid address text is not refused", Dir(Person("native:A", "Ana", "[\"call me\"]")), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ParseNativeContacts(c.output)), c.outcome) << c.what;

  // An incomplete directory is not an error: the records are returned and the flag is passed on
  // for the caller to judge.
  auto page = ParseNativeContacts(Dir(Person("native:A1", "Ana"), ",\"complete\":false"));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->native_state, "connected");
  EXPECT_FALSE(page->complete);
  EXPECT_EQ(page->contacts.size(), 1u);
}

TEST(ParseNativeContacts, DirectoryBound) {
  // Every person gets a different number as identifier, because a repeated one would be refused as
  // an invalid record before the size could matter.
  auto dir = [](int n) {
    std::string people;
    for (int i = 0; i < n; i++) people += (i ? "," : "") + Person("native:" + std::to_string(i), "P");
    return Dir(people);
  };
  // 5000 people are the most that is accepted; one more fails the whole directory instead of being
  // cut off.
  EXPECT_EQ(Outcome(ParseNativeContacts(dir(5000))), "ok");
  EXPECT_EQ(Outcome(ParseNativeContacts(dir(5001))), kExceeds);
  // One byte past the output limit gives the same error as text that is not JSON.
  EXPECT_EQ(Outcome(ParseNativeContacts(std::string(kNativeOutputLimit + 1, ' '))), kUnsupported);
}

TEST(ReadContactsNative, AcceptsOnlyTheBoundedDirectoryRequest) {
  const std::string kOnly = "native Contacts reader accepts only a bounded directory request";
  struct Case {
    // The accepted request has no query, no identifier, offset 0 and limit 5000. Each case departs
    // from it in one field, and a limit that is too small is refused just like one that is too
    // large.
    std::string query, id;
    int64_t offset, limit;
  } cases[] = {{"a", "", 0, 5000}, {"", "native:a", 0, 5000}, {"", "", 1, 5000}, {"", "", 0, 100}, {"", "", 0, 5001}};
  for (const auto& c : cases) {
    // No process is started: the program does not exist.
    auto r = ReadContactsNative(Context::Background(), "/nonexistent/osascript", c.query, c.id, c.offset, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kOnly);
    // A refused request says nothing about access to Contacts, so it carries no state.
    EXPECT_EQ(NativeReadState(r.error()), "");
  }
  // The accepted request passes the check and gets as far as starting the program. That fails
  // because the path does not exist, and the failure is reported as unavailable.
  auto r = ReadContactsNative(Context::Background(), "/nonexistent/osascript", "", "", 0, 5000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Outcome(r), "unavailable: native Contacts read did not finish");
}

}  // namespace
}  // namespace sorvane::contacts::contacts_native_test
