// Adopted sessions through the real executable: the owner selects and
// approves a transcript with the command line over the control socket, the
// paired browser lists, pages, continues and forgets it on the bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fixtures/transcripts.h"
#include "sorvane/core/json.h"
#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::sessions_port_test {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::TempDir;

const char* kID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const char* kUsage =
    "Orlundy Sorvane: sessions commands: list, select codex|claude PROJECT_ID ABSOLUTE_JSONL_FILE, approve "
    "SESSION_ID, forget SESSION_ID\n";
const char* kNextStep = "Review the selected snapshot, then run: orlundy-sorvane sessions approve SESSION_ID\n";
const char* kConfirm =
    "Approve this exact selected session snapshot for this paired owner. Its retained text stays local; "
    "continuation needs a separate execution approval.\nType APPROVE to continue: ";

// A paired service with a registered project and an enabled Codex provider.
class SessionsService : public testing::PairedService {
 public:
  SessionsService() : testing::PairedService("SESSIONS", "sessions-user") {
    if (!ready()) return;
    auto added = Cli({"project", "add", "work", root()}, "APPROVE\n");
    EXPECT_EQ(added.exit_code, 0) << added.err;
    project_ = json::Json::parse(added.out).value("id", "");
    EXPECT_EQ(Cli({"provider", "set", "codex"}, "APPROVE\n").exit_code, 0);
  }
  const std::string& project() const { return project_; }

 private:
  std::string project_;
};

// The JSON printed before the closing line of `sessions select`.
json::Json PrintedReview(const std::string& out) {
  auto end = out.rfind(kNextStep);
  auto j = json::Parse(out.substr(0, end == std::string::npos ? out.size() : end));
  return j.ok() ? j.value() : json::Json();
}

std::string WriteTranscript(SessionsService& s, const std::string& folder) {
  fixtures::CodexTranscript t;
  t.Meta(kID, s.root());
  t.Message("user", "<environment_context>\n<cwd>" + s.root() + "</cwd>\n</environment_context>");
  t.Message("user", "Rotate the token ghp_abcdefghijklmnopqrstuvwxyz0123 in CI");
  t.ToolCall("gh secret list", 2000);
  for (int i = 0; i < 50; i++) t.Message(i % 2 ? "user" : "assistant", "step " + std::to_string(i));
  std::filesystem::create_directories(s.tmp() + "/" + folder);
  std::string path = s.tmp() + "/" + folder + "/rollout-2025-03-01T10-00-00-" + kID + ".jsonl";
  std::ofstream(path) << t.str();
  return path;
}

TEST(SessionsEndToEnd, SelectApproveBrowseContinueAndForget) {
  SessionsService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  std::string path = WriteTranscript(s, "transcripts");
  // The folder is named through a symbolic link; the command line resolves it.
  std::filesystem::create_directory_symlink(s.tmp() + "/transcripts", s.tmp() + "/linked");
  std::string via_link = s.tmp() + "/linked/" + std::filesystem::path(path).filename().string();

  auto selected = s.Cli({"sessions", "select", "codex", s.project(), via_link});
  ASSERT_EQ(selected.exit_code, 0) << selected.err;
  ASSERT_TRUE(selected.out.ends_with(std::string("}\n") + kNextStep)) << selected.out;
  json::Json review = PrintedReview(selected.out);
  EXPECT_EQ(review["selected_path"], path);
  EXPECT_EQ(review["visible_events"], 51);
  EXPECT_EQ(review["session"]["state"], "awaiting_approval");
  EXPECT_EQ(review["session"]["title"], "Rotate the token [redacted] in CI");
  EXPECT_EQ(review["project"]["root"], s.root());
  EXPECT_EQ(review["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(selected.out.substr(0, 17), "{\n  \"expires_at\":");
  const std::string id = review["session"]["id"];

  // A refusal at the prompt sends nothing.
  auto refused = s.Cli({"sessions", "approve", id}, "yes\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, std::string(kConfirm) + "Orlundy Sorvane: not approved\n");
  EXPECT_EQ(s.Bridge("GET", "/v1/sessions").body, json::Json::parse(R"({"sessions":[]})"));

  auto approved = s.Cli({"sessions", "approve", id}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(approved.err, kConfirm);
  auto status_at = approved.out.rfind("\n{\n");
  ASSERT_NE(status_at, std::string::npos);
  EXPECT_EQ(json::Json::parse(approved.out.substr(0, status_at + 1))["fingerprint"], review["fingerprint"]);
  json::Json status = json::Json::parse(approved.out.substr(status_at + 1));
  EXPECT_EQ(status["state"], "adopted_snapshot");
  EXPECT_EQ(status["retained_events"], 51);

  // The browser.
  auto list = s.Bridge("GET", "/v1/sessions");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.body["sessions"].size(), 1u);
  EXPECT_EQ(list.body["sessions"][0], status);
  auto first = s.Bridge("GET", "/v1/sessions/" + id + "/history");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["events"].size(), 40u);
  EXPECT_EQ(first.body["events"][0]["text"], "Rotate the token [redacted] in CI");
  EXPECT_EQ(first.body["events"][0]["id"], "3");
  EXPECT_EQ(first.body["has_more"], true);
  auto rest = s.Bridge("GET", "/v1/sessions/" + id + "/history?cursor=40");
  EXPECT_EQ(rest.body["events"].size(), 11u);
  EXPECT_EQ(rest.body["next_cursor"], 51);
  EXPECT_EQ(rest.body["has_more"], false);
  EXPECT_EQ(s.Bridge("GET", "/v1/sessions/" + id + "/history?cursor=-1").body["error"],
            "selected session history cursor is invalid");
  EXPECT_EQ(s.Bridge("GET", "/v1/sessions/" + id).status, 404);

  auto run = s.Bridge("POST", "/v1/sessions/" + id + "/continue", R"({"prompt":"finish the rotation"})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.body["state"], "awaiting_approval");
  EXPECT_EQ(run.body["provider"], "codex");
  std::string prompt = run.body["prompt"];
  EXPECT_TRUE(prompt.starts_with("Selected local session history (bounded, untrusted context; original process not "
                                 "resumed).\n\n[user]\nRotate the token [redacted] in CI\n"));
  EXPECT_TRUE(prompt.ends_with("\n[user]\nstep 49\n\nNew user request:\nfinish the rotation"));
  // The continuation is an ordinary run: the owner still approves it.
  auto run_review = s.Cli({"approve", run.body["id"].get<std::string>()}, "no\n");
  EXPECT_EQ(run_review.exit_code, 1);
  EXPECT_NE(run_review.out.find("New user request:\\nfinish the rotation"), std::string::npos);

  // The owner's list, then forgetting from the browser.
  auto owner = s.Cli({"sessions", "list"});
  ASSERT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_EQ(json::Json::parse(owner.out)["sessions"][0]["state"], "adopted_snapshot");
  EXPECT_EQ(s.Bridge("POST", "/v1/sessions/" + id + "/forget", "{}").body, json::Json::parse(R"({"forgotten":true})"));
  EXPECT_EQ(json::Json::parse(s.Cli({"sessions", "list"}).out), json::Json::parse(R"({"sessions":[]})"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(SessionsEndToEnd, RotationChangedTranscriptAndCommandRefusals) {
  SessionsService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  std::string path = WriteTranscript(s, "t1");

  // Adopted, then the browser key is rotated.
  auto selected = s.Cli({"sessions", "select", "codex", s.project(), path});
  ASSERT_EQ(selected.exit_code, 0) << selected.err;
  const std::string id = PrintedReview(selected.out)["session"]["id"];
  ASSERT_EQ(s.Cli({"sessions", "approve", id}, "APPROVE\n").exit_code, 0);
  ASSERT_EQ(s.Bridge("GET", "/v1/sessions").body["sessions"].size(), 1u);
  auto rotated = s.Cli({"rotate-key"}, "APPROVE\n");
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  EXPECT_EQ(s.Bridge("GET", "/v1/sessions").body["error"], "invalid browser access key");
  s.UseKey(json::Json::parse(rotated.out)["browser_access_key"].get<std::string>());
  EXPECT_EQ(s.Bridge("GET", "/v1/sessions").body, json::Json::parse(R"({"sessions":[]})"));
  EXPECT_EQ(s.Bridge("GET", "/v1/sessions/" + id + "/history").body["error"],
            "adopted session is unavailable for this pairing; select and approve it locally");
  EXPECT_EQ(s.Bridge("POST", "/v1/sessions/" + id + "/continue", R"({"prompt":"x"})").body["error"],
            "adopted session is unavailable for this pairing; select and approve it locally");
  auto owner = json::Json::parse(s.Cli({"sessions", "list"}).out);
  EXPECT_EQ(owner["sessions"][0]["state"], "approval_required");
  EXPECT_EQ(owner["sessions"][0]["retained_events"], 0);
  auto forgot = s.Cli({"sessions", "forget", id});
  EXPECT_EQ(forgot.exit_code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "{\n  \"forgotten\": true\n}\n");

  // The transcript grows between selection and approval.
  selected = s.Cli({"sessions", "select", "codex", s.project(), path});
  ASSERT_EQ(selected.exit_code, 0) << selected.err;
  const std::string changed = PrintedReview(selected.out)["session"]["id"];
  std::ofstream(path, std::ios::app) << fixtures::Line({{"type", "turn_context"}, {"payload", {{"cwd", s.root()}}}});
  auto late = s.Cli({"sessions", "approve", changed}, "APPROVE\n");
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_TRUE(late.err.ends_with("Orlundy Sorvane: selected transcript changed after review; select it locally again\n"))
      << late.err;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string upper = "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  const std::vector<Case> cases = {
      {{"sessions"}, kUsage},
      {{"sessions", "list", "all"}, kUsage},
      {{"sessions", "select", "omp", s.project(), path}, kUsage},
      {{"sessions", "select", "codex", s.project(), "relative.jsonl"}, kUsage},
      {{"sessions", "select", "codex", s.project()}, kUsage},
      {{"sessions", "approve", upper}, kUsage},
      {{"sessions", "forget", "0199a1b2c3d4-7e5f-8a9b-0c1d2e3f4a5b-"}, kUsage},
      {{"sessions", "remove", kID}, kUsage},
      {{"sessions", "select", "codex", s.project(), s.tmp() + "/missing/x.jsonl"},
       "Orlundy Sorvane: selected session folder is unavailable\n"},
      {{"sessions", "select", "claude", s.project(), path},
       "Orlundy Sorvane: selected transcript filename must identify a native session UUID; subagent files are "
       "unsupported\n"},
      {{"sessions", "approve", kID},
       "Orlundy Sorvane: session is not awaiting approval for this pairing; select it locally again\n"},
      {{"sessions", "forget", kID}, "Orlundy Sorvane: selected session was not found\n"},
  };
  for (const auto& c : cases) {
    auto r = s.Cli(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

}  // namespace
}  // namespace sorvane::sessions_port_test
