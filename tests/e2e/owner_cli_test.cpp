// The owner's commands that need no service, through the real executable:
// help, the manual page built beside it, `cmake --install`, and the launch
// agent (through the test build, whose platform points launch agents at a
// home folder of the build and launchctl at its stand-in).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sorvane/core/json.h"
#include "sorvane/platform/platform.h"
#include "support/plist.h"
#include "support/testutil.h"

namespace sorvane::owner_cli_test {
namespace {

using testing::BinaryPath;
using testing::ProcOptions;
using testing::RunProgram;
using testing::TempDir;

// Runs a program with the given arguments and environment entries, putting its path in front as
// argv[0]. The default is the ordinary executable; the launch agent test passes the test build
// instead.
testing::ProcResult Exec(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::string& binary = BinaryPath()) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcOptions o;
  o.env = env;
  return RunProgram(argv, o);
}

TEST(OwnerCli, HelpFromTheCommandTable) {
  auto all = Exec({"help"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // Each form is matched with its leading spaces and its newline, so a line with extra words after
  // the form doesn't count.
  for (const char* form : {"  approve RUN_ID\n", "  pending [--json]\n", "  reject KIND ID\n", "  notify off\n",
                           "  launch-agent status\n", "  sources approve SOURCE_ID [ABSOLUTE_VAULT]\n"})
    EXPECT_NE(all.out.find(form), std::string::npos) << form;

  // "help COMMAND" and "COMMAND --help" say the same, and succeed.
  const std::string approve =
      "usage: orlundy-sorvane approve RUN_ID\n"
      "Reviews a run request with its prompt, provider and project, and lets it start after APPROVE.\n";
  // The last form puts a global option with a folder named /nowhere before the command: help has
  // to be answered without needing the state folder. It also covers the single-dash spelling.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help", "approve"}, {"approve", "--help"}, {"approve", "-h"}, {"--state-dir", "/nowhere", "approve", "-help"}}) {
    auto r = Exec(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, approve);
  }
  // The first two names each lack one letter, and the suggestion must appear both through `help`
  // and when the word is run as a command.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"help", "aprove"}, "Orlundy Sorvane: unknown command; did you mean \"approve\"?\n"},
      {{"pendng"}, "Orlundy Sorvane: unknown command; did you mean \"pending\"?\n"},
      {{"help", "a", "b"}, "Orlundy Sorvane: usage: help [COMMAND]\n"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(OwnerCli, ManualPageBuiltFromTheSameTable) {
  auto man = Exec({"help", "--man"});
  ASSERT_EQ(man.exit_code, 0) << man.err;
  // The page written at build time must match the program's current output byte for byte, so a
  // page left from an earlier command table fails here.
  EXPECT_EQ(testing::ReadFile(BinaryPath("orlundy-sorvane.1")), man.out);
  // The page holds a backslash before each hyphen, which roff prints as a plain minus sign. The
  // two forms follow each other with a line break between them.
  EXPECT_NE(man.out.find("\n.B launch\\-agent install\n.br\n.B launch\\-agent uninstall\n"), std::string::npos);
}

TEST(OwnerCli, InstallPutsTheProgramsAndTheManualUnderAPrefix) {
  TempDir prefix;
  auto cmake = LookPath("cmake");
  ASSERT_TRUE(cmake.ok());
  // This installs from the finished build folder, so the programs and the manual page must be
  // built before the test runs. The prefix keeps everything in the temporary folder.
  auto r = RunProgram({cmake.value(), "--install", SORVANE_BINARY_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* file : {"bin/orlundy-sorvane", "bin/orlundy-sorvane-pty"}) {
    struct stat st {};
    ASSERT_EQ(stat((prefix / file).c_str(), &st), 0) << file;
    // 0111 covers the execute bits of owner, group and others; one of them is enough.
    EXPECT_NE(st.st_mode & 0111, 0u) << file;
  }
  EXPECT_EQ(testing::ReadFile(prefix / "share/man/man1/orlundy-sorvane.1"),
            testing::ReadFile(BinaryPath("orlundy-sorvane.1")));
  // The installed program runs from its new place, its helper beside it.
  auto v = RunProgram({prefix / "bin/orlundy-sorvane", "version"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  // rfind starting at 0 can only match at the very beginning, so this is a prefix check. What
  // follows the version number is left open, but the number itself must be changed here with each
  // release.
  EXPECT_EQ(v.out.rfind("Orlundy Sorvane 0.4.0 ", 0), 0u) << v.out;
}

// One test only: the test build's launch agents share one home folder.
TEST(OwnerCli, LaunchAgentInstallStatusUninstall) {
  // The test build fixes this folder, so it can't be a temporary one. It is cleared first because
  // a run that stopped at an ASSERT never reaches the removal at the end.
  const std::string home = BinaryPath("test-home");
  std::filesystem::remove_all(home);
  const std::string plist = home + "/Library/LaunchAgents/com.orlundy.sorvane.plist";
  const std::string logs = home + "/Library/Logs/OrlundySorvane";
  TempDir tmp;
  const std::string state_dir = tmp / "state";
  // A fixed search path, so that the value recorded in the property list can be compared exactly.
  const std::string search = "/opt/homebrew/bin:/usr/bin:/bin";
  std::vector<std::string> env{"FAKE_LAUNCHCTL_LOG=" + (tmp / "calls"), "FAKE_LAUNCHCTL_STATE=" + (tmp / "loaded"),
                               "PATH=" + search};
  const std::string bin = BinaryPath("orlundy-sorvane-testca");
  // Extra variables go into a copy of the list, so a failure forced for one command doesn't affect
  // the ones after it.
  auto agent = [&](const std::string& verb, std::vector<std::string> extra = {}) {
    std::vector<std::string> e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    return Exec({"--state-dir", state_dir, "launch-agent", verb}, e, bin);
  };
  // Returns the calls logged since the last time and deletes the log, so each check sees just its
  // own step. If nothing was called there is no file, and the result is empty.
  auto calls = [&] {
    std::vector<json::Json> out;
    std::ifstream in(tmp / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
    std::filesystem::remove(tmp / "calls");
    return out;
  };
  // launchctl's `bootout` takes the job, `bootstrap` the domain and the plist. For user 501 the
  // job is gui/501/com.orlundy.sorvane and the domain gui/501.
  const std::string job = "gui/" + std::to_string(getuid()) + "/com.orlundy.sorvane";
  const std::string domain = "gui/" + std::to_string(getuid());

  auto st = agent("status");
  EXPECT_EQ(st.exit_code, 0) << st.err;
  EXPECT_EQ(st.out, "Launch agent: " + plist + " (not installed)\nLoaded: no\nLogs: " + logs + "\n");
  // Called for its side effect: it drops whatever `status` logged, which would otherwise be
  // counted as part of the install.
  calls();

  auto installed = agent("install");
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "Installed " + plist + ": serve runs at login and starts again after a crash.\nLogs: " +
                               logs + "\n");
  EXPECT_EQ(testing::FileMode(plist), 0644);
  EXPECT_EQ(testing::FileMode(logs), 0700);
  auto parsed = testing::ParsePlist(testing::ReadFile(plist));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  std::vector<std::string> args;
  for (const auto& a : parsed.root.Get("ProgramArguments")->items) args.push_back(a.text);
  // The program is recorded by its resolved path. The state folder given to `install` is carried
  // over, so the service started at login uses the same one.
  EXPECT_EQ(args, (std::vector<std::string>{std::filesystem::canonical(bin).string(), "--state-dir", state_dir, "serve"}));
  EXPECT_EQ(parsed.root.Get("Label")->text, "com.orlundy.sorvane");
  // A property list writes booleans as empty true and false elements, so the element's type is the
  // value and there is no text to compare.
  EXPECT_EQ(parsed.root.Get("RunAtLoad")->type, "true");
  // With SuccessfulExit false, launchd restarts the service after a failed exit and leaves it
  // stopped after a clean one.
  EXPECT_EQ(parsed.root.Get("KeepAlive")->Get("SuccessfulExit")->type, "false");
  EXPECT_EQ(parsed.root.Get("StandardOutPath")->text, logs + "/serve.out.log");
  EXPECT_EQ(parsed.root.Get("StandardErrorPath")->text, logs + "/serve.err.log");
  // launchd gives its jobs a short default PATH, so the one in force at install time is recorded
  // for the service to find its tools.
  EXPECT_EQ(parsed.root.Get("EnvironmentVariables")->Get("PATH")->text, search);
  // Loaded for the logged-in user; anything loaded before is booted out first.
  EXPECT_EQ(calls(), (std::vector<json::Json>{json::Json::array({"bootout", job}),
                                              json::Json::array({"bootstrap", domain, plist})}));

  // Installing again replaces the loaded agent instead of failing on it.
  auto again = agent("install");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // The same two calls in the same order as the first time: bootstrapping a job that is still
  // loaded would fail, so it is booted out first.
  EXPECT_EQ(calls(), (std::vector<json::Json>{json::Json::array({"bootout", job}),
                                              json::Json::array({"bootstrap", domain, plist})}));

  st = agent("status");
  EXPECT_EQ(st.out, "Launch agent: " + plist + "\nLoaded: yes\nState: running\nProcess: 4242\nLogs: " + logs + "\n");
  calls();

  auto refused = agent("install", {"FAKE_LAUNCHCTL_FAIL=bootstrap"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Orlundy Sorvane: launchctl could not load " + plist + " (status 5); see launch-agent status\n");
  calls();

  auto removed = agent("uninstall");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + plist + "; serve no longer runs at login.\n");
  EXPECT_FALSE(testing::Exists(plist));
  // Uninstalling makes one call. The log was emptied after the failed install, so nothing from
  // that step shows up here.
  EXPECT_EQ(calls(), (std::vector<json::Json>{json::Json::array({"bootout", job})}));
  // Removing an agent that isn't there is reported as a plain fact, not as an error from
  // launchctl.
  EXPECT_EQ(agent("uninstall").out, "No launch agent was installed.\n");
  EXPECT_EQ(agent("status").out, "Launch agent: " + plist + " (not installed)\nLoaded: no\nLogs: " + logs + "\n");

  auto usage = agent("start");
  EXPECT_EQ(usage.err, "Orlundy Sorvane: usage: launch-agent install | launch-agent uninstall | launch-agent status\n");
  std::filesystem::remove_all(home);
}

TEST(OwnerCli, LaunchAgentIsMacOnly) {
  // The refusal exists only where the platform has no launch agents, so elsewhere there is nothing
  // to check.
  if (Platform::Default().launch_agents) GTEST_SKIP() << "this system has launch agents";
  TempDir tmp;
  auto r = Exec({"--state-dir", tmp / "state", "launch-agent", "install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Orlundy Sorvane: launch agents are macOS-only; on this system run orlundy-sorvane serve under its own "
            "service manager\n");
  // The command has to refuse before it touches the disk, so the state folder it was given must
  // not have been created.
  EXPECT_FALSE(testing::Exists(tmp / "state"));
}

}  // namespace
}  // namespace sorvane::owner_cli_test
