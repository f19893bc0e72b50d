// Health sources without the engine: error words, private paths, export
// names, the file and folder readers, the reading of approved sources, and
// the collector run as a child process (with stand-in interpreters, and with
// the embedded script under a real Python 3.12 and a stand-in garminconnect).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures/health_exports.h"
#include "sorvane/core/ids.h"
#include "sorvane/health/sources.h"
#include "sorvane/health/zip_export.h"
#include "sorvane/platform/file.h"
#include "support/health_python.h"
#include "support/testutil.h"

namespace sorvane::health_sources_test {
namespace {

using testing::ErrorOf;

namespace fs = std::filesystem;
namespace fx = fixtures::health;
using testing::TempDir;
using testing::WriteFile;

// The mixed case is deliberate input: the Garmin tests expect this text unchanged in the
// collector's request, and ExpectedBinding hashes it byte for byte, so folding its case anywhere
// on the way would break them.
constexpr const char* kOwnerID = "0B7E5F8E-2b1c-4c8e-9a51-3f0d6c2e9a11";
// 2024-03-10T03:00:00Z: still 9 March in Los Angeles.
const Time kNow = Time::FromUnix(1710039600);

// A record that passes the approval check. The caller still has to fill in the path, or the Garmin
// fields, before reading it. Each call draws a new generation, so two records never share one by
// accident.
HealthSource Approved(const std::string& id) {
  HealthSource r;
  r.id = id;
  r.owner_id = kOwnerID;
  r.generation = NewID();
  r.requested_at = kNow;
  r.approved_at = kNow;
  return r;
}

// The time zone of the Mac, for the local start date.
class LocalZone {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may be
  // invalid once the variable changes. tzset makes the C library take up the new zone. The change
  // covers the whole process, so nothing else may depend on local time while the object lives.
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Unsetting and setting to an empty string are different states for TZ, so a variable that was
  // absent must be removed again, not restored as empty text.
  ~LocalZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // No value means TZ was not set when the object was made.
  std::optional<std::string> old_;
};

// Sets access and modification time alike, in whole seconds. Flag 0 makes utimensat follow links,
// so a link passed here would change its target's time. The function returns void because
// ASSERT_EQ needs that, and a failed assertion leaves only this helper, not the calling test.
void SetMtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST(HealthWords, AnyOtherTextIsUnavailable) {
  // The known words must come through the mapping unchanged; the lines after the loop cover what
  // is not on this list.
  for (const char* w : {"health_approval_required", "health_invalid_config", "health_file_unavailable",
                        "health_invalid_export", "health_history_limit", "health_account_mismatch",
                        "health_authorization_required", "health_collector_not_configured", "health_unavailable",
                        "health_rate_limited", "health_cancelled"})
    EXPECT_EQ(health::HealthLocalError(Status(Err(w))), w);
  EXPECT_EQ(health::HealthLocalError(Status()), "");
  // The message names a user's folder, and none of it may appear in the result.
  EXPECT_EQ(health::HealthLocalError(Status(Err("open /Users/a/export.xml: no such file"))), "health_unavailable");
  // One trailing space is enough to make the text unknown: the match is on the whole word, not on
  // its beginning.
  EXPECT_EQ(health::HealthLocalError(Status(Err("health_cancelled "))), "health_unavailable");
}

TEST(HealthPaths, PrivateFileRules) {
  TempDir t;
  const std::string priv = t / "priv", open = t / "open";
  fs::create_directory(priv);
  fs::create_directory(open);
  // The modes are set by chmod because those given by create_directory depend on the umask of
  // whoever runs the test.
  chmod(priv.c_str(), 0700);
  chmod(open.c_str(), 0755);
  WriteFile(priv + "/ok.json", "{}", 0600);
  WriteFile(priv + "/group.json", "{}", 0640);
  WriteFile(open + "/ok.json", "{}", 0600);
  fs::create_symlink(priv, t / "link");
  fs::create_symlink(priv + "/ok.json", priv + "/alias.json");
  fs::create_directory(priv + "/sub");
  chmod((priv + "/sub").c_str(), 0700);
  // `optional` says whether a missing file is acceptable. It excuses absence only: the folder must
  // still pass its own checks.
  struct Case {
    std::string path;
    bool optional;
    bool ok;
  } cases[] = {
      {priv + "/ok.json", false, true},
      {priv + "/group.json", false, false},     // group may read
      {open + "/ok.json", false, false},        // folder open to others
      {priv + "/missing.json", true, true},     // token file comes with the first login
      {priv + "/missing.json", false, false},   // credentials must exist
      {"ok.json", false, false},                // relative
      {t / "link/ok.json", false, false},       // folder reached through a link
      {priv + "/alias.json", false, false},     // the file itself is a link
      {priv + "/sub", false, false},            // not a regular file
      {priv + "/./ok.json", false, true},       // cleaned folder
  };
  for (const auto& c : cases)
    EXPECT_EQ(health::HealthPrivatePath(c.path, c.optional).ok(), c.ok) << c.path << " optional " << c.optional;
}

TEST(HealthPaths, ExportNamesAndCleaning) {
  // The ending counts in any letter case, and only at the very end of the last path component. So
  // "/a/.xml" passes with nothing before the dot, while "/a.xml/e" and "/a/export.zip.part" do
  // not.
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"/a/export.xml", true}, {"/a/Export.XML", true}, {"/a/e.json", true},  {"/a/e.JSON", true},
               {"/a/e.txt", false},     {"/a/xml", false},       {"/a.xml/e", false},  {"/a/e.xml.gz", false},
               {"/a/.xml", true},       {"", false},             {"/a/export.zip", true},
               {"/a/exportar.ZIP", true}, {"/a/export.zip.part", false}, {"/a.zip/e", false}};
  for (const auto& c : cases) EXPECT_EQ(health::HealthExportName(c.path), c.ok) << c.path;
  // The doubled slash and "." vanish, "c/.." cancels out, and the trailing slash goes, leaving a,
  // b and d.
  EXPECT_EQ(health::CleanPath("/a//b/./c/../d/"), "/a/b/d");
  // A ".." at the root has nothing to remove and is dropped, so the path cannot climb above "/".
  EXPECT_EQ(health::CleanPath("/../a"), "/a");
  EXPECT_EQ(health::CleanPath("/"), "/");
}

TEST(HealthFiles, OpenRefusesLinksFifosAndSizes) {
  TempDir t;
  WriteFile(t / "export.xml", "12345678", 0600);
  fs::create_symlink(t / "export.xml", t / "link.xml");
  ASSERT_EQ(mkfifo((t / "fifo.xml").c_str(), 0600), 0);
  // The size limit is inclusive: the file holds 8 bytes, so a limit of 8 opens it and the limit of
  // 7 on the next line refuses it.
  EXPECT_TRUE(health::HealthOpenFile(t / "export.xml", 8).ok());
  EXPECT_EQ(ErrorOf(health::HealthOpenFile(t / "export.xml", 7)), "health_file_unavailable");
  EXPECT_EQ(ErrorOf(health::HealthOpenFile(t / "link.xml", 100)), "health_file_unavailable");
  EXPECT_EQ(ErrorOf(health::HealthOpenFile(t / "missing.xml", 100)), "health_file_unavailable");
  // A FIFO with no writer: the reader must neither block nor accept it.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(health::HealthOpenFile(t / "fifo.xml", 100)), "health_file_unavailable");
  // The bound catches a reader that waits for a writer and gives up after a while; one that waits
  // without end would hang the call above instead.
  EXPECT_LT(testing::SecondsSince(started), 5.0);

  // Exactly 16384 bytes are read in full, and one byte more is refused instead of being cut short.
  WriteFile(t / "creds.json", std::string(16384, 'x'), 0600);
  auto full = health::HealthReadFile(t / "creds.json", 16384);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 16384u);
  WriteFile(t / "creds.json", std::string(16385, 'x'), 0600);
  EXPECT_EQ(ErrorOf(health::HealthReadFile(t / "creds.json", 16384)), "health_file_unavailable");
}

TEST(HealthFiles, NewestExportOfAWatchFolder) {
  // The first entry of a case has to be a plain file whenever a link follows, since links are
  // pointed at it.
  struct Entry {
    std::string name;
    time_t mtime;
    char kind = 'f';  // f file, d folder, l link to the first file
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;  // a name, or an error word
  } cases[] = {
      {"newest wins", {{"a.xml", 100}, {"b.json", 300}, {"c.xml", 200}}, "b.json"},
      {"equal times: greater path", {{"a.xml", 100}, {"b.xml", 100}}, "b.xml"},
      {"the iPhone's archive", {{"export.xml", 100}, {"export.zip", 200}, {"notes.txt", 300}}, "export.zip"},
      // Unpacked exports carry the clinical document beside export.xml.
      {"clinical document left out", {{"export.xml", 100}, {"export_cda.xml", 100}}, "export.xml"},
      {"clinical document in capitals", {{"export.xml", 100}, {"EXPORT_CDA.XML", 200}}, "export.xml"},
      {"only other names", {{"notes.txt", 100}, {"export_cda.xml", 100}}, "health_file_unavailable"},
      {"links and folders are not exports", {{"a.txt", 100}, {"z.xml", 300, 'l'}, {"y.xml", 300, 'd'}},
       "health_file_unavailable"},
      {"empty", {}, "health_file_unavailable"},
  };
  for (const auto& c : cases) {
    TempDir t;
    // An empty case never enters this loop, so entries[0] is not touched when there is no first
    // entry.
    for (const auto& e : c.entries) {
      const std::string p = t / e.name;
      if (e.kind == 'd') fs::create_directory(p);
      else if (e.kind == 'l') fs::create_symlink(t / c.entries[0].name, p);
      else WriteFile(p, "x", 0600);
      // Links are skipped because SetMtime follows them: stamping z.xml with 300 would change the
      // time of a.txt, its target, and not that of the link.
      if (e.kind != 'l') SetMtime(p, e.mtime);
    }
    auto got = health::HealthNewestExport(t.path());
    // Expected names are joined to the temporary folder, while words beginning with "health_"
    // stand as they are, so one comparison serves both success and failure.
    std::string want = c.want.rfind("health_", 0) == 0 ? c.want : t / c.want;
    EXPECT_EQ(got.ok() ? got.value() : ErrorOf(got), want) << c.name;
  }

  TempDir many;
  // The 64 text files and the export make 65 entries, and that is refused although only one of
  // them is an export: the cap counts everything in the folder. Removing e0.txt brings it to 64,
  // which is accepted.
  for (int i = 0; i < 64; i++) WriteFile(many / ("e" + std::to_string(i) + ".txt"), "x", 0600);
  WriteFile(many / "export.xml", "x", 0600);
  EXPECT_EQ(ErrorOf(health::HealthNewestExport(many.path())), "health_history_limit");
  fs::remove(many / "e0.txt");
  EXPECT_EQ(health::HealthNewestExport(many.path()).value(), many / "export.xml");
  EXPECT_EQ(ErrorOf(health::HealthNewestExport(many / "missing")), "health_file_unavailable");
}

TEST(HealthFiles, NewestExportIsOpenedInTheFolderThatWasListed) {
  // Between the listing and the opening, whatever reaches the folder's path
  // changes; the export opened is the one listed, or none.
  struct Case {
    const char* name;
    // Runs through the callback of HealthOpenNewestExport, after the export has been chosen and
    // before it is opened. It gets the watched folder and the temporary folder around it, so a
    // swap can park things outside the watched one.
    std::function<void(const std::string& folder, const std::string& root)> swap;
    const char* want;  // the content read, or an error word
  } cases[] = {
      {"nothing changes", [](const std::string&, const std::string&) {}, "listed"},
      {"the folder renamed and another put in its place",
       [](const std::string& folder, const std::string& root) {
         // The listed file now lives under watch.old, while the watched path leads to a planted
         // file of the same name. Reading "listed" shows that the open went to the folder that was
         // listed and did not walk the path a second time.
         fs::rename(folder, root + "/watch.old");
         fs::create_directory(folder);
         WriteFile(folder + "/export.xml", "planted", 0600);
       },
       "listed"},
      {"the folder replaced by a link to another",
       [](const std::string& folder, const std::string& root) {
         fs::rename(folder, root + "/watch.old");
         fs::create_directory(root + "/elsewhere");
         WriteFile(root + "/elsewhere/export.xml", "planted", 0600);
         // Here the old path still resolves, but through a link to a folder elsewhere. Opening by
         // full path would return "planted".
         fs::create_symlink(root + "/elsewhere", folder);
       },
       "listed"},
      {"the export replaced by a link",
       [](const std::string& folder, const std::string& root) {
         WriteFile(root + "/other.xml", "planted", 0600);
         // The file has to go first, because create_symlink fails when the name is taken.
         fs::remove(folder + "/export.xml");
         fs::create_symlink(root + "/other.xml", folder + "/export.xml");
       },
       "health_file_unavailable"},
      {"the export replaced by another file",
       [](const std::string& folder, const std::string&) {
         WriteFile(folder + "/new.xml", "planted", 0600);
         // The rename puts a different regular file under the listed name. Name, type and folder
         // all still look right, so the reader has to notice that it is not the same file it
         // listed.
         fs::rename(folder + "/new.xml", folder + "/export.xml");
       },
       "health_file_unavailable"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string folder = t / "watch";
    fs::create_directory(folder);
    WriteFile(folder + "/export.xml", "listed", 0600);
    // The lambda captures the loop's locals by reference, which holds because it is run during the
    // call and the result does not need it afterwards.
    auto opened = health::HealthOpenNewestExport(folder, [&] { c.swap(folder, t.path()); });
    if (!opened.ok()) {
      EXPECT_EQ(ErrorOf(opened), c.want) << c.name;
      continue;
    }
    // The path reported is the one that was asked for, even in the cases where that path now leads
    // to another folder.
    EXPECT_EQ(opened->path, folder + "/export.xml") << c.name;
    std::string content;
    ASSERT_EQ(ReadCapped(nullptr, opened->fd.get(), 100, content), ReadOutcome::Ok);
    EXPECT_EQ(content, c.want) << c.name;
  }
}

// Reads of export files and watch folders. The runner is passed as null because these sources
// start no collector; only the Garmin fixtures supply one.
class ExportRead : public ::testing::Test {
 protected:
  Result<HealthLocalPreview> Read(const HealthSource& r, int days = 0) {
    return health::ReadApprovedHealthSource(Context::Background(), r, {kNow, days}, nullptr);
  }
  // Two records of different types on one UTC date, which is why the reads expect exactly two
  // measurements: one for steps and one for active energy.
  std::string OneDayXml() {
    fx::AppleExport e;
    e.Begin();
    e.Record("HKQuantityTypeIdentifierStepCount", "count", "1200", "2024-03-09 07:00:00 +0000",
             "2024-03-09 07:30:00 +0000");
    e.Record("HKQuantityTypeIdentifierActiveEnergyBurned", "Cal", "250", "2024-03-09 08:00:00 +0000",
             "2024-03-09 08:30:00 +0000");
    return e.End();
  }
  TempDir t;
};

TEST_F(ExportRead, FileAndFolderGiveTheProjectionAndCoverage) {
  LocalZone zone("America/Los_Angeles");
  WriteFile(t / "export.xml", OneDayXml(), 0600);
  HealthSource file = Approved("apple-health-export");
  file.path = t / "export.xml";
  // Seven days of 24 hours before 2024-03-10T03:00Z is 2024-03-03T03:00Z, which is 19:00 on 2
  // March in Los Angeles. Under a UTC zone the coverage text would begin one day later.
  auto got = Read(file, 7);
  ASSERT_TRUE(got.ok()) << ErrorOf(got);
  EXPECT_EQ(got->projection.source, "apple_health");
  EXPECT_EQ(got->projection.measurements.size(), 2u);
  EXPECT_EQ(got->account_binding, "");
  // The window start in local time (2 March, evening in Los Angeles), the
  // read time in UTC (10 March).
  EXPECT_EQ(got->coverage,
            "Numeric observations from 2024-03-02 through 2024-03-10; absent values omitted. Preview stays local until "
            "you approve an import.");

  fs::create_directory(t / "watch");
  // This older file is a valid export with a single step count of 5. Choosing it by mistake would
  // therefore not fail the read but give other measurements, which the last comparison detects.
  WriteFile(t / "watch/older.json",
            fx::Compact(fx::Json::array({fx::MetricItem("steps", 5, "count", "2024-03-09T10:00:00Z")})), 0600);
  SetMtime(t / "watch/older.json", 100);
  fs::copy_file(t / "export.xml", t / "watch/export.xml");
  // The copy is stamped explicitly, so that which file is newer does not hang on the clock or on
  // how the copy treats times.
  SetMtime(t / "watch/export.xml", 200);
  HealthSource folder = Approved("apple-health-watch-folder");
  folder.path = t / "watch";
  auto watched = Read(folder);
  ASSERT_TRUE(watched.ok()) << ErrorOf(watched);
  // Only the measurements are compared, since the two reads ask for different numbers of days and
  // their coverage texts need not agree.
  EXPECT_EQ(watched->projection.measurements, got->projection.measurements);
}

TEST_F(ExportRead, RefusalsOfTheFileAndTheRecord) {
  HealthSource r = Approved("apple-health-export");
  r.path = t / "export.json";
  std::string doc = fx::Compact(fx::Json::array({fx::MetricItem("steps", 5, "count", "2024-03-09T10:00:00Z")}));
  WriteFile(r.path, doc, 0600);
  ASSERT_TRUE(Read(r).ok()) << ErrorOf(Read(r));

  // Padded with white space to one byte over the compact limit.
  doc.resize(524289, ' ');
  WriteFile(r.path, doc, 0600);
  EXPECT_EQ(ErrorOf(Read(r)), "health_history_limit");
  // Drops a single padding space and lands exactly on the limit, which is accepted.
  doc.resize(524288);
  WriteFile(r.path, doc, 0600);
  EXPECT_TRUE(Read(r).ok());

  // Replaced by a link after approval.
  WriteFile(t / "elsewhere.json", doc, 0600);
  // The link's target holds the very bytes that were accepted a moment ago, so the refusal can
  // only come from the link.
  fs::remove(r.path);
  fs::create_symlink(t / "elsewhere.json", r.path);
  EXPECT_EQ(ErrorOf(Read(r)), "health_file_unavailable");

  // Over 16 GiB, of any kind: refused from its size, before a byte is read.
  for (const char* name : {"big.xml", "big.zip", "big.json"}) {
    HealthSource big = Approved("apple-health-export");
    big.path = t / name;
    // The int64_t is needed because 16 shifted by 30 bits does not fit a 32-bit int. One byte over
    // the limit is the smallest size that must be refused.
    ASSERT_TRUE(fx::SparseFile(big.path, (int64_t{16} << 30) + 1));
    EXPECT_EQ(ErrorOf(Read(big)), "health_history_limit") << name;
    fs::remove(big.path);
  }

  // The copy keeps r's path, which by now is a link that would be refused as a file. Getting the
  // approval word instead shows that approval is checked before the file is looked at.
  HealthSource unapproved = r;
  unapproved.approved_at.reset();
  EXPECT_EQ(ErrorOf(Read(unapproved)), "health_approval_required");
  // elsewhere.json is a readable, valid export, so the 91 days are the only fault in this read.
  // The Garmin tests show 90 being accepted.
  HealthSource wide = Approved("apple-health-export");
  wide.path = t / "elsewhere.json";
  EXPECT_EQ(ErrorOf(Read(wide, 91)), "health_invalid_config");
  // The same source with an acceptable window: without the cancellation this read would have
  // nothing to refuse.
  auto cancelled = Context::Background();
  cancelled->Cancel();
  EXPECT_EQ(ErrorOf(health::ReadApprovedHealthSource(cancelled, wide, {kNow, 0}, nullptr)), "health_cancelled");
}

// A hand-made archive whose one member says it holds 17 GiB (in the zip64
// extra field of its central directory entry) but holds a tiny document.
std::string ArchiveClaiming17GiB() {
  // Writes the three parts of a zip in order: the member's local header with its data, the central
  // directory, and the end record. The counts and offsets in the later parts describe the earlier
  // ones, so changing a field's width or the order means correcting those numbers too.
  std::string out;
  // Zip numbers are little-endian. Each wider helper writes its low half first through the next
  // narrower one, so the bytes come out alike on any host.
  auto u16 = [&](uint32_t v) { out.push_back(char(v & 0xff)), out.push_back(char(v >> 8 & 0xff)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  auto u64 = [&](uint64_t v) { u32(uint32_t(v)), u32(uint32_t(v >> 32)); };
  const std::string name = "apple_health_export/export.xml", data = "<HealthData/>";
  const uint64_t claimed = uint64_t{17} << 30;
  u32(0x04034b50), u16(45), u16(0), u16(0), u16(0), u16(0x5821), u32(0);
  // Both 32-bit sizes are set to all ones, which in zip64 tells a reader to take the real sizes
  // from the extra field. That field is 20 bytes long: two 2-byte numbers for its tag and length,
  // and two 8-byte sizes.
  u32(0xffffffff), u32(0xffffffff), u16(uint32_t(name.size())), u16(20);
  out += name;
  // The extra field itself: tag 1, then 16 bytes of payload holding the uncompressed size first
  // and the stored size after it. Only the first is inflated; the second is the true length of the
  // data.
  u16(1), u16(16), u64(claimed), u64(data.size());
  out += data;
  // Taken before the directory is written, because the end record has to state where it starts.
  // The subtraction further down gives its length in the same way.
  const uint32_t directory = uint32_t(out.size());
  u32(0x02014b50), u16(45), u16(45), u16(0), u16(0), u16(0), u16(0x5821), u32(0);
  // The final zero is the offset of the member's local header: it is the first thing in the
  // archive.
  u32(0xffffffff), u32(0xffffffff), u16(uint32_t(name.size())), u16(20), u16(0), u16(0), u16(0), u32(0), u32(0);
  out += name;
  u16(1), u16(16), u64(claimed), u64(data.size());
  const uint32_t directory_size = uint32_t(out.size()) - directory;
  // One entry on this disk and one in total, then the directory's size and offset, and no archive
  // comment. The offset comes from the output so far, so it stays right if the member's name or
  // data changes.
  u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(directory_size), u32(directory), u16(0);
  return out;
}

TEST_F(ExportRead, TheIPhonesArchive) {
  // The plain file is read first, and its result is the standard for every archive case: wrapping
  // the same document in a zip must change neither the projection nor the coverage.
  const std::string xml = OneDayXml();
  WriteFile(t / "export.xml", xml, 0600);
  HealthSource plain = Approved("apple-health-export");
  plain.path = t / "export.xml";
  auto want = Read(plain);
  ASSERT_TRUE(want.ok()) << ErrorOf(want);
  const std::string expected = json::Marshal(want->projection);

  std::string stored_path = t / "stored.zip";
  // Level 0 stores the member without compression, so the document's text can be found and altered
  // directly in the archive's bytes.
  ASSERT_TRUE(fx::WriteZip(stored_path, fx::IPhoneArchive("export.xml", xml), 0));
  std::string corrupted = testing::ReadFile(stored_path);
  size_t digit = corrupted.find("value=\"1200\"");
  ASSERT_NE(digit, std::string::npos);
  // value=" takes seven characters, so this offset is the first digit and 1200 becomes 9200. The
  // length is unchanged and the XML still parses; comparing the checksum is what reveals the
  // damage.
  corrupted[digit + 7] = '9';  // still a document, no longer the one the checksum covers

  struct Case {
    const char* name;
    // Cases with members are written as a proper zip; those without have their `raw` bytes written
    // as they are, including the case where the file is to be empty.
    std::vector<fx::ZipMember> members;  // empty: `raw` is the archive
    const char* want;                    // "same", or an error word
    std::string raw = {};
  } cases[] = {
      {"as the iPhone shares it", fx::IPhoneArchive("export.xml", xml), "same"},
      {"from a phone set to Spanish", fx::IPhoneArchive("exportar.xml", xml), "same"},
      {"from a phone set to Chinese", fx::IPhoneArchive("导出.xml", xml), "same"},
      {"the English name among others",
       {{"apple_health_export/eksport.xml", "junk"}, {"apple_health_export/export.xml", xml}}, "same"},
      {"two exports and no telling which",
       {{"apple_health_export/eksport.xml", xml}, {"apple_health_export/exportar.xml", xml}},
       "health_invalid_export"},
      {"no export inside", {{"apple_health_export/export_cda.xml", xml}}, "health_invalid_export"},
      {"the export one folder deeper", {{"apple_health_export/old/export.xml", xml}}, "health_invalid_export"},
      {"the export outside its folder", {{"export.xml", xml}}, "health_invalid_export"},
      {"a damaged export", {}, "health_invalid_export", corrupted},
      {"not an archive", {}, "health_invalid_export", "PK\x03\x04 but nothing after"},
      {"an empty file", {}, "health_invalid_export", ""},
      {"a member that says it holds 17 GiB", {}, "health_history_limit", ArchiveClaiming17GiB()},
  };
  for (const auto& c : cases) {
    const std::string path = t / "export.zip";
    // The path is reused by every case. fs::remove reports no error when nothing is there, as on
    // the first round.
    fs::remove(path);
    if (c.members.empty()) WriteFile(path, c.raw, 0600);
    else ASSERT_TRUE(fx::WriteZip(path, c.members)) << c.name;
    HealthSource r = Approved("apple-health-export");
    r.path = path;
    auto got = Read(r);
    if (std::string(c.want) == "same") {
      ASSERT_TRUE(got.ok()) << c.name << ": " << ErrorOf(got);
      // Comparing the marshalled text covers the whole projection at once, including fields this
      // test does not name.
      EXPECT_EQ(json::Marshal(got->projection), expected) << c.name;
      EXPECT_EQ(got->coverage, want->coverage) << c.name;
    } else {
      EXPECT_EQ(ErrorOf(got), c.want) << c.name;
    }
  }

  // The newest entry of a watch folder may be the archive.
  fs::create_directory(t / "watch");
  ASSERT_TRUE(fx::WriteZip(t / "watch/export.zip", fx::IPhoneArchive("export.xml", xml)));
  WriteFile(t / "watch/old.json", fx::Compact(fx::Json::array()), 0600);
  // The archive keeps the time of its writing just now, so stamping the JSON file far in the past
  // makes the archive the newest export.
  SetMtime(t / "watch/old.json", 100);
  HealthSource folder = Approved("apple-health-watch-folder");
  folder.path = t / "watch";
  auto watched = Read(folder);
  ASSERT_TRUE(watched.ok()) << ErrorOf(watched);
  EXPECT_EQ(json::Marshal(watched->projection), expected);
}

TEST(HealthZip, ABombStopsLongBeforeItIsInflated) {
  // 24 MiB of spaces inside the root deflate about a thousand times; the
  // read stops after a few megabytes.
  std::string bomb = "<HealthData>" + std::string(24 << 20, ' ') + "</HealthData>";
  TempDir t;
  ASSERT_TRUE(fx::WriteZip(t / "export.zip", {{"apple_health_export/export.xml", bomb}}, 9));
  std::string archive = testing::ReadFile(t / "export.zip");
  // Confirms the premise: the archive must be under about 50 KB, or its ratio would be too
  // ordinary to test the limit.
  ASSERT_LT(archive.size(), bomb.size() / 500);
  auto zip = health::ZipExport::Open(Context::Background(), health::TextReadAt(archive), archive.size());
  ASSERT_TRUE(zip.ok()) << ErrorOf(zip);
  std::vector<char> buf(64 << 10);
  // Started as a successful zero only so that the variable exists outside the loop; the do-while
  // always reads once before testing it.
  Result<size_t> got = size_t{0};
  // A count of zero marks the end of the member, so the loop stops at the end or at the first
  // error, and the check after it requires the error.
  do {
    got = (*zip)->Read(buf.data(), buf.size());
  } while (got.ok() && got.value() > 0);
  EXPECT_FALSE(got.ok());
  // The permitted output grows with the size of the archive, plus a fixed allowance. One more
  // buffer is granted here because the last read may cross the limit before it is noticed.
  EXPECT_LE((*zip)->inflated(), health::kZipRatioLimit * archive.size() + health::kZipRatioAllowance + buf.size());
  // A quarter of the document is about 6.3 million bytes. This absolute bound keeps the test
  // meaningful if the ratio or the allowance is ever raised.
  EXPECT_LT((*zip)->inflated(), bomb.size() / 4);

  // The same bytes at a real export's ratio read to the end.
  std::string text = fx::AppleExport().Begin().End();
  ASSERT_TRUE(fx::WriteZip(t / "real.zip", {{"apple_health_export/export.xml", text}}, 9));
  std::string real = testing::ReadFile(t / "real.zip");
  auto ok = health::ZipExport::Open(Context::Background(), health::TextReadAt(real), real.size());
  ASSERT_TRUE(ok.ok());
  std::string inflated;
  // Any error on the way fails the test, so the ratio check must let an ordinary document through
  // at every step and not just at its end.
  for (;;) {
    auto n = (*ok)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok());
    if (n.value() == 0) break;
    inflated.append(buf.data(), n.value());
  }
  EXPECT_EQ(inflated, text);
}

TEST(HealthZip, NamelessMembersArePassedOver) {
  // Entries with no name and no extra field (as some archivers leave for a
  // stream piped in) hold nothing to read from the directory; the export
  // beside them is found and read whole, the archive held in memory.
  std::string text = fx::AppleExport().Begin().End();
  TempDir t;
  // Nameless entries lie on both sides of the export, so the search has to step over one before
  // finding it and meet another after it. The first has content and the last has none.
  ASSERT_TRUE(fx::WriteZip(t / "export.zip", {{"", "junk"}, {"apple_health_export/export.xml", text}, {"", ""}}));
  std::string archive = testing::ReadFile(t / "export.zip");
  auto zip = health::ZipExport::Open(Context::Background(), health::TextReadAt(archive), archive.size());
  ASSERT_TRUE(zip.ok()) << ErrorOf(zip);
  EXPECT_EQ((*zip)->member(), "apple_health_export/export.xml");
  std::vector<char> buf(64 << 10);
  std::string inflated;
  for (;;) {
    auto n = (*zip)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << ErrorOf(n);
    if (n.value() == 0) break;
    inflated.append(buf.data(), n.value());
  }
  EXPECT_EQ(inflated, text);
}

// The history of a watch wearer past the old 64 MiB limit: seventy days
// (some 100 MB), written by iOS 15 for its first half and iOS 16 after, read
// with a 60-day window from the file and from the iPhone's archive of it in a
// watch folder.
TEST_F(ExportRead, AWearersHistoryOfAHundredMegabytes) {
  const Time now = *Time::Parse("2024-03-10T20:00:00Z");
  // Whole days since 1970 in UTC, the same day numbers that key the history's truth and that
  // DayString turns into dates below.
  const int64_t today = now.UnixSec() / 86400;
  fx::WearerHistory history(today - 70, 70, today - 35);
  const std::string xml = t / "export.xml";
  {
    std::ofstream out(xml, std::ios::binary);
    uint64_t bytes = history.Write(out);
    ASSERT_TRUE(out.good());
    // Guards the premise that the file is well past 64 MiB; a generator that wrote less would let
    // the test pass without testing size.
    ASSERT_GT(bytes, uint64_t{80} << 20);
  }
  HealthSource r = Approved("apple-health-export");
  r.path = xml;
  auto got = health::ReadApprovedHealthSource(Context::Background(), r, {now, 60}, nullptr);
  ASSERT_TRUE(got.ok()) << ErrorOf(got);
  const auto& pr = got->projection;

  // Every date whose noon lies in the window, by the rules of the reduction.
  const Time start = now.Add(-60 * 24 * kHour);
  std::map<std::string, std::map<std::string, double>> want;  // date -> metric -> value
  int workouts = 0;
  for (const auto& [day, truth] : history.truth()) {
    Time noon = Time::FromUnix(day * 86400 + 12 * 3600);
    // Noon on 10 January falls eight hours before the start, which leaves that date out entirely;
    // 11 January is the first one expected.
    if (noon.Before(start) || noon.After(now)) continue;
    auto& m = want[fx::DayString(day)];
    // Steps and distance are kept per source, and the largest single source stands for the day.
    // Adding them would count the same walk twice when two devices recorded it.
    auto largest = [](const std::map<std::string, double>& sums) {
      double v = 0;
      for (const auto& [source, sum] : sums) v = std::max(v, sum);
      return v;
    };
    // A metric without data is left out of the map instead of being entered as zero, since a zero
    // would be counted as an expected measurement further down.
    if (!truth.steps.empty()) m["steps"] = largest(truth.steps);
    if (!truth.km.empty()) m["distance_km"] = largest(truth.km);
    if (truth.kcal > 0) m["active_energy_kcal"] = truth.kcal;
    // Heart rate and HRV are means over the day's samples, unlike the totals around them. The
    // count is tested first, which also avoids dividing by zero.
    if (truth.hr_count) m["heart_rate"] = truth.hr_sum / truth.hr_count;
    if (truth.hrv_count) m["hrv_ms"] = truth.hrv_sum / truth.hrv_count;
    if (truth.asleep_minutes > 0) m["sleep_minutes"] = truth.asleep_minutes;
  }
  // A separate pass, because workouts follow another rule than the noon one above. Counting by
  // midnight leaves out 10 January, which the window only partly covers, so it relies on no run of
  // that day falling after 20:00.
  for (const auto& [day, truth] : history.truth()) {
    Time midnight = Time::FromUnix(day * 86400);
    if (!midnight.Before(start)) workouts += truth.workouts;
  }
  // 11 January through 9 March is 21 + 29 + 9 = 59 dates. The check keeps the comparison below
  // from passing on a nearly empty expectation.
  ASSERT_GT(want.size(), 58u);
  size_t reduced = 0;
  std::map<std::string, int> samples;
  for (const auto& m : pr.measurements) {
    // These two come through as single samples and not as one noon value per date, so they are
    // only counted here and have no entry in `want`.
    if (m.metric == "resting_heart_rate" || m.metric == "weight_kg") {
      samples[m.metric]++;
      continue;
    }
    // From the tenth character on, a timestamp is its time of day: a reduced value carries noon
    // UTC of its date, and the first ten characters are the key looked up next.
    ASSERT_EQ(m.observed_at.substr(10), "T12:00:00.000Z") << m.metric;
    auto date = want.find(m.observed_at.substr(0, 10));
    // An ASSERT and not an EXPECT, because the iterator is dereferenced right after it.
    ASSERT_NE(date, want.end()) << m.metric << " " << m.observed_at;
    auto value = date->second.find(m.metric);
    ASSERT_NE(value, date->second.end()) << m.metric << " " << m.observed_at;
    // The tolerance is one millionth of the value, but never tighter than 1e-6, so large daily
    // totals are not failed for rounding in long sums.
    EXPECT_NEAR(m.value, value->second, 1e-6 * std::max(1.0, value->second)) << m.metric << " " << m.observed_at;
    reduced++;
  }
  size_t expected = 0;
  for (const auto& [date, metrics] : want) expected += metrics.size();
  // The loop showed that each reduced value was expected; equal counts catch the opposite fault, a
  // date or metric that was expected and never came.
  EXPECT_EQ(reduced, expected);
  EXPECT_GE(samples["resting_heart_rate"], 59);
  EXPECT_GE(samples["weight_kg"], 8);
  // Runs before iOS 16 carry their totals, after it their statistics.
  EXPECT_EQ(static_cast<int>(pr.workouts.size()), workouts);
  for (const auto& w : pr.workouts) {
    EXPECT_TRUE(w.distance_km.has_value()) << w.started_at;
    EXPECT_TRUE(w.energy_kcal.has_value()) << w.started_at;
  }
  // A hundred megabytes of samples have to shrink to fewer than 2000 items. CollectorResults shows
  // a list of 2001 being refused as too much history.
  EXPECT_LT(pr.measurements.size() + pr.workouts.size(), 2000u);
  EXPECT_EQ(pr.duplicates_ignored, 0);
  const std::string expected_json = json::Marshal(pr);

  fs::create_directory(t / "watch");
  // Here `xml` is a path and not the document's text, as the `true` tells the helper; the other
  // archive tests pass the text itself.
  ASSERT_TRUE(fx::WriteZip(t / "watch/export.zip", fx::IPhoneArchive("export.xml", xml, true), 1));
  HealthSource folder = Approved("apple-health-watch-folder");
  folder.path = t / "watch";
  auto zipped = health::ReadApprovedHealthSource(Context::Background(), folder, {now, 60}, nullptr);
  ASSERT_TRUE(zipped.ok()) << ErrorOf(zipped);
  EXPECT_EQ(json::Marshal(zipped->projection), expected_json);
}

// A Garmin record in a private folder, read through a runner that records
// what it was given and answers with `output`.
class GarminRead : public ::testing::Test {
 protected:
  GarminRead() {
    folder = t / "garmin";
    // Credentials and tokens have to lie in a folder closed to others, as PrivateFileRules shows,
    // so the mode is set explicitly whatever the umask.
    fs::create_directory(folder);
    chmod(folder.c_str(), 0700);
    // Exists as an executable file for the record to name, but is never run.
    WriteFile(t / "python", "#!/bin/sh\n", 0700);
    r = Approved("garmin");
    r.python_executable = t / "python";
    r.credentials_path = folder + "/orlundy-garmin-credentials.json";
    r.session_path = folder + "/orlundy-garmin-tokens.json";
    WriteFile(r.credentials_path, R"({"email":"a@example.com","password":"pw"})", 0600);
  }
  Result<HealthLocalPreview> Read(int days = 28) {
    return health::ReadApprovedHealthSource(
        Context::Background(), r, {kNow, days},
        [this](const ContextPtr& ctx, const std::string& python, const std::string& script, const std::string& in) {
          // The caller passes a background context, which has no deadline, so the one seen here
          // must have been added by the reader. Without it a collector that hangs would hold up
          // the read for good.
          EXPECT_TRUE(ctx->Deadline().has_value());
          EXPECT_EQ(python, r.python_executable);
          EXPECT_EQ(script, health::GarminCollectorScript());
          // Kept for RequestAndResult, which checks the request after the read has returned.
          input = in;
          return output;
        });
  }
  // Sixty-four lower-case hex digits, the form that CollectorResults shows to be required.
  static std::string Binding(char c = 'a') { return std::string(64, c); }
  TempDir t;
  std::string folder;
  HealthSource r;
  std::string input;
  Result<std::string> output = std::string();
};

TEST_F(GarminRead, RequestAndResult) {
  LocalZone zone("America/Los_Angeles");
  // Set to the binding the runner will return, so the read passes the account check; a different
  // value would end in health_account_mismatch.
  r.account_binding = Binding();
  output = fx::Json{{"binding", Binding()},
                    {"metrics", fx::Json::array({fx::MetricItem("steps", 8000, "count", "2024-03-09T12:00:00Z")})},
                    {"workouts", fx::Json::array({fx::WorkoutItem("running", "2024-03-09T07:00:00+00:00", 30)})},
                    {"ignored", 1}}
               .dump();
  WriteFile(r.credentials_path, R"({"email":"a@example.com","password":"pw","mfa_code":"123456"})", 0600);
  auto got = Read(90);
  ASSERT_TRUE(got.ok()) << ErrorOf(got);
  EXPECT_EQ(got->projection.source, "garmin");
  EXPECT_EQ(got->projection.measurements.size(), 1u);
  EXPECT_EQ(got->projection.workouts.size(), 1u);
  EXPECT_EQ(got->account_binding, Binding());
  // Parsed before comparing, so the order of members in the request does not matter, while an
  // extra or missing member still fails.
  auto req = fx::Json::parse(input);
  EXPECT_EQ(req, (fx::Json{{"credentials", {{"email", "a@example.com"}, {"password", "pw"}, {"mfa_code", "123456"}}},
                           {"session", r.session_path},
                           {"owner", kOwnerID},
                           {"expected_binding", Binding()},
                           // 90 days before 10 March 03:00 UTC is 11 December in UTC
                           // but still 10 December in Los Angeles: 91 days apart.
                           {"start", "2023-12-10"},
                           {"end", "2024-03-10"}}));
}

TEST_F(GarminRead, CredentialsRules) {
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      {"extra member", R"({"email":"a@x","password":"p","token":"t"})", "health_invalid_config"},
      {"empty password", R"({"email":"a@x","password":""})", "health_invalid_config"},
      {"NUL in password", R"({"email":"a@x","password":"p\u0000q"})", "health_invalid_config"},
      {"password not text", R"({"email":"a@x","password":5})", "health_invalid_config"},
      {"not an object", R"(["a@x","p"])", "health_invalid_config"},
      {"two values", R"({"email":"a@x","password":"p"} {})", "health_invalid_config"},
      {"long password", R"({"email":"a@x","password":")" + std::string(4097, 'p') + "\"}", "health_invalid_config"},
      {"one byte over the file limit", R"({"email":"a@x","password":"p"})" + std::string(16384, ' '),
       "health_file_unavailable"},
  };
  // If a bad file got as far as the runner, this text would come back as health_unavailable. None
  // of the cases expects that word, so each one also shows that the refusal came before any
  // process was started.
  output = Err("runner must not run");
  for (const auto& c : cases) {
    WriteFile(r.credentials_path, c.content, 0600);
    EXPECT_EQ(ErrorOf(Read()), c.want) << c.name;
  }
  // 4096 characters is the longest password accepted, one fewer than in the refused case, and the
  // file as a whole stays far below 16384 bytes.
  WriteFile(r.credentials_path, R"({"email":"a@x","password":")" + std::string(4096, 'p') + "\"}", 0600);
  EXPECT_EQ(ErrorOf(Read()), "health_unavailable");  // accepted; the runner's failure maps to a word
}

TEST_F(GarminRead, CollectorResults) {
  const fx::Json one = fx::Json::array({fx::MetricItem("steps", 1, "count", "2024-03-09T12:00:00Z")});
  fx::Json many = fx::Json::array();
  for (int i = 0; i < 2001; i++) many.push_back(fx::MetricItem("steps", i, "count", "2024-03-09T12:00:00Z"));
  struct Case {
    const char* name;
    // A Result and not plain text, so that one table holds both what a collector might print and
    // the ways in which running it can fail.
    Result<std::string> output;
    std::string bound;
    const char* want;
  } cases[] = {
      {"a word", std::string(R"({"error":"health_rate_limited"})"), "", "health_rate_limited"},
      {"not a word", std::string(R"({"error":"Traceback: KeyError"})"), "", "health_unavailable"},
      {"binding of 63 digits", fx::Json{{"binding", std::string(63, 'a')}, {"metrics", one}}.dump(), "",
       "health_account_mismatch"},
      {"upper-case binding", fx::Json{{"binding", std::string(64, 'A')}, {"metrics", one}}.dump(), "",
       "health_account_mismatch"},
      {"another account", fx::Json{{"binding", Binding('b')}, {"metrics", one}}.dump(), Binding(),
       "health_account_mismatch"},
      {"too many items", fx::Json{{"binding", Binding()}, {"metrics", many}}.dump(), "", "health_history_limit"},
      {"not JSON", std::string("Traceback (most recent call last)"), "", "health_invalid_export"},
      {"error not text", std::string(R"({"error":5})"), "", "health_invalid_export"},
      {"metrics not objects", fx::Json{{"binding", Binding()}, {"metrics", {1, 2}}}.dump(), "",
       "health_invalid_export"},
      {"oversized", std::string(524289, ' '), "", "health_invalid_export"},
      {"nothing admitted", fx::Json{{"binding", Binding()}, {"metrics", fx::Json::array()}}.dump(), "",
       "health_invalid_export"},
      {"runner timed out", Err("health_cancelled"), "", "health_cancelled"},
      {"runner crashed", Err("exit status 1"), "", "health_unavailable"},
  };
  for (const auto& c : cases) {
    output = c.output;
    // Assigned on every round, even when empty, because the record is shared and a binding left
    // from an earlier case would turn later ones into mismatches.
    r.account_binding = c.bound;
    EXPECT_EQ(ErrorOf(Read()), c.want) << c.name;
  }
}

// ---- the collector as a child process ----

class Collector : public ::testing::Test {
 protected:
  // A stand-in interpreter: a shell script.
  std::string Interpreter(const std::string& body) {
    // The counter gives each script a name of its own, so a test can make several without
    // overwriting one that was used before.
    std::string p = t / ("python" + std::to_string(n_++));
    WriteFile(p, "#!/bin/sh\n" + body, 0700);
    return p;
  }
  // The word SCRIPT stands where the Python source would go, which makes it easy to recognise
  // among the arguments. The 20-second limit only keeps a broken test from hanging; the test of a
  // hang passes its own.
  Result<std::string> Run(const std::string& python, std::chrono::milliseconds limit = std::chrono::seconds(20),
                          const std::string& input = "{\"request\":1}") {
    return health::RunGarminHealthCollector(Context::WithTimeout(Context::Background(), limit), python, "SCRIPT",
                                            input);
  }
  TempDir t;
  int n_ = 0;
};

TEST_F(Collector, ArgumentsEnvironmentAndInput) {
  if (!testing::Exists("/proc/self/environ")) GTEST_SKIP() << "no /proc to read the child's environment from";
  const std::string env_file = t / "env", args_file = t / "args", in_file = t / "in";
  // environ holds the variables as they were when the shell was started, separated by NULs, so
  // nothing the shell sets for itself shows up. The cat returns only once its input is closed: a
  // runner that wrote the request but kept the pipe open would run into the time limit.
  auto python = Interpreter("tr '\\0' '\\n' < /proc/$$/environ > " + env_file + "\nfor a in \"$@\"; do echo \"$a\"; done > " +
                            args_file + "\ncat > " + in_file + "\necho '{\"binding\":\"b\"}'\n");
  auto out = Run(python);
  ASSERT_TRUE(out.ok()) << ErrorOf(out);
  EXPECT_EQ(out.value(), "{\"binding\":\"b\"}\n");
  // "$@" leaves out the interpreter's own name. With -I Python runs isolated, ignoring its
  // environment variables and the user's site folder, and -c takes the source from the argument
  // that follows.
  EXPECT_EQ(testing::ReadFile(args_file), "-I\n-c\nSCRIPT\n");
  // Compared whole, so any variable inherited from the test's own environment would fail here.
  EXPECT_EQ(testing::ReadFile(env_file), "PATH=/usr/bin:/bin\nPYTHONUNBUFFERED=1\n");
  EXPECT_EQ(testing::ReadFile(in_file), "{\"request\":1}");
}

TEST_F(Collector, FailuresOfTheProcess) {
  // The output is valid JSON, yet the exit status of 3 makes the run a failure: what a failing
  // collector printed is not used.
  EXPECT_EQ(ErrorOf(Run(Interpreter("echo '{}'\nexit 3\n"))), "health_unavailable");
  EXPECT_EQ(ErrorOf(Run(t / "missing-python")), "health_unavailable");
  // One byte over the output limit.
  EXPECT_EQ(ErrorOf(Run(Interpreter("head -c 524289 /dev/zero | tr '\\0' a\n"))), "health_unavailable");
  // Exactly 512 KiB comes back complete. The bytes are not JSON, which shows that the runner hands
  // on the output without parsing it.
  auto exact = Run(Interpreter("head -c 524288 /dev/zero | tr '\\0' a\n"));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 524288u);
}

TEST_F(Collector, AHangIsKilledWithItsGroup) {
  const std::string pid_file = t / "pid";
  // The shell starts a child of its own, notes its process ID and waits. Killing the shell alone
  // would leave the sleep running, and since it inherited the output pipe, a runner that reads to
  // the end of output could be held for the full 600 seconds.
  auto python = Interpreter("sleep 600 &\necho $! > " + pid_file + "\nwait\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(Run(python, std::chrono::milliseconds(500))), "health_cancelled");
  EXPECT_LT(testing::SecondsSince(started), 10.0);
  // std::stoi throws on empty text, so the test first waits until the process ID has been written.
  ASSERT_TRUE(testing::WaitFor([&] { return !testing::ReadFile(pid_file).empty(); }));
  int pid = std::stoi(testing::ReadFile(pid_file));
  // Polled, because a killed process can remain visible for a moment until it is reaped.
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(pid); })) << "grandchild " << pid << " survived";
}

// ---- the embedded script under Python 3.12 with the stand-in package ----

class CollectorScript : public ::testing::Test {
 protected:
  // The virtual environment is built once for the suite because every test needs the same one.
  // When no suitable Python is found, python_ and venv_ stay null, and SetUp must not touch them.
  static void SetUpTestSuite() {
    python312_ = new std::string(testing::FindPython312());
    if (python312_->empty()) return;
    venv_ = new TempDir();
    python_ = new std::string(testing::MakeGarminPython(*python312_, venv_->path() + "/venv"));
  }
  // Deleting a null pointer does nothing, so this also serves the run in which no environment was
  // made.
  static void TearDownTestSuite() {
    delete python312_;
    delete python_;
    delete venv_;
    python312_ = python_ = nullptr;
    venv_ = nullptr;
  }
  void SetUp() override {
    // This has to come before the next line: without a Python, python_ is null, and the skip
    // returns before it is dereferenced. A missing Python skips the tests, while a failed
    // environment is an error.
    if (python312_->empty()) GTEST_SKIP() << "no Python 3.12 or newer on this machine";
    ASSERT_FALSE(python_->empty()) << "virtual environment with the stand-in garminconnect failed";
    folder = t / "garmin";
    fs::create_directory(folder);
    chmod(folder.c_str(), 0700);
    tokens = folder + "/orlundy-garmin-tokens.json";
  }
  // Runs the script directly with a request.
  fx::Json Collect(const std::string& email, const std::string& start, const std::string& end,
                   const std::string& expected = "", const fx::Json& extra = fx::Json::object()) {
    // `extra` is merged into the credentials, which is how a test adds a second-factor code. The
    // request has the same members that RequestAndResult expects from the reader.
    fx::Json creds = {{"email", email}, {"password", "pw"}};
    creds.update(extra);
    fx::Json req = {{"credentials", creds}, {"session", tokens},     {"owner", kOwnerID},
                    {"expected_binding", expected}, {"start", start}, {"end", end}};
    auto out = health::RunGarminHealthCollector(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)),
                                                *python_, health::GarminCollectorScript(), req.dump());
    EXPECT_TRUE(out.ok()) << ErrorOf(out);
    // Returns a null value instead of reading the output of a failed run; callers that compare the
    // answer or look for its binding then fail on it.
    if (!out.ok()) return {};
    // One newline in all means one line of output: anything else printed by the script or the
    // package would spoil the JSON the reader parses.
    EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 1) << out.value();
    return fx::Json::parse(out.value());
  }
  // Works out the binding independently of the script: SHA-256 in hex over a compact JSON array of
  // a fixed label, the owner, the service and the account's identity. The script must serialise
  // the same four strings to the same bytes, so a space after a comma would already change the
  // hash.
  static std::string ExpectedBinding(const std::string& identity) {
    return Sha256Hex(fx::Json::array({"orlundy-garmin-account-v1", kOwnerID, "garmin", identity}).dump());
  }
  TempDir t;
  std::string folder, tokens;
  static std::string* python312_;
  static std::string* python_;
  static TempDir* venv_;
};
std::string* CollectorScript::python312_ = nullptr;
std::string* CollectorScript::python_ = nullptr;
TempDir* CollectorScript::venv_ = nullptr;

TEST_F(CollectorScript, ReadsTheAccountAndKeepsTheTokenFilePrivate) {
  // No binding is expected yet, as on a first read, so the script reports the account's own. Both
  // end dates are included, which makes two days.
  auto res = Collect("anna@example.com", "2024-03-08", "2024-03-09");
  ASSERT_TRUE(res.is_object()) << res.dump();
  EXPECT_FALSE(res.contains("error")) << res.dump();
  EXPECT_EQ(res["binding"], ExpectedBinding("12345"));
  // Eight metrics a day for two days; one run inside the window.
  EXPECT_EQ(res["metrics"].size(), 16u);
  EXPECT_EQ(res["metrics"][0], (fx::Json{{"metric", "steps"}, {"unit", "count"}, {"value", 8000},
                                         {"observedAt", "2024-03-08T12:00:00Z"}, {"period", "daily_total"}}));
  ASSERT_EQ(res["workouts"].size(), 1u);
  EXPECT_EQ(res["workouts"][0], (fx::Json{{"kind", "running"}, {"startedAt", "2024-03-09T07:00:00+00:00"},
                                          {"minutes", 30.0}, {"distanceKm", 5.0}, {"energyKcal", 400}}));
  // The login's plain open() happened under umask 077.
  EXPECT_EQ(testing::FileMode(tokens), 0600);
  EXPECT_TRUE(health::HealthPrivatePath(tokens, true).ok());

  // The token file of the first call is still there, and the expected binding now matches the
  // account, so the read succeeds.
  EXPECT_EQ(Collect("anna@example.com", "2024-03-08", "2024-03-09", ExpectedBinding("12345"))["binding"],
            ExpectedBinding("12345"));
  // The whole answer must be the error word: no metrics and no binding of the other account are
  // given out, even though the token file in place came from the first one.
  EXPECT_EQ(Collect("other@example.com", "2024-03-08", "2024-03-09", ExpectedBinding("12345")),
            (fx::Json{{"error", "health_account_mismatch"}}));
}

TEST_F(CollectorScript, ErrorWords) {
  struct Case {
    const char* name;
    std::string email;
    std::string start, end;
    fx::Json extra;
    const char* want;
  } cases[] = {
      {"second factor without a code", "mfa@x", "2024-03-09", "2024-03-09", fx::Json::object(),
       "health_authorization_required"},
      {"login flags a pending second factor", "flagged@x", "2024-03-09", "2024-03-09", fx::Json::object(),
       "health_authorization_required"},
      {"authentication refused", "locked@x", "2024-03-09", "2024-03-09", fx::Json::object(),
       "health_authorization_required"},
      {"too many requests", "busy@x", "2024-03-09", "2024-03-09", fx::Json::object(), "health_rate_limited"},
      // A plain value error in the data is not a login problem.
      {"unusable data", "badvalue@x", "2024-03-09", "2024-03-09", fx::Json::object(), "health_invalid_export"},
      {"malformed date", "anna@x", "2024-3-9", "2024-03-09", fx::Json::object(), "health_invalid_config"},
      {"impossible date", "anna@x", "2024-02-30", "2024-03-09", fx::Json::object(), "health_invalid_config"},
      {"end before start", "anna@x", "2024-03-09", "2024-03-08", fx::Json::object(), "health_invalid_config"},
      {"92 days apart", "anna@x", "2023-12-09", "2024-03-10", fx::Json::object(), "health_invalid_config"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Collect(c.email, c.start, c.end, "", c.extra), (fx::Json{{"error", c.want}})) << c.name;

  // The same account as in the first case: supplying the code is the only difference, and the
  // login then goes through.
  auto with_code = Collect("mfa@x", "2024-03-09", "2024-03-09", "", {{"mfa_code", "123456"}});
  EXPECT_EQ(with_code["binding"], ExpectedBinding("12345")) << with_code.dump();
}

TEST_F(CollectorScript, ANinetyDayWindowEndingOnTheUtcDateIsAccepted) {
  // 90 days west of UTC in the evening: 91 days between the two dates.
  auto res = Collect("anna@example.com", "2023-12-10", "2024-03-10");
  EXPECT_FALSE(res.contains("error")) << res.dump();
  // Both ends count, so dates 91 days apart make 92 days of eight metrics each, 736 in all. One
  // more day apart is refused in ErrorWords.
  EXPECT_EQ(res["metrics"].size(), 92u * 8);
}

TEST_F(CollectorScript, ThroughTheReaderTwice) {
  // With this zone the reader sends a start date 91 days before the end for its 90-day window, so
  // the widest span the script accepts is tried through the real path.
  LocalZone zone("America/Los_Angeles");
  HealthSource r = Approved("garmin");
  r.python_executable = *python_;
  r.credentials_path = folder + "/orlundy-garmin-credentials.json";
  r.session_path = tokens;
  WriteFile(r.credentials_path, R"({"email":"anna@example.com","password":"pw"})", 0600);
  // On the first round there is no token file and no expected binding; on the second both exist,
  // and each has to be accepted.
  for (int i = 0; i < 2; i++) {
    // The token file of the first login must pass the private-file check of the second.
    auto got = health::ReadApprovedHealthSource(Context::Background(), r, {kNow, 90}, health::RunGarminHealthCollector);
    ASSERT_TRUE(got.ok()) << "read " << i << ": " << ErrorOf(got);
    EXPECT_EQ(got->account_binding, ExpectedBinding("12345"));
    EXPECT_FALSE(got->projection.measurements.empty());
    // Carries the reported binding into the record, so the second read is held to the account of
    // the first.
    r.account_binding = got->account_binding;
  }
}

}  // namespace
}  // namespace sorvane::health_sources_test
