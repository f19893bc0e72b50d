// The local-source records, the read error, the parser and bounds of script
// output, the vault check and the guarded vault walk.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixtures/transcripts.h"
#include "sorvane/core/ids.h"
#include "sorvane/core/json.h"
#include "sorvane/sources/native_error.h"
#include "sorvane/sources/reader.h"
#include "sorvane/sources/records.h"

namespace sorvane::sources::sources_reader_test {
namespace {

namespace fs = std::filesystem;

// Each of these texts is compared whole with what an error's text() returns, so rewording a
// message in the reader means changing it here too. The parser and validator tests expect the
// metadata texts; the vault tests expect the last two.
const char* kUnsupported = "The native app returned an unsupported metadata format";
const char* kNoResult = "The native app returned no metadata result";
const char* kDenied =
    "macOS denied native access. Allow the sorvane or its terminal in Privacy & Security → Automation and the "
    "source's app permissions, then retry.";
const char* kAppFailed = "The native app could not read metadata. Check the app and its macOS permissions, then retry.";
const char* kTooMany = "Native metadata exceeds the local record limit";
const char* kBadRecord = "Native metadata returned an unsupported record format";
const char* kBadDate = "Native metadata returned an unsupported date format";
const char* kApprovedChanged =
    "The approved Obsidian vault is unavailable or its path changed; select it locally again";
const char* kWalkFailed = "Selected vault metadata cannot be read; check the approved directory on this Mac";

// "ok", or the state word and text of the error.
template <class T>
std::string Outcome(const Result<T>& r) {
  // An error of another kind has an empty state word, so its outcome begins with a bare ": " and
  // can match neither "ok" nor anything Unavailable() builds. A wrong kind of error therefore
  // fails a test even when its text is right.
  if (r.ok()) return "ok";
  return NativeReadState(r.error()) + ": " + r.error().text();
}
std::string Unavailable(const std::string& text) { return std::string("unavailable: ") + text; }

// The extra text goes in after the array closes and must bring its own comma to stay valid JSON.
// Records(2) gives {"records":[{"id":"n0","title":"t"},{"id":"n1","title":"t"}]}.
std::string Records(int n, const std::string& extra = "") {
  std::string s = "{\"records\":[";
  for (int i = 0; i < n; i++) s += (i ? "," : "") + std::string("{\"id\":\"n") + std::to_string(i) + "\",\"title\":\"t\"}";
  return s + "]" + extra + "}";
}

TEST(SourceRecords, JsonMembersOrderAndOmission) {
  Time t = *Time::Parse("2024-05-01T09:30:00Z");
  // Empty strings and unset times are left out of the JSON altogether, not written as "" or null,
  // so a source with nothing but an id gives a single member.
  NativeSource bare{"apple-notes", "", std::nullopt, std::nullopt, std::nullopt, "", ""};
  EXPECT_EQ(json::Marshal(bare), R"({"id":"apple-notes"})");
  NativeSource full{"obsidian", "/Users/me/Vault", t, t, t, "unavailable", "gone"};
  EXPECT_EQ(json::Marshal(full),
            R"({"id":"obsidian","path":"/Users/me/Vault","requested_at":"2024-05-01T09:30:00Z",)"
            R"("approved_at":"2024-05-01T09:30:00Z","last_read_at":"2024-05-01T09:30:00Z",)"
            R"("error_state":"unavailable","error":"gone"})");

  // enabled is written even when false, while the unset times, the empty error and the empty
  // approval command disappear.
  NativeSourceStatus off{"messages", "iMessage", "disconnected", false, {}, {}, {}, "", ""};
  EXPECT_EQ(json::Marshal(off), R"({"id":"messages","name":"iMessage","state":"disconnected","enabled":false})");
  NativeSourceStatus on{"obsidian", "Obsidian", "awaiting_approval", false, t, {}, {}, "x",
                        "orlundy-sorvane sources approve obsidian /absolute/path/to/your/vault"};
  EXPECT_EQ(json::Marshal(on),
            R"({"id":"obsidian","name":"Obsidian","state":"awaiting_approval","enabled":false,)"
            R"("requested_at":"2024-05-01T09:30:00Z","error":"x",)"
            R"("approval_command":"orlundy-sorvane sources approve obsidian /absolute/path/to/your/vault"})");

  // title stays even when empty, unlike the other strings. completed is optional: false is written
  // out, and only an unset value, as in the event below, leaves the member out.
  NativeMetadata reminder{"r1", "", "", "", "", "", "", false};
  EXPECT_EQ(json::Marshal(reminder), R"({"id":"r1","title":"","completed":false})");
  // "d" and "m" are no dates, yet they come out unchanged: marshalling checks nothing, and the
  // date rules apply only where ValidateMetadata runs.
  NativeMetadata event{"e1", "Standup", "Work", "2024-05-01T09:30:00.000Z", "2024-05-01T10:00:00.000Z", "d", "m",
                       std::nullopt};
  EXPECT_EQ(json::Marshal(event),
            R"({"id":"e1","title":"Standup","container":"Work","start_at":"2024-05-01T09:30:00.000Z",)"
            R"("end_at":"2024-05-01T10:00:00.000Z","due_at":"d","modified_at":"m"})");

  // A result without records must give "records":[] and not null, and truncated is written though
  // false. ValidateMetadata runs before marshalling because it also turns a null list into an
  // empty one.
  NativeMetadataResult empty;
  empty.source_id = "apple-notes";
  empty.read_at = t;
  ASSERT_TRUE(ValidateMetadata(empty).ok());
  EXPECT_EQ(json::Marshal(empty),
            R"({"source_id":"apple-notes","records":[],"truncated":false,"read_at":"2024-05-01T09:30:00Z"})");

  // The stored record survives the state file's strict decoder.
  NativeSource back;
  // Every member of the full record is set, so comparing the text marshalled again covers all of
  // them in one check.
  ASSERT_TRUE(json::Unmarshal(json::Marshal(full), back, true).ok());
  EXPECT_EQ(json::Marshal(back), json::Marshal(full));
}

TEST(SourceRecords, TheSixSourcesInOrder) {
  // Comparing whole vectors pins the order and the number of sources as well as the names, so
  // adding a source or moving one in kSourceOrder fails here.
  std::vector<std::pair<std::string, std::string>> rows;
  for (auto id : kSourceOrder) rows.emplace_back(id, SourceName(id));
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"messages", "iMessage"},
                                                                    {"apple-calendar", "Apple Calendar"},
                                                                    {"apple-reminders", "Apple Reminders"},
                                                                    {"apple-notes", "Apple Notes"},
                                                                    {"apple-contacts", "Apple Contacts"},
                                                                    {"obsidian", "Obsidian"}}));
  for (auto id : kSourceOrder) EXPECT_TRUE(SourceKnown(id));
  // These near misses show that ids match exactly: no case folding, no trimming of a trailing
  // space and no tolerance for a trailing slash. An unknown id gets an empty name rather than an
  // error.
  for (const char* id : {"", "Obsidian", "apple-calendar ", "apple-mail", "messages/"}) {
    EXPECT_FALSE(SourceKnown(id)) << id;
    EXPECT_EQ(SourceName(id), "") << id;
  }
}

TEST(NativeReadErrorTest, CarriesItsStateWordApartFromTheText) {
  // text() holds the sentence alone, without the state word; a caller gets the word through
  // NativeReadState, which is why Outcome has to join the two.
  auto denied = NativeReadError("permission_required", "denied text");
  EXPECT_EQ(denied.text(), "denied text");
  EXPECT_EQ(NativeReadState(denied), "permission_required");
  auto gone = NativeReadError("unavailable", "gone text");
  EXPECT_EQ(gone.text(), "gone text");
  EXPECT_EQ(NativeReadState(gone), "unavailable");
  // A word outside the two promises nothing about permissions.
  EXPECT_EQ(NativeReadState(NativeReadError("bogus", "x")), "unavailable");
  // Errors of other kinds carry no word, even with the same text or a tag.
  EXPECT_EQ(NativeReadState(Err("denied text")), "");
  // This tag spells a real state word, yet the state comes back empty, so NativeReadState does not
  // go by the word a tag holds. A default Error gives an empty state as well.
  static const ErrorTag other{"permission_required"};
  EXPECT_EQ(NativeReadState(Error("denied text", &other)), "");
  EXPECT_EQ(NativeReadState(Error()), "");
}

// Failures fall into groups: output that is not exactly one object of the expected members and
// types is unsupported, a missing or null records list is no result, an error code picks its own
// text, and then the record limits and rules apply.
TEST(ParseNativeMetadata, OutputShapes) {
  std::string padded = "{\"records\":[],\"truncated\":true}";
  // Trailing white space is otherwise accepted, so padding with spaces gives valid output of
  // exactly kNativeOutputLimit bytes. One more space in the table then fails through the size
  // alone.
  std::string at_limit = padded + std::string(kNativeOutputLimit - padded.size(), ' ');
  // An error code wins over records beside it, and a null code counts as none. Codes -1743, -25211
  // and -10004 give permission_required; the other whole numbers tried, 1743 with its sign lost
  // among them, give the general failure. A code that is a fraction or a string is a fault of
  // format instead. 100 records pass and 101 do not, and a null record fails just as one without
  // an id does.
  struct Case {
    std::string name, output, outcome;
  } cases[] = {
      {"empty result", R"({"records":[],"truncated":false})", "ok"},
      {"white space around", " \n{\"records\":[],\"truncated\":false}\n\t ", "ok"},
      {"no truncated member", R"({"records":[]})", "ok"},
      {"output at the limit", at_limit, "ok"},
      {"output past the limit", at_limit + " ", Unavailable(kUnsupported)},
      {"null records", R"({"records":null})", Unavailable(kNoResult)},
      {"no records member", R"({"truncated":true})", Unavailable(kNoResult)},
      {"empty object", "{}", Unavailable(kNoResult)},
      {"unknown member", R"({"records":[],"truncated":false,"extra":1})", Unavailable(kUnsupported)},
      {"unknown record member", R"({"records":[{"id":"a","title":"t","body":"secret"}]})", Unavailable(kUnsupported)},
      {"two objects", R"({"records":[],"truncated":false}{"records":[],"truncated":false})", Unavailable(kUnsupported)},
      {"two objects on two lines", "{\"records\":[]}\n{\"records\":[]}\n", Unavailable(kUnsupported)},
      {"trailing word", R"({"records":[]} done)", Unavailable(kUnsupported)},
      {"nothing", "", Unavailable(kUnsupported)},
      {"only white space", "\n", Unavailable(kUnsupported)},
      {"JSON null", "null", Unavailable(kUnsupported)},
      {"array", "[]", Unavailable(kUnsupported)},
      {"osascript's list form", "{records:{}, truncated:false}", Unavailable(kUnsupported)},
      {"records not a list", R"({"records":{}})", Unavailable(kUnsupported)},
      {"truncated not a boolean", R"({"records":[],"truncated":"yes"})", Unavailable(kUnsupported)},
      {"title not a string", R"({"records":[{"id":"a","title":7}]})", Unavailable(kUnsupported)},
      {"completed not a boolean", R"({"records":[{"id":"a","title":"t","completed":0}]})", Unavailable(kUnsupported)},
      {"invalid UTF-8", "{\"records\":[{\"id\":\"a\",\"title\":\"\xff\"}]}", Unavailable(kUnsupported)},
      {"lone surrogate escape", R"({"records":[{"id":"a","title":"\ud83d"}]})", Unavailable(kUnsupported)},
      {"automation denied", R"({"error_code":-1743})", "permission_required: " + std::string(kDenied)},
      {"assistive access denied", R"({"error_code":-25211})", "permission_required: " + std::string(kDenied)},
      {"privilege violation", R"({"error_code":-10004})", "permission_required: " + std::string(kDenied)},
      {"error code beside records", R"({"records":[],"truncated":false,"error_code":-1743})",
       "permission_required: " + std::string(kDenied)},
      {"error without a number", R"({"error_code":-1})", Unavailable(kAppFailed)},
      {"application not found", R"({"error_code":-2700})", Unavailable(kAppFailed)},
      {"positive code", R"({"error_code":1743})", Unavailable(kAppFailed)},
      {"null error code", R"({"records":[],"error_code":null})", "ok"},
      {"fractional error code", R"({"error_code":-1743.5})", Unavailable(kUnsupported)},
      {"error code as text", R"({"error_code":"-1743"})", Unavailable(kUnsupported)},
      {"100 records", Records(100), "ok"},
      {"101 records", Records(101), Unavailable(kTooMany)},
      {"a word for a date", R"({"records":[{"id":"a","title":"t","start_at":"tomorrow"}]})", Unavailable(kBadDate)},
      {"empty id", R"({"records":[{"id":"","title":"t"}]})", Unavailable(kBadRecord)},
      {"missing id", R"({"records":[{"title":"t"}]})", Unavailable(kBadRecord)},
      {"null record", R"({"records":[null]})", Unavailable(kBadRecord)},
      {"NUL in a title", R"({"records":[{"id":"a","title":"a\u0000b"}]})", Unavailable(kBadRecord)},
  };
  for (const auto& c : cases) {
    auto r = ParseNativeMetadata(c.output);
    EXPECT_EQ(Outcome(r), c.outcome) << c.name;
  }
}

TEST(ParseNativeMetadata, KeepsEveryFieldOfEveryRecord) {
  // The two records fill different members, so a value decoded into the wrong field shows up.
  // Dates stay the text that was given: the due date keeps its +02:00 offset and is not converted
  // to UTC.
  auto r = ParseNativeMetadata(
      R"({"records":[{"id":"e1","title":"Standup","container":"Work","start_at":"2024-05-01T09:30:00.000Z",)"
      R"("end_at":"2024-05-01T10:00:00.000Z"},{"id":"r1","title":"Milk","due_at":"2024-05-02T08:00:00+02:00",)"
      R"("modified_at":"2024-05-01T07:00:00Z","completed":false}],"truncated":true})");
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->records[0], (NativeMetadata{"e1", "Standup", "Work", "2024-05-01T09:30:00.000Z",
                                           "2024-05-01T10:00:00.000Z", "", "", std::nullopt}));
  // completed is false here and unset in the first record; the parser must keep these apart, since
  // an event has no such state while an open reminder does.
  EXPECT_EQ(r->records[1], (NativeMetadata{"r1", "Milk", "", "", "", "2024-05-02T08:00:00+02:00",
                                           "2024-05-01T07:00:00Z", false}));
  // The parser gets nothing but the output text, so it leaves the source id empty and the read
  // time at zero.
  EXPECT_EQ(r->source_id, "");
  EXPECT_TRUE(r->read_at.IsZero());
}

TEST(ValidateMetadata, BoundsAndDates) {
  auto one = [](NativeMetadata m) {
    NativeMetadataResult r;
    r.records.push_back(std::move(m));
    return r;
  };
  // With its default title and container this record passes every check, so a case that alters one
  // argument can fail only because of that argument.
  auto rec = [](std::string id, std::string title = "t", std::string container = "") {
    return NativeMetadata{std::move(id), std::move(title), std::move(container), "", "", "", "", std::nullopt};
  };
  // The field number picks the date to set: 0 is start, 1 is end, 2 is due and any other number is
  // modified. The rest of the record is valid, so only that date can decide the outcome.
  auto dated = [&](int field, std::string value) {
    NativeMetadata m = rec("a");
    (field == 0 ? m.start_at : field == 1 ? m.end_at : field == 2 ? m.due_at : m.modified_at) = std::move(value);
    return m;
  };
  // The bounds are inclusive: an id has 1 to 256 bytes, a title up to 512 and a container up to
  // 200, and the last two may be empty. Strings with a NUL are built with an explicit length,
  // because a plain literal would end at the NUL and the case would test nothing. A date needs the
  // T, a time and a zone; fractions of three and of nine digits both pass.
  struct Case {
    std::string name;
    NativeMetadataResult result;
    std::string outcome;
  } cases[] = {
      {"id of 256 bytes", one(rec(std::string(256, 'i'))), "ok"},
      {"id of 257 bytes", one(rec(std::string(257, 'i'))), Unavailable(kBadRecord)},
      {"empty id", one(rec("")), Unavailable(kBadRecord)},
      {"empty title", one(rec("a", "")), "ok"},
      {"title of 512 bytes", one(rec("a", std::string(512, 't'))), "ok"},
      {"title of 513 bytes", one(rec("a", std::string(513, 't'))), Unavailable(kBadRecord)},
      {"container of 200 bytes", one(rec("a", "t", std::string(200, 'c'))), "ok"},
      {"container of 201 bytes", one(rec("a", "t", std::string(201, 'c'))), Unavailable(kBadRecord)},
      {"NUL in the id", one(rec(std::string("a\0b", 3))), Unavailable(kBadRecord)},
      {"NUL in the title", one(rec("a", std::string("a\0b", 3))), Unavailable(kBadRecord)},
      {"NUL in the container", one(rec("a", "t", std::string("\0", 1))), Unavailable(kBadRecord)},
      {"start with milliseconds", one(dated(0, "2024-05-01T09:30:00.000Z")), "ok"},
      {"end with an offset", one(dated(1, "2024-05-01T09:30:00-07:00")), "ok"},
      {"due with nine digits", one(dated(2, "2024-05-01T09:30:00.123456789Z")), "ok"},
      {"modified in whole seconds", one(dated(3, "2024-05-01T09:30:00Z")), "ok"},
      {"a word for a start", one(dated(0, "tomorrow")), Unavailable(kBadDate)},
      {"a date alone", one(dated(1, "2024-05-01")), Unavailable(kBadDate)},
      {"no zone", one(dated(2, "2024-05-01T09:30:00")), Unavailable(kBadDate)},
      {"month 13", one(dated(3, "2024-13-01T09:30:00Z")), Unavailable(kBadDate)},
      {"a space for the T", one(dated(0, "2024-05-01 09:30:00Z")), Unavailable(kBadDate)},
  };
  // The loop variable is not const because ValidateMetadata works on its argument in place, as the
  // null list at the end of this test shows.
  for (auto& c : cases) EXPECT_EQ(Outcome(ValidateMetadata(c.result)), c.outcome) << c.name;

  // The first failing record decides, whatever fails later.
  NativeMetadataResult order;
  order.records.push_back(rec("ok"));
  order.records.push_back(dated(3, "yesterday"));
  order.records.push_back(rec(""));
  auto st = ValidateMetadata(order);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kBadDate);

  // The count is checked before any record.
  NativeMetadataResult many;
  // Each of these 101 records has an empty id and would give kBadRecord by itself, so getting
  // kTooMany proves that the count came first.
  for (int i = 0; i < 101; i++) many.records.push_back(rec(""));
  st = ValidateMetadata(many);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kTooMany);
  EXPECT_EQ(NativeReadState(st.error()), "unavailable");

  NativeMetadataResult absent;
  // A null list is valid and is replaced by an empty one, so code that runs after validation can
  // rely on a list being there.
  absent.records.set_null();
  ASSERT_TRUE(ValidateMetadata(absent).ok());
  EXPECT_FALSE(absent.records.null());
}

// ---- the vault ----

void MakeDirs(const std::string& p) { fs::create_directories(p); }

// Makes the parent folders as needed, so a test can name a deep path straight away. A failing
// ASSERT in here returns from this helper only; the calling test is marked as failed but runs on.
void Touch(const std::string& p, int64_t mtime = 1714555800) {  // 2024-05-01T09:30:00Z
  MakeDirs(fs::path(p).parent_path().string());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, "# body never read\n", 18), 18);
  ::close(fd);
  // The times are set after the write, since writing would move the modification time to now. With
  // zero nanoseconds the expected modified_at values are whole seconds.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A note's id comes from its path relative to the vault, not from its content or the vault's
// location. Moving a note inside the vault therefore changes its id, while moving the whole vault
// does not.
std::string NoteID(const std::string& rel) { return HashWorkflow(rel); }

// Each test starts with a vault that holds only its settings folder. That folder is what lets the
// directory pass as a vault, and being hidden it adds no notes, although it counts as one entry of
// the walk.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = dir.Join("Vault");
    MakeDirs(vault + "/.obsidian");
    Touch(vault + "/.obsidian/app.json");
  }
  // With the default seams no hook is set and this is an ordinary read; a test that must act in
  // the middle of the walk passes its own.
  Result<NativeMetadataResult> Read(const VaultSeams& seams = {}) {
    return ReadVaultMetadataWithSeams(Context::Background(), vault, seams);
  }
  // Titles in the order the walk gave them.
  static std::vector<std::string> Titles(const NativeMetadataResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.records) out.push_back(m.title);
    return out;
  }
  fixtures::TempDir dir;
  std::string vault;
};

TEST_F(VaultTest, SelectedVaultChecks) {
  std::string file = dir.Write("file.md", "x");
  MakeDirs(dir.Join("NoSettings"));
  MakeDirs(dir.Join("SettingsFile"));
  dir.Write("SettingsFile/.obsidian", "{}");
  MakeDirs(dir.Join("LinkedSettings"));
  // The link leads to a real settings directory, yet the folder must be refused: the settings have
  // to be a directory of its own, not one borrowed from another vault.
  ASSERT_EQ(::symlink((vault + "/.obsidian").c_str(), dir.Join("LinkedSettings/.obsidian").c_str()), 0);
  ASSERT_EQ(::symlink(vault.c_str(), dir.Join("VaultLink").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.Join("FileLink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join("Dangling").c_str()), 0);

  const std::string absolute = "select an absolute local Obsidian vault directory";
  const std::string unavailable = "selected Obsidian vault is unavailable";
  const std::string not_dir = "select a local Obsidian vault directory";
  const std::string settings = "selected directory must contain its own .obsidian vault settings directory";
  // "~" is not expanded, so such a path counts as relative. The path with a NUL starts with the
  // real vault's path; if it were cut at the NUL it would be accepted, so it must come out as
  // unavailable. Accepted paths come back resolved, without the trailing slash, dot parts or
  // links. The ok rows expect the vault's path literally, which requires the temporary directory's
  // own path to be free of links.
  struct Case {
    std::string path, outcome;
  } cases[] = {
      {"", absolute},
      {"Vault", absolute},
      {"~/Vault", absolute},
      {dir.Join("missing"), unavailable},
      {dir.Join("Dangling"), unavailable},
      {std::string(dir.Join("Vault")) + std::string("\0/x", 3), unavailable},
      {file, not_dir},
      {dir.Join("FileLink"), not_dir},
      {dir.Join("NoSettings"), settings},
      {dir.Join("SettingsFile"), settings},
      {dir.Join("LinkedSettings"), settings},
      {vault, "ok " + vault},
      {vault + "/", "ok " + vault},
      {dir.path() + "/./NoSettings/../Vault", "ok " + vault},
      {dir.Join("VaultLink"), "ok " + vault},
  };
  for (const auto& c : cases) {
    auto r = SelectedVault(c.path);
    EXPECT_EQ(r.ok() ? "ok " + r.value() : r.error().text(), c.outcome) << c.path;
    if (!r.ok()) {
      // These errors carry no state word, unlike those of ReadVaultMetadata, which replaces them
      // with its own text when the approved path no longer passes.
      EXPECT_EQ(NativeReadState(r.error()), "") << "a plain sentence for the approval: " << c.path;
    }
  }
}

TEST_F(VaultTest, ListsNotesAndNothingElse) {
  std::string outside = dir.Join("Outside");
  Touch(outside + "/Secret.md");
  // The extension matches in any case, so Note.MD is a note, while a file named just "md" is not.
  // Only the last extension is removed, which makes a.b.md the title "a.b".
  Touch(vault + "/Note.MD");
  Touch(vault + "/a.b.md", 1700000000);  // 2023-11-14T22:13:20Z
  // A leading dot hides files and folders alike, so a note inside .trash or .obsidian-like stays
  // out even though its own name is not hidden.
  Touch(vault + "/.hidden.md");
  Touch(vault + "/.trash/Deleted.md");
  Touch(vault + "/readme.txt");
  Touch(vault + "/md");
  Touch(vault + "/Sub/Inner.md");
  Touch(vault + "/Sub/Deeper/Deep.md");
  Touch(vault + "/Sub/.obsidian-like/Hidden.md");
  // A folder whose name ends in .md is entered as a folder and not listed as a note.
  Touch(vault + "/folder.md/Child.md");
  // No link is followed: not to a file outside, not to a folder outside, and not to a note in the
  // vault itself, which would otherwise be listed a second time under another id.
  ASSERT_EQ(::symlink((outside + "/Secret.md").c_str(), (vault + "/Linked.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (vault + "/LinkedFolder").c_str()), 0);
  ASSERT_EQ(::symlink((vault + "/Note.MD").c_str(), (vault + "/Sub/Again.md").c_str()), 0);

  auto r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_FALSE(r->truncated);
  // The file system lists entries in no fixed order, so the records are compared as a set and the
  // parts of the order that are certain are checked separately below.
  std::set<std::string> seen;
  for (const auto& m : r->records) {
    EXPECT_TRUE(m.container.empty() && m.start_at.empty() && m.end_at.empty() && m.due_at.empty() &&
                !m.completed.has_value());
    seen.insert(m.title + " " + m.id + " " + m.modified_at);
  }
  EXPECT_EQ(seen, (std::set<std::string>{
                      "Note " + NoteID("Note.MD") + " 2024-05-01T09:30:00Z",
                      "a.b " + NoteID("a.b.md") + " 2023-11-14T22:13:20Z",
                      "Inner " + NoteID("Sub/Inner.md") + " 2024-05-01T09:30:00Z",
                      "Deep " + NoteID("Sub/Deeper/Deep.md") + " 2024-05-01T09:30:00Z",
                      "Child " + NoteID("folder.md/Child.md") + " 2024-05-01T09:30:00Z",
                  }));
  // The notes of a folder come before those of its subfolders.
  auto titles = Titles(r.value());
  auto pos = [&](const std::string& t) { return std::find(titles.begin(), titles.end(), t) - titles.begin(); };
  // Note and a.b lie in the vault itself, Inner and Child one level down and Deep two levels down.
  // Nothing is claimed about Inner against Child, as that depends on the listing.
  EXPECT_LT(std::max(pos("Note"), pos("a.b")), std::min(pos("Inner"), pos("Child")));
  EXPECT_LT(pos("Inner"), pos("Deep"));
  // Pins how the id is made: the SHA-256 of the path as a JSON string, quotes included. Hashing
  // the bare path would give different ids.
  EXPECT_EQ(NoteID("Sub/Inner.md"), Sha256Hex("\"Sub/Inner.md\""));
}

TEST_F(VaultTest, SubfoldersAreTakenLastListedFirst) {
  // One note per folder, named after it, makes the list of titles a record of the order in which
  // the folders were visited.
  for (const char* d : {"A", "B", "C"}) Touch(vault + "/" + d + "/" + d + ".md");
  // The order the file system lists the vault in.
  std::vector<std::string> listed;
  DIR* d = ::opendir(vault.c_str());
  ASSERT_NE(d, nullptr);
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "A" || n == "B" || n == "C") listed.push_back(n);
  }
  ::closedir(d);
  // Waiting folders are taken like a stack: if the vault lists A, B, C, the walk gives C, B, A.
  // The listing is read here because its order cannot be assumed.
  std::reverse(listed.begin(), listed.end());
  auto r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_EQ(Titles(r.value()), listed);
}

TEST_F(VaultTest, NamedPipeNamedLikeANoteFailsTheRead) {
  Touch(vault + "/Fine.md");
  MakeDirs(vault + "/Sub");
  // Opening a pipe for reading normally blocks until a writer appears, so the walk must not wait
  // on it. The whole read fails, with no partial result holding Fine.md.
  ASSERT_EQ(::mkfifo((vault + "/Sub/x.md").c_str(), 0600), 0);
  EXPECT_EQ(Outcome(Read()), Unavailable(kWalkFailed));
  // A pipe without the extension is skipped like any other file.
  ASSERT_EQ(::rename((vault + "/Sub/x.md").c_str(), (vault + "/Sub/x.pipe").c_str()), 0);
  EXPECT_EQ(Outcome(Read()), "ok");
}

TEST_F(VaultTest, StopsAfterFiveThousandEntries) {
  // Hidden entries count but are not entered: .obsidian, Files and Only.md
  // are three entries, and 4,997 files make exactly 5,000.
  MakeDirs(vault + "/Files");
  // The files f0 to f4996 together with the three other entries reach 5,000 exactly, which still
  // counts as a whole read. The f4997.txt added below is entry 5,001 and sets truncated.
  for (int i = 0; i < 4997; i++) Touch(vault + "/Files/f" + std::to_string(i) + ".txt");
  Touch(vault + "/Only.md");
  auto r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(Titles(r.value()), std::vector<std::string>{"Only"});

  Touch(vault + "/Files/f4997.txt");
  r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_TRUE(r->truncated);

  // 6,000 files, and notes among them: the walk still stops at 5,000 entries.
  for (int i = 4998; i < 6000; i++) Touch(vault + "/Files/f" + std::to_string(i) + (i % 1000 ? ".txt" : ".md"));
  r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_TRUE(r->truncated);
  // Of the files added last only f5000 gets the .md ending, as 5000 is the one multiple of 1000
  // from 4998 to 5999. At most Only and f5000 can be listed, and whether f5000 is depends on the
  // listing order.
  EXPECT_LT(r->records.size(), 3u);
}

TEST_F(VaultTest, HundredNotesAreWholeAndOneMoreTruncates) {
  for (int i = 0; i < 100; i++) Touch(vault + "/n" + std::to_string(i) + ".md");
  auto r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_EQ(r->records.size(), 100u);
  EXPECT_FALSE(r->truncated);
  // Notes of the vault itself come before those of subfolders, so late.md is the 101st. It is not
  // listed, but finding it sets truncated.
  Touch(vault + "/Sub/late.md");
  r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_EQ(r->records.size(), 100u);
  EXPECT_TRUE(r->truncated);
  // Other files past the hundredth note do not count as more notes.
  ASSERT_EQ(::rename((vault + "/Sub/late.md").c_str(), (vault + "/Sub/late.txt").c_str()), 0);
  // The walk has to go on after the hundredth note, because only meeting another note tells a full
  // list from a cut one.
  r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_FALSE(r->truncated);
}

TEST_F(VaultTest, ApprovedPathMustStillBeTheVault) {
  Touch(vault + "/Note.md");
  std::string link = dir.Join("VaultLink");
  ASSERT_EQ(::symlink(vault.c_str(), link.c_str()), 0);
  // Approval resolves the link and yields the real path, and that is the path to store. Reading
  // through the link is then refused even while it still leads to the same vault.
  auto chosen = SelectedVault(link);
  ASSERT_TRUE(chosen.ok());
  ASSERT_EQ(chosen.value(), vault);
  EXPECT_EQ(Outcome(ReadVaultMetadata(Context::Background(), link)), Unavailable(kApprovedChanged));

  // The stored path keeps working whatever happens to the link.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(Outcome(ReadVaultMetadata(Context::Background(), vault)), "ok");

  // The given path must equal its resolved form letter for letter, so even a trailing slash, which
  // SelectedVault accepts and removes, fails here.
  EXPECT_EQ(Outcome(ReadVaultMetadata(Context::Background(), vault + "/")), Unavailable(kApprovedChanged));
  EXPECT_EQ(Outcome(ReadVaultMetadata(Context::Background(), "")), Unavailable(kApprovedChanged));

  // A folder on the stored path replaced by a link to where it went.
  std::string parent = dir.Join("Deep");
  std::string nested = parent + "/Vault";
  MakeDirs(nested + "/.obsidian");
  Touch(nested + "/Note.md");
  EXPECT_EQ(Outcome(ReadVaultMetadata(Context::Background(), nested)), "ok");
  // The stored path still leads to the same files through the new link, but it now resolves to
  // Deep.moved/Vault, which differs from the stored text.
  ASSERT_EQ(::rename(parent.c_str(), (parent + ".moved").c_str()), 0);
  ASSERT_EQ(::symlink((parent + ".moved").c_str(), parent.c_str()), 0);
  EXPECT_EQ(Outcome(ReadVaultMetadata(Context::Background(), nested)), Unavailable(kApprovedChanged));

  // The settings folder is checked again at each read, so a vault that loses it is refused
  // although its path has not changed.
  fs::remove_all(vault + "/.obsidian");
  EXPECT_EQ(Outcome(ReadVaultMetadata(Context::Background(), vault)), Unavailable(kApprovedChanged));
}

// Folders swapped while the walk runs: each swap happens exactly between two
// of the walk's steps, through its seams.
TEST_F(VaultTest, FolderSwappedDuringTheWalkNeverLeadsOutside) {
  std::string outside = dir.Join("Outside");
  Touch(outside + "/Secret.md");
  Touch(outside + "/Nested/Secret2.md");
  Touch(vault + "/Sub/Inner.md");
  Touch(vault + "/Sub/Child/Leaf.md");
  std::string sub = vault + "/Sub";

  // The original is kept as Sub.old so that restore can bring it back for the next case. A failed
  // ASSERT in these lambdas leaves only the lambda, not the test.
  auto swap_for_link = [&](const std::string& target) {
    ASSERT_EQ(::rename(sub.c_str(), (sub + ".old").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), sub.c_str()), 0);
  };
  auto restore = [&] {
    ::unlink(sub.c_str());
    ASSERT_EQ(::rename((sub + ".old").c_str(), sub.c_str()), 0);
  };
  // A failed read holds no records and so cannot have listed anything from outside; only a
  // successful one needs its titles searched.
  auto no_secret = [](const Result<NativeMetadataResult>& r) {
    if (!r.ok()) return true;
    for (const auto& m : r->records)
      if (m.title.rfind("Secret", 0) == 0) return false;
    return true;
  };
  // Here a real folder takes Sub's place, so refusing links is not enough: the walk has to notice
  // that the folder it opened is not the one it examined.
  auto swap_for_copy = [&] {
    ASSERT_EQ(::rename(sub.c_str(), (sub + ".old").c_str()), 0);
    fs::copy(outside, sub, fs::copy_options::recursive);
  };
  using Seam = std::function<void(const std::string&)> VaultSeams::*;
  // The member pointer chooses the step at which the swap happens. A link back to the original
  // folder must fail too, although its contents are the same, and so must a swap made after Sub
  // has been opened.
  struct Case {
    std::string name;
    Seam seam;
    std::function<void()> swap;
  } cases[] = {
      {"listed, then a link to a folder outside", &VaultSeams::before_examine, [&] { swap_for_link(outside); }},
      {"examined, then a link to a folder outside", &VaultSeams::after_examine, [&] { swap_for_link(outside); }},
      {"examined, then a link to the folder itself", &VaultSeams::after_examine,
       [&] { swap_for_link(sub + ".old"); }},
      {"examined, then another real folder", &VaultSeams::after_examine, swap_for_copy},
      {"opened, then a link to a folder outside", &VaultSeams::after_open, [&] { swap_for_link(outside); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool swapped = false;
    VaultSeams seams;
    auto hook = [&](const std::string& rel) {
      // The seams get paths relative to the vault, and the flag limits the swap to the first call
      // for Sub. The check on the flag after the read keeps a case from passing when its hook was
      // never reached.
      if (rel == "Sub" && !swapped) {
        swapped = true;
        c.swap();
      }
    };
    seams.*c.seam = hook;
    auto r = Read(seams);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(Outcome(r), Unavailable(kWalkFailed));
    EXPECT_TRUE(no_secret(r));
    // A link can be unlinked, but the copied folder is a real directory and has to be removed with
    // its contents before the original gets its name back.
    if (fs::is_symlink(sub)) {
      restore();
    } else {
      fs::remove_all(sub);
      ASSERT_EQ(::rename((sub + ".old").c_str(), sub.c_str()), 0);
    }
    // A plain read must work again here; otherwise the next case could fail because of leftovers
    // from this one and not because of its own swap.
    ASSERT_EQ(Outcome(Read()), "ok");
  }
}

TEST_F(VaultTest, EndedContextStopsTheWalk) {
  Touch(vault + "/A/a.md");
  auto cancelled = Context::Background();
  cancelled->Cancel();
  // The context has ended before the walk begins, and the error is the walk's own, not the one for
  // a changed vault. Cancelling gives no separate state or text.
  EXPECT_EQ(Outcome(ReadVaultMetadata(cancelled, vault)), Unavailable(kWalkFailed));

  // Ended while a folder was being opened: no further batch is read.
  auto ctx = Context::Background();
  VaultSeams seams;
  seams.after_open = [&](const std::string& rel) {
    if (rel == "A") ctx->Cancel();
  };
  EXPECT_EQ(Outcome(ReadVaultMetadataWithSeams(ctx, vault, seams)), Unavailable(kWalkFailed));
}

TEST_F(VaultTest, UnreadableFolderFailsTheRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  Touch(vault + "/Locked/n.md");
  // Mode 0 keeps the folder from being opened. It gets 0700 back straight after the read and
  // before the outcome is checked, so the temporary tree can be deleted even when the check fails.
  ASSERT_EQ(::chmod((vault + "/Locked").c_str(), 0), 0);
  auto r = Read();
  ::chmod((vault + "/Locked").c_str(), 0700);
  EXPECT_EQ(Outcome(r), Unavailable(kWalkFailed));
}

TEST(VaultNoteTitleTest, ExtensionAndBound) {
  std::string cjk;
  for (int i = 0; i < 200; i++) cjk += "\xe7\xac\x94";  // 笔, 3 bytes
  // Titles are cut at 512 bytes, the same bound ValidateMetadata sets, and never inside a
  // character: 170 characters of 3 bytes make 510, and one more would make 513. An invalid byte
  // becomes U+FFFD, three bytes long, so that the title is valid UTF-8.
  struct Case {
    std::string name, title;
  } cases[] = {
      {"Note.MD", "Note"},
      {"a.b.md", "a.b"},
      {"plain", "plain"},
      {"Caf\xc3\xa9.md", "Caf\xc3\xa9"},
      {"bad\xff.md", "bad\xef\xbf\xbd"},
      {std::string(512, 'x') + ".md", std::string(512, 'x')},
      {std::string(513, 'x') + ".md", std::string(512, 'x')},
      // 200 characters of 3 bytes: cut to 170 whole characters (510 bytes).
      {cjk + ".md", cjk.substr(0, 510)},
  };
  for (const auto& c : cases) EXPECT_EQ(VaultNoteTitle(c.name), c.title) << c.name;
}

TEST_F(VaultTest, LongestNameOnThisFileSystemIsListed) {
  // 85 CJK characters fill a 255-byte name; such titles stay whole.
  std::string name;
  // 84 characters of 3 bytes make 252, and ".md" brings the name to 255 bytes. The title of 252
  // bytes is well below the cut at 512.
  for (int i = 0; i < 84; i++) name += "\xe7\xac\x94";
  Touch(vault + "/" + name + ".md");
  auto r = Read();
  ASSERT_TRUE(r.ok()) << Outcome(r);
  EXPECT_EQ(Titles(r.value()), std::vector<std::string>{name});
  // ValidateMetadata may change its argument, so it gets a copy.
  NativeMetadataResult copy = r.value();
  EXPECT_TRUE(ValidateMetadata(copy).ok());
}

// ---- deep vaults and the descriptors a walk holds ----

// Lowers this process's soft limit of open descriptors while it lives, as
// macOS starts programs with 256.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    rlimit low = old_;
    // Only the soft limit is lowered, and never raised: asking for 64 gives 64 where it was 256
    // but leaves 32 alone. The hard limit stays as it was, which is what allows an ordinary
    // process to restore the old value.
    low.rlim_cur = std::min<rlim_t>(soft, old_.rlim_cur);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~SoftDescriptorLimit() {
    // If the limit was never read or never lowered there is nothing valid to put back, so the
    // destructor does nothing.
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// Of the named entries of a folder, the one its listing gives last: the walk
// takes it first.
std::string ListedLast(const std::string& folder, const std::set<std::string>& among) {
  // Stays empty when none of the names is found, the same answer as for a folder that cannot be
  // opened.
  std::string last;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return "";
  while (auto* e = ::readdir(d))
    if (among.count(e->d_name)) last = e->d_name;
  ::closedir(d);
  return last;
}

// A chain of `levels` folders, each with a second subfolder that waits
// while the walk goes down the chain (so every level's handle is wanted
// until the walk comes back up); every fourth waiting folder holds a note.
// Gives the titles in the order the walk lists them: deepest first.
std::vector<std::string> MakeDeepVault(const std::string& vault, int levels) {
  std::vector<std::string> titles;
  std::string at = vault;
  for (int level = 1; level <= levels; level++) {
    MakeDirs(at + "/a");
    MakeDirs(at + "/b");
    // The listing is read once both folders exist, because the order is known only then. The chain
    // continues in the folder the walk takes first, which leaves the other one waiting at every
    // level.
    std::string down = ListedLast(at, {"a", "b"});
    std::string waiting = down == "a" ? "b" : "a";
    if (level % 4 == 0) {
      Touch(at + "/" + waiting + "/n" + std::to_string(level) + ".md");
      // Waiting folders are visited on the way back up, so a deeper note comes earlier and each
      // new title goes to the front. Eight levels give n8, n4.
      titles.insert(titles.begin(), "n" + std::to_string(level));
    }
    at += "/" + down;
  }
  return titles;
}

TEST_F(VaultTest, DeepVaultIsReadWholeUnderALowDescriptorLimit) {
  // 200 levels: a handle per level would need three times the descriptors
  // this test leaves the process.
  auto want = MakeDeepVault(vault, 200);
  // One note per four levels gives 50 for 200 levels, below the limit of 100, so the result is not
  // truncated and the whole order can be compared.
  ASSERT_EQ(want.size(), 50u);
  auto unlimited = Read();
  ASSERT_TRUE(unlimited.ok()) << Outcome(unlimited);
  EXPECT_EQ(Titles(unlimited.value()), want);
  EXPECT_FALSE(unlimited->truncated);

  // The result is declared outside the block, with an error in place of a value, so that the
  // lowered limit is lifted before the checks run.
  Result<NativeMetadataResult> low = Err("not read");
  {
    SoftDescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    low = Read();
  }
  ASSERT_TRUE(low.ok()) << Outcome(low);
  // Comparing the JSON covers ids, times and the truncated flag as well as titles, so closing and
  // reopening folders must leave no trace in the result.
  EXPECT_EQ(json::Marshal(low.value()), json::Marshal(unlimited.value()));
}

TEST_F(VaultTest, FolderOpenedAgainMustBeTheOneListed) {
  // The vault's own handle is let go while the walk is deep down the chain;
  // when the walk comes back for the folder waiting beside the chain, the
  // vault has been swapped for a copy holding something else there.
  MakeDeepVault(vault, 2 * static_cast<int>(kVaultOpenFolders));
  std::string waiting = ListedLast(vault, {"a", "b"}) == "a" ? "b" : "a";
  std::string copy = dir.Join("Copy");
  Touch(copy + "/" + waiting + "/Secret.md");
  bool swapped = false;
  VaultSeams seams;
  // Deeper folders have paths such as "a/b", so a bare "a" or "b" can only be the folder directly
  // in the vault. Being the one that waits at the top, it is the last the walk comes back to.
  seams.before_examine = [&](const std::string& rel) {
    if (rel != waiting || swapped) return;
    swapped = true;
    ASSERT_EQ(::rename(vault.c_str(), (vault + ".old").c_str()), 0);
    // The copy now stands at the vault's path, so opening that path again succeeds. Only a
    // comparison with the folder first listed can tell that it is a different one, and the read
    // must then fail.
    ASSERT_EQ(::rename(copy.c_str(), vault.c_str()), 0);
  };
  auto r = Read(seams);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(Outcome(r), Unavailable(kWalkFailed));
  if (r.ok()) {
    for (const auto& m : r->records) EXPECT_NE(m.title, "Secret");
  }
}

}  // namespace
}  // namespace sorvane::sources::sources_reader_test
