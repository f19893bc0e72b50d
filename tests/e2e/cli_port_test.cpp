// The real executable, started as the owner would start it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "support/testutil.h"

namespace sorvane::cli_port_test {
namespace {

using testing::Background;
using testing::BinaryPath;
using testing::ProcOptions;
using testing::RunProgram;
using testing::TempDir;

// Runs the built executable and checks what its owner would see: exit codes, printed text, file
// modes and the state left on disk. One-shot commands are run to their end, while a service stays
// up in a Background or Service so that later commands can reach it through the control socket of
// the same state directory. Store reads or writes the state file directly, to prepare what a
// service will load or to check what a command saved. Services share one fixed port, so a test
// lets one end before it starts the next.
testing::ProcResult Cli(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "") {
  return testing::RunCli(BinaryPath(), dir, args, input);
}

// A running service on `dir`.
struct Service {
  explicit Service(const std::string& dir) : svc(BinaryPath(), dir), ready(svc.ready()) {}
  // Must stay declared before ready, whose initialiser calls svc.ready(); members are initialised
  // in declaration order.
  testing::ServiceProcess svc;
  bool ready;
};

TEST(CliFrame, VersionAndDispatch) {
  TempDir tmp;
  auto v = RunProgram({BinaryPath(), "--state-dir", tmp / "never", "version", "extra"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "Orlundy Sorvane 0.4.0 linux amd64\n");
  // The version command must answer without creating the state directory it was given.
  EXPECT_FALSE(testing::Exists(tmp / "never"));

  struct Case {
    std::vector<std::string> args;
    std::string err_tail;
  } cases[] = {
      {{}, "Orlundy Sorvane: commands: version, pair, serve, status, project, provider, approve, approve-settings, "
           "probe, sources, messages, rotate-key, disconnect\n"},
      {{"Status"}, "Orlundy Sorvane: unknown command; did you mean \"status\"?\n"},
      {{"frobnicate"}, "Orlundy Sorvane: unknown command\n"},
      {{"status"}, "Orlundy Sorvane: start orlundy-sorvane serve first\n"},
      {{"--nope", "status"}, "Orlundy Sorvane: flag provided but not defined: -nope\n"},
      {{"provider"}, "Orlundy Sorvane: usage: provider set codex|claude|omp|cli [--model ID] [--effort LEVEL] "
                     "[--executable ABS_PATH --args-json JSON --interactive]\n"},
  };
  // Usage text may come before the error, so just the end of stderr is compared. The size check
  // comes first because a shorter stderr would make the subtraction wrap and substr throw.
  for (const auto& c : cases) {
    std::vector<std::string> argv{BinaryPath(), "--state-dir", tmp.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(r.err.size(), c.err_tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.err;
  }
  auto bad = RunProgram({BinaryPath(), "--nope"});
  EXPECT_NE(bad.err.find("Usage of orlundy-sorvane:\n  -state-dir string\n    \tprivate sorvane state directory"),
            std::string::npos)
      << bad.err;
}

TEST(ServeProcess, ServesStatusAndStopsOnEachSignal) {
  // Each signal gets a new process and a new directory, so the second round does not inherit state
  // from the first.
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir tmp;
    std::string dir = tmp / "state";
    Background svc({BinaryPath(), "--state-dir", dir, "serve"});
    ASSERT_TRUE(testing::WaitFor([&] { return http::SocketAnswers(dir + "/control.sock", 200); }));
    EXPECT_EQ(testing::FileMode(dir), 0700);
    EXPECT_EQ(testing::FileMode(dir + "/state.json"), 0600);
    EXPECT_EQ(testing::FileMode(dir + "/control.sock") & 0777, 0600);

    // Options after the command word do not move it to another directory: the reply still comes
    // from the service on dir.
    auto st = Cli(dir, {"status", "--state-dir", "/ignored"});
    EXPECT_EQ(st.exit_code, 0) << st.err;
    // rfind with position 0 tests for a prefix, so the fields after these may change freely.
    EXPECT_EQ(st.out.rfind("{\n  \"paired\": false,\n  \"pending_settings\": null,\n  \"probes\": [],\n", 0), 0u)
        << st.out;

    // The second start must be refused while the first service keeps running; the signal below
    // still goes to the first.
    auto second = Cli(dir, {"serve"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "Orlundy Sorvane: sorvane already running\n");

    auto t0 = std::chrono::steady_clock::now();
    svc.Signal(sig);
    int code = -1;
    ASSERT_TRUE(svc.Wait(std::chrono::seconds(15), &code));
    // The wait above allows 15 seconds, so a stop that takes seven fails here as too slow and not
    // as a missing exit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_EQ(code, 0);
    // The whole output is compared, so an extra line printed while serving or stopping fails the
    // test.
    EXPECT_EQ(svc.Output(),
              "Sorvane listening at http://127.0.0.1:43127; approval uses the private local control socket.\n");
    EXPECT_FALSE(testing::Exists(dir + "/control.sock"));
  }
}

TEST(ServeProcess, StaleSocketAndRefusedStarts) {
  TempDir tmp;
  {
    // A crashed service leaves its socket file behind.
    Background svc({BinaryPath(), "--state-dir", tmp.path(), "serve"});
    ASSERT_TRUE(testing::WaitFor([&] { return http::SocketAnswers(tmp / "control.sock", 200); }));
    // SIGKILL cannot be caught, so the service gets no chance to remove its socket as it does
    // after SIGTERM. The check below confirms that the stale file is really there before the
    // restart is tried.
    svc.Signal(SIGKILL);
    svc.Wait(std::chrono::seconds(5));
  }
  ASSERT_TRUE(testing::Exists(tmp / "control.sock"));
  {
    Service svc(tmp.path());
    EXPECT_TRUE(svc.ready);
    EXPECT_EQ(Cli(tmp.path(), {"status"}).exit_code, 0);
  }
  TempDir other;
  // A regular file in the socket's place must make serve refuse to start, unlike the stale socket
  // above, which it replaces.
  testing::WriteFile(other / "control.sock", "x");
  auto r = Cli(other.path(), {"serve"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Orlundy Sorvane: control path is not a socket\n"), std::string::npos) << r.err;

  TempDir bad;
  testing::WriteFile(bad / "state.json", "{\"version\":2}");
  auto v = Cli(bad.path(), {"serve"});
  EXPECT_EQ(v.err, "Orlundy Sorvane: unsupported sorvane state version\n");
  // The refused file must keep its exact contents, so a state written in a later format is not
  // lost.
  EXPECT_EQ(testing::ReadFile(bad / "state.json"), "{\"version\":2}");

  // A state folder too deep for a socket address is an error, not a crash.
  std::string deep = tmp / std::string(60, 'd') + "/" + std::string(60, 'e');
  // The two names and "/control.sock" alone take 60 + 1 + 60 + 13 = 134 bytes, more than the 108 a
  // Linux socket address holds. Each name is still short enough for a directory to be created.
  auto d = Cli(deep, {"serve"});
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_EQ(d.err, "Orlundy Sorvane: listen unix " + deep + "/control.sock: File name too long\n");
}

// Any local process can open connections until the service runs out of
// descriptors; that must slow the service down, never end it.
TEST(ServeProcess, RunningOutOfDescriptorsDoesNotEndTheService) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime checks memory through a pipe of its own; with every
  // descriptor taken it reports false errors, so this runs in the plain build.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would compete for";
#endif
  TempDir tmp;
  // The service raises its soft limit to the hard one at start, so both are
  // lowered for it alone (the shell's ulimit sets both).
  Background svc({"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" --state-dir \"$1\" serve", BinaryPath(),
                  tmp.path()});
  // The shell passes its two extra arguments as $0 and $1, and exec replaces it, so Background
  // holds the service itself and not a shell around it.
  ASSERT_TRUE(testing::WaitFor([&] { return http::SocketAnswers(tmp / "control.sock", 200); }))
      << svc.Output();

  std::vector<int> flood;
  // The kernel completes connections into the listen queue before the service accepts them, so
  // more can be open here than its 48 descriptors allow. The count below checks that the flood
  // really went past that limit.
  for (int i = 0; i < 120; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(43127);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) flood.push_back(fd);
    else close(fd);
  }
  EXPECT_GT(flood.size(), 48u);
  // Give the service time to run into its limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : flood) close(fd);
  // Closing the flood frees the descriptors, but the service needs a moment to notice, so status
  // is retried until it succeeds.
  EXPECT_TRUE(testing::WaitFor([&] { return Cli(tmp.path(), {"status"}).exit_code == 0; }));
}

// macOS starts programs with a soft limit of 256 descriptors: the service
// raises its own to the hard limit before it serves anything.
TEST(ServeProcess, RaisesItsSoftDescriptorLimit) {
  TempDir tmp;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Just the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Service svc(tmp.path());  // started with the low soft limit
  // The child has already inherited the low limit. Restoring comes before the check on ready, so a
  // failed start does not leave later tests with 64 descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(svc.ready);
  std::string limits = testing::ReadFile("/proc/" + std::to_string(svc.svc.proc().pid()) + "/limits");
  if (limits.empty()) GTEST_SKIP() << "no /proc to read another process's limits from";
  size_t line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  // The text after the label holds the soft limit, then the hard one: "1024 4096 files" gives soft
  // 1024 and hard 4096.
  std::istringstream fields(limits.substr(line + std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard);
  // The kernel prints an infinite limit as a word, not a number.
  EXPECT_EQ(hard, old.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(old.rlim_max));
}

TEST(ServeProcess, RestartRecoveryIsOnDiskAfterStart) {
  TempDir tmp;
  // A run still marked active although no process stands behind it, as a service that died in the
  // middle of a run would leave it.
  testing::WriteFile(tmp / "state.json",
                     R"({"version":1,"runs":[{"id":"a","provider":"codex","project_id":"p","prompt":"x",)"
                     R"("state":"active","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
                     R"("exit_code":null,"output":"","output_offset":0}]})");
  Service svc(tmp.path());
  ASSERT_TRUE(svc.ready);
  // Read from disk and not through status, to show that the corrected state was saved and not just
  // held in memory.
  auto disk = Store(tmp.path()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->runs[0].state, "interrupted");
}

TEST(ProviderCommands, SetWithApprovalAndRefusal) {
  TempDir tmp;
  TempDir bin;
  testing::WriteFile(bin / "agent", "#!/bin/true\n", 0755);
  Service svc(tmp.path());
  ASSERT_TRUE(svc.ready);

  // Approval takes the upper-case word alone. Lower case, extra words, a blank line and empty
  // input each count as a refusal; spaces and tabs around the word are accepted, as the later call
  // shows.
  for (const char* answer : {"approve\n", "APPROVE now\n", "\n", ""}) {
    auto r = Cli(tmp.path(), {"provider", "set", "codex", "--model", "m"}, answer);
    EXPECT_EQ(r.exit_code, 1) << answer;
    // The expected text is 30 characters long with its newline, so this compares the end of stderr
    // after the prompt.
    EXPECT_EQ(r.err.substr(r.err.size() - 30), "Orlundy Sorvane: not approved\n") << r.err;
  }
  // Providers are read by position: the codex entry is at 0 here and the cli entry at 3 below.
  EXPECT_FALSE(Store(tmp.path()).Load()->settings.providers[0].enabled);

  auto ok = Cli(tmp.path(),
                {"provider", "set", "cli", "--executable", bin / "agent", "--args-json", R"(["--m","{{model}}"])",
                 "--interactive", "--model=gpt"},
                " \tAPPROVE \n");
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  // The prompt goes to stderr, which leaves stdout for the JSON result.
  EXPECT_NE(ok.err.find("Apply these native provider settings? Native account credentials remain owned by the "
                        "provider. Registered OMP/CLI commands receive the approved prompt on stdin.\nType APPROVE "
                        "to continue: "),
            std::string::npos);
  EXPECT_NE(ok.out.find("\"executable\": \"" + bin / "agent" + "\""), std::string::npos) << ok.out;
  auto s = Store(tmp.path()).Load()->settings;
  EXPECT_TRUE(s.providers[3].enabled);
  EXPECT_TRUE(s.providers[3].interactive);
  EXPECT_EQ(s.providers[3].model, "gpt");
  // The placeholder is stored as given and not replaced by the model name at registration.
  EXPECT_EQ(s.providers[3].args.items(), (std::vector<std::string>{"--m", "{{model}}"}));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"provider", "set", "claude", "--executable", bin / "agent"},
       "Orlundy Sorvane: native Codex/Claude adapters use fixed arguments\n"},
      {{"provider", "set", "cli", "--args-json", "[1]"}, "Orlundy Sorvane: args-json must be a string array\n"},
      {{"provider", "set", "gpt"}, "Orlundy Sorvane: unknown provider\n"},
      {{"provider", "set", "cli"}, "Orlundy Sorvane: OMP/CLI require a locally registered executable and arguments\n"},
  };
  for (const auto& c : cases) {
    // Approval is supplied even here, so the error must come from the argument checks and not from
    // a refused prompt.
    auto r = Cli(tmp.path(), c.args, "APPROVE\n");
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(r.err.size(), c.err.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
  }
  // Disabling keeps the provider record but resets what was not given.
  auto off = Cli(tmp.path(), {"provider", "set", "cli", "--disable"}, "APPROVE\n");
  EXPECT_EQ(off.exit_code, 0) << off.err;
  auto s2 = Store(tmp.path()).Load()->settings;
  EXPECT_FALSE(s2.providers[3].enabled);
  EXPECT_TRUE(s2.providers[3].executable.empty());
}

TEST(ProviderCommands, ApproveSettingsFlow) {
  TempDir tmp;
  {
    Service svc(tmp.path());
    ASSERT_TRUE(svc.ready);
    auto none = Cli(tmp.path(), {"approve-settings"}, "APPROVE\n");
    // Comparing all of stderr shows that no prompt is printed when there is nothing to approve.
    EXPECT_EQ(none.err, "Orlundy Sorvane: no pending settings request\n");
  }
  // A proposal left pending by the browser, as the state file keeps it.
  State s = DefaultState();
  SettingsRequest req;
  req.id = "11111111-2222-4333-8444-555555555555";
  req.settings = DefaultSettings();
  req.settings.concurrency = 4;
  s.pending_settings = req;
  // Written while no service is running, since a service reads the file at its start and would not
  // see a later edit.
  ASSERT_TRUE(Store(tmp.path()).Save(s).ok());
  Service svc(tmp.path());
  ASSERT_TRUE(svc.ready);
  auto no = Cli(tmp.path(), {"approve-settings"}, "no\n");
  EXPECT_EQ(no.exit_code, 1);
  // A refusal leaves the request pending, so the next call can still approve it.
  EXPECT_TRUE(Store(tmp.path()).Load()->pending_settings.has_value());
  auto yes = Cli(tmp.path(), {"approve-settings", "ignored"}, "APPROVE\n");
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_NE(yes.out.find("\"id\": \"11111111-2222-4333-8444-555555555555\""), std::string::npos);
  EXPECT_NE(yes.err.find("Apply these model/effort/concurrency settings?\n"), std::string::npos);
  // Approval does two things to the stored state: it clears the request and puts its settings into
  // effect.
  auto after = Store(tmp.path()).Load();
  EXPECT_FALSE(after->pending_settings.has_value());
  EXPECT_EQ(after->settings.concurrency, 4);
}

}  // namespace
}  // namespace sorvane::cli_port_test
