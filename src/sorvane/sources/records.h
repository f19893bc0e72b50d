#pragma once
// Records of the local sources and the fixed table of the six sources.
// `NativeSource` is persisted in the state file; member order is the order of
// the JSON members there, in replies and in fingerprints: never reorder fields.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"

namespace sorvane {

// One requested source. Only the Obsidian source has a path: the approved
// vault folder, absolute and with every symbolic link resolved.
struct NativeSource {
  std::string id;
  std::string path;
  std::optional<Time> requested_at;
  std::optional<Time> approved_at;
  std::optional<Time> last_read_at;
  // Of the last failed read: "unavailable" or "permission_required".
  std::string error_state;
  std::string error;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("path", s.path, json::omitempty);
    v("requested_at", s.requested_at, json::omitempty);
    v("approved_at", s.approved_at, json::omitempty);
    v("last_read_at", s.last_read_at, json::omitempty);
    v("error_state", s.error_state, json::omitempty);
    v("error", s.error, json::omitempty);
  }
};

// The row callers see for one source.
struct NativeSourceStatus {
  std::string id;
  std::string name;
  std::string state;
  bool enabled = false;
  std::optional<Time> requested_at;
  std::optional<Time> approved_at;
  std::optional<Time> last_read_at;
  std::string error;
  std::string approval_command;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("name", s.name);
    v("state", s.state);
    v("enabled", s.enabled);
    v("requested_at", s.requested_at, json::omitempty);
    v("approved_at", s.approved_at, json::omitempty);
    v("last_read_at", s.last_read_at, json::omitempty);
    v("error", s.error, json::omitempty);
    v("approval_command", s.approval_command, json::omitempty);
  }
};

// One item of a source: what names it, never its body.
struct NativeMetadata {
  std::string id;          // 1 to 256 bytes
  std::string title;       // at most 512 bytes
  std::string container;   // the calendar's name; at most 200 bytes
  std::string start_at;    // RFC 3339 times, each empty or valid
  std::string end_at;
  std::string due_at;
  std::string modified_at;
  std::optional<bool> completed;  // reminders only
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("title", s.title);
    v("container", s.container, json::omitempty);
    v("start_at", s.start_at, json::omitempty);
    v("end_at", s.end_at, json::omitempty);
    v("due_at", s.due_at, json::omitempty);
    v("modified_at", s.modified_at, json::omitempty);
    v("completed", s.completed, json::omitempty);
  }
  bool operator==(const NativeMetadata&) const = default;
};

// The reply of one read. Readers leave `source_id` and `read_at` to the
// operation that accepts the read.
struct NativeMetadataResult {
  std::string source_id;
  json::List<NativeMetadata> records;  // at most 100; written as [] when empty
  bool truncated = false;              // the reader stopped at a limit
  Time read_at;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("source_id", s.source_id);
    v("records", s.records);
    v("truncated", s.truncated);
    v("read_at", s.read_at);
  }
};

// The six sources, in the order every listing shows them.
struct SourceInfo {
  std::string_view id;
  std::string_view name;  // display name
};

inline constexpr std::array<SourceInfo, 6> kSources = {{
    {"messages", "iMessage"},
    {"apple-calendar", "Apple Calendar"},
    {"apple-reminders", "Apple Reminders"},
    {"apple-notes", "Apple Notes"},
    {"apple-contacts", "Apple Contacts"},
    {"obsidian", "Obsidian"},
}};

inline constexpr std::array<std::string_view, 6> kSourceOrder = {
    kSources[0].id, kSources[1].id, kSources[2].id, kSources[3].id, kSources[4].id, kSources[5].id,
};

inline constexpr bool SourceKnown(std::string_view id) {
  for (const auto& s : kSources)
    if (s.id == id) return true;
  return false;
}

// The display name, or "" for an id that is not one of the six.
inline constexpr std::string_view SourceName(std::string_view id) {
  for (const auto& s : kSources)
    if (s.id == id) return s.name;
  return {};
}

}  // namespace sorvane
