#pragma once
// An engine whose search path holds the fake agents (codex, claude, omp) and
// whose pseudo-terminal wrapper is the one built beside the executable, with
// one registered project folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sorvane/core/ids.h"
#include "sorvane/http/routes.h"
#include "support/engine_fixture.h"

namespace sorvane::testing {

using namespace std::chrono_literals;

class RunsFixture {
 public:
  // `search_path` replaces the folder of fake agents when given; the state
  // folder is made inside `state_parent`.
  // `raw_input` false: the wrapper is treated like the BSD script, whose
  // input always passes the terminal's line editing.
  explicit RunsFixture(std::optional<State> state = std::nullopt, std::string search_path = "",
                       const std::string& state_parent = "/tmp", bool raw_input = true,
                       int64_t state_limit = kStateFileLimit)
      : root_(MakeFolders()), f_(std::move(state), FixturePlatform(search_path, raw_input), state_parent, state_limit) {}
  ~RunsFixture() { engine().Close(); }

  Engine& engine() { return f_.engine(); }
  RunsService& runs() { return f_.runs(); }
  SessionsService& sessions() { return f_.sessions(); }
  const Platform& platform() { return engine().platform(); }
  EngineFixture& fixture() { return f_; }
  const std::string& root() const { return root_; }
  std::string Cli() const { return BinaryPath("fake_cli"); }

  // Registers the project folder once and returns its identifier.
  std::string Project() {
    if (project_id_.empty()) {
      auto p = runs().AddProject("work", root_);
      EXPECT_TRUE(p.ok()) << p.error().text();
      if (p.ok()) project_id_ = p->id;
    }
    return project_id_;
  }

  // Changes the current settings through the owner's path.
  void Configure(const std::function<void(Settings&)>& change) {
    Settings s = engine().Snapshot().settings;
    change(s);
    auto st = runs().ApplySettings(s);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  void Enable(const std::string& id, const std::function<void(Provider&)>& change = {}) {
    Configure([&](Settings& s) {
      for (auto& p : s.providers)
        if (p.id == id) {
          p.enabled = true;
          if (change) change(p);
        }
    });
  }

  std::string Fingerprint(const std::string& run_id) {
    auto review = runs().Approval(run_id);
    EXPECT_TRUE(review.ok()) << review.error().text();
    if (!review.ok()) return "";
    auto fp = json::Parse(review->at("fingerprint").text);
    return fp.ok() ? fp->get<std::string>() : "";
  }
  // Submits and approves; returns the run identifier.
  std::string Start(const std::string& provider, const std::string& prompt, const std::string& parent = "") {
    auto run = runs().Submit(provider, Project(), prompt, parent);
    EXPECT_TRUE(run.ok()) << run.error().text();
    if (!run.ok()) return "";
    auto st = runs().Approve(run->id, Fingerprint(run->id));
    EXPECT_TRUE(st.ok()) << st.error().text();
    return run->id;
  }

  std::optional<Run> Find(const std::string& id) {
    for (auto& r : engine().Snapshot().runs)
      if (r.id == id) return r;
    return std::nullopt;
  }
  std::string StateOf(const std::string& id) {
    auto r = Find(id);
    return r ? r->state : "(none)";
  }
  // Waits until the run has left "active" and its task has recorded the end.
  Run WaitEnd(const std::string& id, std::chrono::milliseconds timeout = 15s) {
    EXPECT_TRUE(WaitFor(
        [&] {
          auto r = Find(id);
          return r && r->exit_code.has_value();
        },
        timeout))
        << "run " << id << " did not end; state " << StateOf(id);
    return Find(id).value_or(Run{});
  }
  bool WaitState(const std::string& id, const std::string& state, std::chrono::milliseconds timeout = 30s) {
    return WaitFor([&] { return StateOf(id) == state; }, timeout);
  }
  // Everything the run printed so far, read by cursor from the start.
  std::string Printed(const std::string& id) {
    std::string all;
    int64_t cursor = 0;
    for (;;) {
      auto o = runs().Output(id, cursor);
      if (!o.ok() || o->text.empty()) return all;
      all += o->text;
      cursor = o->cursor;
    }
  }

  // The fake agents' records of how they were started, oldest first.
  std::vector<json::Json> Records() {
    std::vector<json::Json> out;
    std::ifstream f(root_ + "/.fake-agent.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto j = json::Parse(line);
      if (j.ok()) out.push_back(j.value());
    }
    return out;
  }

 private:
  std::string MakeFolders() {
    for (const char* name : {"codex", "claude", "omp"})
      std::filesystem::create_symlink(BinaryPath(std::string("fake_") + name), bin_ / name);
    std::filesystem::create_directories(project_dir_ / "work");
    return std::filesystem::canonical(project_dir_ / "work").string();
  }
  Platform FixturePlatform(const std::string& search_path, bool raw_input) {
    Platform p = Platform::Default();
    p.search_path = search_path.empty() ? bin_.path() : search_path;
    p.script = BinaryPath("orlundy-sorvane-pty");
    p.script_raw_input = raw_input;
    return p;
  }

  // The engine goes first: its runs end before their folders are removed.
  TempDir bin_;
  TempDir project_dir_;
  std::string root_;
  std::string project_id_;
  EngineFixture f_;
};

// One request through the router, as a server hands it over; `type` (when
// not empty) is the request's content type.
struct RouteReply {
  int status = 0;
  json::Json body;
};
inline RouteReply RouteRequest(Service& s, http::Api api, const Callers& callers, const std::string& method,
                               const std::string& target, const std::string& body, const std::string& type) {
  http::Request r;
  r.method = method;
  r.target = target;
  r.body = body;
  if (!type.empty()) r.headers["content-type"] = type;
  r.ctx = Context::Background();
  http::Response w;
  http::BuildRoutes(s).Dispatch(api, r, w, api == http::Api::Bridge ? callers : Callers{});
  auto parsed = json::Parse(w.body);
  return {w.status, parsed.ok() ? parsed.value() : json::Json()};
}
inline std::string ErrorOf(const RouteReply& x) { return x.body.is_object() ? x.body.value("error", "") : ""; }

}  // namespace sorvane::testing
