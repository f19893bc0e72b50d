// The real service killed outright (SIGKILL) at many points while a client
// changes the state (settings changed, runs requested and stopped), and
// started again each time: the state file always loads, and holds either the
// last change the client was told about or the one it had in progress. Kills
// land during start-up saves, during saves made for requests, and between
// them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "support/testutil.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// The plain build makes the full count; under a sanitizer every start of the
// service is several times slower, and those builds look for memory and
// thread faults, which fewer kills find just as well.
// How long the client changes the state before the kill, at most: a
// sanitized service answers each request several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kKills = 60;
constexpr unsigned kClientWindowUs = 400000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 100;
constexpr unsigned kClientWindowUs = 150000;
#else
constexpr int kKills = 1000;
constexpr unsigned kClientWindowUs = 30000;
#endif
// The list of runs holds at most this many; the oldest finished make way.
constexpr size_t kRunLimit = 200;

// What the client changes, as it expects to find it in the file: the codex
// model it set last, and the list of runs (id and state) in order.
struct Expected {
  int model = 0;  // 0: the seed's ""
  std::vector<std::pair<std::string, std::string>> runs;
  bool operator==(const Expected& o) const { return model == o.model && runs == o.runs; }
};

std::string Describe(const Expected& e) {
  std::string out = "model " + std::to_string(e.model) + ", runs";
  for (const auto& [id, state] : e.runs) out += " " + id + ":" + state;
  return out;
}

Expected FromState(const State& s) {
  Expected e;
  for (const auto& p : s.settings.providers)
    if (p.id == "codex" && !p.model.empty()) e.model = std::stoi(p.model.substr(2));
  for (const auto& r : s.runs) e.runs.emplace_back(r.id, r.state);
  return e;
}

bool Pending(const std::string& state) { return state == "awaiting_approval"; }

// A run request added as the service adds it: when the list is full, the
// oldest finished run makes way.
void AddRun(Expected& e, const std::string& id) {
  if (e.runs.size() >= kRunLimit) {
    for (auto it = e.runs.begin(); it != e.runs.end(); ++it)
      if (!Pending(it->second)) {
        e.runs.erase(it);
        break;
      }
  }
  e.runs.emplace_back(id, "awaiting_approval");
}

// One change of the client: a new codex model, a run request, or stopping
// the request it made last.
struct Change {
  enum Kind { Settings, Submit, Stop } kind = Settings;
  int model = 0;
  std::string run;  // stopped
};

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
  testing::TempDir project, bin;
  // Run requests need an installed codex: found on the service's search path.
  ASSERT_EQ(symlink(testing::BinaryPath("fake_codex").c_str(), (bin / "codex").c_str()), 0);
  const std::vector<std::string> env{"PATH=" + bin.path() + ":/usr/bin:/bin"};
  // Finished runs make each save long enough to be cut into.
  State seed = DefaultState();
  for (auto& p : seed.settings.providers)
    if (p.id == "codex") p.enabled = true;
  Project proj;
  proj.id = "p";
  proj.alias = "p";
  proj.root = project.path();
  seed.projects.push_back(proj);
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
  auto settings_with_model = [&](int n) {
    Settings s = json::Clone(seed.settings);
    for (auto& p : s.providers)
      if (p.id == "codex") p.model = "m-" + std::to_string(n);
    return json::Marshal(s);
  };

  std::mt19937 rng(12345);
  Expected acked = FromState(seed);  // what the file held after the last kill
  bool settings_last = false;
  int kills = 0, during_start = 0, changes = 0, cut_saves = 0, in_progress_found = 0;
  int counts[3] = {0, 0, 0};
  auto t0 = std::chrono::steady_clock::now();
  for (; kills < kKills; kills++) {
    testing::Background svc({testing::BinaryPath(), "--state-dir", dir, "serve"}, env);
    std::mutex mu;
    Expected told = acked;
    std::optional<Change> in_progress;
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
      client = std::thread([&] {
        const auto json_type = std::map<std::string, std::string>{{"Content-Type", "application/json"}};
        while (!stop) {
          Change c;
          Expected next;
          {
            std::lock_guard<std::mutex> l(mu);
            next = told;
            // Runs requested, stopped, and settings changed in turn.
            if (!told.runs.empty() && Pending(told.runs.back().second)) {
              c.kind = Change::Stop;
              c.run = told.runs.back().first;
            } else if (settings_last) {
              c.kind = Change::Submit;
            } else {
              c.kind = Change::Settings;
              c.model = told.model + 1;
            }
            in_progress = c;
          }
          testing::HttpReply r;
          if (c.kind == Change::Settings) {
            r = testing::HttpUnix(sock, "POST", "/admin/settings", json_type, settings_with_model(c.model));
            next.model = c.model;
          } else if (c.kind == Change::Submit) {
            r = testing::HttpUnix(sock, "POST", "/admin/runs", json_type,
                                  R"({"provider":"codex","project_id":"p","prompt":"x"})");
            auto reply = json::Parse(r.body);
            if (r.status == 200 && reply.ok() && reply->is_object() && reply->contains("id"))
              AddRun(next, reply.value()["id"].get<std::string>());
          } else {
            r = testing::HttpUnix(sock, "POST", "/admin/runs/" + c.run + "/stop");
            next.runs.back().second = "stopped";
          }
          if (r.status != 200) break;  // the kill
          std::lock_guard<std::mutex> l(mu);
          told = next;
          in_progress.reset();
          settings_last = c.kind == Change::Settings;
          counts[c.kind]++;
          changes++;
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % kClientWindowUs));
    }
    svc.Signal(SIGKILL);
    ASSERT_TRUE(svc.Wait(10s));
    stop = true;
    if (client.joinable()) client.join();

    cut_saves += Leftovers(dir);
    auto loaded = Store(dir).Load();
    ASSERT_TRUE(loaded.ok()) << "kill " << kills << ": " << loaded.error().text();
    Expected found = FromState(loaded.value());
    bool as_told = found == told;
    bool as_in_progress = false;
    if (!as_told && in_progress) {
      Expected e = told;
      if (in_progress->kind == Change::Settings) {
        e.model = in_progress->model;
      } else if (in_progress->kind == Change::Stop) {
        e.runs.back().second = "stopped";
      } else if (!found.runs.empty()) {
        // The new request's id was never told: it is the one at the end.
        AddRun(e, found.runs.back().first);
      }
      as_in_progress = found == e;
    }
    ASSERT_TRUE(as_told || as_in_progress) << "kill " << kills << ": the file holds " << Describe(found)
                                           << "\ntold " << Describe(told);
    in_progress_found += as_in_progress;
    acked = found;
  }
  double took = testing::SecondsSince(t0);
  std::cout << "[ crash ] " << kills << " kills (" << during_start << " during start-up), " << changes
            << " changes told (" << counts[Change::Settings] << " settings, " << counts[Change::Submit]
            << " run requests, " << counts[Change::Stop] << " stops), " << in_progress_found
            << " found with the change in progress applied, " << cut_saves
            << " saves cut short (their temporary files cleared at the next start), " << took << " s\n";
  EXPECT_GT(counts[Change::Submit], 0);
  EXPECT_GT(counts[Change::Stop], 0);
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
