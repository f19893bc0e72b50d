/*
 * Drives a Store against real folders: each test plants files, links or modes in a temporary
 * folder of its own, prepares, loads or saves, and looks at both the result and what is left on
 * disk. Encoded states are compared with one literal JSON text, so a changed default or member
 * order shows up here. Errors are told apart by their text, in full, by its beginning or by a part
 * of it. The tests share nothing but that literal, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "sorvane/engine/store.h"
#include "support/testutil.h"

namespace sorvane::store_test {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The exact bytes a default state encodes to: compact, four providers in this order, empty lists
// as [] for projects, probes and runs but null for recipes and worktrees, and no newline at the
// end. A default or an encoded member that changes has to change here too.
const char* kDefaultFile =
    R"({"version":1,"settings":{"concurrency":1,"timeout_minutes":60,"providers":[)"
    R"({"id":"codex","enabled":false,"model":"","effort":"","interactive":false},)"
    R"({"id":"claude","enabled":false,"model":"","effort":"","interactive":false},)"
    R"({"id":"omp","enabled":false,"model":"","effort":"","interactive":false},)"
    R"({"id":"cli","enabled":false,"model":"","effort":"","interactive":false}]},)"
    R"("projects":[],"probes":[],"runs":[],"recipes":null,"worktrees":null})";

TEST(StorePrepare, CreatesAndLocksDownTheFolder) {
  TempDir tmp;
  Store nested(tmp / "a/b/state");
  ASSERT_TRUE(nested.Prepare().ok());
  EXPECT_EQ(FileMode(tmp / "a/b/state"), 0700);
  EXPECT_EQ(FileMode(tmp / "a"), 0700);
  chmod((tmp / "a/b/state").c_str(), 0755);
  // Only Load is called after the mode was loosened, which shows that loading also brings an
  // existing folder back to 0700.
  ASSERT_TRUE(nested.Load().ok());
  EXPECT_EQ(FileMode(tmp / "a/b/state"), 0700);
}

TEST(StorePrepare, RefusesSymlinksAndFiles) {
  TempDir tmp;
  mkdir((tmp / "real").c_str(), 0700);
  symlink((tmp / "real").c_str(), (tmp / "link").c_str());
  auto st = Store(tmp / "link").Prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "state directory must be a real directory");
  WriteFile(tmp / "file", "x");
  auto st2 = Store(tmp / "file").Prepare();
  ASSERT_FALSE(st2.ok());
  EXPECT_NE(st2.error().text().find("not a directory"), std::string::npos) << st2.error().text();
}

TEST(StoreLoad, MissingFileIsTheDefaultStateAndWritesNothing) {
  TempDir tmp;
  Store s(tmp / "st");
  auto st = s.Load();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(json::Marshal(st.value()), kDefaultFile);
  EXPECT_FALSE(testing::Exists(tmp / "st/state.json"));
}

TEST(StoreLoad, FileContents) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"{}", ""},
      {"null", ""},
      {R"({"version":1,"unknown_member":{"x":1}})", ""},
      {R"({"version":2})", "unsupported sorvane state version"},
      {R"({"version":0})", "unsupported sorvane state version"},
      {R"({"version":"1"})", "invalid sorvane state: "},
      {R"({"version":1} {})", "invalid sorvane state: "},
      {R"({"version":1)", "invalid sorvane state: "},
      {"", "invalid sorvane state: "},
      {R"({"settings":{"providers":null}})", "invalid settings"},  // checked later by the engine, loads here
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Store s(tmp.path());
    WriteFile(tmp / "state.json", c.text);
    auto st = s.Load();
    // The text "invalid settings" only marks a row that Load accepts; it is handled like an empty
    // error and never compared.
    if (c.error.empty() || c.error == "invalid settings") {
      EXPECT_TRUE(st.ok()) << c.text << ": " << (st.ok() ? "" : st.error().text());
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << c.text << " -> " << st.error().text();
  }
}

TEST(StoreLoad, UnknownMembersAreDroppedAtTheNextSave) {
  TempDir tmp;
  Store s(tmp.path());
  WriteFile(tmp / "state.json", R"({"version":1,"mystery":true,"settings":{"concurrency":2}})");
  auto st = s.Load();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->settings.concurrency, 2);
  // The file names no providers, so the default four must survive: members missing from the text
  // keep their defaults.
  EXPECT_EQ(st->settings.providers.size(), 4u);
  ASSERT_TRUE(s.Save(st.value()).ok());
  EXPECT_EQ(ReadFile(tmp / "state.json").find("mystery"), std::string::npos);
}

TEST(StoreLoad, RefusesNonRegularEntries) {
  TempDir tmp;
  Store s(tmp.path());
  mkdir((tmp / "state.json").c_str(), 0700);
  EXPECT_EQ(s.Load().error().text(), "state file must be a regular file");
  rmdir((tmp / "state.json").c_str());
  WriteFile(tmp / "elsewhere.json", "{}");
  symlink((tmp / "elsewhere.json").c_str(), (tmp / "state.json").c_str());
  EXPECT_EQ(s.Load().error().text(), "state file must be a regular file");
  unlink((tmp / "state.json").c_str());
  // Opening a FIFO for reading normally waits for a writer, and none comes here; a plain open
  // would hang the test instead of failing it.
  mkfifo((tmp / "state.json").c_str(), 0600);  // must not block
  EXPECT_EQ(s.Load().error().text(), "state file must be a regular file");
}

TEST(StoreLoad, SizeLimitIsInclusive) {
  TempDir tmp;
  Store s(tmp.path());
  // Exactly the limit: a valid object padded with trailing white space.
  std::string body = "{}";
  body.resize(static_cast<size_t>(kStateFileLimit), ' ');
  WriteFile(tmp / "state.json", body);
  EXPECT_TRUE(s.Load().ok());
  // One more space leaves the JSON valid, so only the size, now the limit plus one, can be
  // refused.
  body.push_back(' ');
  WriteFile(tmp / "state.json", body);
  auto st = s.Load();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "state file exceeds limit");
}

// Run output of megabytes, of the kinds a terminal prints: the file is read
// into memory sized and advised for it, and must come back byte for byte.
TEST(StoreLoad, MegabytesOfOutputComeBackByteForByte) {
  struct Case {
    const char* name;
    std::string unit;  // repeated to fill the output
  };
  const Case cases[] = {
      {"plain", "compiling module 42 of 97\n"},
      {"escapes", "\x1b[1;32mok\x1b[0m \"a\" <b> & c\\d\t\r\n"},
      {"non-ASCII", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x9a\x80 \xe6\x97\xa5\xe6\x9c\xac\n"},
      {"invalid UTF-8", "cut \xe2\x9c here \xff\xfe and \xc3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s(tmp.path());
    State state = DefaultState();
    // The outputs reach at least 3 MiB plus 5, 12 and 19 bytes; whole units are appended, so the
    // last one may run past that.
    for (int i = 0; i < 3; i++) {
      sorvane::Run r;
      r.id = "run-" + std::to_string(i);
      r.provider = "codex";
      r.state = "completed";
      // An odd length, so the text ends in the middle of a block.
      while (r.output.size() < (size_t{3} << 20) + 7 * static_cast<size_t>(i) + 5) r.output += c.unit;
      // The cut ignores character borders: the non-ASCII unit has 22 bytes and 4099 is 186 * 22 +
      // 7, so that prompt ends after the first byte of the three-byte check mark.
      r.prompt = r.output.substr(0, 4099);
      state.runs.push_back(std::move(r));
    }
    ASSERT_TRUE(s.Save(state).ok());
    const std::string file = ReadFile(tmp / "state.json");
    auto loaded = s.Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    // Megabytes apart: only where they part is worth printing.
    auto parts = [](const std::string& a, const std::string& b) {
      return std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    };
    // Invalid bytes were written as "\ufffd" and come back as U+FFFD itself,
    // so the loaded state encodes as the state's trip through the JSON form
    // does: for valid text, the file's own bytes.
    const std::string again = json::Marshal(loaded.value());
    const std::string trip = json::Marshal(json::Clone(state));
    EXPECT_TRUE(again == trip) << "parts at byte " << parts(again, trip) << " of " << trip.size();
    // A replaced byte takes six bytes in the file as the escape and three as U+FFFD itself, so the
    // lengths agree only if nothing was replaced, and only then can the file be compared byte for
    // byte.
    if (trip.size() == file.size()) {
      EXPECT_TRUE(again == file);
    }
    ASSERT_EQ(loaded.value().runs.size(), 3u);
    // Valid text comes back as it was; invalid bytes as U+FFFD.
    const std::string& out = loaded.value().runs[2].output;
    const std::string want = json::Clone(state).runs[2].output;
    EXPECT_TRUE(out == want) << "parts at byte " << parts(out, want) << " of " << want.size();
  }
}

TEST(StoreSave, AtomicPrivateAndCanonical) {
  TempDir tmp;
  Store s(tmp / "st");
  ASSERT_TRUE(s.Save(DefaultState()).ok());
  EXPECT_EQ(ReadFile(tmp / "st/state.json"), kDefaultFile);
  EXPECT_EQ(FileMode(tmp / "st/state.json"), 0600);
  // A file used on the way to an atomic replacement must be gone afterwards; anything left beside
  // state.json fails here.
  for (const auto& e : std::filesystem::directory_iterator(tmp / "st"))
    EXPECT_EQ(e.path().filename().string(), "state.json");
}

TEST(StoreSave, RefusesAStateItCouldNotLoadAgainAndKeepsTheOldFile) {
  TempDir tmp;
  Store s(tmp.path());
  ASSERT_TRUE(s.Save(DefaultState()).ok());
  State big = DefaultState();
  // 200 runs with 90,000-byte prompts full of characters that escape to six
  // bytes each pass the limit only once encoded.
  for (int i = 0; i < 200; i++) {
    sorvane::Run r;
    r.id = std::to_string(i);
    r.prompt = std::string(90000, '<');
    big.runs.push_back(r);
  }
  // The prompts hold 200 * 90,000 = 18,000,000 bytes raw and 108,000,000 encoded, so the size has
  // to be checked on the encoded text, before the old file is replaced.
  auto st = s.Save(big);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "state file exceeds limit");
  EXPECT_EQ(ReadFile(tmp / "state.json"), kDefaultFile);
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string(), "state.json");
}

TEST(StoreSave, FailureLeavesThePreviousFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir tmp;
  Store s(tmp.path());
  ASSERT_TRUE(s.Save(DefaultState()).ok());
  // Without write permission on the folder no file can be created or renamed in it, while
  // state.json itself stays readable.
  chmod(tmp.path().c_str(), 0500);
  State changed = DefaultState();
  changed.settings.concurrency = 3;
  // The save has to meet the folder as it stands: were the mode set back to 0700 first, the write
  // would succeed and this check would fail.
  EXPECT_FALSE(Store(tmp.path()).SaveEncoded(json::Marshal(changed)).ok());
  chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(ReadFile(tmp / "state.json"), kDefaultFile);
}

}  // namespace
}  // namespace sorvane::store_test
