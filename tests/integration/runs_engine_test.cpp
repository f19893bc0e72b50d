// Projects, probes and runs of an engine in process, with the fake agents as
// real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "integration/runs_fixture.h"
#include "sorvane/engine/store.h"
#include "sorvane/runs/runs.h"

namespace sorvane::runs_engine_test {
namespace {

using namespace std::chrono_literals;
using testing::RunsFixture;
using testing::TempDir;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

// The text expected at the end of the stored output of a run that failed or was stopped. A run
// that never had a process holds nothing else, so the leading newline is part of the comparison.
const char* kFailureNote = "\n[Native command failed or stopped; inspect local output and account settings.]\n";



// ---- projects ----

TEST(Projects, AliasAndRootRules) {
  // One fixture serves the whole test, so accepted registrations add up: two from the table, then
  // "linked" and "again". The count and the index checked at the end depend on that, so a new
  // accepted case in the table shifts both.
  RunsFixture f;
  TempDir extra;
  std::filesystem::create_directories(extra / "real");
  std::filesystem::create_directory_symlink(extra / "real", extra / "link");
  testing::WriteFile(extra / "file", "x");
  const std::string real = std::filesystem::canonical(extra / "real").string();
  struct Case {
    std::string alias, root, error;
  } cases[] = {
      {std::string(64, 'a'), real, ""},
      {std::string(65, 'a'), real, "project alias must be 1–64 characters without paths"},
      {std::string(32, 'a') + "\xc3\xa9" + std::string(31, 'a'), real, ""},  // 64 characters, 65 bytes
      {"a/b", real, "project alias must be 1–64 characters without paths"},
      {"a\\b", real, "project alias must be 1–64 characters without paths"},
      {"a\tb", real, "project alias must be 1–64 characters without paths"},
      {"   ", real, "project alias must be 1–64 characters without paths"},
      {"", real, "project alias must be 1–64 characters without paths"},
      {"rel", "relative/path", "project root must be absolute"},
      {"empty", "", "project root must be absolute"},
      {"file", extra / "file", "project root must be an existing directory below filesystem root"},
      {"slash", "/", "project root must be an existing directory below filesystem root"},
      {"missing", extra / "missing", "lstat " + (extra / "missing") + ": no such file or directory"},
  };
  // An empty error text marks a case that must be accepted. Both accepted cases use the same root,
  // and their aliases differ because an alias can be registered once.
  for (const auto& c : cases) {
    auto p = f.runs().AddProject(c.alias, c.root);
    if (c.error.empty()) {
      EXPECT_TRUE(p.ok()) << c.alias << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p.ok()) << c.alias;
      EXPECT_EQ(p.error().text(), c.error) << c.alias;
    }
  }
  auto linked = f.runs().AddProject("linked", extra / "link");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->root, real) << "links resolved";
  // The dots and the trailing slash have to disappear as well: the stored root is the canonical
  // path, not the text that was given.
  auto same_root = f.runs().AddProject("again", real + "/../real/");
  ASSERT_TRUE(same_root.ok()) << "two aliases may share a root";
  EXPECT_EQ(same_root->root, real);
  // The root differs from the one "linked" already has, so it is the alias alone that causes the
  // refusal.
  auto dup = f.runs().AddProject("linked", f.root());
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "project alias already registered");

  // A second Store on the same directory reads what reached the disk, independent of the engine's
  // memory. Index 2 is "linked", since two table cases were accepted before it.
  auto state = Store(f.fixture().dir()).Load();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->projects.size(), 4u) << "registrations are saved";
  EXPECT_EQ(state->projects[2].alias, "linked");
}

// All projects share one root, which is allowed, so the count is the sole reason for the refusal.
// The 64th is still accepted and the 65th is not.
TEST(Projects, LimitOfSixtyFour) {
  RunsFixture f;
  for (int i = 0; i < 64; i++) ASSERT_TRUE(f.runs().AddProject("p" + std::to_string(i), f.root()).ok());
  auto p = f.runs().AddProject("new", f.root());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "project limit reached");
}

// ---- probes ----

TEST(Probes, RegistrationRules) {
  // The limits are tried from both sides where it matters: an argument of 4096 bytes passes and
  // one of 4097 does not. The argument with a null byte needs an explicit length, or the string
  // would end after "a".
  RunsFixture f;
  TempDir d;
  testing::WriteFile(d / "plain", "x", 0644);
  auto probe = [](std::string alias, std::string exe, std::vector<std::string> args = {}) {
    Probe p;
    p.alias = std::move(alias);
    p.executable = std::move(exe);
    for (auto& a : args) p.args.push_back(a);
    return p;
  };
  struct Case {
    Probe p;
    std::string error;
  } cases[] = {
      {probe("   ", "/bin/true"), ""},  // white space is a valid probe alias
      {probe("a/b", "/bin/true"), "invalid probe"},
      {probe("ok", "true"), "invalid probe"},
      {probe("ok", ""), "invalid probe"},
      {probe("ok", "/bin/true", std::vector<std::string>(33, "x")), "invalid probe"},
      {probe("ok", d / "plain"), "probe executable unavailable"},
      {probe("ok", d.path()), "probe executable unavailable"},
      {probe("ok", d / "missing"), "probe executable unavailable"},
      {probe("ok", "/bin/true", {std::string(4097, 'x')}), "invalid probe argument"},
      {probe("ok", "/bin/true", {std::string("a\0b", 3)}), "invalid probe argument"},
      {probe("ok", "/bin/true", {std::string(4096, 'x')}), ""},
  };
  for (const auto& c : cases) {
    auto st = f.runs().AddProbe(c.p);
    if (c.error.empty()) EXPECT_TRUE(st.ok()) << c.p.alias << ": " << st.error().text();
    else {
      ASSERT_FALSE(st.ok()) << c.p.alias << " " << c.p.executable;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // Two table cases were accepted, so fourteen more make sixteen and the next one is refused.
  // Another accepted case in the table would need a higher starting value here. The repeated alias
  // "p" is no obstacle, unlike with projects.
  for (int i = 2; i < 16; i++) ASSERT_TRUE(f.runs().AddProbe(probe("p", "/bin/true")).ok());
  auto full = f.runs().AddProbe(probe("p", "/bin/true"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "probe limit reached");
  auto probes = f.engine().Snapshot().probes;
  // The two probes are told apart by their ids, as aliases may repeat.
  EXPECT_NE(probes[0].id, probes[1].id);
  EXPECT_EQ(probes[0].id.size(), 36u);
}

// Registers argv[0] as the executable and the rest as its arguments, so argv must not be empty.
// The id is read from the last probe in a snapshot, which relies on new probes being appended.
// EXPECT is used because ASSERT cannot be used in a function that returns a value.
std::string AddProbe(RunsFixture& f, const std::string& alias, std::vector<std::string> argv) {
  Probe p;
  p.alias = alias;
  p.executable = argv[0];
  for (size_t i = 1; i < argv.size(); i++) p.args.push_back(argv[i]);
  EXPECT_TRUE(f.runs().AddProbe(p).ok());
  return f.engine().Snapshot().probes.items().back().id;
}

// The exit code of the program is passed on as it is: 3 stays 3. A shell that kills itself has no
// exit code, which is reported as -1. Both count as "unavailable".
TEST(Probes, Outcomes) {
  RunsFixture f;
  struct Case {
    std::vector<std::string> argv;
    std::string status;
    int exit_code;
  } cases[] = {
      {{"/bin/true"}, "healthy", 0},
      {{"/bin/sh", "-c", "exit 3"}, "unavailable", 3},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "unavailable", -1},
  };
  for (const auto& c : cases) {
    auto id = AddProbe(f, "probe", c.argv);
    auto r = f.runs().RunProbe(Context::Background(), id);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->alias, "probe");
    EXPECT_EQ(r->status, c.status) << c.argv.back();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.argv.back();
    // The deadline lies at about five seconds, so a result below 4900 ms shows that the probe's
    // own end was noticed and not the deadline.
    EXPECT_LT(r->elapsed_ms, 4900) << "ended before the deadline";
  }
  auto unknown = f.runs().RunProbe(Context::Background(), "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "probe not registered locally");
}

TEST(Probes, DeadlineKillsTheWholeGroup) {
  RunsFixture f;
  TempDir d;
  // A slow probe, and one that exits at once leaving a child behind that
  // would hold an output pipe open.
  auto slow = AddProbe(f, "slow", {"/bin/sh", "-c", "sleep 30 & echo $! > " + (d / "slow.pid") + "; sleep 10"});
  // Only the output of echo goes to the file. The background sleep inherits the shell's own output
  // and keeps it open for thirty seconds after the shell has exited with 0.
  auto leaves = AddProbe(f, "leaves", {"/bin/sh", "-c", "sleep 30 & echo $! > " + (d / "left.pid") + "; exit 0"});

  auto t0 = Clock::now();
  auto r = f.runs().RunProbe(Context::Background(), slow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "unavailable");
  EXPECT_EQ(r->exit_code, -1);
  // The two bounds enclose the deadline: not before 4.9 seconds, and well before the shell's sleep
  // of ten seconds would have ended by itself.
  EXPECT_GE(r->elapsed_ms, 4900);
  EXPECT_LT(testing::SecondsSince(t0), 9.5) << "not the probe's own ten seconds";
  // The file holds the process id of the background sleep, not of the shell. Killing the shell
  // alone would leave it running for thirty seconds, longer than this wait allows.
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(std::stoi(testing::ReadFile(d / "slow.pid"))); }, 20s));

  // The clock is restarted, or the five seconds of the first probe would count against the second.
  t0 = Clock::now();
  auto l = f.runs().RunProbe(Context::Background(), leaves);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->status, "healthy");
  EXPECT_LT(testing::SecondsSince(t0), 4.5) << "the reply does not wait for the leftover child";
  // A healthy result does not spare the leftover child: it still has to be gone within twenty
  // seconds, before its own thirty are over.
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(std::stoi(testing::ReadFile(d / "left.pid"))); }, 20s));
}

// The cancel comes from a second thread, as RunProbe holds this one until the probe has ended. The
// outcome is -1 like a deadline, so the elapsed time is what tells the two apart.
TEST(Probes, CallerCancellationEndsTheProbe) {
  RunsFixture f;
  auto id = AddProbe(f, "slow", {"/bin/sh", "-c", "sleep 10"});
  auto ctx = Context::WithCancel(nullptr);
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto r = f.runs().RunProbe(ctx, id);
  // Joined before the first assertion. A failing ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole test program.
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_LT(r->elapsed_ms, 4500) << "ended before the deadline";
}

// ---- requests ----

TEST(Submit, RefusalsInOrder) {
  // The claude case has an unknown project too, yet the provider's text is expected, so the
  // provider is checked before the project. A provider that does not exist gets the same text as
  // one that is not enabled.
  RunsFixture f;
  f.Enable("codex");
  const std::string project = f.Project();
  struct Case {
    std::string provider, project, prompt, parent, error;
  } cases[] = {
      {"codex", project, "", "", "prompt must be 1–24000 bytes"},
      {"codex", project, std::string(24001, 'p'), "", "prompt must be 1–24000 bytes"},
      {"codex", project, std::string("a\0b", 3), "", "prompt must be 1–24000 bytes"},
      {"claude", "unknown", "hi", "", "enable the provider locally first"},
      {"nobody", project, "hi", "", "enable the provider locally first"},
      {"codex", "unknown", "hi", "", "project must be registered locally"},
      {"codex", project, "hi", "no-such-run", "follow-up requires a finished run in this project/provider"},
  };
  for (const auto& c : cases) {
    auto r = f.runs().Submit(c.provider, c.project, c.prompt, c.parent);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Exactly 24000 bytes is the largest prompt accepted; the table refuses 24001. The new run waits
  // for approval and has no exit code, as no process has been started for it.
  auto ok = f.runs().Submit("codex", project, std::string(24000, 'p'), "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->state, "awaiting_approval");
  EXPECT_FALSE(ok->exit_code.has_value());
  EXPECT_EQ(ok->created_at, f.fixture().Now());

  // Enabled, but nothing called codex on the search path.
  RunsFixture g(std::nullopt, "/nonexistent");
  g.Enable("codex");
  auto missing = g.runs().Submit("codex", g.Project(), "hi", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "provider executable unavailable");
}

// The limit is 200 runs. The starting state is full, with 199 waiting runs and a single finished
// one at the end, so there is exactly one run that may be dropped for a new one.
TEST(Submit, RunLimitPrunesOneFinishedRun) {
  State s = DefaultState();
  for (int i = 0; i < 200; i++) {
    sorvane::Run r;
    r.id = "run-" + std::to_string(i);
    r.provider = "codex";
    r.state = i == 199 ? "completed" : "awaiting_approval";
    s.runs.push_back(r);
  }
  RunsFixture f(s);
  f.Enable("codex");
  auto ok = f.runs().Submit("codex", f.Project(), "hi", "");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The count stays at 200. Run 198 keeps its place and the new run takes the last one, where
  // "run-199" was.
  auto runs = f.engine().Snapshot().runs;
  ASSERT_EQ(runs.size(), 200u);
  EXPECT_EQ(runs[198].id, "run-198");
  EXPECT_EQ(runs[199].id, ok->id) << "the finished run made room";

  // Now each of the 200 runs awaits approval, so nothing can be dropped. The refusal must leave
  // the list as it was.
  auto full = f.runs().Submit("codex", f.Project(), "hi", "");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "run limit reached; finish or stop pending work");
  EXPECT_EQ(f.engine().Snapshot().runs.size(), 200u);
}

TEST(Approval, ReviewObjectAndFingerprintBinding) {
  RunsFixture f;
  // The model is set so that it can be changed later, between the review and the approval.
  f.Enable("codex", [](Provider& p) { p.model = "m1"; });
  auto run = f.runs().Submit("codex", f.Project(), "do <it> & more", "");
  ASSERT_TRUE(run.ok());
  auto review = f.runs().Approval(run->id);
  ASSERT_TRUE(review.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : review.value()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "project", "provider", "run"}));
  auto fp = f.Fingerprint(run->id);
  EXPECT_EQ(fp.size(), 64u);
  // Asking twice without a change must give the same value, or no approval could ever match its
  // review.
  EXPECT_EQ(fp, f.Fingerprint(run->id)) << "stable";
  EXPECT_NE(review->at("project").text.find(f.root()), std::string::npos);
  EXPECT_NE(review->at("run").text.find("do \\u003cit\\u003e \\u0026 more"), std::string::npos);

  // The snapshot binds the provider: a model change between review and approval.
  f.Enable("codex", [](Provider& p) { p.model = "m2"; });
  // The fingerprint was taken while the model was "m1". With "m2" the snapshot differs, so the old
  // value approves nothing.
  auto stale = f.runs().Approve(run->id, fp);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), "approval snapshot changed; review locally again");
  // An unknown run gets the same text as a changed snapshot.
  auto wrong = f.runs().Approve("nope", fp);
  EXPECT_EQ(wrong.error().text(), "approval snapshot changed; review locally again");
  // A new review gives a different fingerprint, and that one is accepted. The run then no longer
  // awaits approval, so asking for its review is refused.
  const auto fresh = f.Fingerprint(run->id);
  EXPECT_NE(fresh, fp);
  ASSERT_TRUE(f.runs().Approve(run->id, fresh).ok());
  auto again = f.runs().Approval(run->id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "run is not awaiting approval");
}

// The list is a reduced view: output is emptied and the approval removed, while the prompt stays.
// Find() shows that the stored run is unaffected.
TEST(Approval, RunListHidesOutputAndApproval) {
  RunsFixture f;
  f.Enable("codex");
  auto id = f.Start("codex", "print=10");
  auto done = f.WaitEnd(id);
  EXPECT_EQ(done.output, "abcdefghij");
  EXPECT_FALSE(done.approved_fingerprint.empty());
  auto list = f.runs().Runs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].output, "");
  EXPECT_EQ(list[0].approved_fingerprint, "");
  EXPECT_EQ(list[0].prompt, "print=10");
  // The two fields leave the JSON differently: the approval's key is missing altogether, while the
  // output's key stays with an empty string.
  auto text = json::Marshal(list);
  EXPECT_EQ(text.find("approved_fingerprint"), std::string::npos);
  EXPECT_NE(text.find("\"output\":\"\""), std::string::npos);
  EXPECT_EQ(f.Find(id)->output, "abcdefghij") << "the stored run keeps both";
}

// ---- execution ----

TEST(Execute, CodexAndClaudeGetTheirArgumentsFolderAndPrompt) {
  // The codex run is waited for before claude is started, so the records below have a definite
  // order: index 0 is codex and index 1 is claude.
  RunsFixture f;
  f.Enable("codex", [](Provider& p) {
    p.model = "m";
    p.effort = "high";
  });
  f.Enable("claude");
  auto codex = f.Start("codex", "hello codex");
  auto run = f.WaitEnd(codex);
  EXPECT_EQ(run.state, "ready_for_review");
  EXPECT_EQ(run.exit_code, 0);
  auto claude = f.Start("claude", "hello claude");
  EXPECT_EQ(f.WaitEnd(claude).state, "ready_for_review");

  auto recs = f.Records();
  ASSERT_EQ(recs.size(), 2u);
  std::vector<std::string> codex_argv = recs[0]["argv"];
  // The whole command line is compared, so order counts too. Model and effort come after the fixed
  // arguments, and the final "-" stays last. The claude provider has neither set, and its command
  // line has no trace of them.
  EXPECT_EQ(codex_argv, (std::vector<std::string>{f.platform().search_path + "/codex", "exec", "--json",
                                                  "--sandbox", "workspace-write", "-c",
                                                  "approval_policy=\"on-request\"", "--skip-git-repo-check",
                                                  "--model", "m", "-c", "model_reasoning_effort=\"high\"", "-"}));
  EXPECT_EQ(recs[0]["cwd"], f.root());
  // The prompt arrives on standard input with one newline added, not as an argument.
  EXPECT_EQ(recs[0]["stdin"], "hello codex\n");
  EXPECT_EQ(recs[0]["tty"], false);
  std::vector<std::string> claude_argv = recs[1]["argv"];
  EXPECT_EQ(claude_argv, (std::vector<std::string>{f.platform().search_path + "/claude", "--print",
                                                   "--output-format", "stream-json", "--verbose",
                                                   "--permission-mode", "default"}));
  EXPECT_EQ(recs[1]["stdin"], "hello claude\n");

  // A review turns "ready_for_review" into "completed". It works once, since the second call finds
  // a state it does not accept.
  ASSERT_TRUE(f.runs().Review(codex).ok());
  EXPECT_EQ(f.StateOf(codex), "completed");
  auto twice = f.runs().Review(codex);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "run is not ready for review");
}

// Exit 0 leads to review even if the agent wrote to standard error. Another status means "failed",
// keeps the code and appends the failure note.
TEST(Execute, ExitStatusDecidesTheOutcome) {
  RunsFixture f;
  f.Enable("codex");
  struct Case {
    std::string prompt, state;
    int exit_code;
    bool note;
  } cases[] = {
      {"exit=0 stderr", "ready_for_review", 0, false},
      {"exit=2", "failed", 2, true},
  };
  for (const auto& c : cases) {
    auto id = f.Start("codex", c.prompt);
    auto run = f.WaitEnd(id);
    EXPECT_EQ(run.state, c.state) << c.prompt;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.prompt;
    // The length is checked first. For output shorter than the note the subtraction would wrap
    // around to a huge position, and compare() would throw std::out_of_range.
    bool has_note = run.output.size() >= strlen(kFailureNote) &&
                    run.output.compare(run.output.size() - strlen(kFailureNote), std::string::npos, kFailureNote) == 0;
    EXPECT_EQ(has_note, c.note) << c.prompt;
  }
  EXPECT_EQ(f.Records()[0]["stdin"], "exit=0 stderr\n");
  // Runs are listed in the order they were submitted, so index 1 is the second case, the one that
  // failed.
  auto failed = f.runs().Runs()[1].id;
  auto review = f.runs().Review(failed);
  ASSERT_FALSE(review.ok());
  EXPECT_EQ(review.error().text(), "run is not ready for review");
}

TEST(Execute, OutputKeepsTheTailAndPagesByCursor) {
  RunsFixture f;
  f.Enable("codex");
  auto id = f.Start("codex", "print=70000 chunk=1000");
  auto run = f.WaitEnd(id);
  ASSERT_EQ(run.state, "ready_for_review");
  // Of 70000 bytes the last 65536 are kept, so the stored text begins at 70000 - 65536 = 4464 in
  // the full stream.
  EXPECT_EQ(run.output_offset, 4464);
  ASSERT_EQ(run.output.size(), 65536u);
  EXPECT_EQ(run.output, testing::AgentPattern(4464, 65536));

  // Cursor 0 lies before the first kept byte, so the reply starts at 4464 and is marked truncated.
  // It carries 32768 bytes, and the cursor for the next call is 4464 + 32768 = 37232.
  auto first = f.runs().Output(id, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->truncated);
  EXPECT_EQ(first->cursor, 37232);
  EXPECT_EQ(first->text, testing::AgentPattern(4464, 32768));
  EXPECT_EQ(first->state, "ready_for_review");
  EXPECT_FALSE(first->interactive);
  EXPECT_FALSE(first->resize_supported);
  // The second page continues where the first ended and reaches 37232 + 32768 = 70000. Nothing is
  // missing between them, so it is not truncated.
  auto second = f.runs().Output(id, first->cursor);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->truncated);
  EXPECT_EQ(second->cursor, 70000);
  EXPECT_EQ(second->text, testing::AgentPattern(37232, 32768));
  // A cursor beyond the end is no error. The text is empty and the cursor comes back as the real
  // end, 70000.
  auto end = f.runs().Output(id, 999999);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->text, "");
  EXPECT_EQ(end->cursor, 70000);
  auto unknown = f.runs().Output("nope", 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "unknown run");
}

// Output that is not valid UTF-8 is stored as the state file holds it, so a
// restart neither lengthens it past the bound nor shifts a resumed cursor.
TEST(Execute, InvalidOutputIsTheSameBeforeAndAfterARestart) {
  RunsFixture f;
  f.Enable("codex");
  // An invalid byte, two- and three-byte characters and ASCII, written seven
  // bytes at a time so characters are split across reads.
  auto id = f.Start("codex", "print=70000 chunk=7 pattern=ffc3a9e282ac41");
  auto run = f.WaitEnd(id);
  ASSERT_EQ(run.state, "ready_for_review");
  // The expected stream after repair: 70000 bytes are 10000 rounds of the seven-byte pattern. The
  // invalid byte becomes the three-byte replacement character, so each round grows to nine bytes
  // and the stream to 90000. The literal is split before "A" because the hex escape would
  // otherwise take it in as a digit.
  std::string stream;
  for (int i = 0; i < 10000; i++) stream += "\xef\xbf\xbd\xc3\xa9\xe2\x82\xac" "A";
  // The size is a range because the cut must not split a character. Keeping exactly 65536 of 90000
  // bytes would start at 24464, two bytes into a replacement character, so slightly less is kept.
  EXPECT_LE(run.output.size(), 65536u);
  EXPECT_GE(run.output.size(), 65533u);
  // The offset counts bytes of the repaired stream, not the bytes the agent wrote.
  EXPECT_EQ(run.output_offset, static_cast<int64_t>(stream.size() - run.output.size()));
  EXPECT_EQ(run.output, stream.substr(static_cast<size_t>(run.output_offset)));
  const int64_t cursor = run.output_offset + 1000;
  auto before = f.runs().Output(id, cursor);
  ASSERT_TRUE(before.ok());

  // The first engine is closed before another one opens the same directory, so that the second
  // starts from the saved state.
  f.engine().Close();
  auto restarted = Engine::New(Store(f.fixture().dir()));
  ASSERT_TRUE(restarted.ok()) << restarted.error().text();
  State after = restarted.value()->Snapshot();
  auto* again = FindRun(after, id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->output, run.output);
  EXPECT_EQ(again->output_offset, run.output_offset);
  // The same cursor on the reloaded run must give the same page. A client that resumes after the
  // restart then neither misses nor repeats text.
  auto slice = runs::Slice(*again, cursor);
  EXPECT_EQ(slice.text, before->text);
  EXPECT_EQ(slice.cursor, before->cursor);
}

// With the fixture's settings one run is active at a time. The second waits as "queued" and starts
// when the first has ended, without a further call.
TEST(Execute, ConcurrencyLimitQueuesTheYoungerRun) {
  RunsFixture f;
  f.Enable("codex");
  auto a = f.Start("codex", "sleep=3000");
  auto b = f.Start("codex", "sleep=10");
  EXPECT_EQ(f.StateOf(a), "active");
  EXPECT_EQ(f.StateOf(b), "queued");
  f.WaitEnd(a);
  auto rb = f.WaitEnd(b);
  EXPECT_EQ(rb.state, "ready_for_review");
  EXPECT_EQ(f.Records().size(), 2u);

  // Raising the limit starts queued runs at once.
  auto c = f.Start("codex", "sleep=30000");
  auto d = f.Start("codex", "sleep=10");
  EXPECT_EQ(f.StateOf(d), "queued");
  // The first of this pair sleeps for thirty seconds, so the second can be ready within fifteen
  // only if the new limit takes effect while the first is still running.
  f.Configure([](Settings& s) { s.concurrency = 2; });
  EXPECT_TRUE(f.WaitState(d, "ready_for_review", 15s)) << "started beside the first";
  EXPECT_EQ(f.StateOf(c), "active");
  ASSERT_TRUE(f.runs().Stop(c).ok());
}

TEST(Execute, QueuedRunWhoseSnapshotChangedWaitsForApprovalAgain) {
  RunsFixture f;
  f.Enable("codex");
  auto a = f.Start("codex", "sleep=5000");
  auto b = f.Start("codex", "hi");
  ASSERT_EQ(f.StateOf(b), "queued");
  EXPECT_FALSE(f.Find(b)->approved_fingerprint.empty());
  // The timeout is part of every run's snapshot.
  f.Configure([](Settings& s) { s.timeout_minutes = 30; });
  // Waits until the first agent has left its record. The count of one further down then means that
  // this agent ran and the other did not. Stopping too early could leave no record at all.
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 1; }));
  // Stopping the first run frees the slot. The queued run is then looked at again, and its
  // approval no longer fits the changed timeout.
  ASSERT_TRUE(f.runs().Stop(a).ok());
  EXPECT_TRUE(f.WaitState(b, "awaiting_approval", 20s));
  auto rb = f.Find(b).value();
  // The old approval is cleared with the state, so a new fingerprint is needed before the run can
  // go on.
  EXPECT_EQ(rb.approved_fingerprint, "");
  EXPECT_EQ(rb.updated_at, f.fixture().Now());
  f.WaitEnd(a);
  EXPECT_EQ(f.Records().size(), 1u) << "the changed run was not started";
  // A fresh review binds the new snapshot.
  ASSERT_TRUE(f.runs().Approve(b, f.Fingerprint(b)).ok());
  EXPECT_EQ(f.WaitEnd(b).state, "ready_for_review");
}

// The provider is switched off before the fingerprint is taken, so the approval itself matches and
// succeeds. The refusal comes at the start of the run: "failed", -1, and the note as the entire
// output, with no agent record.
TEST(Execute, DisabledAtApprovalFailsWithoutAProcess) {
  RunsFixture f;
  f.Enable("codex");
  auto run = f.runs().Submit("codex", f.Project(), "hi", "");
  ASSERT_TRUE(run.ok());
  f.Configure([](Settings& s) { s.providers[0].enabled = false; });
  ASSERT_TRUE(f.runs().Approve(run->id, f.Fingerprint(run->id)).ok());
  auto r = f.WaitEnd(run->id);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, kFailureNote);
  EXPECT_TRUE(f.Records().empty());
}

TEST(Execute, TimeoutTerminatesThenKills) {
  RunsFixture f;
  f.Configure([](Settings& s) { s.timeout_minutes = 1; });
  f.Enable("codex");
  // One "minute" is shortened to `unit`. The SIGKILL comes two seconds after
  // the SIGTERM, so an end before unit + 2 s was the SIGTERM's doing. The
  // agent that ignores SIGTERM gets a unit long enough to have started (and
  // begun ignoring) before the SIGTERM, even on a slow machine.
  struct Case {
    std::string prompt;
    std::chrono::milliseconds unit;
    double min_s, max_s;
  } cases[] = {
      {"sleep=20000", 500ms, 0.45, 2.4},
      {"ignore-term sleep=20000", 3000ms, 4.9, 60},
  };
  // The number of agents started so far. Records add up over both cases, so the second case waits
  // for two.
  size_t started = 0;
  for (const auto& c : cases) {
    // The unit is set before the run starts. In the second case the SIGTERM falls at 3 seconds and
    // the SIGKILL at 5, hence the lower bound of 4.9. In the first case 0.5 + 2 = 2.5 lies above
    // the upper bound of 2.4.
    f.fixture().run_timeout_unit = std::chrono::nanoseconds(c.unit).count();
    auto t0 = Clock::now();
    auto id = f.Start("codex", c.prompt);
    started++;
    if (c.prompt.find("ignore-term") != std::string::npos) {
      EXPECT_TRUE(WaitFor([&] { return f.Records().size() == started; }, c.unit)) << "started before the SIGTERM";
    }
    auto r = f.WaitEnd(id, 60s);
    double took = testing::SecondsSince(t0);
    EXPECT_EQ(r.state, "failed") << c.prompt;
    EXPECT_EQ(r.exit_code, -1) << c.prompt;
    EXPECT_GE(took, c.min_s) << c.prompt;
    EXPECT_LT(took, c.max_s) << c.prompt;
  }
}

// The agent's child keeps the output open for thirty seconds. The run has to end before that,
// within twenty, and counts as failed with -1. What the agent printed before the cut is kept at
// the front of the output.
TEST(Execute, LeftoverChildHoldingOutputIsCutAfterGrace) {
  RunsFixture f;
  f.Enable("codex");
  auto t0 = Clock::now();
  auto id = f.Start("codex", "grandchild=30000 print=5");
  auto r = f.WaitEnd(id, 25s);
  EXPECT_LT(testing::SecondsSince(t0), 20.0);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output.substr(0, 5), "abcde");
}

// ---- stop, shutdown, revocation ----

TEST(Stop, StatesAndTexts) {
  RunsFixture f;
  f.Enable("codex");
  auto waiting = f.runs().Submit("codex", f.Project(), "hi", "");
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(f.runs().Stop(waiting->id).ok());
  EXPECT_EQ(f.StateOf(waiting->id), "stopped");
  // A run that was merely waiting has no exit code, which is different from the -1 of a process
  // that was ended.
  EXPECT_FALSE(f.Find(waiting->id)->exit_code.has_value()) << "no process was involved";

  auto active = f.Start("codex", "ignore-term sleep=30000");
  ASSERT_EQ(f.StateOf(active), "active");
  // The agent's process id comes from its record, so the record must exist before the stop. By
  // then the agent is running and can be checked with signal 0.
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 1; }));
  const pid_t agent = static_cast<pid_t>(f.Records()[0]["pid"].get<int64_t>());
  ASSERT_TRUE(f.runs().Stop(active).ok());
  // Stop did not wait for the agent, which ignores SIGTERM for two seconds.
  EXPECT_EQ(kill(agent, 0), 0) << "stop does not wait for the process";
  EXPECT_EQ(f.StateOf(active), "stopped");
  // The state was already "stopped", so this wait is for the process. Its end adds the exit code
  // and the note but must not turn the state into "failed".
  auto r = f.WaitEnd(active, 20s);
  EXPECT_EQ(r.state, "stopped") << "the end of the process keeps the stop";
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_NE(r.output.find(kFailureNote), std::string::npos);

  // Stopping is not repeatable: a second stop is refused, both for the run that had a process and
  // for the one that did not.
  struct Case {
    std::string id, error;
  } cases[] = {{"nope", "unknown run"}, {active, "run already finished"}, {waiting->id, "run already finished"}};
  for (const auto& c : cases) {
    auto st = f.runs().Stop(c.id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(Stop, StoppedQueuedRunNeverStarts) {
  RunsFixture f;
  f.Enable("codex");
  auto a = f.Start("codex", "sleep=400");
  auto b = f.Start("codex", "hi");
  ASSERT_TRUE(f.runs().Stop(b).ok());
  f.WaitEnd(a);
  // The first run's end frees the slot. The pause gives a wrongly started second agent time to
  // leave a record that the count would show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.StateOf(b), "stopped");
  EXPECT_EQ(f.Records().size(), 1u);
}

TEST(Stop, CloseInterruptsActiveRunsAndKeepsQueuedOnes) {
  RunsFixture f;
  f.Enable("codex");
  auto a = f.Start("codex", "sleep=30000");
  auto b = f.Start("codex", "hi");
  // Without this wait the engine might close before the agent exists, and there would be no
  // process id to follow.
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 1; }));
  auto pid = f.Records()[0]["pid"].get<int>();
  f.engine().Close();
  // Read from disk, as a later start would find it: the active run is marked "interrupted", while
  // the queued one keeps its state and can still be run.
  auto disk = Store(f.fixture().dir()).Load();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->runs[0].state, "interrupted");
  EXPECT_EQ(disk->runs[1].state, "queued");
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(pid); }, 20s));
  // The memory of the closed engine agrees with the disk. The freed slot must not start the queued
  // run during the shutdown.
  auto r = f.WaitEnd(a);
  EXPECT_EQ(r.state, "interrupted");
  EXPECT_EQ(f.StateOf(b), "queued") << "nothing starts once closing";
}

// Covers the pending states side by side: active, queued and awaiting approval. A run that was
// stopped earlier is there as well, so the disconnect also meets one that is already finished.
TEST(Stop, RevocationStopsEveryPendingRun) {
  RunsFixture f;
  f.Enable("codex");
  auto active = f.Start("codex", "sleep=30000");
  auto queued = f.Start("codex", "hi");
  auto waiting = f.runs().Submit("codex", f.Project(), "hi", "");
  ASSERT_TRUE(waiting.ok());
  auto done = f.Start("codex", "hi");
  ASSERT_TRUE(f.runs().Stop(done).ok());
  ASSERT_TRUE(f.engine().Disconnect(Context::Background()).ok());
  // The approval goes too, so that no earlier consent outlives the connection.
  for (const auto& id : {active, queued, waiting->id}) {
    EXPECT_EQ(f.StateOf(id), "stopped") << id;
    EXPECT_EQ(f.Find(id)->approved_fingerprint, "") << id;
  }
  // The disconnect set the state at once. The exit code follows with the end of the agent and
  // leaves the state alone.
  auto r = f.WaitEnd(active, 20s);
  EXPECT_EQ(r.state, "stopped");
  EXPECT_EQ(r.exit_code, -1);
}

// ---- follow-ups ----

TEST(FollowUp, CarriesTheParentAndItsRules) {
  // The parent fails on purpose, with exit 4: a follow-up needs a finished parent, not a
  // successful one.
  RunsFixture f;
  f.Enable("codex");
  f.Enable("claude");
  auto parent = f.Start("codex", "print=3 exit=4");
  ASSERT_EQ(f.WaitEnd(parent).state, "failed");
  auto child = f.runs().Submit("codex", f.Project(), "next", parent);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ(child->parent_id, parent);
  // The child's prompt is built from the parent's prompt, its stored output and the new request.
  // The output is "abc" plus the failure note, since the parent printed three characters and
  // failed.
  EXPECT_EQ(child->prompt, std::string("Follow-up to the previous request:\nprint=3 exit=4\nPrevious terminal output "
                                       "(bounded):\nabc") +
                               kFailureNote + "\nNew request:\nnext");
  // The agent obeys only the new request.
  ASSERT_TRUE(f.runs().Approve(child->id, f.Fingerprint(child->id)).ok());
  // The parent's text contains "exit=4". Had the agent acted on it, this run would have failed as
  // well.
  EXPECT_EQ(f.WaitEnd(child->id).state, "ready_for_review");

  auto pending = f.runs().Submit("codex", f.Project(), "x", "");
  ASSERT_TRUE(pending.ok());
  std::string other_project;
  {
    // The directory is removed at the end of this block, but the project stays registered. The
    // refusal below still names the parent rule and not the folder.
    TempDir d;
    auto p = f.runs().AddProject("other", d.path());
    ASSERT_TRUE(p.ok());
    other_project = p->id;
  }
  // One broken condition at a time: a parent that is not finished, another provider, another
  // project.
  struct Case {
    std::string provider, project, parent;
  } refused[] = {{"codex", f.Project(), pending->id}, {"claude", f.Project(), parent}, {"codex", other_project, parent}};
  for (const auto& c : refused) {
    auto r = f.runs().Submit(c.provider, c.project, "x", c.parent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "follow-up requires a finished run in this project/provider");
  }
  // The trailing spaces lengthen the parent's prompt without giving the agent anything to do. With
  // 65536 bytes of output, about 1000 of prompt and 24000 of new request, the combined text
  // exceeds 90000 bytes, although the new request alone is within its limit.
  auto big = f.Start("codex", "print=65536" + std::string(1000, ' '));
  f.WaitEnd(big);
  auto too_long = f.runs().Submit("codex", f.Project(), std::string(24000, 'x'), big);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text(), "follow-up context exceeds limit");
}

// ---- terminal ----

TEST(Terminal, InteractiveRunEchoesInputThroughThePseudoTerminal) {
  // An adapter with its own command line. The placeholder {{model}} is replaced by the provider's
  // model, which is not set here, so the agent sees "model=" with nothing after it.
  RunsFixture f;
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.args = {"--fake-echo", "model={{model}}"};
    p.interactive = true;
  });
  auto id = f.Start("cli", "hello");
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 1; }));
  auto rec = f.Records()[0];
  EXPECT_EQ(rec["tty"], true);
  EXPECT_EQ(rec["stdin"], "hello\n");
  EXPECT_EQ(rec["argv"], json::Json::array({f.Cli(), "--fake-echo", "model="}));
  EXPECT_EQ(rec["cwd"], f.root());
  auto out = f.runs().Output(id, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->interactive);

  // Input() returning ok means that the text was accepted. That it arrived is shown by the agent's
  // echo, which is waited for.
  ASSERT_TRUE(f.runs().Input(id, "typed line\n").ok());
  EXPECT_TRUE(WaitFor([&] { return f.Printed(id).find("echo: typed line") != std::string::npos; }, 30s))
      << f.Printed(id);
  // The line "quit" ends the agent with status 0, so the run is ready for review. Input after that
  // is refused with the same text as for a run that was never interactive.
  ASSERT_TRUE(f.runs().Input(id, "quit\n").ok());
  auto r = f.WaitEnd(id);
  EXPECT_EQ(r.state, "ready_for_review");
  EXPECT_EQ(r.exit_code, 0);
  auto late = f.runs().Input(id, "x");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "terminal input requires a locally approved interactive adapter");
}

// The approved prompt reaches an interactive agent byte for byte: a line
// far longer than the terminal's line buffer, and control bytes that would
// act as keys (interrupt, end of file, erase, kill line, suspend, quit,
// literal next, flow control, carriage return). Typing afterwards is edited
// by the terminal as usual.
TEST(Terminal, InteractivePromptArrivesExactly) {
  RunsFixture f;
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.args = {"--fake-echo"};
    p.interactive = true;
  });
  const std::string keys = "\x03\x04\x15\x17\x7f\x1a\x1c\x16\x12\x13\x11\x0f\x08\x1b\t\r\x19\x14";
  std::string prompt;
  while (prompt.size() < 20000 - keys.size()) prompt += "word" + std::to_string(prompt.size()) + " ";
  // The loop overshoots by part of a word, so the text is cut to leave exact room for the keys,
  // and the total is 20000 bytes.
  prompt.resize(20000 - keys.size());
  // Placed in the middle, so that ordinary text stands on both sides. A key that erased or flushed
  // earlier input, or ended it early, would then change what arrives.
  prompt.insert(prompt.size() / 2, keys);
  ASSERT_EQ(prompt.size(), 20000u);
  auto id = f.Start("cli", prompt);
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 1; })) << f.Printed(id);
  auto rec = f.Records()[0];
  EXPECT_EQ(rec["tty"], true);
  // Compared as a plain condition, so that a failure prints the received length and not two texts
  // of 20000 bytes.
  EXPECT_TRUE(rec["stdin"] == prompt + "\n") << "the agent got " << rec["stdin"].get<std::string>().size() << " bytes";
  EXPECT_EQ(f.StateOf(id), "active");

  // DEL erases the character before it, as typing in a terminal does.
  ASSERT_TRUE(f.runs().Input(id, "ab\x7f" "c\n").ok());
  // The agent's newline shows up as carriage return and line feed, the usual output translation of
  // a terminal. The echo has "ac", so the terminal removed the "b" before the agent read the line.
  EXPECT_TRUE(WaitFor([&] { return f.Printed(id).find("echo: ac\r\n") != std::string::npos; }, 30s)) << f.Printed(id);
  ASSERT_TRUE(f.runs().Input(id, "quit\n").ok());
  auto r = f.WaitEnd(id);
  EXPECT_EQ(r.state, "ready_for_review");
}

// Where the wrapper cannot pass input raw (the BSD script), what the line
// editing would change is refused before approval, with a clear text; what
// it hands on unchanged still runs and arrives exactly.
TEST(Terminal, PromptsTheLineEditingWouldChangeAreRefusedBeforeApproval) {
  // The limit is met from both sides: a line of 1000 bytes is refused and one of 999 passes, which
  // leaves room for the line end. The last line counts as well, although the prompt has no newline
  // after it. Tabs and multi-byte characters are allowed.
  RunsFixture f(std::nullopt, "", "/tmp", /*raw_input=*/false);
  const std::string kText = "interactive prompt must have lines of at most 1000 bytes without control characters";
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.interactive = true;
  });
  struct Case {
    std::string name, prompt;
    bool ok;
  } cases[] = {
      {"interrupt key", "a\x03" "b", false},
      {"end of file key", "a\x04", false},
      {"carriage return", "a\rb", false},
      {"delete", "a\x7f", false},
      {"escape", "a\x1b[A", false},
      {"long line", std::string(1000, 'x'), false},
      {"long last line", "short\n" + std::string(1000, 'x'), false},
      {"tabs and lines", "a\tb\n" + std::string(999, 'x') + "\n" + std::string(999, 'y'), true},
      {"wide characters", "\xe2\x82\xac\xc3\xa9 done", true},
  };
  for (const auto& c : cases) {
    auto r = f.runs().Submit("cli", f.Project(), c.prompt, "");
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), kText) << c.name;
    }
  }
  // A provider made interactive after the request: refused at approval.
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.interactive = false;
  });
  // The same kind of prompt that was refused above is accepted while the provider is not
  // interactive, as no terminal is involved.
  auto plain = f.runs().Submit("cli", f.Project(), "a\x03", "");
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.interactive = true;
  });
  // The fingerprint is taken after the switch, so it is current and the approval is refused for
  // the prompt itself. The run goes on awaiting approval and does not become "failed".
  auto approved = f.runs().Approve(plain->id, f.Fingerprint(plain->id));
  ASSERT_FALSE(approved.ok());
  EXPECT_EQ(approved.error().text(), kText);
  EXPECT_EQ(f.StateOf(plain->id), "awaiting_approval");
  // A prompt the terminal passes unchanged arrives exactly.
  const std::string safe = std::string(990, 'z') + "\tend";
  auto id = f.Start("cli", safe);
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 1; })) << f.Printed(id);
  // The prompt has 994 bytes and a tab, within the limit, and only the usual newline is added to
  // it.
  EXPECT_TRUE(f.Records()[0]["stdin"] == safe + "\n");
  f.WaitEnd(id);
}

// Inside the terminal the agent leads a session of its own, out of reach of
// the signals to the wrapper's group. Stop and timeout still reach it and
// what it started there, even a process in a group of its own that ignores
// SIGTERM and SIGHUP.
TEST(Terminal, StopAndTimeoutReachTheAgentsSession) {
  RunsFixture f;
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    // The agent reads nothing, ignores SIGTERM and starts a second process. Both would last sixty
    // seconds, longer than the waits below, so their disappearance cannot be their own normal end.
    p.args = {"--fake-no-read", "--fake-ignore-term", "--fake-orphan=60000", "--fake-sleep=60000"};
    p.interactive = true;
  });
  auto stopped = f.Start("cli", "x");
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 1; }));
  const pid_t agent = f.Records()[0]["pid"].get<int>();
  // The orphan's process id is taken from the record, as the test is not its parent and has no
  // other way to find it.
  const pid_t orphan = f.Records()[0]["orphan"].get<int>();
  ASSERT_TRUE(f.runs().Stop(stopped).ok());
  EXPECT_EQ(f.WaitEnd(stopped, 30s).state, "stopped");
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(agent) && !testing::ProcessRunning(orphan); }, 15s))
      << "left behind by the stop";

  // Long enough for the agent to have started its orphan before the timeout.
  f.fixture().run_timeout_unit = 3 * kSecond;
  // One "minute" is now three seconds long, so the second run times out after three seconds. The
  // first run is already over and is not affected.
  f.Configure([](Settings& s) { s.timeout_minutes = 1; });
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.args = {"--fake-no-read", "--fake-ignore-term", "--fake-orphan=60000", "--fake-sleep=60000"};
    p.interactive = true;
  });
  auto timed_out = f.Start("cli", "x");
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 2; }, 3s)) << "started before the timeout";
  // Records add up over both runs, so index 1 belongs to the second agent.
  const pid_t orphan2 = f.Records()[1]["orphan"].get<int>();
  // A timeout ends as "failed", where the stop above ended as "stopped". The process must be gone
  // in either case.
  EXPECT_EQ(f.WaitEnd(timed_out, 30s).state, "failed");
  EXPECT_TRUE(WaitFor([&] { return !testing::ProcessRunning(orphan2); }, 15s)) << "left behind by the timeout";
}

TEST(Terminal, ExitStatusPassesThroughTheWrapper) {
  // The agent runs inside a wrapper that provides the terminal. The wrapper's status has to be the
  // agent's: 5 must arrive as 5, not as 0 or -1.
  RunsFixture f;
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.interactive = true;
  });
  auto id = f.Start("cli", "exit=5");
  auto r = f.WaitEnd(id);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.exit_code, 5);
}

// The unknown run with an oversized text gets the length error, so the text is checked before the
// run. With a valid text, an unknown run and an active one without a terminal give the same
// answer.
TEST(Terminal, InputRefusals) {
  RunsFixture f;
  f.Enable("codex");
  auto id = f.Start("codex", "sleep=3000");
  struct Case {
    std::string id, text, error;
  } cases[] = {
      {"nope", std::string(4097, 'x'), "terminal input must be 1–4096 bytes"},
      {id, "", "terminal input must be 1–4096 bytes"},
      {id, std::string("a\0b", 3), "terminal input must be 1–4096 bytes"},
      {id, "x", "terminal input requires a locally approved interactive adapter"},
      {"nope", "x", "terminal input requires a locally approved interactive adapter"},
  };
  for (const auto& c : cases) {
    auto st = f.runs().Input(c.id, c.text);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  ASSERT_TRUE(f.runs().Stop(id).ok());
}

// An agent that never reads its terminal, fed a prompt larger than any pipe
// buffer and then more typing: input, stop, status and shutdown all proceed.
TEST(Terminal, UnreadInputNeverBlocksTheEngine) {
  RunsFixture f;
  // A follow-up carries the parent's prompt and output: about 86 KB, more
  // than a pipe holds.
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    // The first run is not interactive and prints as much as a run's output can keep, to serve as
    // material for the follow-up.
    p.args = {"--fake-print=65536"};
  });
  auto parent = f.Start("cli", "p");
  ASSERT_EQ(f.WaitEnd(parent).output.size(), 65536u);
  // The same provider is configured anew, now interactive and not reading. The name has to stay,
  // because a follow-up must use its parent's provider.
  f.Enable("cli", [&](Provider& p) {
    p.executable = f.Cli();
    p.args = {"--fake-no-read", "--fake-sleep=30000"};
    p.interactive = true;
  });
  auto id = f.Start("cli", std::string(20000, 'q'), parent);
  // The sum is 20000 bytes of request plus 65536 of output, with the headings on top. It shows
  // that the parent's output was not cut down on the way.
  ASSERT_GT(f.Find(id)->prompt.size(), 85000u);
  ASSERT_TRUE(WaitFor([&] { return f.Records().size() == 2; }));
  auto t0 = Clock::now();
  Status last;
  // At most 400 * 4096 bytes, about 1.6 MB, are offered. The loop ends at the first refusal, and
  // such a refusal must come, or the check for a bounded queue fails.
  for (int i = 0; i < 400 && last.ok(); i++) last = f.runs().Input(id, std::string(4096, 'k'));
  EXPECT_LT(testing::SecondsSince(t0), 10.0) << "input is queued, never written under a lock";
  EXPECT_FALSE(last.ok()) << "the queue is bounded";
  // The result is not looked at. The call just has to return while the input queue is full.
  f.engine().StatusObject();
  // Timed anew from here. The agent would sleep for thirty seconds, so an end within twenty shows
  // that the unread input does not hold up the stop.
  t0 = Clock::now();
  ASSERT_TRUE(f.runs().Stop(id).ok());
  auto r = f.WaitEnd(id, 25s);
  EXPECT_LT(testing::SecondsSince(t0), 20.0);
  EXPECT_EQ(r.state, "stopped");
  EXPECT_EQ(r.exit_code, -1);
}

}  // namespace
}  // namespace sorvane::runs_engine_test
