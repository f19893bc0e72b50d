// Local sources through the real executable: the paired browser requests a
// source on the bridge, the owner approves it with the command line, the
// first read runs the real script through the osascript stand-in, and both
// sides read and disconnect.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sorvane/core/json.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::sources_port_test {
namespace {

const char* kConfirm =
    "Allow this paired app to read this source's bounded metadata locally? macOS may ask for source permissions. "
    "Records stay on this Mac and are not uploaded to Orlundy.\nType APPROVE to continue: ";

std::string Fixture(const std::string& name) { return std::string(SORVANE_SOURCE_DIR) + "/tests/fixtures/jxa/" + name; }

class SourcesService : public testing::PairedService {
 public:
  SourcesService()
      : testing::PairedService("SOURCES", "sources-user", {"OSASCRIPT_FIXTURE=" + Fixture("all_sources.json")}) {}
};

// The JSON printed first by a command, before any further line.
json::Json FirstJson(const std::string& out) {
  size_t end = out.find("\n}\n");
  auto j = json::Parse(out.substr(0, end == std::string::npos ? out.size() : end + 2));
  return j.ok() ? j.value() : json::Json();
}

TEST(SourcesEndToEnd, RequestApproveReadAndDisconnectOnBothApis) {
  SourcesService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();

  auto requested = s.Bridge("POST", "/v1/sources/apple-notes/request", "{}");
  ASSERT_EQ(requested.status, 200) << requested.body;
  EXPECT_EQ(requested.body["approval_command"], "orlundy-sorvane sources approve apple-notes");

  // Anything but APPROVE approves nothing.
  auto refused = s.Cli({"sources", "approve", "apple-notes"}, "no\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.ends_with(std::string(kConfirm) + "Orlundy Sorvane: not approved\n")) << refused.err;
  EXPECT_EQ(s.Bridge("GET", "/v1/sources").body["sources"][3]["state"], "awaiting_approval");

  auto approved = s.Cli({"sources", "approve", "apple-notes"}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  json::Json review = FirstJson(approved.out);
  EXPECT_EQ(review["source_id"], "apple-notes");
  EXPECT_EQ(review["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(approved.err, kConfirm);
  auto row = json::Json::parse(approved.out.substr(approved.out.find("\n}\n") + 3));
  EXPECT_EQ(row["state"], "connected");
  EXPECT_EQ(row["enabled"], true);
  EXPECT_TRUE(row.contains("last_read_at")) << row;

  auto owner_read = s.Cli({"sources", "read", "apple-notes"});
  ASSERT_EQ(owner_read.exit_code, 0) << owner_read.err;
  auto records = json::Json::parse(owner_read.out);
  EXPECT_EQ(records["records"].size(), 100u);
  EXPECT_EQ(records["truncated"], false);

  auto browser_read = s.Bridge("GET", "/v1/sources/apple-notes/metadata");
  ASSERT_EQ(browser_read.status, 200) << browser_read.body;
  EXPECT_EQ(browser_read.body["source_id"], "apple-notes");
  EXPECT_EQ(browser_read.body["records"].size(), 100u);

  auto gone = s.Bridge("POST", "/v1/sources/apple-notes/disconnect", "{}");
  EXPECT_EQ(gone.body, json::Json::parse(R"({"disconnected":true})"));
  auto after = s.Bridge("GET", "/v1/sources/apple-notes/metadata");
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.body["error"], "approve this source locally before reading metadata");
}

// Every source read by a script goes the same road: requested by the browser,
// approved by the owner, read by the script through the stand-in.
TEST(SourcesEndToEnd, EachScriptedSourceConnectsAndReads) {
  SourcesService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  struct Case {
    std::string id;
    size_t row;
  } cases[] = {{"apple-calendar", 1}, {"apple-reminders", 2}, {"apple-contacts", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(s.Bridge("POST", "/v1/sources/" + c.id + "/request", "{}").status, 200);
    auto approved = s.Cli({"sources", "approve", c.id}, "APPROVE\n");
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    auto row = s.Bridge("GET", "/v1/sources").body["sources"][c.row];
    EXPECT_EQ(row["id"], c.id);
    EXPECT_EQ(row["state"], "connected") << row;
    auto read = s.Bridge("GET", "/v1/sources/" + c.id + "/metadata");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_FALSE(read.body["records"].empty()) << read.body;
  }
}

TEST(SourcesEndToEnd, ObsidianVaultAndCommandRefusals) {
  SourcesService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  std::filesystem::create_directories(s.tmp() + "/vault/.obsidian");
  std::ofstream(s.tmp() + "/vault/Ideas.md") << "# ideas";
  ASSERT_EQ(s.Cli({"sources", "request", "obsidian"}).exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"sources"},
       "usage: sources status | sources request SOURCE_ID | sources approve SOURCE_ID [ABSOLUTE_VAULT] | sources "
       "read SOURCE_ID | sources disconnect SOURCE_ID"},
      {{"sources", "request", "obsidian", "/tmp"}, "supply a source ID; only Obsidian approval takes a vault path"},
      {{"sources", "status", "x"}, "unknown local source"},
      {{"sources", "status", "apple-notes"}, "unknown sources command"},
      {{"sources", "approve", "safari"}, "unknown local source"},
      {{"sources", "approve", "obsidian"}, "usage: sources approve obsidian ABSOLUTE_VAULT"},
      {{"sources", "approve", "obsidian", "vault"}, "select an absolute local Obsidian vault directory"},
  };
  for (const auto& c : cases) {
    auto r = s.Cli(c.args, "APPROVE\n");
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_TRUE(r.err.ends_with("Orlundy Sorvane: " + c.err + "\n")) << r.err;
  }

  std::string vault = s.tmp() + "/vault";
  auto approved = s.Cli({"sources", "approve", "obsidian", vault}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_NE(approved.out.find("\nSelected vault: " + vault + "\n"), std::string::npos) << approved.out;
  auto status = s.Cli({"sources", "status"});
  ASSERT_EQ(status.exit_code, 0);
  auto rows = json::Json::parse(status.out)["sources"];
  EXPECT_EQ(rows[5]["state"], "connected") << rows[5];
  auto read = s.Bridge("GET", "/v1/sources/obsidian/metadata");
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_EQ(read.body["records"].size(), 1u);
  EXPECT_EQ(read.body["records"][0]["title"], "Ideas");
}

}  // namespace
}  // namespace sorvane::sources_port_test
