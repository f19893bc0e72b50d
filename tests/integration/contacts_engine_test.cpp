// The contacts connection, the merged search and the profile reviews over a
// real kernel, with a directory reader the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>

#include "sorvane/contacts/native.h"
#include "sorvane/sources/native_error.h"
#include "support/engine_fixture.h"
#include "support/testutil.h"

namespace sorvane::contacts_engine_test {
namespace {

using testing::ErrorOf;

using testing::PairedState;

using testing::EngineFixture;
namespace fs = std::filesystem;

// The tests compare these texts whole with ErrorOf, so a reworded message in the service has to be
// changed here too.
const char* kReviewChanged = "Contacts permission review changed; review it locally again";
const char* kRequestFirst = "request Contacts in Orlundy before approving locally";
const char* kBadSearch = "use a bounded Contacts query and a page size from 1 to 100";
const char* kNotConnected = "approve the Contacts permission on this Mac before reading details";
const char* kBusy = "finish the current Contacts read before starting another";
const char* kChangedDuringRead = "Contacts permission changed during the read; reconnect and review it again";
const char* kNativeFailed =
    "Native Contacts could not be read. Check Contacts and macOS Automation permissions, then retry. Local profiles "
    "remain available.";
// A lapsed profile review gives two texts: kLapsed when ContactApproval is asked to show it, and
// kProfileChanged when ApproveContact is asked to apply it.
const char* kLapsed = "Contacts review expired, was consumed, or changed; request a new review";
const char* kProfileChanged = "Contacts review changed; request and review it locally again";

// Starts from Empty() so that L({}) is a real empty list. A plain {} is the null list, which the
// create test passes on purpose to see it stored as [].
json::List<std::string> L(std::initializer_list<std::string> v) {
  auto l = json::List<std::string>::Empty();
  for (const auto& s : v) l.push_back(s);
  return l;
}

// A directory person as the reader hands it over. The id carries the "native:" prefix, and
// native_id stays empty because it is filled on a profile once that profile is merged with a
// person.
ContactRecord Native(const std::string& id, const std::string& name, std::initializer_list<std::string> phones,
                     std::initializer_list<std::string> emails = {}) {
  ContactRecord r;
  r.id = "native:" + id;
  r.name = name;
  r.phones = L(phones);
  r.emails = L(emails);
  r.source = "native";
  return r;
}

const std::string kStandIn = std::string(SORVANE_SOURCE_DIR) + "/tests/fakes/osascript/osascript";

using testing::ScopedEnv;

// A page as the reader returns it. It sets no total, so the totals checked below are counted by
// the service after merging and filtering. Passing complete = false stands for a directory that
// was cut, which switches merging off.
ContactsPage Directory(std::vector<ContactRecord> people, bool complete = true) {
  ContactsPage p;
  p.contacts = json::List<ContactRecord>::Empty();
  for (auto& r : people) p.contacts.push_back(r);
  p.complete = complete;
  p.native_state = "connected";
  return p;
}

// Makes every save fail while it lives: the state file's place is taken by a
// folder that a rename cannot replace (this holds for root too).
class BrokenSaves {
 public:
  // The old file must go first, since a directory cannot be created over it. The file inside keeps
  // the folder from being empty, and a rename cannot replace a folder that has entries.
  explicit BrokenSaves(const std::string& dir) : path_(dir + "/state.json") {
    fs::remove(path_);
    fs::create_directory(path_);
    std::ofstream(path_ + "/keep") << "x";
  }
  // Frees the path so that the next save can succeed. The earlier state file is gone by then, so
  // whatever a test reads from that path afterwards was written by a later save.
  ~BrokenSaves() { fs::remove_all(path_); }

 private:
  std::string path_;
};

// Holds an engine whose directory reader can be stopped in the middle of a read. A test sets hold,
// starts a search on a thread, waits with WaitReaders until the read is inside the reader, acts on
// the engine, and then lets the reader go with Release or relies on a cancellation.
class ContactsEngine : public ::testing::Test {
 public:
  ContactsEngine() : f(PairedState()) {
    f.Verify();
    f.SetContactsRead([this](const ContextPtr& ctx, const std::string& q, const std::string& id, int64_t off,
                             int64_t lim) -> Result<ContactsPage> {
      // Whatever the search asks for, the reader gets no query, no identifier, offset 0 and limit
      // 5000. Search("ana") with its page size of 100 still arrives here as "0/5000", because
      // filtering and paging happen in the service after the merge.
      EXPECT_EQ(q + id + std::to_string(off) + "/" + std::to_string(lim), "0/5000");
      reads++;
      {
        // mu guards hold and waiting. The wait below gives it up while sleeping, so Release and a
        // second reader can get in.
        std::unique_lock<std::mutex> l(mu);
        waiting++;
        cv.notify_all();
        // Held until released or cancelled (a cancellation wakes no one here).
        while (hold && !ctx->Cancelled()) cv.wait_for(l, std::chrono::milliseconds(2));
        waiting--;
      }
      // The cancellation is checked before the directory is returned, so a read that was ended
      // never delivers people. The search has to turn this "unavailable" into its own answer about
      // the changed connection.
      if (ctx->Cancelled()) return NativeReadError("unavailable", "native Contacts read did not finish");
      // Read without mu, so tests assign directory only while no search is running.
      return directory;
    });
  }
  // The reader uses mu, cv and directory, which are declared after f and so destroyed before it.
  // The engine is therefore closed here, while they still exist, and held readers are let go
  // first.
  ~ContactsEngine() override {
    Release();
    f.engine().Close();
  }

  ContactsService& c() { return f.contacts(); }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  // Returns once n readers are inside the hold loop, so the next step is sure to meet reads in
  // flight. Set hold before starting the searches, or a reader can pass through before it is
  // counted. On a timeout the ASSERT leaves this helper but not the calling test.
  void WaitReaders(int n) {
    ASSERT_TRUE(testing::WaitFor([&] {
      std::lock_guard<std::mutex> l(mu);
      return waiting >= n;
    }));
  }
  // The review's fields hold raw JSON text, so the fingerprint is parsed to lose its quotes. A
  // failed review gives an empty string, which ApproveContacts refuses.
  std::string ApprovalFingerprint() {
    auto review = c().ContactsApproval();
    EXPECT_TRUE(review.ok()) << ErrorOf(review);
    return review.ok() ? json::Parse(review->at("fingerprint").text)->get<std::string>() : "";
  }
  // Goes through request, review and approval as an owner would. The loops below call it again for
  // each case, once while the connection is still up, so these steps must also succeed in the
  // connected state.
  void Connect() {
    ASSERT_TRUE(c().RequestContacts({}).ok());
    auto st = c().ApproveContacts(ApprovalFingerprint());
    ASSERT_TRUE(st.ok()) << ErrorOf(st);
    ASSERT_EQ(st->state, "connected");
  }
  // Compared as JSON text, so the tests also fix the names and order of the fields and which of
  // them are left out.
  std::string Status() { return json::Marshal(c().ContactStatus({}).value()); }
  // Proposes and approves one profile change; returns the written record.
  Result<ContactRecord> Apply(ContactMutation m) {
    // The browser's caller makes the request, while the approval below takes just the receipt's id
    // and the fingerprint. The first step that refuses ends the helper, and its error is returned
    // unchanged.
    auto receipt = c().RequestContactReview(m, {f.Caller()});
    if (!receipt.ok()) return receipt.error();
    auto review = c().ContactApproval(receipt->id);
    if (!review.ok()) return review.error();
    return c().ApproveContact(receipt->id, json::Parse(review->at("fingerprint").text)->get<std::string>());
  }
  // The id stays empty because a create that names one is refused; the service assigns it.
  ContactMutation Create(const std::string& name, std::initializer_list<std::string> phones,
                         std::initializer_list<std::string> emails = {}) {
    return ContactMutation{"create", "", ContactInput{name, L(phones), L(emails)}};
  }
  Result<ContactsPage> Search(const std::string& q = "", const std::string& id = "", int64_t off = 0,
                              int64_t lim = 100) {
    return c().SearchContacts(Context::Background(), q, id, off, lim, {f.Caller()});
  }

  // Declared first and so destroyed last; the destructor above depends on this order.
  EngineFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int waiting = 0;
  // Atomic because readers on several threads raise it while the test reads it without mu.
  std::atomic<int> reads{0};
  ContactsPage directory = Directory({});
};

TEST_F(ContactsEngine, RequestApproveAndTheBindingsThatVoidAnApproval) {
  EXPECT_EQ(Status(), R"({"state":"disconnected","enabled":false,"profiles":0})");
  // There is nothing to review before a request, and the error tells the owner which step comes
  // first.
  EXPECT_EQ(ErrorOf(c().ContactsApproval()), kRequestFirst);
  auto st = c().RequestContacts({f.Caller()});
  ASSERT_TRUE(st.ok());
  // The approval command appears in this state alone of the three checked here; the disconnected
  // and connected texts have no such field.
  EXPECT_EQ(json::Marshal(st.value()),
            R"({"state":"awaiting_approval","enabled":false,"profiles":0,"approval_command":"orlundy-sorvane contacts approve"})");
  std::string printed = ApprovalFingerprint();
  auto review = c().ContactsApproval();
  EXPECT_EQ(json::Parse(review->at("scope").text)->get<std::string>(),
            "read contact names, phone numbers and email addresses on this Mac; create, edit and delete local "
            "display profiles after individual review; never modify macOS Contacts, send messages, or upload "
            "addresses");
  // A second request while awaiting renews the generation: the printed review no longer approves.
  ASSERT_TRUE(c().RequestContacts({}).ok());
  // The fingerprint covers the generation, so a review printed before the second request no longer
  // matches, although the scope it shows is the same.
  EXPECT_EQ(ErrorOf(c().ApproveContacts(printed)), kReviewChanged);
  EXPECT_EQ(ErrorOf(c().ApproveContacts("")), kReviewChanged);
  // The fingerprint is fetched anew, because the one in printed belongs to the earlier generation.
  ASSERT_TRUE(c().ApproveContacts(ApprovalFingerprint()).ok());
  EXPECT_EQ(Status(), R"({"state":"connected","enabled":true,"profiles":0})");

  // A request while connected keeps the generation and the approval.
  std::string generation = f.engine().Snapshot().contacts->generation;
  ASSERT_TRUE(c().RequestContacts({}).ok());
  EXPECT_EQ(f.engine().Snapshot().contacts->generation, generation);
  EXPECT_EQ(Status(), R"({"state":"connected","enabled":true,"profiles":0})");

  // A rotated browser key voids the approval.
  ASSERT_TRUE(f.engine().RotateBridge().ok());
  // The state falls back to awaiting approval and not to disconnected: the request outlives the
  // new key, but the owner must approve again.
  EXPECT_EQ(c().ContactStatus({})->state, "awaiting_approval");
  // The old browser key is no caller any more.
  EXPECT_EQ(ErrorOf(c().ContactStatus({f.Caller()})), "Health request binding changed; reconnect the paired Mac");
}

// Disconnecting must hold even if it cannot be written down. Both ways in are tried, the contacts
// service and the sources service, and the profile made here must survive every round.
TEST_F(ContactsEngine, DisconnectKeepsProfilesAndStaysDisconnectedWhenTheSaveFails) {
  Connect();
  ASSERT_TRUE(Apply(Create("Ana", {"+1 555 010 9999"})).ok());
  ASSERT_TRUE(c().DisconnectContacts({f.Caller()}).ok());
  EXPECT_EQ(Status(), R"({"state":"disconnected","enabled":false,"profiles":1})");
  // The request time is cleared along with the approval, so the state no longer counts as awaiting
  // one.
  EXPECT_TRUE(f.engine().Snapshot().contacts->requested_at.IsZero());

  struct Case {
    std::string what;
    std::function<sorvane::Status(ContactsEngine&)> disconnect;
  } cases[] = {
      {"contacts disconnect", [](ContactsEngine& t) { return t.c().DisconnectContacts({}); }},
      {"apple-contacts source", [](ContactsEngine& t) { return t.f.sources().DisconnectSource("apple-contacts", {}); }},
  };
  for (const auto& k : cases) {
    // Connects before the saves are broken, since a request or an approval that cannot be saved is
    // refused.
    Connect();
    {
      // Lives in its own block so that saves work again before the key rotation below, whose save
      // is the one inspected.
      BrokenSaves broken(f.dir());
      // The caller still learns that the save failed, even though the connection has ended.
      EXPECT_FALSE(k.disconnect(*this).ok()) << k.what;
      // The owner asked to end the connection: it ends in memory even though
      // the file still holds the approval.
      EXPECT_EQ(c().ContactStatus({})->state, "disconnected") << k.what;
      // The search follows the state in memory and refuses, whatever was last saved.
      EXPECT_EQ(ErrorOf(Search()), kNotConnected) << k.what;
    }
    // The next save writes the revocation, not the approval.
    ASSERT_TRUE(f.engine().RotateBridge().ok());
    // BrokenSaves removed the earlier file, so this one comes from the rotation's save and shows
    // what the engine held in memory.
    std::ifstream in(f.dir() + "/state.json");
    auto saved = json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(saved.ok());
    // This is how the zero time checked with IsZero above looks in the file.
    EXPECT_EQ(saved.value()["contacts"]["requested_at"], "0001-01-01T00:00:00Z") << k.what;
    EXPECT_FALSE(saved.value()["contacts"].contains("approved_at")) << k.what;
    // The one profile is Ana, created before the loop; revoking the permission does not touch it.
    EXPECT_EQ(saved.value()["contacts"]["profiles"].size(), 1u) << k.what;
    f.Verify();
  }
  // With no contacts state, disconnecting succeeds.
  EngineFixture fresh(PairedState());
  EXPECT_TRUE(fresh.contacts().DisconnectContacts({}).ok());
  fresh.engine().Close();
}

// The opposite rule to the disconnect above: a step that grants something is undone in memory when
// it cannot be saved, so no permission exists that the file does not know of.
TEST_F(ContactsEngine, SaveFailuresOfRequestAndApprovalLeaveTheStateAsItWas) {
  {
    BrokenSaves broken(f.dir());
    EXPECT_FALSE(c().RequestContacts({}).ok());
    // A failed first request leaves no contacts state at all, not an empty or half-filled one.
    EXPECT_FALSE(f.engine().Snapshot().contacts.has_value());
  }
  ASSERT_TRUE(c().RequestContacts({}).ok());
  // Taken while saves still work, so the refusal below comes from the save and not from a stale
  // review.
  std::string fp = ApprovalFingerprint();
  {
    BrokenSaves broken(f.dir());
    EXPECT_FALSE(c().ApproveContacts(fp).ok());
    EXPECT_EQ(c().ContactStatus({})->state, "awaiting_approval");
  }
}

TEST_F(ContactsEngine, SearchRefusesBadBoundsAndUnconnectedCallers) {
  EXPECT_EQ(ErrorOf(Search()), kNotConnected);
  Connect();
  // The cases sit just outside the limits: page sizes 0 and 101 around 1 to 100, offsets -1 and
  // 7001 around 0 to 7000, a query of 161 characters against 160, and an identifier of 257 against
  // 256. The tab and the newline show that control characters are refused too.
  struct Case {
    std::string q, id;
    int64_t off, lim;
  } cases[] = {{"", "", 0, 0},     {"", "", 0, 101},   {"", "", 7001, 1},  {"", "", -1, 1},
               {std::string(161, 'q'), "", 0, 1}, {"a\tb", "", 0, 1}, {"", std::string(257, 'i'), 0, 1},
               {"", "a\nb", 0, 1}};
  for (const auto& k : cases) EXPECT_EQ(ErrorOf(Search(k.q, k.id, k.off, k.lim)), kBadSearch) << k.q << k.lim;
  // The largest accepted values together. The query is 164 characters with its spaces and passes
  // because it is trimmed to 160 before its length is checked.
  EXPECT_TRUE(Search("  " + std::string(160, 'q') + "  ", std::string(256, 'i'), 7000, 1).ok());
  // A copy of the paired caller that differs in its access key alone. It gets the same answer as
  // an unconnected Mac, so the text does not tell it that a connection exists.
  HealthCaller stranger = f.Caller();
  stranger.access_key = std::string(64, '0');
  EXPECT_EQ(ErrorOf(c().SearchContacts(Context::Background(), "", "", 0, 1, {stranger})), kNotConnected);
  // Just the one accepted search reached the directory. The refusals come before the read, so a
  // bad request costs no native access.
  EXPECT_EQ(reads.load(), 1);
}

TEST_F(ContactsEngine, SearchMergesFiltersAndReportsNativeFailures) {
  Connect();
  // Written with 00 where the directory has + and brackets. Both notations lead to the same key,
  // so this profile joins person 1.
  ASSERT_TRUE(Apply(Create("Ana (work)", {"0049 30 12345678"})).ok());
  // Shares its phone with Bo and its email with Cy, apart from spacing and letter case. A profile
  // that matches two people is merged with neither.
  ASSERT_TRUE(Apply(Create("Two people", {"555 010 2222"}, {"cy@example.com"})).ok());
  directory = Directory({Native("1", "Ana Silva", {"+49 (30) 1234-5678"}), Native("2", "Bo", {"5550102222"}),
                         Native("3", "Cy", {}, {"CY@example.com"})});
  auto page = Search();
  ASSERT_TRUE(page.ok()) << ErrorOf(page);
  std::vector<std::string> got;
  for (const auto& r : page->contacts) got.push_back(r.name + "|" + r.source + "|" + r.native_id);
  // Two profiles and three people make four rows, because one pair is merged. The merged row keeps
  // the profile's name and records the person in native_id, and the rows come sorted by name.
  EXPECT_EQ(got, (std::vector<std::string>{"Ana (work)|merged|native:1", "Bo|native|", "Cy|native|",
                                           "Two people|local|"}));
  EXPECT_TRUE(page->complete);
  EXPECT_EQ(page->native_state, "connected");

  // A query in another notation finds the number through its key.
  page = Search("+49 30 1234 5678");
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->contacts[0].name, "Ana (work)");

  // An incomplete directory is listed beside the profiles, unmerged.
  directory.complete = false;
  page = Search("ana");
  ASSERT_TRUE(page.ok());
  got.clear();
  for (const auto& r : page->contacts) got.push_back(r.name + "|" + r.source);
  // The same pair that merged above now gives two rows, and the lower-case query finds both names.
  EXPECT_EQ(got, (std::vector<std::string>{"Ana (work)|local", "Ana Silva|native"}));
  EXPECT_FALSE(page->complete);

  // A refused permission answers with the local profiles only.
  f.SetContactsRead([](const ContextPtr&, const std::string&, const std::string&, int64_t, int64_t)
                        -> Result<ContactsPage> { return NativeReadError("permission_required", "macOS denied Contacts access"); });
  page = Search();
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->native_state, "permission_required");
  // The owner sees this fixed text and not the reader's own message; native_state carries the
  // distinction between the failures.
  EXPECT_EQ(page->native_error, kNativeFailed);
  // The two local profiles. The search still succeeds, so they stay usable without the permission.
  EXPECT_EQ(page->total, 2);
  EXPECT_FALSE(page->complete);
  // Any other failure, and a directory that breaks its bounds, say "unavailable".
  f.SetContactsRead([](const ContextPtr&, const std::string&, const std::string&, int64_t, int64_t)
                        -> Result<ContactsPage> {
    // Two people with the same identifier break the directory's rules. The whole directory is
    // dropped, not just the second person, which leaves the two profiles.
    return Directory({Native("1", "A", {}), Native("1", "B", {})});
  });
  page = Search();
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->native_state, "unavailable");
  EXPECT_EQ(page->total, 2);
  // The detail is a search filtered to one identifier.
  page = Search("", page->contacts[0].id);
  ASSERT_TRUE(page.ok());
  // The lookup works on a local profile even while the directory cannot be read.
  EXPECT_EQ(page->total, 1);
}

TEST_F(ContactsEngine, TwoReadsAtOnceAndATheThirdIsRefused) {
  Connect();
  directory = Directory({Native("1", "Ana", {"5550101111"})});
  {
    std::lock_guard<std::mutex> l(mu);
    hold = true;
  }
  // Placeholders that the threads overwrite. They are looked at after the joins, which make the
  // assignments visible here.
  Result<ContactsPage> first = Err(""), second = Err("");
  std::thread a([&] { first = Search(); });
  std::thread b([&] { second = Search(); });
  // Both reads must be inside the reader before the third search starts, or it could find a free
  // place.
  WaitReaders(2);
  // Refused at once instead of being queued. If it were let in, it would stay in the reader, since
  // Release comes only on the next line.
  EXPECT_EQ(ErrorOf(Search()), kBusy);
  Release();
  a.join();
  b.join();
  EXPECT_TRUE(first.ok() && second.ok()) << ErrorOf(first) << ErrorOf(second);
  EXPECT_EQ(first->total, 1);
  auto l = f.engine().Lock();
  // Finished reads have to give their places back, or later searches would be told to wait.
  EXPECT_EQ(c().ActiveReads(l), 0u);
}

// Each action hits a read that is in flight. The first one leaves the connection up and must still
// void the read, because the people were fetched before the new request.
TEST_F(ContactsEngine, ReadsEndedByTheEngineAreDiscardedNotReportedAsPermissionProblems) {
  struct Case {
    std::string what;
    std::function<void(ContactsEngine&)> act;
  } cases[] = {
      {"request while connected", [](ContactsEngine& t) { ASSERT_TRUE(t.c().RequestContacts({}).ok()); }},
      {"disconnect", [](ContactsEngine& t) { ASSERT_TRUE(t.c().DisconnectContacts({}).ok()); }},
      {"apple-contacts source disconnected",
       [](ContactsEngine& t) { ASSERT_TRUE(t.f.sources().DisconnectSource("apple-contacts", {}).ok()); }},
      {"key rotated", [](ContactsEngine& t) { ASSERT_TRUE(t.f.engine().RotateBridge().ok()); }},
  };
  for (const auto& k : cases) {
    Connect();
    // Set before the thread starts, and the reader of the previous round has been joined by now,
    // so nobody else is looking at it.
    hold = true;
    Result<ContactsPage> got = Err("");
    std::thread a([&] { got = c().SearchContacts(Context::Background(), "", "", 0, 10, {}); });
    WaitReaders(1);
    k.act(*this);
    // The engine's own cancellation ends the read at once: the reader is
    // still held when it comes back.
    EXPECT_TRUE(testing::WaitFor([&] {
      // The count is polled under the engine's lock. Release comes after it has reached zero,
      // which shows that the cancellation ended the read and not the test.
      auto l = f.engine().Lock();
      return c().ActiveReads(l) == 0;
    }, std::chrono::seconds(10))) << k.what;
    Release();
    a.join();
    // The cancelled reader reports "unavailable", which in a live connection gives a page of local
    // profiles. Here the search must fail instead and say that the permission changed.
    EXPECT_EQ(ErrorOf(got), kChangedDuringRead) << k.what;
  }
}

// The native read is a child process group (osascript and whatever it
// started): a key rotation ends the group there and then, so nothing more is
// read for the old key, instead of letting it run on to its deadline.
TEST_F(ContactsEngine, KeyRotationEndsTheNativeReadAndItsProcessGroup) {
  using namespace std::chrono_literals;
  Connect();
  testing::TempDir tmp;
  const std::string pidfile = tmp.path() + "/pids";
  ScopedEnv mode("OSASCRIPT_MODE", "sleep");
  ScopedEnv pids("OSASCRIPT_PIDFILE", pidfile);
  // Replaces the held reader with the real one, so the engine's context reaches an actual child
  // process.
  f.SetContactsRead([](const ContextPtr& ctx, const std::string& q, const std::string& id, int64_t off,
                       int64_t lim) { return contacts::ReadContactsNative(ctx, kStandIn, q, id, off, lim); });
  std::atomic<bool> done{false};
  Result<ContactsPage> got = Err("");
  std::thread a([&] {
    got = Search();
    done = true;
  });
  int leader = 0, sleeper = 0;
  bool started = testing::WaitFor([&] {
    std::ifstream in(pidfile);
    // The file may be missing or half written at first. Both numbers must parse before this is
    // true, so polling goes on until the pair is there.
    return static_cast<bool>(in >> leader >> sleeper);
  });
  EXPECT_TRUE(started) << "the stand-in never started its sleeper";
  if (started) {
    ASSERT_TRUE(f.engine().RotateBridge().ok());
    // Well inside the read's own 15-second deadline.
    EXPECT_TRUE(testing::WaitFor([&] { return done.load(); }, 8s));
    // The sleeper is the child's own child. Ending just the leader would leave it running, so it
    // is checked by itself.
    EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(sleeper); }, 8s));
    // No waiting here: the search has come back, so its direct child must already be gone.
    EXPECT_FALSE(testing::ProcessRunning(leader));
  }
  a.join();
  EXPECT_EQ(ErrorOf(got), kChangedDuringRead);
}

TEST_F(ContactsEngine, RevocationClearsTheConnectionAndCloseEndsReads) {
  Connect();
  ASSERT_TRUE(Apply(Create("Ana", {"+1 555 010 9999"})).ok());
  hold = true;
  Result<ContactsPage> got = Err("");
  std::thread a([&] { got = Search(); });
  WaitReaders(1);
  // The cloud is out of reach here: the revocation is local either way.
  (void)f.engine().Disconnect(Context::Background());
  // There is no Release before this join. The reader is still held, so the thread can finish only
  // if the revocation cancelled its read.
  a.join();
  EXPECT_FALSE(got.ok());
  // The whole contacts state goes, Ana's profile included, whereas DisconnectContacts keeps the
  // profiles.
  EXPECT_FALSE(f.engine().Snapshot().contacts.has_value());

  // A second engine for the Close case. Its reader leaves the loop on a cancellation and in no
  // other way.
  EngineFixture g(PairedState());
  g.Verify();
  std::atomic<bool> cancelled{false};
  g.SetContactsRead([&](const ContextPtr& ctx, const std::string&, const std::string&, int64_t,
                        int64_t) -> Result<ContactsPage> {
    while (!ctx->Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancelled = true;
    return Err("cancelled");
  });
  ASSERT_TRUE(g.contacts().RequestContacts({}).ok());
  auto review = g.contacts().ContactsApproval();
  ASSERT_TRUE(g.contacts().ApproveContacts(json::Parse(review->at("fingerprint").text)->get<std::string>()).ok());
  std::thread b([&] { (void)g.contacts().SearchContacts(Context::Background(), "", "", 0, 1, {}); });
  // Close must meet a running read, so the test waits until the engine counts one.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto l = g.engine().Lock();
    return g.contacts().ActiveReads(l) == 1;
  }));
  // If Close did not cancel the read, the reader would loop on and the test would hang.
  g.engine().Close();
  b.join();
  EXPECT_TRUE(cancelled.load());
}

TEST_F(ContactsEngine, ProfileReviewsCreateUpdateDelete) {
  EXPECT_EQ(ErrorOf(c().RequestContactReview(Create("Ana", {"+1 555 010 9999"}), {})),
            "approve Contacts on this Mac before requesting profile changes");
  Connect();
  // "phones": null is stored as [].
  ContactMutation m{"create", "", ContactInput{"  Ana  ", {}, L({"Ana@Example.com"})}};
  auto created = Apply(m);
  ASSERT_TRUE(created.ok()) << ErrorOf(created);
  // The prefix "local:" takes 6 characters and 36 more follow, 42 in all.
  EXPECT_EQ(created->id.size(), 6u + 36u);
  EXPECT_EQ(created->id.rfind("local:", 0), 0u);
  // The spaces around the name in the request are trimmed before it is stored.
  EXPECT_EQ(created->name, "Ana");
  EXPECT_EQ(json::Marshal(created->phones), "[]");
  EXPECT_EQ(created->source, "local");
  EXPECT_TRUE(created->native_id.empty());
  EXPECT_EQ(created->updated_at.back(), 'Z');
  // What the approval returns is the stored record itself, compared field by field as JSON.
  EXPECT_EQ(json::Marshal(f.engine().Snapshot().contacts->profiles[0]), json::Marshal(created.value()));

  // These requests are refused when they are made, before any review exists for the owner to
  // approve. The address case differs from Ana's email in letter case alone and still counts as
  // the same address.
  struct Case {
    std::string what;
    ContactMutation m;
    std::string error;
  } refusals[] = {
      {"create with id", {"create", "local:x", ContactInput{"B", L({"5550101111"}), L({})}},
       "choose a local profile operation; native Contacts are read only"},
      {"update of native", {"update", "native:x", ContactInput{"B", L({"5550101111"}), L({})}},
       "choose a local profile operation; native Contacts are read only"},
      {"unknown operation", {"merge", created->id, std::nullopt},
       "choose a local profile operation; native Contacts are read only"},
      {"missing profile", {"delete", "local:missing", std::nullopt}, "the selected local contact no longer exists"},
      {"update without contact", {"update", created->id, std::nullopt},
       "provide contact details within the local profile limit"},
      {"invalid contact", {"create", "", ContactInput{"B", L({}), L({})}},
       "enter a contact name and at least one address, with at most 16 phone numbers and 16 emails"},
      {"address of another profile", {"create", "", ContactInput{"B", L({}), L({"ANA@example.COM"})}},
       "this address already belongs to another local profile; edit that profile instead"},
      {"delete with contact", {"delete", created->id, ContactInput{"B", L({"5550101111"}), L({})}},
       "a delete review cannot contain replacement contact details"},
  };
  for (const auto& k : refusals) EXPECT_EQ(ErrorOf(c().RequestContactReview(k.m, {})), k.error) << k.what;
  {
    auto l = f.engine().Lock();
    // A refused request leaves no pending review behind, so it takes none of the limited places.
    EXPECT_EQ(c().PendingReviews(l), 0u);
  }

  // An update that keeps its own address is accepted.
  auto updated = Apply({"update", created->id, ContactInput{"Ana Silva", L({"5550101111"}), L({"ana@example.com"})}});
  ASSERT_TRUE(updated.ok()) << ErrorOf(updated);
  // An update replaces the details under the same identifier.
  EXPECT_EQ(updated->id, created->id);
  auto deleted = Apply({"delete", created->id, std::nullopt});
  ASSERT_TRUE(deleted.ok());
  // A delete returns a record with just the identifier and the source filled; updated_at and
  // native_id are left out of the JSON.
  EXPECT_EQ(json::Marshal(deleted.value()),
            R"({"id":")" + created->id + R"(","name":"","phones":[],"emails":[],"source":"local"})");
  EXPECT_EQ(f.engine().Snapshot().contacts->profiles.size(), 0u);
}

TEST_F(ContactsEngine, ReviewsLapseAreUsedOnceAndAreBounded) {
  Connect();
  // Both reviews are made against the same profile list, which approving the first one then
  // changes.
  auto r1 = c().RequestContactReview(Create("A", {"5550101111"}), {});
  auto r2 = c().RequestContactReview(Create("B", {"5550102222"}), {});
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->command, "orlundy-sorvane approve-contact " + r1->id);
  auto shown = c().ContactApproval(r1->id);
  ASSERT_TRUE(shown.ok());
  std::string fp = json::Parse(shown->at("fingerprint").text)->get<std::string>();
  // Wrong fingerprints are refused without using up the review: the correct one still succeeds
  // after these two attempts.
  EXPECT_EQ(ErrorOf(c().ApproveContact(r1->id, "")), kProfileChanged);
  EXPECT_EQ(ErrorOf(c().ApproveContact(r1->id, std::string(64, 'a'))), kProfileChanged);
  ASSERT_TRUE(c().ApproveContact(r1->id, fp).ok());
  // The review was consumed by the approval, so a repeat cannot create the profile twice.
  EXPECT_EQ(ErrorOf(c().ApproveContact(r1->id, fp)), kProfileChanged);
  // The profile list changed: the second review lapses and is removed.
  EXPECT_EQ(ErrorOf(c().ContactApproval(r2->id)), kLapsed);
  {
    auto l = f.engine().Lock();
    // The first review was consumed and the second was dropped when it was looked up.
    EXPECT_EQ(c().PendingReviews(l), 0u);
  }

  // Five minutes end a review.
  auto r3 = c().RequestContactReview(Create("C", {"5550103333"}), {});
  ASSERT_TRUE(r3.ok());
  // Exactly five minutes already counts as expired.
  f.Advance(5 * kMinute);
  EXPECT_EQ(ErrorOf(c().ContactApproval(r3->id)), kLapsed);

  // Twenty unexpired reviews at most; an expired one makes room.
  for (int i = 0; i < 19; i++) ASSERT_TRUE(c().RequestContactReview(Create("D", {"5550104444"}), {}).ok()) << i;
  // The nineteen reviews are one minute old when the twentieth is added, so the two groups expire
  // at different times.
  f.Advance(kMinute);
  auto last = c().RequestContactReview(Create("E", {"5550105555"}), {});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(ErrorOf(c().RequestContactReview(Create("F", {"5550106666"}), {})),
            "finish an outstanding Contacts review before requesting another");
  // The nineteen are now five minutes old and no longer count, while the twentieth is four minutes
  // old and still does.
  f.Advance(4 * kMinute);
  EXPECT_TRUE(c().RequestContactReview(Create("F", {"5550106666"}), {}).ok());

  // A request of the connection discards every pending review.
  ASSERT_TRUE(c().RequestContacts({}).ok());
  // At four minutes this review had not expired, so it was the connection request that removed it.
  EXPECT_EQ(ErrorOf(c().ContactApproval(last->id)), kLapsed);

  // A failed save consumes the review and leaves the profiles as they were.
  auto r4 = c().RequestContactReview(Create("G", {"5550107777"}), {});
  std::string fp4 = json::Parse(c().ContactApproval(r4->id)->at("fingerprint").text)->get<std::string>();
  size_t before = f.engine().Snapshot().contacts->profiles.size();
  {
    BrokenSaves broken(f.dir());
    EXPECT_EQ(ErrorOf(c().ApproveContact(r4->id, fp4)),
              "local profile save failed; read current profiles before requesting a fresh review");
  }
  EXPECT_EQ(f.engine().Snapshot().contacts->profiles.size(), before);
  // Saves work again here, yet the approval is refused: the failed attempt used the review up, and
  // a new one has to be requested.
  EXPECT_EQ(ErrorOf(c().ApproveContact(r4->id, fp4)), kProfileChanged);
}

}  // namespace
}  // namespace sorvane::contacts_engine_test
