// Every route that grows the state file, driven to the file's limit: the
// request that would outgrow it is refused with the budget's text and
// changes nothing, in memory or on disk; every later operation still saves;
// and a restart loads exactly the state the service held. Texts are full of
// characters that take six bytes once encoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fixtures/full_state.h"
#include "fixtures/git_repo.h"
#include "fixtures/messages_db.h"
#include "sorvane/engine/budget.h"
#include "sorvane/engine/store.h"
#include "support/engine_fixture.h"

namespace sorvane::state_budget_test {
namespace {

using testing::PairedState;

using testing::EngineFixture;
using testing::TempDir;

using testing::kFullStateLimit;
// Every route fills the file and saves it a dozen times: under the thread
// sanitizer, half the sanitizers' size keeps the test within its time.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kLimit = kFullStateLimit / 2;
#else
constexpr int64_t kLimit = kFullStateLimit;
#endif

const char* kFull = "state file is full; stop pending runs or forget adopted sessions first";

template <class T>
sorvane::Status StatusOf(const Result<T>& r) {
  if (r.ok()) return {};
  return r.error();
}

std::string Parent() { return testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp"; }

// What every route needs: the fake agents on the search path, a project that
// is a Git repository, and a Messages database whose conversations have long
// identifiers.
struct Tools {
  Tools() {
    for (const char* name : {"codex", "claude", "omp"})
      std::filesystem::create_symlink(testing::BinaryPath(std::string("fake_") + name), bin / name);
    repo = std::filesystem::canonical(work.path()).string() + "/repo";
    testing::MakeRepo(repo);
    fixtures::MessagesDb db;
    for (int i = 0; i < 32; i++) db.Chat(Guid(i));
    EXPECT_EQ(db.Write(chats()), "");
  }
  static std::string Guid(int i) { return std::string(250, '<') + ";" + std::to_string(i); }
  std::string chats() const { return work.path() + "/chat.db"; }
  Platform platform() const {
    Platform p = Platform::Default();
    p.search_path = bin.path();
    return p;
  }
  TempDir bin, work;
  std::string repo;
};

// A route under test, given the running service.
struct Ctx {
  EngineFixture& f;
  Tools& tools;
  std::string project;
  // A selection made by `ready`, approved by `grow`.
  std::string selected, fingerprint;
  Service& s() { return f.service(); }
  Callers caller() { return {f.Caller()}; }
};

// Filler: requests awaiting approval (never removed to make room), whose
// prompts are all escapes, up to `margin` bytes below what the budget takes.
State Fill(State s, const std::string& project, int64_t margin) {
  const int64_t target = kLimit - kStateSlack - margin;
  int count = 0;
  auto filler = [&](size_t n, char c) {
    sorvane::Run r;
    r.id = "filler-" + std::to_string(count);
    r.provider = "codex";
    r.project_id = project;
    r.prompt = std::string(n, c);
    r.state = "awaiting_approval";
    r.created_at = Time::FromUnix(1700000000);
    r.updated_at = r.created_at;
    return r;
  };
  int64_t size = static_cast<int64_t>(json::Marshal(s).size());
  const int64_t big = static_cast<int64_t>(json::Marshal(filler(90000, '<')).size()) + 1;
  while (size + 2 * big < target) {
    s.runs.push_back(filler(90000, '<'));
    count++;
    size += big;
  }
  // The last one brings the file to the exact size.
  size = static_cast<int64_t>(json::Marshal(s).size());
  const int64_t bare = static_cast<int64_t>(json::Marshal(filler(0, 'a')).size()) + 1;
  s.runs.push_back(filler(static_cast<size_t>(target - size - bare), 'a'));
  EXPECT_EQ(static_cast<int64_t>(json::Marshal(s).size()), target);
  return s;
}

struct Route {
  std::string name;
  int64_t margin;
  // On the small state, before it is filled.
  std::function<void(Ctx&)> prepare;
  // The i-th request that grows the file, and what it needs saved first.
  std::function<sorvane::Status(Ctx&, int)> grow;
  std::function<void(Ctx&, int)> ready = nullptr;
  // The refusal's text, where the route gives its own for any failed save.
  std::string refusal = kFull;
};

// A session selected, to be approved with its messages, all escapes.
void SelectSession(Ctx& c, int i) {
  c.f.SetSessionRead([i](const ContextPtr&, const std::string& provider, const std::string& path,
                         const Project& project) -> Result<NativeSession> {
    NativeSession s;
    s.provider = provider;
    s.project_id = project.id;
    s.path = path;
    s.native_id = "native-" + std::to_string(i);
    s.digest = std::string(64, 'a');
    s.title = "session";
    s.bytes = 1000;
    s.events = json::List<NativeSessionEvent>::Empty();
    for (int k = 0; k < 40; k++)
      s.events.push_back({std::to_string(k + 1), k % 2 ? "assistant" : "user", std::string(5000, '<'), ""});
    s.visible_events = 40;
    return s;
  });
  auto review = c.s().sessions.ConfigureNativeSession(Context::Background(), "codex", c.project,
                                                      "/Users/me/.codex/sessions/s" + std::to_string(i) + ".jsonl");
  ASSERT_TRUE(review.ok()) << review.error().text();
  c.selected = json::Parse(review->at("session").text)->at("id").get<std::string>();
  c.fingerprint = json::Parse(review->at("fingerprint").text)->get<std::string>();
}

sorvane::Status AdoptSession(Ctx& c, int) {
  return StatusOf(c.s().sessions.ApproveNativeSession(Context::Background(), c.selected, c.fingerprint));
}

sorvane::Status AddProfile(Ctx& c, int i) {
  ContactMutation m{"create", "", ContactInput{std::string(150, '<'), json::List<std::string>::Empty(),
                                               json::List<std::string>{"p" + std::to_string(i) + "@example.com"}}};
  auto receipt = c.s().contacts.RequestContactReview(m, c.caller());
  if (!receipt.ok()) return receipt.error();
  auto review = c.s().contacts.ContactApproval(receipt->id);
  if (!review.ok()) return review.error();
  return StatusOf(
      c.s().contacts.ApproveContact(receipt->id, json::Parse(review->at("fingerprint").text)->get<std::string>()));
}

void FinishedParents(Ctx& c) {
  // Runs to follow up on, finished, their output all escapes.
  auto l = c.f.engine().Lock();
  for (int i = 0; i < 4; i++) {
    sorvane::Run r;
    r.id = "parent-" + std::to_string(i);
    r.provider = "codex";
    r.project_id = c.project;
    r.prompt = std::string(20000, '<');
    r.output = std::string(65536, '>');
    r.state = "completed";
    r.exit_code = 0;
    r.created_at = Time::FromUnix(1600000000 + i);
    r.updated_at = r.created_at;
    l.state().runs.push_back(r);
  }
  ASSERT_TRUE(l.Save().ok());
}

std::vector<Route> Routes() {
  return {
      {"runs", 600000, nullptr,
       [](Ctx& c, int) { return StatusOf(c.s().runs.Submit("codex", c.project, std::string(24000, '<'), "")); }},
      // Each follow-up carries its parent's text and makes way by taking the
      // parent's place; what it adds beyond that fills the file.
      {"follow-ups", 40000, FinishedParents,
       [](Ctx& c, int i) {
         return StatusOf(
             c.s().runs.Submit("codex", c.project, std::string(2000, '&'), "parent-" + std::to_string(i)));
       }},
      {"recipes", 500000, nullptr,
       [](Ctx& c, int i) {
         return StatusOf(c.s().workflows.RequestRecipe("recipe " + std::to_string(i), "codex", c.project,
                                                       std::string(24000, '<'), 60));
       }},
      {"worktree requests", 1200, nullptr,
       [](Ctx& c, int i) {
         return StatusOf(c.s().workflows.RequestWorktree(Context::Background(), c.project,
                                                         std::string(60, '<') + std::to_string(i),
                                                         "feature-" + std::to_string(i)));
       }},
      {"profiles", 3000,
       [](Ctx& c) {
         auto& k = c.s().contacts;
         ASSERT_TRUE(k.RequestContacts({}).ok());
         auto review = k.ContactsApproval();
         ASSERT_TRUE(review.ok());
         ASSERT_TRUE(k.ApproveContacts(json::Parse(review->at("fingerprint").text)->get<std::string>()).ok());
       },
       AddProfile, nullptr, "local profile save failed; read current profiles before requesting a fresh review"},
      {"sessions", 1500000, nullptr, AdoptSession, SelectSession},
      {"sources", 150, nullptr,
       [](Ctx& c, int i) {
         return StatusOf(c.s().sources.RequestSource(std::string(kSourceOrder[static_cast<size_t>(i) % 6]),
                                                     c.caller()));
       }},
      {"allowed conversations", 5000,
       [](Ctx& c) { ASSERT_TRUE(c.s().messages.Enroll(Context::Background(), c.tools.chats()).ok()); },
       [](Ctx& c, int i) { return c.s().messages.AllowChat(Context::Background(), Tools::Guid(i)); }},
      {"health sources", 300, nullptr,
       [](Ctx& c, int i) {
         return StatusOf(c.s().health.RequestHealthSource(std::string(kHealthSources[static_cast<size_t>(i) % 3].id),
                                                          c.caller()));
       }},
  };
}

TEST(StateBudgetRoutes, EveryGrowingRouteStopsAtTheLimitAndTheFileStaysLoadable) {
  Tools tools;
  for (const auto& route : Routes()) {
    SCOPED_TRACE(route.name);
    // The route's preparations on a small state.
    State prepared;
    std::string project;
    {
      EngineFixture small(PairedState(), tools.platform(), Parent());
      small.Verify();
      Settings settings = small.engine().Snapshot().settings;
      for (auto& p : settings.providers) p.enabled = p.id == "codex";
      ASSERT_TRUE(small.runs().ApplySettings(settings).ok());
      auto p = small.runs().AddProject("repo", tools.repo);
      ASSERT_TRUE(p.ok()) << p.error().text();
      project = p->id;
      Ctx c{small, tools, project, "", ""};
      if (route.prepare) route.prepare(c);
      if (::testing::Test::HasFatalFailure()) return;
      prepared = small.engine().Snapshot();
      small.engine().Close();
    }

    EngineFixture f(Fill(prepared, project, route.margin), tools.platform(), Parent(), kLimit);
    f.Verify();
    Ctx c{f, tools, project, "", ""};
    const std::string path = f.dir() + "/state.json";
    int accepted = 0;
    sorvane::Status refused;
    std::string held, on_disk;
    for (int i = 0; i < 64 && refused.ok(); i++) {
      if (route.ready) route.ready(c, i);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      held = json::Marshal(f.engine().Snapshot());
      on_disk = testing::ReadFile(path);
      refused = route.grow(c, i);
      if (!refused.ok()) break;
      accepted++;
      EXPECT_LE(static_cast<int64_t>(testing::ReadFile(path).size()), kLimit);
    }
    ASSERT_FALSE(refused.ok()) << "the file never filled up";
    EXPECT_EQ(refused.error().text(), route.refusal);
    EXPECT_GE(accepted, 1);
    // Nothing of the refused request is left, in memory or on disk.
    EXPECT_TRUE(json::Marshal(f.engine().Snapshot()) == held);
    EXPECT_TRUE(testing::ReadFile(path) == on_disk);

    // Every later operation saves: requests stopped are finished work that
    // makes way for the next request; the key is rotated in place.
    for (const char* id : {"filler-0", "filler-1", "filler-2"}) {
      auto stopped = f.runs().Stop(id);
      ASSERT_TRUE(stopped.ok()) << stopped.error().text();
    }
    // The refused request, made again, now finds room.
    auto again = route.grow(c, accepted);
    EXPECT_TRUE(again.ok()) << again.error().text();
    EXPECT_LE(static_cast<int64_t>(testing::ReadFile(path).size()), kLimit);
    ASSERT_TRUE(f.engine().RotateBridge().ok());

    // A restart loads exactly what the service held.
    held = json::Marshal(f.engine().Snapshot());
    f.engine().Close();
    auto restarted = Engine::New(Store(f.dir(), kLimit));
    ASSERT_TRUE(restarted.ok()) << restarted.error().text();
    EXPECT_TRUE(json::Marshal(restarted.value()->Snapshot()) == held);
  }
}

}  // namespace
}  // namespace sorvane::state_budget_test
