// Agent runs through the real executable: the browser asks on the bridge, the
// owner reviews and approves with the command line, the fake agent runs as a
// child of the service, and the browser pages, types, stops and reviews.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sorvane/core/json.h"
#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::runs_port_test {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::TempDir;

const char* kFailureNote = "\n[Native command failed or stopped; inspect local output and account settings.]\n";

// The paired service of these tests, with what they ask of the fake agents.
class PairedService : public testing::PairedService {
 public:
  PairedService() : testing::PairedService("RUNS", "runs-user") {}

  json::Json RunOf(const std::string& id) {
    for (auto& r : Bridge("GET", "/v1/runs").body)
      if (r["id"] == id) return r;
    return {};
  }
  std::string Submit(const std::string& provider, const std::string& project, const std::string& prompt) {
    auto r = Bridge("POST", "/v1/runs",
                    json::Json{{"provider", provider}, {"project_id", project}, {"prompt", prompt}, {"parent_id", ""}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("id", "");
  }
  std::vector<json::Json> Records() {
    std::vector<json::Json> out;
    std::ifstream f(root() + "/.fake-agent.jsonl");
    // A fake may be writing its line right now: only whole lines count.
    for (std::string line; std::getline(f, line);)
      if (auto j = json::Parse(line); j.ok()) out.push_back(j.value());
    return out;
  }
};

// A command whose standard input is typed later, as the owner would.
class Typing {
 public:
  explicit Typing(std::vector<std::string> argv) {
    char tmpl[] = "/tmp/runs-typing-XXXXXX";
    int out = mkstemp(tmpl);
    log_ = tmpl;
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      close(in[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out);
    in_ = in[1];
  }
  ~Typing() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(log_.c_str());
  }
  std::string Output() const { return testing::ReadFile(log_); }
  void Type(const std::string& text) {
    ssize_t n = write(in_, text.data(), text.size());
    (void)n;
    close(in_);
    in_ = -1;
  }
  int Wait() {
    int st = 0;
    if (!testing::WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 20s)) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  std::string log_;
};

std::string AddProject(PairedService& s) {
  auto added = s.Cli({"project", "add", "work", s.root()}, "APPROVE\n");
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.err, "Allow native agent work in project work at " + s.root() +
                           "? Each request still needs local approval.\nType APPROVE to continue: ");
  auto project = json::Json::parse(added.out);
  EXPECT_EQ(added.out, "{\n  \"id\": \"" + project.value("id", "") + "\",\n  \"alias\": \"work\",\n  \"root\": \"" +
                           s.root() + "\"\n}\n");
  return project.value("id", "");
}

TEST(RunsEndToEnd, RequestApproveRunPageReview) {
  PairedService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  const std::string project = AddProject(s);
  ASSERT_EQ(s.Cli({"provider", "set", "codex"}, "APPROVE\n").exit_code, 0);

  const std::string id = s.Submit("codex", project, "print=70000 chunk=700");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(s.Bridge("GET", "/v1/runs/" + id).status, 404) << "the review is the owner's";

  auto refused = s.Cli({"approve", id}, "approve\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.substr(refused.err.find("Type APPROVE")), "Type APPROVE to continue: Orlundy Sorvane: not approved\n");
  EXPECT_EQ(s.RunOf(id)["state"], "awaiting_approval");
  auto usage = s.Cli({"approve"});
  EXPECT_EQ(usage.err, "Orlundy Sorvane: usage: approve RUN_ID\n");

  auto approved = s.Cli({"approve", id}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  const auto& out = approved.out;
  auto run_at = out.find("\n  \"run\": {"), provider_at = out.find("\n  \"provider\": {"),
       project_at = out.find("\n  \"project\": {"), fp_at = out.find("\n  \"fingerprint\": \"");
  EXPECT_EQ(run_at, 1u) << out;
  EXPECT_LT(run_at, provider_at);
  EXPECT_LT(provider_at, project_at);
  EXPECT_LT(project_at, fp_at);
  EXPECT_NE(out.find("\"root\": \"" + s.root() + "\""), std::string::npos);
  EXPECT_EQ(approved.err,
            "Run this exact prompt with this provider in this project? The native agent may perform actions "
            "permitted by its own account and permission settings.\nType APPROVE to continue: ");

  // The browser pages the output until the run has ended and nothing is left.
  std::string seen;
  int64_t cursor = 0;
  bool truncated_once = false;
  std::string state;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto page = s.Bridge("GET", "/v1/runs/" + id + "/output?cursor=" + std::to_string(cursor));
        if (page.status != 200) return false;
        EXPECT_LE(page.body["text"].get<std::string>().size(), 32768u);
        truncated_once = truncated_once || page.body["truncated"].get<bool>();
        seen += page.body["text"].get<std::string>();
        cursor = page.body["cursor"];
        state = page.body["state"];
        return state != "active" && state != "queued" && page.body["text"] == "";
      },
      20s));
  EXPECT_EQ(state, "ready_for_review");
  EXPECT_EQ(cursor, 70000);
  // Whatever was read before the tail moved on, every byte read is in place.
  ASSERT_GE(seen.size(), 65536u);
  EXPECT_EQ(seen.substr(seen.size() - 65536), testing::AgentPattern(70000 - 65536, 65536));

  auto rec = s.Records().at(0);
  EXPECT_EQ(rec["cwd"], s.root());
  EXPECT_EQ(rec["stdin"], "print=70000 chunk=700\n");
  EXPECT_EQ(rec["argv"].back(), "-");

  EXPECT_EQ(s.Bridge("POST", "/v1/runs/" + id + "/review").body, json::Json::parse(R"({"reviewed":true})"));
  auto listed = s.RunOf(id);
  EXPECT_EQ(listed["state"], "completed");
  EXPECT_EQ(listed["exit_code"], 0);
  EXPECT_EQ(listed["output"], "");
  auto again = s.Bridge("POST", "/v1/runs/" + id + "/review");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "run is not ready for review");
}

TEST(RunsEndToEnd, ProbeStopTerminalAndShutdown) {
  PairedService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  const std::string project = AddProject(s);
  ASSERT_EQ(s.Cli({"provider", "set", "codex"}, "APPROVE\n").exit_code, 0);
  auto cli = s.Cli({"provider", "set", "cli", "--executable", BinaryPath("fake_cli"), "--args-json",
                    R"(["--fake-echo"])", "--interactive"},
                   "APPROVE\n");
  ASSERT_EQ(cli.exit_code, 0) << cli.err;

  // A probe registered by the owner, run by the browser.
  auto probe = s.Cli({"probe", "add", "true", "/bin/true"}, "APPROVE\n");
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "{\n  \"id\": \"\",\n  \"alias\": \"true\",\n  \"executable\": \"/bin/true\",\n  \"args\": []\n}\n");
  auto probes = s.Bridge("GET", "/v1/status").body["probes"];
  ASSERT_EQ(probes.size(), 1u);
  auto ran = s.Bridge("POST", "/v1/probes/" + probes[0]["id"].get<std::string>());
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(ran.body["status"], "healthy");

  // Stop: an agent that ignores SIGTERM is killed two seconds later.
  const std::string stubborn = s.Submit("codex", project, "ignore-term sleep=30000");
  ASSERT_EQ(s.Cli({"approve", stubborn}, "APPROVE\n").exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return s.Records().size() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Bridge("POST", "/v1/runs/" + stubborn + "/stop").body, json::Json::parse(R"({"stopped":true})"));
  EXPECT_EQ(s.RunOf(stubborn)["state"], "stopped");
  ASSERT_TRUE(testing::WaitFor([&] { return s.RunOf(stubborn)["exit_code"] == -1; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  auto stopped_out = s.Bridge("GET", "/v1/runs/" + stubborn + "/output");
  EXPECT_EQ(stopped_out.body["text"], kFailureNote);
  auto input_refused = s.Bridge("POST", "/v1/runs/" + stubborn + "/input", R"({"text":"x"})");
  EXPECT_EQ(input_refused.body["error"], "terminal input requires a locally approved interactive adapter");

  // Terminal input to an interactive agent inside the pseudo-terminal.
  const std::string term = s.Submit("cli", project, "hello");
  ASSERT_EQ(s.Cli({"approve", term}, "APPROVE\n").exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return s.Records().size() == 2; }));
  EXPECT_EQ(s.Records()[1]["tty"], true);
  EXPECT_EQ(s.Bridge("POST", "/v1/runs/" + term + "/input", R"({"text":"over the bridge\n"})").body,
            json::Json::parse(R"({"accepted":true})"));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto page = s.Bridge("GET", "/v1/runs/" + term + "/output");
        return page.body["text"].get<std::string>().find("echo: over the bridge") != std::string::npos &&
               page.body["interactive"] == true;
      },
      30s));

  // Shutdown interrupts the live run and ends its process.
  const pid_t agent = s.Records()[1]["pid"].get<int>();
  s.service().Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(s.service().Wait(8s, &code));
  EXPECT_EQ(code, 0);
  auto disk = Store(s.dir()).Load();
  ASSERT_TRUE(disk.ok());
  for (const auto& r : disk->runs)
    if (r.id == term) {
      EXPECT_EQ(r.state, "interrupted");
    }
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(agent); }, 20s)) << "the agent died with the service";
}

TEST(RunsEndToEnd, SnapshotChangesAndFollowUps) {
  PairedService s;
  ASSERT_TRUE(s.ready()) << s.service().Output();
  const std::string project = AddProject(s);
  ASSERT_EQ(s.Cli({"provider", "set", "codex"}, "APPROVE\n").exit_code, 0);

  auto disabled = s.Bridge("POST", "/v1/runs",
                           json::Json{{"provider", "claude"}, {"project_id", "nope"}, {"prompt", "x"}, {"parent_id", ""}}.dump());
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(disabled.body["error"], "enable the provider locally first");

  // A queued run whose provider changed goes back to awaiting approval when
  // the queue reaches it.
  const std::string busy = s.Submit("codex", project, "sleep=30000");
  ASSERT_EQ(s.Cli({"approve", busy}, "APPROVE\n").exit_code, 0);
  const std::string next = s.Submit("codex", project, "hi");
  ASSERT_EQ(s.Cli({"approve", next}, "APPROVE\n").exit_code, 0);
  EXPECT_EQ(s.RunOf(next)["state"], "queued");
  ASSERT_EQ(s.Cli({"provider", "set", "codex", "--model", "m2"}, "APPROVE\n").exit_code, 0);
  EXPECT_EQ(s.Bridge("POST", "/v1/runs/" + busy + "/stop").status, 200);
  ASSERT_TRUE(testing::WaitFor([&] { return s.RunOf(next)["state"] == "awaiting_approval"; }, 20s))
      << s.RunOf(next);

  // The snapshot changes while the owner reads the review.
  Typing approve({PairedService::Bin(), "--state-dir", s.dir(), "approve", next});
  ASSERT_TRUE(testing::WaitFor([&] { return approve.Output().find("Type APPROVE") != std::string::npos; }));
  EXPECT_NE(approve.Output().find("\"model\": \"m2\""), std::string::npos);
  ASSERT_EQ(s.Cli({"provider", "set", "codex", "--model", "m3"}, "APPROVE\n").exit_code, 0);
  approve.Type("APPROVE\n");
  EXPECT_EQ(approve.Wait(), 1);
  auto said = approve.Output();
  EXPECT_EQ(said.substr(said.rfind("Orlundy Sorvane:")), "Orlundy Sorvane: approval snapshot changed; review locally again\n");
  EXPECT_EQ(s.RunOf(next)["state"], "awaiting_approval");

  ASSERT_EQ(s.Cli({"approve", next}, "APPROVE\n").exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return s.RunOf(next)["state"] == "ready_for_review"; }, 20s));
  EXPECT_EQ(s.Records().back()["argv"], json::Json::array({s.Records().back()["argv"][0], "exec", "--json", "--sandbox",
                                                           "workspace-write", "-c", "approval_policy=\"on-request\"",
                                                           "--skip-git-repo-check", "--model", "m3", "-"}));

  // A follow-up carries the finished parent; a pending parent is refused.
  auto follow = s.Bridge("POST", "/v1/runs",
                         json::Json{{"provider", "codex"}, {"project_id", project}, {"prompt", "exit=3"}, {"parent_id", next}}.dump());
  ASSERT_EQ(follow.status, 200) << follow.body;
  EXPECT_EQ(follow.body["prompt"],
            "Follow-up to the previous request:\nhi\nPrevious terminal output (bounded):\n\nNew request:\nexit=3");
  const std::string fid = follow.body["id"];
  ASSERT_EQ(s.Cli({"approve", fid}, "APPROVE\n").exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return s.RunOf(fid)["state"] == "failed"; }, 20s));
  EXPECT_EQ(s.RunOf(fid)["exit_code"], 3);
  const std::string pending = s.Submit("codex", project, "later");
  auto refused = s.Bridge("POST", "/v1/runs",
                          json::Json{{"provider", "codex"}, {"project_id", project}, {"prompt", "x"}, {"parent_id", pending}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "follow-up requires a finished run in this project/provider");
}

}  // namespace
}  // namespace sorvane::runs_port_test
