#include "support/paired_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "support/engine_fixture.h"

namespace sorvane::testing {

using namespace std::chrono_literals;

PairedService::PairedService(const std::string& code, const std::string& user, const std::vector<std::string>& env) {
  auto certs = SharedTestCerts();
  EXPECT_TRUE(certs.ok());
  if (!certs.ok()) return;
  cloud_ = std::make_unique<FakeCloud>(certs.value());
  EXPECT_TRUE(cloud_->Start().ok());
  cloud_->AddCode(code, {user, kOrigin, "Test Mac"});
  dir_ = tmp_ / "state";
  std::filesystem::create_directories(tmp_ / "bin");
  std::filesystem::create_directories(tmp_ / "work");
  root_ = std::filesystem::canonical(tmp_ / "work").string();
  for (const char* name : {"codex", "claude"})
    std::filesystem::create_symlink(BinaryPath(std::string("fake_") + name), (tmp_ / "bin") + "/" + name);
  auto paired =
      Cli({"pair", "--supabase-url", cloud_->URL(), "--public-key", cloud_->public_key(), "--code", code}, "APPROVE\n");
  EXPECT_EQ(paired.exit_code, 0) << paired.err;
  auto state = Store(dir_).Load();
  if (!state.ok() || !state->pairing) return;
  pairing_ = *state->pairing;
  key_ = pairing_.bridge_key;
  std::vector<std::string> service_env{"PATH=" + (tmp_ / "bin") + ":/usr/bin:/bin"};
  service_env.insert(service_env.end(), env.begin(), env.end());
  svc_ = std::make_unique<Background>(std::vector<std::string>{Bin(), "--state-dir", dir_, "serve"}, service_env);
  ready_ = WaitFor([&] { return Bridge("GET", "/v1/status").status == 200; }, 30s);
}

PairedService::~PairedService() {
  if (svc_) {
    svc_->Signal(SIGTERM);
    svc_->Wait(10s);
  }
}

std::string PairedService::Bin() { return BinaryPath("orlundy-sorvane-testca"); }

ProcResult PairedService::Cli(const std::vector<std::string>& args, const std::string& input) {
  return RunCli(Bin(), dir_, args, input);
}

PairedService::Reply PairedService::Bridge(const std::string& method, const std::string& target,
                                           const std::string& body) {
  std::map<std::string, std::string> h{{"Origin", pairing_.origin},
                                       {"X-Orlundy-User", pairing_.user_id},
                                       {"X-Orlundy-Device", pairing_.device_id},
                                       {"Authorization", "Bearer " + key_}};
  if (!body.empty()) h["Content-Type"] = "application/json";
  auto r = HttpTcp(http::kBridgePort, method, target, h, body);
  auto j = json::Parse(r.body);
  return {r.status, j.ok() ? j.value() : json::Json()};
}

}  // namespace sorvane::testing
