#pragma once
// The persisted records. Member order is the order of the JSON members in the
// state file, in replies and in fingerprints: never reorder fields.
// Members are zero-valued; defaults live in DefaultState().
#include <optional>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"
#include "sorvane/sessions/records.h"

namespace sorvane {

using json::List;
using json::omitempty;

struct Pairing {
  std::string device_id;
  std::string user_id;
  std::string origin;
  std::string label;
  std::string cloud_url;
  std::string public_key;
  std::string device_token;
  std::string bridge_key;
  Time bridge_expires;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("device_id", s.device_id);
    v("user_id", s.user_id);
    v("app_origin", s.origin);
    v("label", s.label);
    v("cloud_url", s.cloud_url);
    v("public_key", s.public_key);
    v("device_token", s.device_token);
    v("bridge_key", s.bridge_key);
    v("bridge_expires_at", s.bridge_expires);
  }
};

struct Provider {
  std::string id;
  bool enabled = false;
  std::string model;
  std::string effort;
  std::string executable;
  List<std::string> args;
  bool interactive = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("enabled", s.enabled);
    v("model", s.model);
    v("effort", s.effort);
    v("executable", s.executable, omitempty);
    v("args", s.args, omitempty);
    v("interactive", s.interactive);
  }
};

struct Settings {
  int concurrency = 0;
  int timeout_minutes = 0;
  List<Provider> providers;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("concurrency", s.concurrency);
    v("timeout_minutes", s.timeout_minutes);
    v("providers", s.providers);
  }
};

struct SettingsRequest {
  std::string id;
  Settings settings;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("settings", s.settings);
  }
};

struct Project {
  std::string id;
  std::string alias;
  std::string root;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("alias", s.alias);
    v("root", s.root);
  }
};

struct Probe {
  std::string id;
  std::string alias;
  std::string executable;
  List<std::string> args;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("alias", s.alias);
    v("executable", s.executable);
    v("args", s.args);
  }
};

struct Run {
  std::string id;
  std::string provider;
  std::string project_id;
  std::string prompt;
  std::string parent_id;
  std::string state;
  Time created_at;
  Time updated_at;
  std::optional<int> exit_code;
  std::string output;
  int64_t output_offset = 0;
  std::string approved_fingerprint;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("prompt", s.prompt);
    v("parent_id", s.parent_id, omitempty);
    v("state", s.state);
    v("created_at", s.created_at);
    v("updated_at", s.updated_at);
    v("exit_code", s.exit_code);
    v("output", s.output);
    v("output_offset", s.output_offset);
    v("approved_fingerprint", s.approved_fingerprint, omitempty);
  }
};

struct Recipe {
  std::string id;
  std::string name;
  std::string provider;
  std::string project_id;
  std::string prompt;
  int every_minutes = 0;
  bool enabled = false;
  Time next_run;
  std::string last_run_id;
  std::string last_error;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("name", s.name);
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("prompt", s.prompt);
    v("every_minutes", s.every_minutes);
    v("enabled", s.enabled);
    v("next_run", s.next_run);
    v("last_run_id", s.last_run_id, omitempty);
    v("last_error", s.last_error, omitempty);
  }
};

struct WorktreeRequest {
  std::string id;
  std::string project_id;
  std::string alias;
  std::string branch;
  std::string commit;
  std::string state;
  std::string created_project_id;
  std::string error;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("project_id", s.project_id);
    v("alias", s.alias);
    v("branch", s.branch);
    v("commit", s.commit);
    v("state", s.state);
    v("created_project_id", s.created_project_id, omitempty);
    v("error", s.error, omitempty);
  }
};

struct State {
  int version = 0;
  std::string owner_id;
  std::optional<Pairing> pairing;
  Settings settings;
  std::optional<SettingsRequest> pending_settings;
  List<Project> projects;
  List<Probe> probes;
  List<Run> runs;
  List<NativeSession> native_sessions;
  List<Recipe> recipes;
  List<WorktreeRequest> worktrees;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("version", s.version);
    v("owner_id", s.owner_id, omitempty);
    v("pairing", s.pairing, omitempty);
    v("settings", s.settings);
    v("pending_settings", s.pending_settings, omitempty);
    v("projects", s.projects);
    v("probes", s.probes);
    v("runs", s.runs);
    // Messages and Contacts sit here, before the adopted sessions; native
    // and health sources after them, once those subsystems exist.
    v("native_sessions", s.native_sessions, omitempty);
    v("recipes", s.recipes);
    v("worktrees", s.worktrees);
  }
};

// The reply record of both cloud functions.
struct PairInfo {
  std::string device_id;
  std::string user_id;
  std::string origin;
  std::string label;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("device_id", s.device_id);
    v("user_id", s.user_id);
    v("app_origin", s.origin);
    v("label", s.label);
  }
};

inline constexpr const char* kProviderIDs[] = {"codex", "claude", "omp", "cli"};

Settings DefaultSettings();
State DefaultState();

}  // namespace sorvane
