// The contacts directory script run through the osascript stand-in, which
// evaluates the exact script text against a generated directory: bounds,
// cuts, completeness, refusals, and the failures of the child process.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "fixtures/contacts_directory.h"
#include "sorvane/contacts/native.h"
#include "sorvane/platform/process.h"
#include "sorvane/sources/native_error.h"
#include "support/testutil.h"

namespace sorvane::contacts::contacts_script_test {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = std::string(SORVANE_SOURCE_DIR) + "/tests/fakes/osascript/osascript";
// Written as Outcome prints it, with the state before the text.
const char* kUnfinished = "unavailable: native Contacts read did not finish";

using testing::ScopedEnv;

// Puts a result into one comparable line. An error that carries no read state is printed without a
// prefix, which is how the unsupported format case below is told apart from "unavailable".
std::string Outcome(const Result<ContactsPage>& r) {
  if (r.ok()) return "ok";
  std::string state = NativeReadState(r.error());
  return (state.empty() ? "" : state + ": ") + r.error().text();
}

class ContactsScript : public ::testing::Test {
 protected:
  // One read of a freshly written directory with the arguments the service uses: no query, no
  // identifier, offset 0, limit 5000. The variables are set before the child starts and put back
  // on return, so one call's mode does not leak into the next.
  Result<ContactsPage> Read(const testing::DirectoryOptions& o, const std::string& mode = "",
                            std::chrono::milliseconds deadline = 60s) {
    std::string path = tmp / "directory.json";
    testing::WriteContactsDirectory(path, o);
    ScopedEnv f("OSASCRIPT_FIXTURE", path);
    // An empty mode becomes nullopt, so the variable is not set to an empty text.
    ScopedEnv m("OSASCRIPT_MODE", mode.empty() ? std::nullopt : std::optional(mode));
    return ReadContactsNative(Context::WithTimeout(Context::Background(), deadline), kStandIn, "", "", 0, 5000);
  }
  testing::TempDir tmp;
};

TEST_F(ContactsScript, FiveThousandPeopleAreReadWithTheirBoundsInOneRun) {
  auto page = Read({});
  ASSERT_TRUE(page.ok()) << Outcome(page);
  // The default directory has exactly as many people as one read may return, so it is not cut in
  // number; what makes it incomplete is the 17th phone.
  ASSERT_EQ(page->contacts.size(), 5000u);
  EXPECT_EQ(page->native_state, "connected");
  EXPECT_FALSE(page->complete) << "one person has 17 phones";
  const auto& c = page->contacts;
  EXPECT_EQ(c[0].id, "native:P1:ABPerson");
  EXPECT_EQ(c[0].source, "native");
  EXPECT_EQ(c[1].name, std::string(512, 'L'));
  // The person with 17 phones keeps the first 16. The cut is not silent, because complete turns
  // false.
  EXPECT_EQ(c[2].phones.size(), 16u);
  EXPECT_EQ(c[0].phones[c[0].phones.size() - 1], "+49 (30) 1234-5678");
  // Names in other scripts come back whole.
  EXPECT_EQ(c[4].name, "张伟 Silva 5");
  EXPECT_EQ(c[3].name, "Ελένη Silva 4");
  // A phone without a value is read as empty text.
  EXPECT_EQ(c[100].phones[c[100].phones.size() - 1], "");

  // With no addresses there is nothing to cut but the people: 5001 become 5000, and that alone
  // makes the page incomplete.
  auto five = Read({.people = 5001, .addresses = 0});
  ASSERT_TRUE(five.ok()) << Outcome(five);
  EXPECT_EQ(five->contacts.size(), 5000u);
  EXPECT_FALSE(five->complete);

  // The person with too many phones is the third, so a directory of two has nothing to cut and is
  // complete.
  auto small = Read({.people = 2});
  ASSERT_TRUE(small.ok());
  EXPECT_TRUE(small->complete);
  auto none = Read({.people = 0});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->complete);
  // An empty directory is a complete answer with an empty list, not null.
  EXPECT_EQ(json::Marshal(none->contacts), "[]");
}

// A per-person script: several Apple Events for every person. The bulk
// script must give the same directory.
TEST_F(ContactsScript, BulkReadsGiveWhatPerPersonReadsGive) {
  // Takes the real script and swaps its middle part for a loop over the people. The text before
  // and after stays, so the helpers text and values apply the same cuts in both versions and just
  // the way of fetching differs.
  std::string per_person = DirectoryScript();
  auto from = per_person.find("    var ids = people.id();");
  auto to = per_person.find("    return JSON.stringify({contacts: rows");
  // The two markers are literal lines of the script. If they are reworded, the test stops here
  // instead of splicing at a wrong place.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  per_person.replace(from, to - from, R"js(    var total = people.length;
    var complete = total <= 5000;
    var rows = [];
    for (var i = 0; i < Math.min(total, 5000); i++) {
      var p = people[i];
      var ph = p.phones().map(function (x) { return x.value(); });
      var em = p.emails().map(function (x) { return x.value(); });
      if (ph.length > 16 || em.length > 16) complete = false;
      rows.push({id: 'native:' + text(p.id(), 240), name: text(p.name(), 512), phones: values([ph], 0),
                 emails: values([em], 0), source: 'native'});
    }
)js");
  std::string path = tmp / "directory.json";
  std::string events_path = tmp / "events";
  testing::WriteContactsDirectory(path, {.people = 300, .long_names = false, .error_code = 0, .addresses = 3});
  ScopedEnv f("OSASCRIPT_FIXTURE", path);
  ScopedEnv e("OSASCRIPT_EVENTS", events_path);
  int events = 0;
  // Runs one script and leaves its number of requests in events, which the next run overwrites.
  // Check events before calling run again.
  auto run = [&](const std::string& script) {
    ChildProcess::Options o;
    o.program = kStandIn;
    o.args = {"-l", "JavaScript", "-e", script};
    o.stdout_mode = ChildProcess::Out::Capture;
    o.capture_limit = kNativeOutputLimit;
    ChildProcess::WaitOptions w;
    w.ctx = Context::WithTimeout(Context::Background(), 60s);
    auto r = ChildProcess::Run(std::move(o), w);
    EXPECT_TRUE(r.ok() && r->exit.Success());
    events = 0;
    std::ifstream(events_path) >> events;
    return r.ok() ? r->out : "";
  };
  std::string bulk = run(DirectoryScript());
  // One request per property for the whole directory, whatever its size:
  // per-person requests pass the deadline on a real directory.
  EXPECT_LE(events, 4);
  // The outputs are compared as text, so the order of the people, the cuts and the complete flag
  // must all agree. This also runs the second script, whose requests the next line counts.
  EXPECT_EQ(bulk, run(per_person));
  // More than one request for each of the 300 people, against at most four for the bulk script.
  EXPECT_GT(events, 300);
  // Shows that the directory contained something to cut, so the comparison covers the cuts as
  // well.
  EXPECT_NE(bulk.find("\"complete\":false"), std::string::npos);
  testing::WriteContactsDirectory(path, {});
  run(DirectoryScript());
  EXPECT_LE(events, 4) << "five thousand people";
}

// The service checks names, identifiers and addresses in UTF-8 bytes, so the
// script cuts them in bytes too: one long name in a script of three- or
// four-byte characters must not make every search fail.
TEST_F(ContactsScript, LongTextsAreCutToTheirBytesAtACharacterBoundary) {
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; k++) out += s;
    return out;
  };
  auto page = Read({.people = 8, .long_names = true});
  ASSERT_TRUE(page.ok()) << Outcome(page);
  const auto& c = page->contacts;
  ASSERT_EQ(c.size(), 8u);
  // Each wanted text is the longest that fits in whole characters. Names have 512 bytes: 170
  // characters of three bytes make 510 and one more would make 513; "ab" with 127 of four bytes
  // makes 510 and the next 514; 256 of two bytes make exactly 512; "x" with 170 replacement
  // characters makes 511.
  struct Case {
    const char* what;
    // The identifier has 240 bytes after "native:", and "P6:" with 118 characters of two bytes
    // takes 239, so another would need 241. Addresses have 254 bytes: 84 characters of three bytes
    // or 63 of four both make 252, and one more of either would pass the limit.
    std::string got, want;
  } cases[] = {
      {"CJK name: 170 characters of three bytes", c[3].name, times("张", 170)},
      {"emoji name: a pair is never split", c[4].name, "ab" + times("😀", 127)},
      {"two-byte name: exactly 512 bytes", c[5].name, times("é", 256)},
      {"lone surrogates: U+FFFD of three bytes", c[6].name, "x" + times("\uFFFD", 170)},
      {"identifier: 240 bytes after the prefix", c[5].id, "native:P6:" + times("é", 118)},
      {"CJK email: 254 bytes at most", c[3].emails[c[3].emails.size() - 1], times("张", 84)},
      {"emoji phone: 254 bytes at most", c[4].phones[c[4].phones.size() - 1], times("😀", 63)},
      {"short name untouched", c[7].name, "José Silva 8"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  // With one byte per character the limit is reached exactly, so nothing is lost to rounding down.
  EXPECT_EQ(c[1].name, std::string(512, 'L'));
}

TEST_F(ContactsScript, RefusalsAndFailuresOfTheRead) {
  // The error numbers -1743 and -10004 count as a refused permission, while other numbers and an
  // error without one are "unavailable". The two pad cases fix the output bound: 4194304 bytes,
  // which is 4 * 1024 * 1024, are accepted and a single byte more is not.
  struct Case {
    std::string what;
    testing::DirectoryOptions o;
    std::string mode;
    std::string outcome;
  } cases[] = {
      {"automation refused", {.people = 5, .error_code = -1743}, "", "permission_required: macOS denied Contacts access"},
      {"privilege violation", {.people = 5}, "error:-10004", "permission_required: macOS denied Contacts access"},
      {"other error", {.people = 5, .error_code = -1728}, "",
       "unavailable: native Contacts could not read the directory"},
      {"error without number", {.people = 5}, "error:none",
       "unavailable: native Contacts could not read the directory"},
      {"osascript fails", {.people = 5}, "exit1", kUnfinished},
      {"output floods", {.people = 5}, "flood", kUnfinished},
      {"output at the bound", {.people = 5}, "pad:4194304", "ok"},
      {"output past the bound", {.people = 5}, "pad:4194305", kUnfinished},
      {"two values", {.people = 5}, "twovalues", "native Contacts returned an unsupported format"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Read(c.o, c.mode)), c.outcome) << c.what;
  // A program that cannot be started gives the same outcome as one that fails while running.
  EXPECT_EQ(Outcome(ReadContactsNative(Context::Background(), "/nonexistent/osascript", "", "", 0, 5000)),
            kUnfinished);
}

TEST_F(ContactsScript, DeadlineKillsTheWholeGroup) {
  std::string pidfile = tmp / "pids";
  ScopedEnv where("OSASCRIPT_PIDFILE", pidfile);
  // The deadline of 1.5 seconds ends the read with the same text as a failing child.
  EXPECT_EQ(Outcome(Read({.people = 1}, "sleep", 1500ms)), kUnfinished);
  std::ifstream in(pidfile);
  // Start at zero, so a missing or empty file shows up in the assertion below.
  int leader = 0, sleeper = 0;
  in >> leader >> sleeper;
  ASSERT_GT(sleeper, 0) << "the stand-in did not start its sleeper before the deadline";
  // The sleeper is not a direct child of the test, so its end is polled for instead of being
  // expected at once.
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(sleeper); }, 10s));
  // The read has already returned, so the leader must be gone without further waiting.
  EXPECT_FALSE(testing::ProcessRunning(leader));
}

}  // namespace
}  // namespace sorvane::contacts::contacts_script_test
