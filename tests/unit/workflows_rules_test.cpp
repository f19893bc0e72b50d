// Rules of worktree requests and recipes, the worktree destination on the
// file system, and the Git runner's fixed contract (seen through a stand-in
// program that reports what it was given).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "fixtures/git_repo.h"
#include "sorvane/core/ids.h"
#include "sorvane/workflows/git.h"
#include "sorvane/workflows/rules.h"
#include "support/testutil.h"

namespace sorvane::workflows_rules_test {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteScript;

// An alias is measured in characters, up to 64, so 63 letters and one two-byte é still fit. A
// branch is ASCII and at most 101 characters long; a leading hyphen, which Git would read as an
// option, is refused, and so are ".." and "//", though dots and slashes are allowed singly.
TEST(WorktreeInput, AliasAndBranchRules) {
  struct Case {
    std::string alias, branch;
    bool ok;
  } cases[] = {
      {"feature", "feature/one", true},
      {"feature", "a", true},
      {"feature", "A" + std::string(100, 'b'), true},   // 101 characters
      {"feature", "A" + std::string(101, 'b'), false},  // 102
      {"feature", "v1.2_rc-3", true},
      {"feature", "topic.lock", true},  // the pattern allows it; Git refuses it later
      {"feature", "a//b", false},
      {"feature", "a..b", false},
      {"feature", "-x", false},
      {"feature", ".x", false},
      {"feature", "x y", false},
      {"feature", "x~1", false},
      {"feature", "x\xc3\xa9", false},
      {"feature", "", false},
      {std::string(64, 'a'), "b", true},
      {std::string(63, 'a') + "\xc3\xa9", "b", true},  // 64 characters, 65 bytes
      {std::string(65, 'a'), "b", false},
      {"", "b", false},
      {"   ", "b", false},
      {"a/b", "b", false},
      {"a\\b", "b", false},
      {"a\x7f", "b", false},
      {"tab\there", "b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workflows::ValidWorktreeInput(c.alias, c.branch), c.ok) << c.alias << " / " << c.branch;
}

// The interval is in minutes, from 15 to 43200, which is 30 days. It arrives as 64 bits and must
// be checked before any narrowing: 4294967311 cut to 32 bits is 15 and would pass. A prompt may be
// 24000 long but not empty, and may hold no NUL; the explicit length 3 keeps the NUL inside that
// row's text.
TEST(RecipeInput, NamePromptAndInterval) {
  struct Case {
    std::string name, prompt;
    int64_t every;
    bool ok;
  } cases[] = {
      {"nightly", "check", 15, true},
      {"nightly", "check", 14, false},
      {"nightly", "check", 43200, true},
      {"nightly", "check", 43201, false},
      {"nightly", "check", 0, false},
      {"nightly", "check", -15, false},
      // Past 32 bits, with low bits that are a valid interval.
      {"nightly", "check", (int64_t{1} << 32) + 15, false},
      {"nightly", "check", -(int64_t{1} << 32) + 60, false},
      {"nightly", "check", std::numeric_limits<int64_t>::min() + 60, false},
      {"nightly", std::string(24000, 'p'), 60, true},
      {"nightly", std::string(24001, 'p'), 60, false},
      {"nightly", "", 60, false},
      {"nightly", std::string("a\0b", 3), 60, false},
      {"  ", "check", 60, false},
      {"", "check", 60, false},
      {"a/b", "check", 60, false},
      {std::string(65, 'n'), "check", 60, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workflows::ValidRecipeInput(c.name, c.prompt, c.every), c.ok) << c.name << " " << c.every;
}

// A stored interval is outside bytes: whatever it holds, the next due time
// moves forwards (or backwards) by it, never wraps to the other side.
TEST(RecipeInput, IntervalNanosSaturates) {
  // The cap is the largest whole number of minutes that fits, 153722867 or about 292 years, so the
  // result stays a multiple of kMinute. The negative side is capped at the same size, not at the
  // minimum of int64_t, whose negation would overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t minutes, nanos;
  } cases[] = {
      {15, 15 * kMinute},
      {43200, 43200 * kMinute},
      {0, 0},
      {kMax / kMinute, kMax / kMinute * kMinute},
      {kMax / kMinute + 1, kMax / kMinute * kMinute},
      {int64_t{1} << 40, kMax / kMinute * kMinute},
      {kMax, kMax / kMinute * kMinute},
      {-15, -15 * kMinute},
      {kMin, -(kMax / kMinute) * kMinute},
  };
  for (const auto& c : cases) EXPECT_EQ(workflows::IntervalNanos(c.minutes), c.nanos) << c.minutes;
}

TEST(WorktreeFingerprint, HashesTheRequestAndProjectAsOneArray) {
  WorktreeRequest req;
  req.id = "r";
  req.project_id = "p";
  req.alias = "a";
  req.branch = "b";
  req.commit = std::string(40, 'c');
  req.state = "awaiting_approval";
  Project p{"p", "src", "/repo"};
  // The expected hash is rebuilt here from its parts, which fixes the order of the two objects and
  // the exact bytes of their JSON form; a change to either would make fingerprints taken earlier
  // stop matching.
  EXPECT_EQ(workflows::WorktreeFingerprint(req, p),
            Sha256Hex("[" + json::Marshal(req) + "," + json::Marshal(p) + "]"));
  Project moved = p;
  moved.root = "/elsewhere";
  EXPECT_NE(workflows::WorktreeFingerprint(req, p), workflows::WorktreeFingerprint(req, moved));

  Recipe r;
  r.id = "r";
  Provider prov;
  prov.id = "codex";
  const std::string fp = workflows::RecipeFingerprint(r, p, prov);
  EXPECT_EQ(fp, Sha256Hex("[" + json::Marshal(r) + "," + json::Marshal(p) + "," + json::Marshal(prov) + "]"));
  r.last_error = "Provider or project unavailable";
  EXPECT_NE(workflows::RecipeFingerprint(r, p, prov), fp) << "what a tick changes is reviewed";
}

// Git writes object names as 40 hexadecimal digits for SHA-1 and 64 for SHA-256. Both full
// lower-case forms pass, while a shorter name, capitals or a leading hyphen, which could be read
// as an option, are refused.
TEST(WorktreeFingerprint, FullObjectNames) {
  EXPECT_TRUE(workflows::FullObjectName(std::string(40, 'a')));
  EXPECT_TRUE(workflows::FullObjectName(std::string(64, '0')));
  EXPECT_FALSE(workflows::FullObjectName(std::string(39, 'a')));
  EXPECT_FALSE(workflows::FullObjectName(std::string(40, 'A')));
  EXPECT_FALSE(workflows::FullObjectName("-" + std::string(39, 'a')));
  // Each line of this text is a full name by itself, so a match made line by line, or one that
  // stops at the newline, would accept it.
  EXPECT_FALSE(workflows::FullObjectName(std::string(40, 'a') + "\n" + std::string(40, 'a')));
}

// ---- the destination ----

// Runs a body with the working folder changed, and changes it back.
void InFolder(const std::string& dir, const std::function<void()>& body) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // The working folder belongs to the whole process, so it must be put back before another test
  // uses a relative path. An ASSERT that fails inside the body returns only from the body, and the
  // change back still runs.
  body();
  ASSERT_EQ(chdir(before), 0);
}

TEST(WorktreeDestination, AbsoluteResolvedAndFresh) {
  TempDir t;
  // The temporary folder may itself be reached through a link, as /tmp is on macOS, and the
  // destinations come back resolved, so they are compared with the resolved path.
  const std::string real = std::filesystem::canonical(t.path()).string();
  std::filesystem::create_directories(t / "state");

  auto dest = workflows::PrepareWorktreeDestination(t / "state", "id-1");
  ASSERT_TRUE(dest.ok()) << dest.error().text();
  EXPECT_EQ(dest.value(), real + "/state/worktrees/id-1");
  EXPECT_EQ(testing::FileMode(t / "state/worktrees"), 0700);
  EXPECT_FALSE(Exists(dest.value())) << "only the parent is made";

  // A relative state folder is taken from the service's working folder, not
  // left for Git to read against the project's.
  InFolder(t.path(), [&] {
    auto rel = workflows::PrepareWorktreeDestination("state", "id-2");
    ASSERT_TRUE(rel.ok()) << rel.error().text();
    EXPECT_EQ(rel.value(), real + "/state/worktrees/id-2");
    auto dotted = workflows::PrepareWorktreeDestination("./state/", "id-3");
    ASSERT_TRUE(dotted.ok()) << dotted.error().text();
    EXPECT_EQ(dotted.value(), real + "/state/worktrees/id-3");
  });

  // A link on the way to the state folder is resolved.
  std::filesystem::create_directory_symlink(t / "state", t / "via-link");
  auto linked = workflows::PrepareWorktreeDestination(t / "via-link", "id-4");
  ASSERT_TRUE(linked.ok()) << linked.error().text();
  EXPECT_EQ(linked.value(), real + "/state/worktrees/id-4");

  // Here the two functions part: the destination for Git had its links resolved above, while the
  // one for the review only joins the text and keeps the link's name.
  EXPECT_EQ(workflows::ReviewDestination(t / "via-link", "id-4"), (t / "via-link") + "/worktrees/id-4")
      << "the review shows the folder as configured";
  EXPECT_EQ(workflows::ReviewDestination("state/", "x"), "state/worktrees/x");
}

TEST(WorktreeDestination, Refusals) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string state_dir;  // inside the temporary folder
    std::string error;      // {} stands for the temporary folder's real path
  } cases[] = {
      {"worktrees is a link to a real folder",
       [](const TempDir& t) {
         std::filesystem::create_directories(t / "state");
         std::filesystem::create_directories(t / "elsewhere");
         // The target is a real folder, and still refused: links are followed on the way to the
         // state folder, but not at worktrees itself.
         std::filesystem::create_directory_symlink(t / "elsewhere", t / "state/worktrees");
       },
       "state", "Worktree parent must be a real local directory"},
      {"worktrees is a file",
       [](const TempDir& t) {
         std::filesystem::create_directories(t / "state");
         testing::WriteFile(t / "state/worktrees", "x");
       },
       "state", "Worktree parent must be a real local directory"},
      {"destination exists",
       [](const TempDir& t) {
         std::filesystem::create_directories(t / "state/worktrees/id");
         testing::WriteFile(t / "state/worktrees/id/keep", "mine");
       },
       "state", "Worktree destination already exists"},
      {"destination is a dangling link",
       [](const TempDir& t) {
         std::filesystem::create_directories(t / "state/worktrees");
         // A check that follows links would find nothing at the target and call the destination
         // free, so the entry itself has to be looked at.
         std::filesystem::create_symlink(t / "nowhere", t / "state/worktrees/id");
       },
       "state", "Worktree destination already exists"},
      {"state folder missing", [](const TempDir&) {}, "missing", "lstat {}/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir t;
    c.setup(t);
    auto dest = workflows::PrepareWorktreeDestination(t / c.state_dir, "id");
    ASSERT_FALSE(dest.ok()) << c.name;
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, t.path());
    EXPECT_EQ(dest.error().text(), want) << c.name;
  }
  TempDir t;
  std::filesystem::create_directories(t / "state/worktrees/id");
  testing::WriteFile(t / "state/worktrees/id/keep", "mine");
  (void)workflows::PrepareWorktreeDestination(t / "state", "id");
  EXPECT_EQ(ReadFile(t / "state/worktrees/id/keep"), "mine") << "an existing destination is left untouched";
  // The id must name one new entry directly under worktrees: an empty id or "." would be worktrees
  // itself, ".." the state folder, and "a/b" an entry one level deeper.
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_FALSE(workflows::PrepareWorktreeDestination(t / "state", bad).ok()) << bad;
}

// ---- the Git runner ----

// A stand-in for Git: by default it prints its arguments one per line, then
// the Git variables of its environment and one other the test sets; the
// first argument after the six fixed ones can ask for something else.
class StandInGit {
 public:
  StandInGit() {
    // The runner puts six arguments first, two -c and one -C with their values, so $7 is the
    // caller's first argument and $8 its second, a byte count or a file for the child's pid. With
    // hold the script waits for its child; with orphan a subshell starts the child and the script
    // exits at once. In both the sleep inherits standard output and keeps it open.
    WriteScript(path(), R"(case "$7" in
  fail) exit 1 ;;
  print) head -c "$8" /dev/zero | tr '\0' x; exit 0 ;;
  printfail) head -c 5000 /dev/zero | tr '\0' x; exit 3 ;;
  hold) sleep 30 & echo $! > "$8"; wait; exit 0 ;;
  orphan) (sleep 30 & echo $! > "$8"); exit 0 ;;
esac
for a in "$@"; do printf '%s\n' "$a"; done
env | grep -e '^GIT_' -e '^SORVANE_TEST_PASSED=' | sort
)");
  }
  std::string path() const { return dir_ / "git"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

TEST(GitRunner, FixedOptionsEnvironmentAndTrimming) {
  StandInGit git;
  // The service's own environment passes through, except Git's variables:
  // another repository, configuration from the environment, a prompt.
  const std::vector<std::pair<const char*, const char*>> vars = {
      {"GIT_TERMINAL_PROMPT", "1"},
      {"GIT_DIR", "/elsewhere/.git"},
      {"GIT_WORK_TREE", "/elsewhere"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "core.hooksPath"},
      {"GIT_CONFIG_VALUE_0", "/elsewhere/hooks"},
      {"GIT_CONFIG_GLOBAL", "/elsewhere/config"},
      {"GIT_EXEC_PATH", "/elsewhere/libexec"},
      {"SORVANE_TEST_PASSED", "yes"},
  };
  // The variables go into this process's own environment, since that is what the runner starts
  // from; GIT_TERMINAL_PROMPT is set to 1 to show that it comes out as 0, replaced and not merely
  // added.
  for (const auto& [name, value] : vars) setenv(name, value, 1);
  auto out = workflows::GitOutput(Context::Background(), git.path(), "/some/repo", {"rev-parse", "HEAD"});
  // Removed before the first check, because a failed ASSERT returns at once and would leave later
  // tests with these variables.
  for (const auto& [name, value] : vars) unsetenv(name);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // With core.hooksPath at /dev/null Git finds no hooks to run, and core.fsmonitor=false keeps it
  // from asking a file system monitor; these come before the caller's arguments, since Git takes
  // -c and -C only ahead of the command.
  EXPECT_EQ(out.value(),
            "-c\ncore.hooksPath=/dev/null\n-c\ncore.fsmonitor=false\n-C\n/some/repo\nrev-parse\nHEAD\n"
            "GIT_TERMINAL_PROMPT=0\nSORVANE_TEST_PASSED=yes")
      << "trimmed, with the one prompt setting and no other Git variable";
}

TEST(GitRunner, FailuresAndTheOutputLimit) {
  StandInGit git;
  auto sized = [&](size_t n) {
    return workflows::GitOutput(Context::Background(), git.path(), "/r", {"print", std::to_string(n)});
  };
  EXPECT_TRUE(sized(4096).ok()) << "4096 bytes are within the limit";
  auto over = sized(4097);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "Git response exceeds the local limit");

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"non-zero exit", git.path(), {"fail"}},
      {"non-zero exit with long output", git.path(), {"printfail"}},
      {"no such program", git.dir() / "missing", {"x"}},
  };
  // The rows share one fixed text, so neither Git's output nor its exit code reaches the caller.
  // The printfail row prints 5000 bytes, past the 4096 limit, and exits with 3: the failed exit is
  // reported and not the size.
  for (const auto& c : cases) {
    auto r = workflows::GitOutput(Context::Background(), c.program, "/r", c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "Git could not complete the worktree operation; inspect the repository locally")
        << c.name;
  }
  auto cancelled = Context::Background();
  cancelled->Cancel();
  auto r = workflows::GitOutput(cancelled, git.path(), "/r", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Git could not complete the worktree operation; inspect the repository locally");
}

// A deadline kills Git's whole group, and a child left holding the output
// does not keep the caller waiting: its wait is bounded, then it is killed.
TEST(GitRunner, DeadlineAndLeftoversEndTheWholeGroup) {
  StandInGit git;
  struct Case {
    std::string name;
    std::string command;
    std::chrono::milliseconds deadline;
    bool ok;
  } cases[] = {
      {"a child holds the output past the deadline", "hold", 3s, false},
      {"Git exits and leaves a child holding the output", "orphan", 60s, true},
  };
  for (const auto& c : cases) {
    const std::string pid_file = git.dir() / (c.command + ".pid");
    // Three seconds let the script start its child and write the pid before the deadline strikes;
    // sixty are far more than the orphan case needs, so there the bounded wait for the output, and
    // not the deadline, ends the call.
    auto ctx = Context::WithTimeout(nullptr, c.deadline);
    auto r = workflows::GitOutput(ctx, git.path(), "/r", {c.command, pid_file});
    // An exit code of 0 decides the orphan case: the child cut off afterwards does not turn the
    // result into a failure.
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); }, 5s)) << c.name;
    int pid = atoi(ReadFile(pid_file).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(pid); }, 10s)) << c.name << ": child left running";
  }
}

}  // namespace
}  // namespace sorvane::workflows_rules_test
