// The owner's commands through the real executable, as the owner at the Mac
// uses them while the paired browser asks: the notice line of `serve`,
// `pending`, `reject`, `notify` and the clean-up of recipes.
#include <gtest/gtest.h>

#include <regex>

#include "sorvane/core/json.h"
#include "sorvane/engine/store.h"
#include "support/paired_service.h"
#include "support/testutil.h"

namespace sorvane::owner_port_test {
namespace {

using namespace std::chrono_literals;

class OwnerDesk : public testing::PairedService {
 public:
  OwnerDesk() : testing::PairedService("OWNER", "owner-user") {}

  // Enables codex and registers the project "web"; gives its identifier.
  std::string Prepare() {
    auto provider = Cli({"provider", "set", "codex"}, "APPROVE\n");
    EXPECT_EQ(provider.exit_code, 0) << provider.err;
    auto added = Cli({"project", "add", "web", root()}, "APPROVE\n");
    EXPECT_EQ(added.exit_code, 0) << added.err;
    auto j = json::Parse(added.out);
    return j.ok() ? j->value("id", "") : "";
  }
  std::string Submit(const std::string& project, const std::string& prompt) {
    auto r = Bridge("POST", "/v1/runs",
                    json::Json{{"provider", "codex"}, {"project_id", project}, {"prompt", prompt}, {"parent_id", ""}}
                        .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("id", "");
  }
  json::Json RunOf(const std::string& id) {
    for (auto& r : Bridge("GET", "/v1/runs").body)
      if (r["id"] == id) return r;
    return {};
  }
  // Waits for a line of the service's output that matches `pattern` whole.
  bool WaitLine(const std::string& pattern) {
    std::regex re(pattern);
    return testing::WaitFor(
        [&] {
          std::string out = service().Output();
          size_t start = 0;
          for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
            if (std::regex_match(out.substr(start, end - start), re)) return true;
          return false;
        },
        20s);
  }
};

std::string Quoted(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

const char* kClock = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ";

TEST(OwnerPort, ServeAnnouncesRequestsThatPendingListsAndRejectEnds) {
  OwnerDesk s;
  ASSERT_TRUE(s.ready());
  const std::string project = s.Prepare();
  EXPECT_EQ(s.Cli({"pending"}).out, "Nothing waits for approval.\n");

  const std::string run = s.Submit(project, "Fix the login bug\nand add a test");
  ASSERT_FALSE(run.empty());
  EXPECT_TRUE(s.WaitLine(kClock + Quoted("run " + run.substr(0, 8) + "\xe2\x80\xa6 requested in project web (codex): "
                                         "orlundy-sorvane approve " + run)))
      << s.service().Output();

  Settings proposal;
  {
    auto status = s.Bridge("GET", "/v1/status");
    json::DecodeContext ctx;
    ASSERT_TRUE(json::Decode(status.body["settings"], proposal, ctx)) << ctx.error;
  }
  proposal.concurrency = 2;
  auto proposed = s.Bridge("POST", "/v1/settings", json::Marshal(proposal));
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  const std::string settings = proposed.body.value("id", "");
  EXPECT_TRUE(s.WaitLine(kClock + Quoted("settings " + settings.substr(0, 8) +
                                         "\xe2\x80\xa6 requested for the provider settings: orlundy-sorvane "
                                         "approve-settings")))
      << s.service().Output();

  // Oldest first, one line each, with the age and the exact command.
  auto listed = s.Cli({"pending"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(std::regex_match(
      listed.out,
      std::regex(Quoted("run  " + run + "  ") + "[0-9]+[smh]" +
                 Quoted("  in project web (codex): Fix the login bug\xe2\x80\xa6  review: orlundy-sorvane approve " +
                        run + "\nsettings  " + settings + "  ") +
                 "[0-9]+[smh]" +
                 Quoted("  provider settings: concurrency 1 to 2  review: orlundy-sorvane approve-settings\n"))))
      << listed.out;
  auto as_json = s.Cli({"pending", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  auto j = json::Parse(as_json.out);
  ASSERT_TRUE(j.ok()) << as_json.out;
  ASSERT_EQ((*j)["items"].size(), 2u);
  const auto& first = (*j)["items"][0];
  EXPECT_EQ(first, json::Json({{"kind", "run"},
                               {"id", run},
                               {"summary", "in project web (codex): Fix the login bug\xe2\x80\xa6"},
                               {"requested_at", first["requested_at"]},
                               {"command", "orlundy-sorvane approve " + run}}));
  EXPECT_TRUE(Time::Parse(first["requested_at"].get<std::string>()));

  // Admin only: the browser meets neither route.
  EXPECT_EQ(s.Bridge("GET", "/v1/pending").status, 404);
  EXPECT_EQ(s.Bridge("POST", "/v1/reject", R"({"kind":"run","id":")" + run + R"("})").status, 404);

  // Refusing asks for nothing and prints nothing.
  auto rejected = s.Cli({"reject", "run", run});
  EXPECT_EQ(rejected.exit_code, 0) << rejected.err;
  EXPECT_EQ(rejected.out + rejected.err, "");
  EXPECT_EQ(s.RunOf(run)["state"], "failed");
  auto output = s.Bridge("GET", "/v1/runs/" + run + "/output");
  EXPECT_EQ(output.body.value("text", ""), "rejected on this Mac");
  EXPECT_EQ(s.Cli({"reject", "settings", settings}).exit_code, 0);
  EXPECT_TRUE(s.Bridge("GET", "/v1/status").body["pending_settings"].is_null());
  EXPECT_EQ(s.Cli({"pending"}).out, "Nothing waits for approval.\n");
  EXPECT_EQ(s.Cli({"pending", "--json"}).out, "{\n  \"items\": []\n}\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"reject", "run", run}, "Orlundy Sorvane: run is not awaiting approval\n"},
      {{"reject", "run"}, "Orlundy Sorvane: usage: reject KIND ID (as pending shows them)\n"},
      {{"reject", "runs", run},
       "Orlundy Sorvane: unknown pending kind; use one that pending shows: run, settings, worktree, recipe, session, "
       "source, health, contacts, contact-profile\n"},
      {{"pending", "--all"}, "Orlundy Sorvane: usage: pending [--json]\n"},
  };
  for (const auto& c : cases) {
    auto r = s.Cli(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(OwnerPort, NotifySettingIsKeptOnTheMacOnly) {
  OwnerDesk s;
  ASSERT_TRUE(s.ready());
  // What the browser reads, and so what its proposals carry.
  auto seen = [&] {
    auto body = s.Bridge("GET", "/v1/status").body;
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    return json::Json{{"keys", keys}, {"settings", body["settings"]}, {"pending", body["pending_settings"]}};
  };
  const json::Json before = seen();
  // This build posts no notifications (no notification centre here): it says so.
  const std::string off_mac = "This system has no notification centre; serve still prints a line for each new request.\n";
  EXPECT_EQ(s.Cli({"notify"}).out, "Desktop notifications: on\n" + off_mac);
  auto off = s.Cli({"notify", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "Desktop notifications: off\n" + off_mac);
  EXPECT_EQ(s.Cli({"notify"}).out, "Desktop notifications: off\n" + off_mac);
  auto state = Store(s.dir()).Load();
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(state->owner);
  EXPECT_TRUE(state->owner->notifications_off);
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(s.Cli({"notify", "on"}).out, "Desktop notifications: on\n" + off_mac);
  auto bad = s.Cli({"notify", "maybe"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Orlundy Sorvane: usage: notify | notify on | notify off\n");
}

TEST(OwnerPort, RecipesCanBeDisabledAndForgotten) {
  OwnerDesk s;
  ASSERT_TRUE(s.ready());
  const std::string project = s.Prepare();
  auto proposed = s.Bridge("POST", "/v1/recipes",
                           json::Json{{"name", "nightly"},
                                      {"provider", "codex"},
                                      {"project_id", project},
                                      {"prompt", "Run the tests"},
                                      {"every_minutes", 60}}
                               .dump());
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  const std::string id = proposed.body.value("id", "");
  EXPECT_TRUE(s.WaitLine(kClock + Quoted("recipe " + id.substr(0, 8) + "\xe2\x80\xa6 requested in project web "
                                         "(codex): orlundy-sorvane approve-recipe " + id)))
      << s.service().Output();
  auto approved = s.Cli({"approve-recipe", id}, "APPROVE\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(s.Cli({"reject", "recipe", id}).err,
            "Orlundy Sorvane: Recipe is not awaiting review; disable or forget it instead\n");
  EXPECT_EQ(s.Cli({"recipe", "disable", id}).exit_code, 0);
  EXPECT_EQ(s.Bridge("GET", "/v1/workflows").body["recipes"][0]["enabled"], false);
  EXPECT_EQ(s.Cli({"recipe", "forget", id}).exit_code, 0);
  EXPECT_EQ(s.Bridge("GET", "/v1/workflows").body["recipes"], json::Json::array());
  EXPECT_EQ(s.Cli({"recipe", "forget", id}).err, "Orlundy Sorvane: Recipe unavailable\n");
  EXPECT_EQ(s.Cli({"worktree", "forget", "00000000-0000-4000-8000-000000000000"}).err,
            "Orlundy Sorvane: Worktree request unavailable\n");
  // The owner's clean-up is not the browser's.
  EXPECT_EQ(s.Bridge("POST", "/v1/recipes/" + id + "/forget").status, 404);
}

}  // namespace
}  // namespace sorvane::owner_port_test
