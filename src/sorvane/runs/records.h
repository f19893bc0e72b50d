#pragma once
// Persisted and reply records of provider settings, projects, probes and runs.
// Member order is the order of the JSON members in the state file, in replies
// and in fingerprints: never reorder fields. Members are zero-valued; defaults
// live in DefaultSettings() and DefaultState().
#include <cstdint>
#include <optional>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"

namespace sorvane {

struct Provider {
  std::string id;
  bool enabled = false;
  std::string model;
  std::string effort;
  std::string executable;
  json::List<std::string> args;
  bool interactive = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("enabled", s.enabled);
    v("model", s.model);
    v("effort", s.effort);
    v("executable", s.executable, json::omitempty);
    v("args", s.args, json::omitempty);
    v("interactive", s.interactive);
  }
};

struct Settings {
  int concurrency = 0;
  int timeout_minutes = 0;
  json::List<Provider> providers;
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
  json::List<std::string> args;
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
    v("parent_id", s.parent_id, json::omitempty);
    v("state", s.state);
    v("created_at", s.created_at);
    v("updated_at", s.updated_at);
    v("exit_code", s.exit_code);
    v("output", s.output);
    v("output_offset", s.output_offset);
    v("approved_fingerprint", s.approved_fingerprint, json::omitempty);
  }
};

// The reply of one probe execution; never stored.
struct ProbeStatus {
  std::string id;
  std::string alias;
  std::string status;  // "healthy" or "unavailable"
  int exit_code = 0;
  int64_t elapsed_ms = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("alias", s.alias);
    v("status", s.status);
    v("exit_code", s.exit_code);
    v("elapsed_ms", s.elapsed_ms);
  }
};

// One slice of a run's retained output (members in key order).
struct RunOutput {
  int64_t cursor = 0;
  bool interactive = false;
  bool resize_supported = false;
  std::string state;
  std::string text;
  bool truncated = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("cursor", s.cursor);
    v("interactive", s.interactive);
    v("resize_supported", s.resize_supported);
    v("state", s.state);
    v("text", s.text);
    v("truncated", s.truncated);
  }
};

struct ProviderStatus {
  std::string id;
  bool installed = false;
  bool enabled = false;
  std::string account_status;
  std::string model;
  std::string effort;
  bool interactive = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("installed", s.installed);
    v("enabled", s.enabled);
    v("account_status", s.account_status);
    v("model", s.model);
    v("effort", s.effort);
    v("interactive", s.interactive);
  }
};

inline constexpr const char* kProviderIDs[] = {"codex", "claude", "omp", "cli"};

// Concurrency 1, a 60-minute timeout and the four providers, all disabled.
Settings DefaultSettings();

}  // namespace sorvane
