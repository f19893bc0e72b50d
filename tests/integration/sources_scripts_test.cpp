// The real JXA scripts run through the osascript stand-in, which evaluates
// the exact script text against a model of the applications built from the
// fixtures in tests/fixtures/jxa: collections, windows, cuts and truncation
// of each source, and every way the child can fail.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/sources/reader.h"
#include "support/testutil.h"

namespace sorvane::sources::sources_scripts_test {
namespace {

using namespace std::chrono_literals;

// Runs the metadata reader against a program that stands in for osascript and takes its
// instructions from environment variables. Most tests call Read, which sets those variables for
// the length of one child process, and then compare whole records or the text that Outcome makes
// of the result. Tests about cancelling, deadlines and endless output call the reader directly,
// because they need to hold its context. The constants below are the exact messages a person would
// see.
const std::string kStandIn = std::string(SORVANE_SOURCE_DIR) + "/tests/fakes/osascript/osascript";
// Covers every child that gives no complete output: a failing exit status, too much output, a
// program that cannot be started, a cancelled context or an expired deadline.
const char* kUnfinished =
    "The native metadata read did not finish. Check this app and its macOS permissions, then retry on this Mac.";
// Expected only for the error codes listed as denied in ApplicationErrorCodes. Other application
// errors give kAppFailed.
const char* kDenied =
    "macOS denied native access. Allow the sorvane or its terminal in Privacy & Security → Automation and the "
    "source's app permissions, then retry.";
const char* kAppFailed = "The native app could not read metadata. Check the app and its macOS permissions, then retry.";
const char* kUnsupported = "The native app returned an unsupported metadata format";

std::string Fixture(const std::string& name) { return std::string(SORVANE_SOURCE_DIR) + "/tests/fixtures/jxa/" + name; }

using testing::ScopedEnv;

// One read through the stand-in. `fixture` names a file in tests/fixtures/jxa
// ("" for none); `mode` is the stand-in's failure mode ("" for none). The
// deadline is generous: these reads must end by themselves.
Result<NativeMetadataResult> Read(const std::string& id, const std::string& fixture, const std::string& mode = "",
                                  const std::string& program = kStandIn) {
  // An empty name becomes nullopt. Passed through Fixture it would name the fixture directory
  // itself. Both guards live until the reader has returned, so the child sees their values.
  ScopedEnv f("OSASCRIPT_FIXTURE", fixture.empty() ? std::nullopt : std::optional(Fixture(fixture)));
  ScopedEnv m("OSASCRIPT_MODE", mode.empty() ? std::nullopt : std::optional(mode));
  return ReadNativeMetadata(Context::WithTimeout(Context::Background(), 60s), program, id, "");
}

// Joins state and message into one string, as in "unavailable: ...", so one comparison checks both
// and a failure prints both.
template <class T>
std::string Outcome(const Result<T>& r) {
  if (r.ok()) return "ok";
  return NativeReadState(r.error()) + ": " + r.error().text();
}

// Keeps the order of the records, so comparing the lists checks the order as well as the
// selection.
std::vector<std::string> IDs(const NativeMetadataResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.records) out.push_back(m.id);
  return out;
}

TEST(SourceScripts, CalendarReadsTheWindowAndCutsNames) {
  auto r = Read("apple-calendar", "calendar_window.json");
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_FALSE(r->truncated);
  // The 256-character id is the longest one expected here, and the same value is checked again in
  // the full record below.
  ASSERT_EQ(IDs(r.value()), (std::vector<std::string>{"ev-6-days-ago", "ev-in-30-days", std::string(256, 'u')}));
  const std::string project = "Project calendar with a rather long name that goes";  // the first 50 of 80
  // The fields are id, title, calendar, start, end, due, modified and completed. A field that a
  // source does not supply stays empty, and completed stays nullopt for everything but reminders.
  EXPECT_EQ(r->records[0], (NativeMetadata{"ev-6-days-ago", "Six days ago", project, "2024-05-09T12:00:00.000Z",
                                           "2024-05-09T13:00:00.000Z", "", "", std::nullopt}));
  std::string planning;
  // Ten times 19 characters make 190, well past the limit of 120, so the expected title ends
  // inside a word, at "Quarte".
  for (int i = 0; i < 10; i++) planning += "Quarterly planning ";
  EXPECT_EQ(r->records[1], (NativeMetadata{"ev-in-30-days", planning.substr(0, 120), project,
                                           "2024-06-14T12:00:00.000Z", "", "", "", std::nullopt}));
  EXPECT_EQ(r->records[2], (NativeMetadata{std::string(256, 'u'), "", "Home", "2024-05-15T14:00:00.000Z",
                                           "2024-05-15T15:00:00.000Z", "", "", std::nullopt}));
}

// "Seven days ago" and "in 31 days" are calendar days on the local clock: on
// the day clocks move forward they are not 168 and 744 hours.
TEST(SourceScripts, CalendarWindowCountsLocalCalendarDays) {
  // The zone has to be set before the child starts, since the child works out the window. A day on
  // which clocks move forward has 23 hours, so seven calendar days across it last 167 hours and 31
  // days last 743.
  ScopedEnv tz("TZ", "Europe/Berlin");
  auto r = Read("apple-calendar", "calendar_dst.json");
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_EQ(IDs(r.value()), (std::vector<std::string>{"just-after-the-start", "just-before-the-end"}));
}

TEST(SourceScripts, CalendarTruncation) {
  // The last two cases return the same number of rows with the same last id, so only the flag
  // tells a complete result from one that left a calendar unread.
  struct Case {
    std::string fixture;
    size_t records;
    bool truncated;
    std::string last;
  } cases[] = {
      // More than 32 calendars, even though every event fits.
      {"calendar_33.json", 32, true, "calendar-32-event"},
      // An event met with 100 rows already held.
      {"calendar_overflow.json", 100, true, "second-40"},
      // 100 rows from the last calendar: nothing was left out.
      {"calendar_exact.json", 100, false, "second-50"},
      // 100 rows with a calendar still unread.
      {"calendar_remaining.json", 100, true, "second-50"},
  };
  for (const auto& c : cases) {
    auto r = Read("apple-calendar", c.fixture);
    ASSERT_TRUE(r.ok()) << c.fixture << ": " << Outcome(r);
    EXPECT_EQ(r->records.size(), c.records) << c.fixture;
    EXPECT_EQ(r->truncated, c.truncated) << c.fixture;
    EXPECT_EQ(r->records.items().back().id, c.last) << c.fixture;
  }
}

TEST(SourceScripts, RemindersReadOnlyOpenOnes) {
  auto r = Read("apple-reminders", "reminders.json");
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_TRUE(r->truncated);  // 112 open
  ASSERT_EQ(r->records.size(), 100u);
  std::string digits;
  // Twelve times ten digits make exactly 120 characters, the most a title may hold.
  for (int i = 0; i < 12; i++) digits += "0123456789";
  EXPECT_EQ(r->records[0], (NativeMetadata{"x-apple-reminder://long-title", digits, "", "", "",
                                           "2024-06-01T06:00:00.000Z", "2024-05-01T09:30:00.000Z", false}));
  EXPECT_EQ(r->records[1], (NativeMetadata{"x-apple-reminder://no-dates", "Undated", "", "", "", "", "", false}));
  EXPECT_EQ(r->records[2].id, "x-apple-reminder://open-1");
  EXPECT_EQ(r->records[2].due_at, "2024-05-16T12:00:00.000Z");
  // Two special reminders come first and open-1 has index 2, so index 99 is open-98. The remaining
  // open ones, 12 of 112, are what sets the truncated flag.
  EXPECT_EQ(r->records[99].id, "x-apple-reminder://open-98");
  for (const auto& m : r->records) {
    EXPECT_EQ(m.id.find("done"), std::string::npos) << m.id;
    // The value must be present and false. A missing value would not do, as nullopt is what the
    // other sources report.
    EXPECT_EQ(m.completed, std::optional<bool>(false)) << m.id;
  }

  auto few = Read("apple-reminders", "reminders_few.json");
  ASSERT_TRUE(few.ok()) << Outcome(few);
  EXPECT_FALSE(few->truncated);
  EXPECT_EQ(IDs(few.value()), (std::vector<std::string>{"x-apple-reminder://a", "x-apple-reminder://c"}));
}

TEST(SourceScripts, NotesStopAtOneHundred) {
  // Both fixtures yield 100 records, and only the one with more notes is marked as truncated. The
  // second modification time also shows that milliseconds are kept.
  struct Case {
    std::string fixture;
    bool truncated;
    std::string modified;
  } cases[] = {
      {"notes_250.json", true, "2024-05-12T12:00:00.000Z"},
      {"notes_100.json", false, "2024-05-01T09:30:00.250Z"},
  };
  for (const auto& c : cases) {
    auto r = Read("apple-notes", c.fixture);
    ASSERT_TRUE(r.ok()) << c.fixture << ": " << Outcome(r);
    EXPECT_EQ(r->truncated, c.truncated) << c.fixture;
    ASSERT_EQ(r->records.size(), 100u) << c.fixture;
    EXPECT_EQ(r->records[0], (NativeMetadata{"x-coredata://6A1B2C3D/ICNote/p1", "Note 1", "", "", "", "", c.modified,
                                             std::nullopt}))
        << c.fixture;
    EXPECT_EQ(r->records[99].id, "x-coredata://6A1B2C3D/ICNote/p100") << c.fixture;
  }
}

// Names are cut to 120 of the script language's characters, never inside a
// surrogate pair, and a lone surrogate becomes U+FFFD.
TEST(SourceScripts, ContactNamesAreCutAtWholeCharacters) {
  auto r = Read("apple-contacts", "contacts.json");
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_FALSE(r->truncated);
  ASSERT_EQ(r->records.size(), 5u);
  std::string long_name;
  // Each part has 45 characters, so three make 135 and the name is cut to 120.
  for (int i = 0; i < 3; i++) long_name += "Bartholomew Alexander Montgomery-Fitzwilliam ";
  std::string cjk;
  // 24 times five characters make 120, which is 360 bytes in UTF-8. The name comes back whole, so
  // the limit counts characters and not bytes.
  for (int i = 0; i < 24; i++) cjk += "张伟的笔记";
  EXPECT_EQ(r->records[0], (NativeMetadata{"A1B2C3D4-0001:ABPerson", long_name.substr(0, 120), "", "", "", "",
                                           "2024-04-30T22:15:00.000Z", std::nullopt}));
  // One short of the limit: a surrogate pair that would cross the 120th place is dropped whole.
  EXPECT_EQ(r->records[1].title, std::string(119, 'a'));
  EXPECT_EQ(r->records[1].modified_at, "2024-05-14T12:00:00.000Z");
  EXPECT_EQ(r->records[2], (NativeMetadata{"A1B2C3D4-0003:ABPerson", cjk, "", "", "", "", "", std::nullopt}));
  EXPECT_EQ(r->records[3].title, "");
  // The three bytes are the UTF-8 form of U+FFFD.
  EXPECT_EQ(r->records[4].title, "Lone \xef\xbf\xbd surrogate");
}

TEST(SourceScripts, ApplicationErrorCodes) {
  const std::string denied = std::string("permission_required: ") + kDenied;
  const std::string failed = std::string("unavailable: ") + kAppFailed;
  // Three codes count as a refused permission. Any other code, or an error without one, is an
  // ordinary failure of the application.
  struct Case {
    std::string mode, outcome;
  } cases[] = {
      {"error:-1743", denied}, {"error:-25211", denied}, {"error:-10004", denied},
      {"error:-1728", failed}, {"error:none", failed},
  };
  // Every source runs its own script, so the error handling is checked for each of them: five
  // modes for four sources, then one read each without a fixture.
  struct Source {
    std::string id, fixture;
  } sources[] = {
      {"apple-calendar", "calendar_window.json"},
      {"apple-reminders", "reminders_few.json"},
      {"apple-notes", "notes_100.json"},
      {"apple-contacts", "contacts.json"},
  };
  for (const auto& s : sources) {
    for (const auto& c : cases) EXPECT_EQ(Outcome(Read(s.id, s.fixture, c.mode)), c.outcome) << s.id << " " << c.mode;
    // The application is not there at all.
    EXPECT_EQ(Outcome(Read(s.id, "")), failed) << s.id;
  }
}

TEST(SourceScripts, ChildFailures) {
  const std::string unfinished = std::string("unavailable: ") + kUnfinished;
  // The two padded cases mark the limit: 131072 bytes, or 128 KiB, are still accepted, and one
  // byte more turns the same notes into an unfinished read.
  struct Case {
    std::string name, mode, outcome;
  } cases[] = {
      {"non-zero exit", "exit1", unfinished},
      {"two values", "twovalues", std::string("unavailable: ") + kUnsupported},
      {"output at the limit", "pad:131072", "ok"},
      {"output one byte past the limit", "pad:131073", unfinished},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Read("apple-notes", "notes_100.json", c.mode)), c.outcome) << c.name;

  // A missing program and, in the next check, a directory in its place both end like a child that
  // did not finish, with no message of their own.
  EXPECT_EQ(Outcome(Read("apple-notes", "notes_100.json", "", "/nonexistent/osascript")), unfinished);
  EXPECT_EQ(Outcome(Read("apple-notes", "notes_100.json", "", std::string(SORVANE_SOURCE_DIR) + "/tests/fixtures/jxa")),
            unfinished);

  auto ended = Context::Background();
  ended->Cancel();
  // Set by hand because Read would create a fresh context, while this check needs one that was
  // cancelled before the call.
  ScopedEnv fixture("OSASCRIPT_FIXTURE", Fixture("notes_100.json"));
  EXPECT_EQ(Outcome(ReadNativeMetadata(ended, kStandIn, "apple-notes", "")), unfinished);
}

// Output without end is cut at the limit, not at the deadline.
TEST(SourceScripts, EndlessOutputEndsTheChildAtTheLimit) {
  // The deadline is far longer than the read should take. It must still be open afterwards, which
  // shows that the size limit ended the child.
  auto ctx = Context::WithTimeout(Context::Background(), 120s);
  ScopedEnv mode("OSASCRIPT_MODE", "flood");
  auto r = ReadNativeMetadata(ctx, kStandIn, "apple-notes", "");
  EXPECT_EQ(Outcome(r), std::string("unavailable: ") + kUnfinished);
  EXPECT_FALSE(ctx->Done());
}

// Lists the living processes of one group by scanning /proc. Without /proc the result is empty.
std::vector<int> GroupMembers(int pgid) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (auto* e = readdir(d)) {
    // Names that are not numbers give 0 and are skipped, which leaves the process directories.
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // A process name may itself contain a bracket, as in "12 (a) b) S 1 12", so the fields are
    // counted from the last one. If the process has gone, the line is empty and the entry is
    // skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, process group.
    char state = 0;
    int ppid = 0, group = 0;
    // A zombie has already ended and only waits to be collected, so it does not count as a
    // survivor.
    if (sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid && state != 'Z')
      pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

TEST(SourceScripts, DeadlineKillsTheWholeGroup) {
  testing::TempDir tmp;
  std::string pidfile = tmp / "pids";
  ScopedEnv mode("OSASCRIPT_MODE", "sleep");
  ScopedEnv where("OSASCRIPT_PIDFILE", pidfile);
  auto ctx = Context::WithTimeout(Context::Background(), 1500ms);
  auto r = ReadNativeMetadata(ctx, kStandIn, "apple-calendar", "");
  EXPECT_EQ(Outcome(r), std::string("unavailable: ") + kUnfinished);
  EXPECT_TRUE(ctx->Done());

  std::ifstream in(pidfile);
  // Zero stands for an id that could not be read, so a missing or short file is caught by the
  // assertions below.
  int leader = 0, sleeper = 0;
  in >> leader >> sleeper;
  ASSERT_GT(leader, 0) << "the stand-in did not start its sleeper before the deadline";
  ASSERT_GT(sleeper, 0);
  // The sleeper may take a moment to disappear and is waited for. The leader is checked without
  // waiting, so it must be gone by then.
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(sleeper); }, 10s));
  EXPECT_FALSE(testing::ProcessRunning(leader));
  // The leader's id serves as the group id, so this also catches a process whose id was not
  // written to the file.
  EXPECT_TRUE(testing::WaitFor([&] { return GroupMembers(leader).empty(); }, 10s));
}

}  // namespace
}  // namespace sorvane::sources::sources_scripts_test
