#include <gtest/gtest.h>

#include "sorvane/cloud/origin.h"
#include "sorvane/runs/settings.h"
#include "support/testutil.h"

namespace sorvane::settings_test {
namespace {

Settings WithProvider(const std::function<void(Provider&)>& edit, const std::string& id) {
  Settings s = DefaultSettings();
  for (auto& p : s.providers)
    if (p.id == id) edit(p);
  return s;
}

TEST(ValidateSettings, LimitsAndProviderRules) {
  testing::TempDir tmp;
  std::string exe = tmp / "agent";
  testing::WriteFile(exe, "#!/bin/true\n", 0755);
  std::string noexec = tmp / "data";
  testing::WriteFile(noexec, "x", 0644);
  struct Case {
    std::string name;
    Settings s;
    std::string want;  // empty: valid
  };
  auto limits = [](int c, int t) {
    Settings s = DefaultSettings();
    s.concurrency = c;
    s.timeout_minutes = t;
    return s;
  };
  Settings three = DefaultSettings();
  three.providers.items().pop_back();
  Settings five = DefaultSettings();
  five.providers.push_back(five.providers[0]);
  Settings twice = DefaultSettings();
  twice.providers[1].id = "codex";
  Settings unknown = DefaultSettings();
  unknown.providers[0].id = "gpt";
  Settings reordered = DefaultSettings();
  std::swap(reordered.providers[0], reordered.providers[3]);
  std::vector<Case> cases = {
      {"defaults", DefaultSettings(), ""},
      {"bounds low", limits(1, 1), ""},
      {"bounds high", limits(4, 240), ""},
      {"concurrency 0", limits(0, 60), "invalid settings limits"},
      {"concurrency 5", limits(5, 60), "invalid settings limits"},
      {"timeout 0", limits(1, 0), "invalid settings limits"},
      {"timeout 241", limits(1, 241), "invalid settings limits"},
      {"three providers", three, "invalid settings limits"},
      {"five providers", five, "invalid settings limits"},
      {"codex twice", twice, "invalid provider settings"},
      {"unknown id", unknown, "unknown provider"},
      {"any order", reordered, ""},
      {"model 120", WithProvider([](Provider& p) { p.model = std::string(120, 'a'); }, "codex"), ""},
      {"model 121", WithProvider([](Provider& p) { p.model = std::string(121, 'a'); }, "codex"),
       "invalid provider settings"},
      {"model space", WithProvider([](Provider& p) { p.model = "a b"; }, "codex"), "invalid provider settings"},
      {"effort brace", WithProvider([](Provider& p) { p.effort = "{x}"; }, "claude"), "invalid provider settings"},
      {"model charset", WithProvider([](Provider& p) { p.model = "org/model-1.5:latest_x"; }, "codex"), ""},
      {"33 args", WithProvider([&](Provider& p) {
         p.executable = exe;
         for (int i = 0; i < 33; i++) p.args.push_back("a");
       }, "cli"),
       "invalid provider settings"},
      {"long arg", WithProvider([&](Provider& p) {
         p.executable = exe;
         p.args.push_back(std::string(4097, 'a'));
       }, "cli"),
       "invalid command argument"},
      {"nul arg", WithProvider([&](Provider& p) {
         p.executable = exe;
         p.args.push_back(std::string("a\0b", 3));
       }, "omp"),
       "invalid command argument"},
      {"relative exe", WithProvider([](Provider& p) { p.executable = "bin/agent"; }, "cli"),
       "registered executable must be absolute"},
      {"missing exe", WithProvider([&](Provider& p) { p.executable = tmp / "nope"; }, "cli"),
       "registered executable unavailable"},
      {"folder exe", WithProvider([&](Provider& p) { p.executable = tmp.path(); }, "cli"),
       "registered executable unavailable"},
      {"no exec bit", WithProvider([&](Provider& p) { p.executable = noexec; }, "cli"),
       "registered executable unavailable"},
      {"omp disabled with exe", WithProvider([&](Provider& p) { p.executable = exe; }, "omp"), ""},
      {"cli enabled without exe", WithProvider([](Provider& p) { p.enabled = true; }, "cli"),
       "OMP/CLI require a locally registered executable and arguments"},
      {"claude with exe", WithProvider([&](Provider& p) { p.executable = exe; }, "claude"),
       "native Codex/Claude adapters use fixed arguments"},
      {"codex interactive", WithProvider([](Provider& p) { p.interactive = true; }, "codex"),
       "native Codex/Claude adapters use fixed arguments"},
      {"codex args", WithProvider([](Provider& p) { p.args.push_back("x"); }, "codex"),
       "native Codex/Claude adapters use fixed arguments"},
  };
  for (const auto& c : cases) {
    auto st = ValidateSettings(c.s);
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.name;
  }
}

TEST(ProviderArguments, FixedListsAndTemplates) {
  Provider codex;
  codex.id = "codex";
  codex.model = "m";
  codex.effort = "high";
  EXPECT_EQ(ProviderArguments("p", codex).value(),
            (std::vector<std::string>{"exec", "--json", "--sandbox", "workspace-write", "-c",
                                      "approval_policy=\"on-request\"", "--skip-git-repo-check", "--model", "m", "-c",
                                      "model_reasoning_effort=\"high\"", "-"}));
  codex.model.clear();
  codex.effort.clear();
  EXPECT_EQ(ProviderArguments("p", codex).value(),
            (std::vector<std::string>{"exec", "--json", "--sandbox", "workspace-write", "-c",
                                      "approval_policy=\"on-request\"", "--skip-git-repo-check", "-"}));
  Provider claude;
  claude.id = "claude";
  claude.effort = "low";
  EXPECT_EQ(ProviderArguments("p", claude).value(),
            (std::vector<std::string>{"--print", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                      "default", "--effort", "low"}));
  Provider cli;
  cli.id = "cli";
  EXPECT_EQ(ProviderArguments("p", cli).error().text(), "register the command locally first");
  cli.executable = "/bin/agent";
  cli.args = {"--model={{model}}", "{{effort}}{{model}}", "x{{model}}"};
  cli.effort = "e";
  EXPECT_EQ(ProviderArguments("p", cli).value(), (std::vector<std::string>{"--model=", "e", "x"}));
  EXPECT_EQ(cli.args[0], "--model={{model}}");  // templates stay
  Provider other;
  other.id = "gpt";
  EXPECT_EQ(ProviderArguments("p", other).error().text(), "unknown provider");
}

TEST(ProviderStatuses, InstalledFollowsTheSearchPath) {
  testing::TempDir bin;
  testing::WriteFile(bin / "claude", "#!/bin/true\n", 0755);
  Settings s = DefaultSettings();
  s.providers[1].enabled = true;
  auto rows = ProviderStatuses(s, bin.path());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[0].installed);  // no codex on this path
  EXPECT_TRUE(rows[1].installed);
  EXPECT_EQ(rows[1].account_status, "user_configured");
  EXPECT_EQ(rows[0].account_status, "unknown");
  EXPECT_FALSE(rows[3].installed);  // cli without an executable never is
  EXPECT_EQ(ProviderExecutable(s.providers[3]).error().text(), "command not registered");
}

TEST(ValidOrigin, Table) {
  struct Case {
    const char* origin;
    bool want;
  } cases[] = {
      {"https://app.example.com", true},
      {"https://app.example.com:8443", true},
      {"HTTPS://app.example.com", true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:3000", true},
      {"http://LOCALHOST:5173", false},
      {"http://example.com", false},
      {"http://[::1]:3000", false},
      {"https://app.example.com/", false},
      {"https://app.example.com/path", false},
      {"https://user@app.example.com", false},
      {"https://app.example.com?q=1", false},
      {"https://app.example.com#f", false},
      {"https://", false},
      {"ftp://app.example.com", false},
      {"", false},
      {"app.example.com", false},
      {"https://app.example.com:port", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidOrigin(c.origin), c.want) << c.origin;
}

TEST(BearerKey, TakesTheKeyAfterTheExactPrefix) {
  EXPECT_EQ(BearerKey("Bearer abc"), "abc");
  EXPECT_EQ(BearerKey("abc"), "abc");
  EXPECT_EQ(BearerKey("bearer abc"), "bearer abc");
  EXPECT_EQ(BearerKey("Bearer"), "Bearer");
  EXPECT_EQ(BearerKey("Bearer "), "");
}

}  // namespace
}  // namespace sorvane::settings_test
