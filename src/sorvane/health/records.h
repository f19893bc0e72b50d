#pragma once
// Records of the health sources: the persisted `HealthSource`, the local
// configuration the owner gives, the row callers see, and the preview that a
// read produces. Member order is the order of the JSON members in the state
// file, in replies and in fingerprints: never reorder fields.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"
#include "sorvane/health/projection_records.h"

namespace sorvane {

// One requested source; at most one record per source ID.
struct HealthSource {
  std::string id;
  std::string owner_id;
  // Renewed by every local configuration; approvals, running previews and
  // preview reviews are bound to it.
  std::string generation;
  std::string approval_binding;
  std::string path;               // export file or watch folder
  std::string python_executable;  // Garmin
  std::string credentials_path;   // Garmin
  std::string session_path;       // Garmin: the collector's token file
  // Garmin: the provider account, learned at the first successful preview
  // and kept until the record goes.
  std::string account_binding;
  std::optional<Time> requested_at;
  std::optional<Time> approved_at;
  std::optional<Time> last_read_at;
  std::string error;  // a health error word of the last failed preview
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("owner_id", s.owner_id);
    v("generation", s.generation);
    v("approval_binding", s.approval_binding, json::omitempty);
    v("path", s.path, json::omitempty);
    v("python_executable", s.python_executable, json::omitempty);
    v("credentials_path", s.credentials_path, json::omitempty);
    v("session_path", s.session_path, json::omitempty);
    v("account_binding", s.account_binding, json::omitempty);
    v("requested_at", s.requested_at, json::omitempty);
    v("approved_at", s.approved_at, json::omitempty);
    v("last_read_at", s.last_read_at, json::omitempty);
    v("error", s.error, json::omitempty);
  }
};

// What the owner points a source at.
struct HealthSourceConfig {
  std::string path;
  std::string python_executable;
  std::string credentials_path;
  std::string session_path;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("path", s.path, json::omitempty);
    v("python_executable", s.python_executable, json::omitempty);
    v("credentials_path", s.credentials_path, json::omitempty);
    v("session_path", s.session_path, json::omitempty);
  }
};

// The row callers see for one source.
struct HealthSourceStatus {
  std::string id;
  std::string name;
  std::string state;  // "disconnected", "awaiting_approval", "connected" or "error"
  bool approved = false;
  std::optional<Time> last_read_at;  // written as null when absent
  std::string error;
  std::string approval_command;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("name", s.name);
    v("state", s.state);
    v("approved", s.approved);
    v("last_read_at", s.last_read_at);
    v("error", s.error, json::omitempty);
    v("approval_command", s.approval_command, json::omitempty);
  }
};

// What a read gives. The account binding travels beside the JSON form and
// is never written to a reply.
struct HealthLocalPreview {
  HealthLocalProjection projection;
  std::string coverage;
  std::string account_binding;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("projection", s.projection);
    v("coverage", s.coverage);
  }
};

// The reply of a preview.
struct HealthPreviewEnvelope {
  HealthLocalProjection projection;
  std::string coverage;
  std::string review_id;
  Time expires_at;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("projection", s.projection);
    v("coverage", s.coverage);
    v("review_id", s.review_id);
    v("expires_at", s.expires_at);
  }
};

// Options of one read: the zero time means now; 0 days means 28.
struct HealthReadOptions {
  Time now;
  int history_days = 0;
};

struct HealthSourceInfo {
  std::string_view id;
  std::string_view name;
};

// The three sources, in the order every listing shows them.
inline constexpr std::array<HealthSourceInfo, 3> kHealthSources = {{
    {"apple-health-export", "Apple Health export"},
    {"apple-health-watch-folder", "Apple Health export folder"},
    {"garmin", "Garmin"},
}};

inline constexpr bool HealthSourceKnown(std::string_view id) {
  for (const auto& s : kHealthSources)
    if (s.id == id) return true;
  return false;
}

inline constexpr std::string_view HealthSourceName(std::string_view id) {
  for (const auto& s : kHealthSources)
    if (s.id == id) return s.name;
  return {};
}

}  // namespace sorvane
