// Contacts through the real executable: the paired browser requests the
// connection and proposes a profile, the owner approves both with the
// command line, and searches run the real directory script through the
// osascript stand-in over a generated directory of 5,000 people.
#include <gtest/gtest.h>

#include "fixtures/contacts_directory.h"
#include "sorvane/core/json.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::contacts_port_test {
namespace {

// Drives one paired service from two sides: bridge requests act as the browser, and command-line
// calls act as the owner who answers prompts. The single test is one long sequence in which each
// step depends on the state left by the one before: connection request, approval, profile
// proposal, its approval, searches, then disconnection. The people searched come from a generated
// file that reaches the service through an environment variable, and the expected totals rest on
// that file plus the one profile created here.
const char* kConnectPrompt =
    "Allow Orlundy to read contact names, phone numbers and email addresses on this Mac, and individually reviewed "
    "local display profile changes? macOS Contacts are read only; no addresses are uploaded.\nType APPROVE to "
    "continue: ";

// Writes the file before returning its setting. The fixture calls this while building the base
// class's arguments, so the directory exists before the base constructor runs.
std::string DirectoryEnv() {
  std::string path = std::string(SORVANE_BINARY_DIR) + "/contacts_port_directory.json";
  testing::WriteContactsDirectory(path);
  return "OSASCRIPT_FIXTURE=" + path;
}

class ContactsService : public testing::PairedService {
 public:
  ContactsService() : testing::PairedService("CONTACTS", "contacts-user", {DirectoryEnv()}) {}
};

// Cuts at the first closing brace that stands alone at the start of a line, since the command may
// print more after the object. For "{\n  \"a\": 1\n}\nmore" the match is at 10, and keeping 10 + 2
// = 12 characters ends on the brace. Without a match the whole output is parsed.
json::Json FirstJson(const std::string& out) {
  size_t end = out.find("\n}\n");
  auto j = json::Parse(out.substr(0, end == std::string::npos ? out.size() : end + 2));
  return j.ok() ? j.value() : json::Json();
}

TEST(ContactsEndToEnd, ConnectProposeApproveSearchAndDisconnect) {
  ContactsService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();

  auto requested = s.Bridge("POST", "/v1/contacts/request", "{}");
  ASSERT_EQ(requested.status, 200) << requested.body;
  EXPECT_EQ(requested.body["approval_command"], "orlundy-sorvane contacts approve");
  EXPECT_EQ(s.Bridge("GET", "/v1/contacts/search").body["error"],
            "approve the Contacts permission on this Mac before reading details");

  // The confirmation is case-sensitive, and a wrong answer leaves the request pending, so the next
  // approval needs no new one.
  auto refused = s.Cli({"contacts", "approve"}, "approve\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.ends_with(std::string(kConnectPrompt) + "Orlundy Sorvane: not approved\n")) << refused.err;
  EXPECT_EQ(s.Bridge("GET", "/v1/contacts").body["state"], "awaiting_approval");

  auto approved = s.Cli({"contacts", "approve"}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(FirstJson(approved.out)["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(s.Bridge("GET", "/v1/contacts").body,
            json::Json::parse(R"({"state":"connected","enabled":true,"profiles":0})"));

  // A profile with "phones": null, sharing its address with one native person.
  auto proposed = s.Bridge("POST", "/v1/contacts/reviews",
                           R"({"operation":"create","contact":{"name":" Ana Local ","phones":null,)"
                           R"("emails":["PERSON1.0@example.com"]}})");
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  std::string id = proposed.body["id"];
  EXPECT_EQ(proposed.body["command"], "orlundy-sorvane approve-contact " + id);
  // The browser cannot read its own proposal back through the bridge while it awaits the owner.
  EXPECT_EQ(s.Bridge("GET", "/v1/contacts/reviews/" + id).body, json::Json::parse(R"({"error":"not_found"})"));

  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  // Rejected as a usage error with no prompt shown; the review is not consumed, as the approval
  // below still succeeds.
  auto bad = s.Cli({"approve-contact", upper}, "APPROVE\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Orlundy Sorvane: usage: approve-contact REVIEW_ID\n");
  EXPECT_EQ(bad.out, "");

  auto applied = s.Cli({"approve-contact", id}, "APPROVE\n");
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  json::Json review = FirstJson(applied.out);
  EXPECT_EQ(review["operation"], "create");
  EXPECT_EQ(review["after"]["phones"], json::Json::array());
  // An approval works once: repeating it must not apply the profile again.
  auto again = s.Cli({"approve-contact", id}, "APPROVE\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Orlundy Sorvane: Contacts review expired, was consumed, or changed; request a new review\n");

  // %40 decodes to @, and the letter case differs from the stored address, so this also checks
  // case-insensitive matching.
  auto found = s.Bridge("GET", "/v1/contacts/search?query=person1.0%40EXAMPLE.com&limit=5");
  ASSERT_EQ(found.status, 200) << found.body;
  // The profile and the native person beside it: an incomplete directory is not merged.
  EXPECT_EQ(found.body["total"], 2);
  EXPECT_EQ(found.body["contacts"][1]["id"], "native:P1:ABPerson");
  EXPECT_EQ(found.body["complete"], false);  // one person has 17 phones
  EXPECT_EQ(found.body["native_state"], "connected");
  EXPECT_EQ(found.body["contacts"][0]["name"], "Ana Local");
  EXPECT_EQ(found.body["contacts"][0]["phones"], json::Json::array());
  EXPECT_EQ(found.body["contacts"][0]["source"], "local");

  // 5,000 native people and one profile make 5,001; from offset 4990 that leaves 11, fewer than
  // the limit, hence no further page.
  auto page = s.Bridge("GET", "/v1/contacts/search?offset=4990&limit=100");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body["total"], 5001);
  EXPECT_EQ(page.body["contacts"].size(), 11u);
  EXPECT_EQ(page.body["has_more"], false);
  EXPECT_EQ(s.Bridge("GET", "/v1/contacts/search?limit=x").body["error"],
            "use a bounded Contacts query and a page size from 1 to 100");
  EXPECT_EQ(s.Bridge("GET", "/v1/contacts/detail").body["error"], "choose an exact contact identifier");
  auto detail = s.Bridge("GET", "/v1/contacts/detail?id=native%3AP7%3AABPerson");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.body["total"], 1);

  auto status = s.Cli({"contacts", "status"});
  EXPECT_EQ(json::Json::parse(status.out)["profiles"], 1);
  EXPECT_EQ(s.Cli({"contacts", "status", "extra"}).err,
            "Orlundy Sorvane: usage: contacts approve|status|disconnect\n");
  // Disconnecting ends access but keeps the local profile: the count below stays 1.
  auto off = s.Cli({"contacts", "disconnect"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(s.Bridge("GET", "/v1/contacts").body,
            json::Json::parse(R"({"state":"disconnected","enabled":false,"profiles":1})"));
}

}  // namespace
}  // namespace sorvane::contacts_port_test
