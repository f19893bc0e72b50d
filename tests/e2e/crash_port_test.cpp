// The real service killed outright (SIGKILL) at many points while a client
// changes the state, and started again each time: the state file always
// loads, and holds either the last change the client was told about or the
// one it had in progress. Kills land during start-up saves, during saves
// made for requests, and between them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <dirent.h>
#include <mutex>
#include <random>
#include <thread>

#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "support/testutil.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

constexpr int kKills = 1000;

std::string ModelOf(const State& s) {
  for (const auto& p : s.settings.providers)
    if (p.id == "codex") return p.model;
  return "";
}

std::string SettingsWithModel(int n) {
  Settings s = DefaultSettings();
  for (auto& p : s.providers)
    if (p.id == "codex") p.model = "m-" + std::to_string(n);
  return json::Marshal(s);
}

int Leftovers(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind(".state-", 0) == 0;
    closedir(d);
  }
  return n;
}

TEST(Crash, KilledAtAnyPointTheStateLoadsAsToldOrInProgress) {
  // A memory file system: the kills, not the disk, are under test.
  testing::TempDir tmp(testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp");
  const std::string dir = tmp / "state";
  const std::string sock = http::SocketPath(dir);
  // Finished runs make each save long enough to be cut into.
  State seed = DefaultState();
  for (int i = 0; i < 40; i++) {
    sorvane::Run r;
    r.id = "old-" + std::to_string(i);
    r.provider = "codex";
    r.project_id = "p";
    r.prompt = std::string(2000, '<');
    r.output = std::string(20000, 'x');
    r.state = "completed";
    r.exit_code = 0;
    seed.runs.push_back(r);
  }
  ASSERT_TRUE(Store(dir).Save(seed).ok());
  const size_t seeded_runs = seed.runs.size();

  std::mt19937 rng(12345);
  int acked = 0;  // the last model the client was told is applied (0: the seed's "")
  int kills = 0, during_start = 0, changes = 0, cut_saves = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (; kills < kKills; kills++) {
    testing::Background svc({testing::BinaryPath(), "--state-dir", dir, "serve"});
    std::atomic<int> in_progress{0};
    std::atomic<int> told{acked};
    std::atomic<bool> stop{false};
    std::thread client;
    const bool early = rng() % 8 == 0;  // some kills land in the start-up
    if (early) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      during_start++;
    } else {
      // Up once the control socket answers (looked at often: the kills are
      // many). The bridge port is shared with other programs on this
      // machine: a start refused for it changes nothing and is tried again.
      bool up = false, gone = false;
      for (auto until = std::chrono::steady_clock::now() + 20s; !up && !gone && std::chrono::steady_clock::now() < until;) {
        up = http::SocketAnswers(sock, 200);
        if (!up) gone = svc.Wait(0ms);
        if (!up && !gone) std::this_thread::sleep_for(2ms);
      }
      if (gone && svc.Output().find("Address already in use") != std::string::npos) {
        kills--;
        std::this_thread::sleep_for(200ms);
        continue;
      }
      ASSERT_TRUE(up) << "kill " << kills << ": " << svc.Output();
      client = std::thread([&, next = acked + 1]() mutable {
        while (!stop) {
          in_progress = next;
          auto r = testing::HttpUnix(sock, "POST", "/admin/settings", {{"Content-Type", "application/json"}},
                                     SettingsWithModel(next));
          if (r.status != 200) break;
          told = next;
          in_progress = 0;
          next++;
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    }
    svc.Signal(SIGKILL);
    ASSERT_TRUE(svc.Wait(10s));
    stop = true;
    if (client.joinable()) client.join();
    changes += told - acked;

    cut_saves += Leftovers(dir);
    auto loaded = Store(dir).Load();
    ASSERT_TRUE(loaded.ok()) << "kill " << kills << ": " << loaded.error().text();
    const std::string model = ModelOf(loaded.value());
    const std::string was_told = told == 0 ? "" : "m-" + std::to_string(told);
    const std::string pending = in_progress == 0 ? was_told : "m-" + std::to_string(in_progress);
    ASSERT_TRUE(model == was_told || model == pending)
        << "kill " << kills << ": state holds " << model << ", told " << was_told << ", in progress " << pending;
    ASSERT_EQ(loaded->runs.size(), seeded_runs) << "kill " << kills;
    acked = model.empty() ? 0 : std::stoi(model.substr(2));
  }
  double took = testing::SecondsSince(t0);
  std::cout << "[ crash ] " << kills << " kills (" << during_start << " during start-up), " << changes
            << " changes told, " << cut_saves << " saves cut short (their temporary files cleared at the next start), "
            << took << " s\n";
  // Finally the service starts on what the kills left and serves, and clears
  // what the cut saves left behind.
  testing::ServiceProcess last(testing::BinaryPath(), dir);
  EXPECT_TRUE(last.ready());
  EXPECT_EQ(Leftovers(dir), 0);
  auto status = testing::HttpUnix(sock, "GET", "/admin/status");
  EXPECT_EQ(status.status, 200);
}

}  // namespace
}  // namespace sorvane
