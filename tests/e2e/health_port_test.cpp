// Health sources through the real executable: the paired browser requests a
// source on the bridge, the owner points it at local files and approves it
// with the command line, both sides preview it, and the browser confirms the
// preview once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/health_exports.h"
#include "sorvane/core/json.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::health_port_test {
namespace {

namespace fs = std::filesystem;
namespace fx = fixtures::health;

// Both paired services in this file that need a paired user get the same ID, and so does the
// third; no assertion depends on its value.
constexpr const char* kUser = "5d3c2b1a-0f9e-4d8c-b7a6-958473625140";
// Compared word for word with what `health approve` writes to stderr. It ends without a newline,
// so after a refusal the error message follows on the same line as the prompt.
const char* kConfirm =
    "Allow this paired app to preview numeric observations from exactly this local source? Files and credentials "
    "remain on this Mac; importing the projection requires a separate review in Orlundy.\nType APPROVE to continue: ";

// The two JSON values a command prints one after the other.
std::pair<json::Json, json::Json> TwoJson(const std::string& out) {
  // The split relies on pretty-printed output, where only the outermost closing brace stands at
  // the start of a line. For "{\n}\n{\n}\n" the match is at 1: the first part is characters 0 to
  // 2, which keeps its brace, and the second starts at 4, after the newline. Without a match both
  // values are null.
  size_t end = out.find("\n}\n");
  if (end == std::string::npos) return {};
  auto a = json::Parse(out.substr(0, end + 2));
  auto b = json::Parse(out.substr(end + 3));
  // A half that doesn't parse becomes null rather than ending the test here, so the failure shows
  // up in the caller's field checks.
  return {a.ok() ? a.value() : json::Json(), b.ok() ? b.value() : json::Json()};
}

// An export with steps on each of the last few days before now.
std::string RecentExport() {
  fx::AppleExport e;
  e.Begin();
  // Dates are counted back from the current time, because the previews below ask for a window of
  // recent days and fixed dates would drop out of it.
  time_t now = time(nullptr);
  // Three days give three step records, the count that the 7-day and the 28-day previews must both
  // report.
  for (int d = 1; d <= 3; d++) {
    time_t at = now - d * 86400;
    char start[64], end[64];
    struct tm tm {};
    // The broken-down time has to be UTC, since the format string writes a literal +0000 offset.
    gmtime_r(&at, &tm);
    strftime(start, sizeof start, "%Y-%m-%d %H:%M:%S +0000", &tm);
    // The same variable moves on ten minutes to become the end of the record, so the start must be
    // formatted before this.
    at += 600;
    gmtime_r(&at, &tm);
    strftime(end, sizeof end, "%Y-%m-%d %H:%M:%S +0000", &tm);
    // The values are 1000, 2000 and 3000, so each day's count is different.
    e.Record("HKQuantityTypeIdentifierStepCount", "count", std::to_string(1000 * d), start, end, 2);
  }
  return e.End();
}

TEST(HealthEndToEnd, ExportRequestApprovePreviewAndConfirmOnBothApis) {
  testing::PairedService s("HEALTH", kUser);
  // Nothing below can work without a paired, running service, so the test stops here and shows the
  // service's own output.
  ASSERT_TRUE(s.ready()) << s.service().Output();

  // All three sources are listed before any is requested. Later checks rely on the order: index 0
  // is the Apple Health export and index 2 is Garmin.
  auto rows = s.Bridge("GET", "/v1/health");
  ASSERT_EQ(rows.status, 200) << rows.body;
  ASSERT_EQ(rows.body["sources"].size(), 3u);
  EXPECT_EQ(rows.body["sources"][2]["id"], "garmin");
  EXPECT_TRUE(rows.body["sources"][0]["last_read_at"].is_null());

  // The request has to come first: approving a source that was never requested is refused, as the
  // CommandForms test shows.
  auto requested = s.Bridge("POST", "/v1/health/apple-health-export/request", "{}");
  ASSERT_EQ(requested.status, 200) << requested.body;
  // The browser gets a command with a placeholder in it, because the file is the owner's choice
  // and isn't known at this point.
  EXPECT_EQ(requested.body["approval_command"],
            "orlundy-sorvane health approve apple-health-export ABSOLUTE_EXPORT_FILE");
  // Owner-only endpoints do not exist on the bridge.
  EXPECT_EQ(s.Bridge("POST", "/v1/health/apple-health-export/configure", "{}").status, 404);
  EXPECT_EQ(s.Bridge("POST", "/v1/health/apple-health-export/approve", R"({"fingerprint":"x"})").status, 404);

  // The export sits behind a linked folder: the command line resolves the
  // folder, so the service sees the real path.
  const std::string real = s.tmp() + "/exports";
  fs::create_directory(real);
  testing::WriteFile(real + "/export.xml", RecentExport(), 0600);
  fs::create_symlink(real, s.tmp() + "/alias");
  const std::string chosen = s.tmp() + "/alias/export.xml";

  // The second argument is what the command reads as the typed answer. Anything printed ahead of
  // the prompt is left open by the ends_with check below.
  auto refused = s.Cli({"health", "approve", "apple-health-export", chosen}, "no\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.ends_with(std::string(kConfirm) + "Orlundy Sorvane: not approved\n")) << refused.err;
  // A refusal must leave the source waiting, so that the owner can run the same command again, as
  // the next step does.
  EXPECT_EQ(s.Bridge("GET", "/v1/health").body["sources"][0]["state"], "awaiting_approval");

  auto approved = s.Cli({"health", "approve", "apple-health-export", chosen}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  // A successful approval prints the review the owner agreed to, then the source's resulting row.
  auto [review, row] = TwoJson(approved.out);
  // The path typed went through the alias, but the review names the real folder, so the owner sees
  // which file is being approved.
  EXPECT_EQ(review["path"], real + "/export.xml");
  EXPECT_EQ(review["source"], "apple-health-export");
  EXPECT_EQ(review["origin"], s.pairing().origin);
  EXPECT_EQ(review["fingerprint"].get<std::string>().size(), 64u);
  // The row is compared whole, so an added field fails too. last_read_at is still null: approving
  // a source doesn't count as reading it.
  EXPECT_EQ(row, json::Json::parse(R"({"id":"apple-health-export","name":"Apple Health export","state":"connected",)"
                                   R"("approved":true,"last_read_at":null})"));

  // 91 is one past the upper limit of 90, and is refused with an error instead of being cut down
  // to fit.
  auto too_wide = s.Bridge("POST", "/v1/health/apple-health-export/preview", R"({"history_days":91})");
  EXPECT_EQ(too_wide.status, 400);
  EXPECT_EQ(too_wide.body["error"], "choose a Health history window between 1 and 90 days");

  // Seven days reach back past the oldest record, which is three days old, so all three
  // measurements are expected.
  auto preview = s.Bridge("POST", "/v1/health/apple-health-export/preview", R"({"history_days":7})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body["projection"]["source"], "apple_health");
  EXPECT_EQ(preview.body["projection"]["measurements"].size(), 3u);
  EXPECT_TRUE(preview.body["coverage"].get<std::string>().starts_with("Numeric observations from "));
  EXPECT_EQ(preview.body["review_id"].get<std::string>().size(), 36u);
  // The account binding is kept out of the browser's reply; the Garmin test looks for it in the
  // service's state file instead.
  EXPECT_FALSE(preview.body.contains("account_binding"));

  // The confirmation names the preview only by its review ID and sends no data back, so what is
  // imported is what the service kept.
  const std::string confirm = json::Json{{"review_id", preview.body["review_id"]}}.dump();
  auto imported = s.Bridge("POST", "/v1/health/apple-health-export/confirm", confirm);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Exact equality means the reply repeats the previewed projection and coverage and adds nothing,
  // not even the review ID.
  EXPECT_EQ(imported.body, (json::Json{{"projection", preview.body["projection"]}, {"coverage", preview.body["coverage"]}}));
  // The same body is sent twice on purpose: a review ID is used up by its first confirmation, and
  // a repeat gets the same error as an expired one.
  auto again = s.Bridge("POST", "/v1/health/apple-health-export/confirm", confirm);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "Health preview expired or source approval changed. Preview it again before importing.");

  // The owner's form takes no number of days. Its whole output must be one JSON value, or the
  // parse below throws.
  auto owner = s.Cli({"health", "preview", "apple-health-export"});
  ASSERT_EQ(owner.exit_code, 0) << owner.err;
  auto envelope = json::Json::parse(owner.out);
  EXPECT_EQ(envelope["projection"]["measurements"].size(), 3u);  // 28 days hold the same three
  EXPECT_TRUE(envelope.contains("expires_at"));

  auto status = s.Cli({"health", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // The field was null in the first listing and in the approval row; the successful previews are
  // what filled it.
  EXPECT_FALSE(json::Json::parse(status.out)["sources"][0]["last_read_at"].is_null());

  // The export replaced by a link: the preview fails with the word, stored.
  fs::remove(real + "/export.xml");
  // The target is never created, so the link also dangles. A linked parent folder was accepted at
  // approval because it was resolved then, but a link in place of the approved file itself is not
  // followed to a reading.
  fs::create_symlink(s.tmp() + "/elsewhere.xml", real + "/export.xml");
  auto broken = s.Bridge("POST", "/v1/health/apple-health-export/preview", "{}");
  EXPECT_EQ(broken.body["error"], "health_file_unavailable");
  // A separate request reads the row, which shows that the failure was recorded and not just
  // returned to the caller of the preview.
  auto errored = s.Bridge("GET", "/v1/health").body["sources"][0];
  EXPECT_EQ(errored["state"], "error");
  EXPECT_EQ(errored["error"], "health_file_unavailable");

  // The source is in the error state here, so this also covers disconnecting one that no longer
  // reads.
  auto gone = s.Bridge("POST", "/v1/health/apple-health-export/disconnect", "{}");
  EXPECT_EQ(gone.body, json::Json::parse(R"({"disconnected":true})"));
  EXPECT_EQ(s.Bridge("GET", "/v1/health").body["sources"][0]["state"], "disconnected");
}

TEST(HealthEndToEnd, GarminThroughAStandInInterpreter) {
  testing::PairedService s("GARMIN", kUser);
  ASSERT_TRUE(s.ready()) << s.service().Output();
  const std::string priv = s.tmp() + "/garmin";
  fs::create_directory(priv);
  // create_directory leaves the mode to the umask, so the folder is narrowed to its owner
  // explicitly.
  chmod(priv.c_str(), 0700);
  testing::WriteFile(priv + "/orlundy-garmin-credentials.json", R"({"email":"a@example.com","password":"pw"})", 0600);
  // Reads the request, answers as the collector does for one day.
  time_t now = time(nullptr) - 3600;
  char observed[64];
  struct tm tm {};
  gmtime_r(&now, &tm);
  // The observation is an hour old, which keeps it in the past and within the preview window.
  // Between 00:00 and 01:00 UTC it carries the previous day's date.
  strftime(observed, sizeof observed, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // A binding of 64 equal letters is easy to find later by a plain search of the state file.
  const std::string result =
      json::Json{{"binding", std::string(64, 'e')},
                 {"metrics", json::Json::array({fx::MetricItem("steps", 4321, "count", observed, "daily_total")})},
                 {"workouts", json::Json::array()}}
          .dump();
  // The script drains its input before answering, so the service can finish writing the request.
  // The JSON sits inside single quotes in the shell, so it must not contain one itself.
  testing::WriteFile(s.tmp() + "/python3.12", "#!/bin/sh\ncat > /dev/null\necho '" + result + "'\n", 0755);

  auto requested = s.Cli({"health", "request", "garmin"});
  ASSERT_EQ(requested.exit_code, 0) << requested.err;
  EXPECT_EQ(json::Json::parse(requested.out)["approval_command"],
            "orlundy-sorvane health approve garmin ABSOLUTE_PYTHON312 ABSOLUTE_CREDENTIALS ABSOLUTE_TOKENS");
  // The tokens path is named but this test never creates the file; approval must succeed all the
  // same.
  auto approved = s.Cli({"health", "approve", "garmin", s.tmp() + "/python3.12",
                         priv + "/orlundy-garmin-credentials.json", priv + "/orlundy-garmin-tokens.json"},
                        "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(TwoJson(approved.out).second["state"], "connected");

  auto preview = s.Bridge("POST", "/v1/health/garmin/preview", "{}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body["projection"]["source"], "garmin");
  ASSERT_EQ(preview.body["projection"]["measurements"].size(), 1u);
  // The number comes from the script, so it proves that the reading passed through the
  // interpreter.
  EXPECT_EQ(preview.body["projection"]["measurements"][0]["value"], 4321);
  auto state = testing::ReadFile(s.dir() + "/state.json");
  EXPECT_NE(state.find(std::string(64, 'e')), std::string::npos) << "account binding not stored";

  // A read longer than the servers' 20-second write deadline and the
  // command line's usual wait still reaches the owner.
  testing::WriteFile(s.tmp() + "/python3.12", "#!/bin/sh\ncat > /dev/null\nsleep 21\necho '" + result + "'\n", 0755);
  // This call alone takes at least 21 seconds, and must still return the one measurement.
  auto slow = s.Cli({"health", "preview", "garmin"});
  ASSERT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_EQ(json::Json::parse(slow.out)["projection"]["measurements"].size(), 1u);

  auto gone = s.Cli({"health", "disconnect", "garmin"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  // Garmin was the only source in use, so the key itself has to disappear from the state file, not
  // stay behind empty.
  EXPECT_EQ(testing::ReadFile(s.dir() + "/state.json").find("health_sources"), std::string::npos);
}

TEST(HealthEndToEnd, CommandForms) {
  testing::PairedService s("FORMS", kUser);
  ASSERT_TRUE(s.ready()) << s.service().Output();
  // One text covers every form, and is expected when the subcommand or the source ID is missing.
  const std::string usage =
      "usage: health status | health request SOURCE_ID | health approve apple-health-export FILE | health approve "
      "apple-health-watch-folder FOLDER | health approve garmin PYTHON312 CREDENTIALS TOKENS | health preview "
      "SOURCE_ID | health disconnect SOURCE_ID";
  // Every case must fail, so none changes the state that the next one sees. Two of them show the
  // order of the checks with nothing requested yet: a path in a missing folder is refused for the
  // folder, while /tmp/export.xml passes that check and is refused for the missing request.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"health"}, usage},
      {{"health", "request"}, usage},
      {{"health", "request", "fitbit"}, "unknown Health source"},
      {{"health", "request", "garmin", "x"}, "this Health command takes only a source ID"},
      {{"health", "disconnect", "garmin", "x"}, "this Health command takes only a source ID"},
      {{"health", "preview", "garmin", "7"}, "preview takes only an approved source ID"},
      {{"health", "approve", "apple-health-export"}, "choose the exact absolute Health export file or folder"},
      {{"health", "approve", "garmin", "/p", "/c"},
       "usage: health approve garmin ABSOLUTE_PYTHON312 ABSOLUTE_CREDENTIALS ABSOLUTE_TOKENS"},
      {{"health", "approve", "apple-health-export", "export.xml"}, "choose an absolute local Health path"},
      {{"health", "approve", "apple-health-export", "/no/such/folder/export.xml"},
       "the selected Health folder is unavailable"},
      {{"health", "approve", "apple-health-export", "/tmp/export.xml"},
       "request this Health source before configuring it locally"},
      {{"health", "frob", "garmin"}, "unknown Health command"},
      {{"health", "preview", "garmin"}, "approve this Health source locally before previewing"},
  };
  for (const auto& c : cases) {
    auto r = s.Cli(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    // The comparison covers all of stderr, so it also proves that none of these forms gets as far
    // as the confirmation prompt.
    EXPECT_EQ(r.err, "Orlundy Sorvane: " + c.error + "\n");
  }
}

}  // namespace
}  // namespace sorvane::health_port_test
