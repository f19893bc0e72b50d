// The real service killed outright (SIGKILL) at many points while a client
// changes the state (settings changed, the browser key rotated, runs
// requested, approved and stopped) and asks for changes the service must
// refuse, and started again each time: the state file always loads, holds
// either the last change the client was told about or the one it had in
// progress, and never the effect of a refused request. Approved runs are
// caught queued or running by the kills, so each next start recovers them.
// Kills land during start-up saves, during saves made for requests and for
// the runs' own progress, and between them; some are aimed at a save being
// written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "sorvane/cloud/records.h"
#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "support/testutil.h"

namespace sorvane::crash_port_test {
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
// An approved run's agent works up to this long: about as long as the
// client's window, so that kills find runs queued behind it and running.
constexpr unsigned kRunSleepMs = kClientWindowUs / 1500;
// The list of runs holds at most this many; the oldest finished make way.
constexpr size_t kRunLimit = 200;

// A run the client approved: from there the service takes it on (queued,
// running, finished), or puts it back to await approval when what was
// approved changed before it started (here: the codex model).
const std::string kApproved = "(approved)";

struct RunMark {
  std::string id;
  std::string state;       // as the file holds it, or kApproved
  int approved_model = 0;  // the model the approval saw
};

// What the client changes, as it expects to find it in the file: the codex
// model it set last, the browser key it was given last, and the list of runs
// in order.
struct Expected {
  int model = 0;  // 0: the seed's ""
  std::string key;
  std::vector<RunMark> runs;
};

std::string Describe(const Expected& e) {
  std::string out = "model " + std::to_string(e.model) + ", key " + e.key.substr(0, 8) + ", runs";
  for (const auto& r : e.runs) out += " " + r.id.substr(0, 8) + ":" + r.state;
  return out;
}

Expected FromState(const State& s) {
  Expected e;
  for (const auto& p : s.settings.providers)
    if (p.id == "codex" && !p.model.empty()) e.model = std::stoi(p.model.substr(2));
  if (s.pairing) e.key = s.pairing->bridge_key;
  for (const auto& r : s.runs) e.runs.push_back({r.id, r.state});
  return e;
}

bool Pending(const std::string& state) {
  return state == "awaiting_approval" || state == "queued" || state == "active" || state == kApproved;
}

// A state the file may hold for the run the client expects in `want`, with
// `model` the model the file holds.
bool StateMatches(const std::string& found, const RunMark& want, int model) {
  if (want.state != kApproved) return found == want.state;
  if (found == "queued" || found == "active" || found == "ready_for_review" || found == "failed") return true;
  return found == "awaiting_approval" && model != want.approved_model;
}

bool Matches(const Expected& found, const Expected& want) {
  if (found.model != want.model || found.key != want.key || found.runs.size() != want.runs.size()) return false;
  for (size_t i = 0; i < found.runs.size(); i++)
    if (found.runs[i].id != want.runs[i].id || !StateMatches(found.runs[i].state, want.runs[i], found.model))
      return false;
  return true;
}

// What a start makes of the file it loads: runs queued or running when the
// service went are interrupted, never started again unasked.
Expected Recovered(Expected e) {
  for (auto& r : e.runs)
    if (r.state == "queued" || r.state == "active") r.state = "interrupted";
  return e;
}

// A run request added as the service adds it: when the list is full, the
// oldest finished run makes way.
void AddRun(Expected& e, const std::string& id) {
  if (e.runs.size() >= kRunLimit) {
    for (auto it = e.runs.begin(); it != e.runs.end(); ++it)
      if (!Pending(it->state)) {
        e.runs.erase(it);
        break;
      }
  }
  e.runs.push_back({id, "awaiting_approval"});
}

RunMark* FindMark(Expected& e, const std::string& id) {
  for (auto& r : e.runs)
    if (r.id == id) return &r;
  return nullptr;
}

// One change of the client. A refused one has no effect the file may show.
struct Change {
  enum Kind { Settings, Submit, Approve, Stop, Rotate, Refused, kKinds } kind = Settings;
  int model = 0;    // set, or seen by the approval
  std::string run;  // approved or stopped
};

// The file's content when the change in progress was applied.
Expected WithChange(Expected e, const Change& c, const Expected& found) {
  switch (c.kind) {
    case Change::Settings:
      e.model = c.model;
      break;
    case Change::Submit:
      // The new request's id was never told: it is the one at the end.
      if (!found.runs.empty()) AddRun(e, found.runs.back().id);
      break;
    case Change::Approve:
      if (RunMark* r = FindMark(e, c.run)) *r = {c.run, kApproved, c.model};
      break;
    case Change::Stop:
      if (RunMark* r = FindMark(e, c.run)) r->state = "stopped";
      break;
    case Change::Rotate:
      // The new key was never told.
      e.key = found.key;
      break;
    default:
      break;
  }
  return e;
}

int Leftovers(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind(".state-", 0) == 0;
    closedir(d);
  }
  return n;
}

const std::map<std::string, std::string> kJson{{"Content-Type", "application/json"}};

// The client of one life of the service: it changes the state in rounds and
// records what it was told, what it had in progress when the service went,
// and every answer that was not the one due.
class Client {
 public:
  Client(std::string sock, const Settings& settings, Expected told, int& round, std::mt19937::result_type seed)
      : sock_(std::move(sock)), settings_(settings), told_(std::move(told)), round_(round), rng_(seed) {}

  void Run(const std::atomic<bool>& stop) {
    while (!stop && Round()) rounds_done++;
  }
  std::atomic<int> rounds_done{0};

  std::mutex mu;
  Expected Told() {
    std::lock_guard<std::mutex> l(mu);
    return told_;
  }
  std::optional<Change> InProgress() {
    std::lock_guard<std::mutex> l(mu);
    return in_progress_;
  }
  std::vector<std::string> faults;  // read once the client has ended
  int counts[Change::kKinds] = {};

 private:
  // Sends one change; false when the service is gone or the answer was not
  // the one due (then recorded). `apply` makes the told state of a change
  // the service made.
  bool Send(const Change& c, const std::string& method, const std::string& target, const std::string& body,
            const std::function<void(Expected&, const testing::HttpReply&)>& apply, const std::string& refusal = "",
            const std::string& also_fine = "") {
    {
      std::lock_guard<std::mutex> l(mu);
      in_progress_ = c;
    }
    auto r = testing::HttpUnix(sock_, method, target, body.empty() ? std::map<std::string, std::string>{} : kJson,
                               body);
    if (r.status == 0) return false;  // the kill: the change stays in progress
    std::lock_guard<std::mutex> l(mu);
    in_progress_.reset();
    const std::string what = method + " " + target + " " + body.substr(0, 80) + " -> " +
                             std::to_string(r.status) + " " + r.body;
    if (!refusal.empty()) {
      if (r.status == 400 && r.body.find(refusal) != std::string::npos) {
        counts[Change::Refused]++;
        return true;
      }
      faults.push_back("not refused as due: " + what);
      return false;
    }
    if (r.status == 200) {
      apply(told_, r);
      counts[c.kind]++;
      return true;
    }
    if (!also_fine.empty() && r.status == 400 && r.body.find(also_fine) != std::string::npos) return true;
    faults.push_back("refused: " + what);
    return false;
  }

  std::string SettingsBody(int model, int64_t concurrency) const {
    Settings s = json::Clone(settings_);
    s.concurrency = concurrency;
    for (auto& p : s.providers)
      if (p.id == "codex") p.model = "m-" + std::to_string(model);
    return json::Marshal(s);
  }

  bool SetModel() {
    Change c{Change::Settings, Told().model + 1, ""};
    return Send(c, "POST", "/admin/settings", SettingsBody(c.model, settings_.concurrency),
                [m = c.model](Expected& e, const testing::HttpReply&) { e.model = m; });
  }

  bool Submit(std::string& id) {
    // Runs the client asks for push the seed's out of the list: their
    // prompts keep each save as long as the seed's to write.
    const std::string prompt = "sleep=" + std::to_string(rng_() % (kRunSleepMs + 1)) + " " + std::string(2000, '<');
    return Send({Change::Submit, 0, ""}, "POST", "/admin/runs",
                R"({"provider":"codex","project_id":"p","prompt":")" + prompt + R"("})",
                [&id](Expected& e, const testing::HttpReply& r) {
                  auto reply = json::Parse(r.body);
                  if (reply.ok() && reply->is_object() && reply->contains("id")) {
                    id = reply.value()["id"].get<std::string>();
                    AddRun(e, id);
                  }
                });
  }

  // The review the owner's command line shows before an approval: its
  // fingerprint. Empty when the service is gone.
  std::string Fingerprint(const std::string& id) {
    auto r = testing::HttpUnix(sock_, "GET", "/admin/runs/" + id);
    if (r.status == 0) return "";
    auto reply = json::Parse(r.body);
    if (r.status == 200 && reply.ok() && reply->is_object() && reply->contains("fingerprint"))
      return reply.value()["fingerprint"].get<std::string>();
    std::lock_guard<std::mutex> l(mu);
    faults.push_back("no review of " + id + ": " + std::to_string(r.status) + " " + r.body);
    return "";
  }

  bool Approve(const std::string& id) {
    const std::string fingerprint = Fingerprint(id);
    if (fingerprint.empty()) return false;
    Change c{Change::Approve, Told().model, id};
    return Send(c, "POST", "/admin/runs/" + id + "/approve", json::Marshal(json::Object{{"fingerprint",
                                                                                          json::ToRaw(fingerprint)}}),
                [c](Expected& e, const testing::HttpReply&) {
                  if (RunMark* r = FindMark(e, c.run)) *r = {c.run, kApproved, c.model};
                });
  }

  // A stop of a run the client approved may find it finished already.
  bool Stop(const std::string& id, bool may_have_finished = false) {
    return Send({Change::Stop, 0, id}, "POST", "/admin/runs/" + id + "/stop", "",
                [id](Expected& e, const testing::HttpReply&) {
                  if (RunMark* r = FindMark(e, id)) r->state = "stopped";
                },
                "", may_have_finished ? "run already finished" : "");
  }

  bool Rotate() {
    return Send({Change::Rotate, 0, ""}, "POST", "/admin/rotate-key", "", [this](Expected& e, const testing::HttpReply& r) {
      auto reply = json::Parse(r.body);
      if (reply.ok() && reply->is_object() && reply->contains("browser_access_key")) {
        std::string key = reply.value()["browser_access_key"].get<std::string>();
        if (key == e.key || key.empty()) faults.push_back("rotation kept the key");
        e.key = key;
      } else {
        faults.push_back("rotation without a key: " + r.body);
      }
    });
  }

  bool Refuse(const std::string& method, const std::string& target, const std::string& body,
              const std::string& refusal) {
    return Send({Change::Refused, 0, ""}, method, target, body, [](Expected&, const testing::HttpReply&) {}, refusal);
  }

  // One request the service must refuse, a different one each time; had it
  // been applied, the file would show it.
  bool RefuseOne(const std::string& awaiting) {
    const Expected told = Told();
    switch (refusals_++ % 5) {
      case 0:
        return Refuse("POST", "/admin/runs/" + awaiting + "/approve",
                      json::Marshal(json::Object{{"fingerprint", json::ToRaw(std::string(64, '0'))}}),
                      "approval snapshot changed; review locally again");
      case 1:
        return Refuse("POST", "/admin/settings", SettingsBody(100000 + told.model, 0), "invalid settings limits");
      case 2:
        for (const auto& r : told.runs)
          if (r.state != kApproved && r.state != "stopped" && !Pending(r.state))
            return Refuse("POST", "/admin/runs/" + r.id + "/stop", "", "run already finished");
        [[fallthrough]];
      case 3:
        return Refuse("POST", "/admin/runs/unknown-" + std::to_string(refusals_) + "/stop", "", "unknown run");
      default:
        return Refuse("POST", "/admin/runs", R"({"provider":"codex","project_id":"elsewhere","prompt":"x"})",
                      "project must be registered locally");
    }
  }

  // False when the service is gone or an answer was wrong.
  bool Round() {
    const int round = round_++;
    // Runs left awaiting approval (by a kill, or put back by the service)
    // are approved or stopped first, or they would fill the list.
    const Expected told = Told();
    for (const auto& r : told.runs)
      if (r.state == "awaiting_approval" && !(round % 2 ? Stop(r.id) : Approve(r.id))) return false;
    // Each life of the service may only see the first few requests: the
    // rotation leads in every other round.
    if (round % 2 == 1 && !Rotate()) return false;
    if (!SetModel()) return false;
    std::string id;
    if (!Submit(id)) return false;
    if (id.empty()) {
      std::lock_guard<std::mutex> l(mu);
      faults.push_back("run request without an id");
      return false;
    }
    if (!RefuseOne(id)) return false;
    if (round % 3 == 0) {
      // The approval of a snapshot that changed after the owner saw it.
      const std::string seen = Fingerprint(id);
      if (seen.empty() || !SetModel()) return false;
      if (!Refuse("POST", "/admin/runs/" + id + "/approve",
                  json::Marshal(json::Object{{"fingerprint", json::ToRaw(seen)}}),
                  "approval snapshot changed; review locally again"))
        return false;
    }
    if (round % 2 == 0) {
      if (!Approve(id)) return false;
      if (round % 4 == 0 && !Stop(id, /*may_have_finished=*/true)) return false;
    } else if (!Stop(id)) {
      return false;
    }
    return true;
  }

  const std::string sock_;
  const Settings& settings_;
  Expected told_;
  std::optional<Change> in_progress_;
  int& round_;
  int refusals_ = 0;
  std::mt19937 rng_;
};

TEST(Crash, KilledAtAnyPointTheStateLoadsAsToldOrInProgress) {
  // A memory file system: the kills, not the disk, are under test.
  testing::TempDir tmp(testing::Exists("/dev/shm") ? "/dev/shm" : "/tmp");
  const std::string dir = tmp / "state";
  const std::string sock = http::SocketPath(dir);
  testing::TempDir project, bin;
  // Run requests need an installed codex: found on the service's search path.
  ASSERT_EQ(symlink(testing::BinaryPath("fake_codex").c_str(), (bin / "codex").c_str()), 0);
  const std::vector<std::string> env{"PATH=" + bin.path() + ":/usr/bin:/bin"};
  State seed = DefaultState();
  for (auto& p : seed.settings.providers)
    if (p.id == "codex") p.enabled = true;
  Project proj;
  proj.id = "p";
  proj.alias = "p";
  proj.root = project.path();
  seed.projects.push_back(proj);
  // A paired device, so that the browser key can be rotated. Its cloud is
  // nowhere: the service's checks with it fail and change nothing.
  Pairing pairing;
  pairing.device_id = "device-crash";
  pairing.user_id = "user-crash";
  pairing.origin = "http://localhost:5173";
  pairing.label = "Test Mac";
  pairing.cloud_url = "https://127.0.0.1:9/";
  pairing.public_key = "public-key";
  pairing.device_token = "device-token";
  pairing.bridge_key = "seed-key";
  pairing.bridge_expires = Time::Now().Add(kBridgeKeyLifetime);
  seed.owner_id = pairing.user_id;
  seed.pairing = pairing;
  // Finished runs make each save long enough to be cut into.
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

  std::mt19937 rng(12345);
  Expected acked = FromState(seed);  // what the file held after the last kill
  int round = 0;
  int kills = 0, during_start = 0, aimed = 0, changes = 0, cut_saves = 0, in_progress_found = 0;
  int caught_running = 0, recovered = 0, long_lives = 0;
  int counts[Change::kKinds] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (; kills < kKills; kills++) {
    const Expected recovered_state = Recovered(acked);
    testing::Background svc({testing::BinaryPath(), "--state-dir", dir, "serve"}, env);
    std::atomic<bool> stop{false};
    std::optional<Client> client;
    std::thread thread;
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
      // The control socket answers once the start has saved what it
      // recovered.
      client.emplace(sock, seed.settings, recovered_state, round, rng());
      thread = std::thread([&] { client->Run(stop); });
      const auto window = std::chrono::microseconds(rng() % kClientWindowUs);
      const auto kind = rng() % 8;
      if (kind == 0) {
        // A long life: a few whole rounds, so that approvals, stops and
        // runs in progress are certain to be reached on a busy machine,
        // where a short life may see only its first request or two.
        long_lives++;
        for (auto until = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < until && client->rounds_done < 4;)
          std::this_thread::sleep_for(1ms);
      } else if (kind < 3) {
        // Aimed at a save: killed as soon as a temporary file shows.
        aimed++;
        for (auto until = std::chrono::steady_clock::now() + window;
             std::chrono::steady_clock::now() < until && Leftovers(dir) == 0;)
          std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(window);
      }
    }
    svc.Signal(SIGKILL);
    ASSERT_TRUE(svc.Wait(10s));
    stop = true;
    if (thread.joinable()) thread.join();

    cut_saves += Leftovers(dir);
    auto loaded = Store(dir).Load();
    ASSERT_TRUE(loaded.ok()) << "kill " << kills << ": " << loaded.error().text();
    const Expected found = FromState(loaded.value());
    bool as_told = false, as_in_progress = false;
    if (!client) {
      // Killed in the start-up: before or after it saved what it recovered.
      as_told = Matches(found, acked) || Matches(found, recovered_state);
      ASSERT_TRUE(as_told) << "kill " << kills << " in the start-up: the file holds " << Describe(found)
                           << "\nbefore " << Describe(acked);
    } else {
      ASSERT_TRUE(client->faults.empty()) << "kill " << kills << ": " << client->faults.front();
      const Expected told = client->Told();
      const auto in_progress = client->InProgress();
      as_told = Matches(found, told);
      if (!as_told && in_progress) as_in_progress = Matches(found, WithChange(told, *in_progress, found));
      ASSERT_TRUE(as_told || as_in_progress)
          << "kill " << kills << ": the file holds " << Describe(found) << "\ntold " << Describe(told)
          << (in_progress ? "\nin progress: change " + std::to_string(in_progress->kind) : std::string());
      for (int k = 0; k < Change::kKinds; k++) {
        counts[k] += client->counts[k];
        if (k != Change::Refused) changes += client->counts[k];
      }
    }
    in_progress_found += as_in_progress;
    recovered += !Matches(acked, recovered_state);
    for (const auto& r : found.runs) {
      if (r.state == "queued" || r.state == "active") {
        caught_running++;
        break;
      }
    }
    acked = found;
  }
  double took = testing::SecondsSince(t0);
  std::cout << "[ crash ] " << kills << " kills (" << during_start << " during start-up, " << aimed
            << " aimed at a save, " << long_lives << " long), " << changes << " changes told (" << counts[Change::Settings] << " settings, "
            << counts[Change::Rotate] << " key rotations, " << counts[Change::Submit] << " run requests, "
            << counts[Change::Approve] << " approvals, " << counts[Change::Stop] << " stops), "
            << counts[Change::Refused] << " requests refused, " << in_progress_found
            << " found with the change in progress applied, " << caught_running
            << " found with a run queued or running, " << recovered << " starts that interrupted runs, "
            << cut_saves << " saves cut short (their temporary files cleared at the next start), " << took
            << " s\n";
  for (int kind : {Change::Settings, Change::Rotate, Change::Submit, Change::Approve, Change::Stop, Change::Refused})
    EXPECT_GT(counts[kind], 0) << "change " << kind;
  EXPECT_GT(caught_running, 0);
  EXPECT_GT(recovered, 0);
  EXPECT_GT(cut_saves, 0);
  // Finally the service starts on what the kills left and serves, clears
  // what the cut saves left behind, and holds what it recovered.
  testing::ServiceProcess last(testing::BinaryPath(), dir);
  EXPECT_TRUE(last.ready());
  EXPECT_EQ(Leftovers(dir), 0);
  auto status = testing::HttpUnix(sock, "GET", "/admin/status");
  EXPECT_EQ(status.status, 200);
  auto final_state = Store(dir).Load();
  ASSERT_TRUE(final_state.ok());
  EXPECT_TRUE(Matches(FromState(final_state.value()), Recovered(acked))) << Describe(FromState(final_state.value()));
}

}  // namespace
}  // namespace sorvane::crash_port_test
