#pragma once
// Records of adopted native sessions. `NativeSession` is persisted in the
// state file; member order is the order of the JSON members there, in replies
// and in fingerprints: never reorder fields.
#include <cstdint>
#include <optional>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"

namespace sorvane {

// One retained user or assistant message of a transcript.
struct NativeSessionEvent {
  std::string id;  // the 1-based line number that held the message
  std::string role;
  std::string text;
  std::string timestamp;  // kept only when it is a valid RFC 3339 time
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("role", s.role);
    v("text", s.text);
    v("timestamp", s.timestamp, json::omitempty);
  }
};

struct NativeSession {
  std::string id;
  // A second fresh identifier: makes every selection's fingerprint unique.
  std::string generation;
  std::string provider;
  std::string project_id;
  std::string project_binding;
  std::string native_id;
  std::string path;
  std::string digest;
  std::string title;
  std::string owner_id;
  std::string device_id;
  std::string origin;
  // SHA-256 of the browser access key at selection; never the key itself.
  std::string access_key_hash;
  Time selected_at;
  std::optional<Time> approved_at;
  int64_t bytes = 0;
  int visible_events = 0;
  int omitted_events = 0;
  // Records above the line limit, passed over unread (a pasted screenshot
  // is kept inline as base64). Omitted when none, as in every state file
  // written before it existed.
  int skipped_records = 0;
  bool truncated = false;
  // Stored only from approval on.
  json::List<NativeSessionEvent> events;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("generation", s.generation);
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("project_binding", s.project_binding);
    v("native_id", s.native_id);
    v("path", s.path);
    v("digest", s.digest);
    v("title", s.title);
    v("owner_id", s.owner_id);
    v("device_id", s.device_id);
    v("app_origin", s.origin);
    v("access_key_hash", s.access_key_hash);
    v("selected_at", s.selected_at);
    v("approved_at", s.approved_at, json::omitempty);
    v("bytes", s.bytes);
    v("visible_events", s.visible_events);
    v("omitted_events", s.omitted_events);
    v("skipped_records", s.skipped_records, json::omitempty);
    v("truncated", s.truncated);
    v("events", s.events, json::omitempty);
  }
};

// What callers see of a session.
struct NativeSessionStatus {
  std::string id;
  std::string provider;
  std::string project_id;
  std::string native_id;
  std::string title;
  std::string state;
  std::optional<Time> approved_at;
  int retained_events = 0;
  int omitted_events = 0;
  int skipped_records = 0;
  bool truncated = false;
  std::string continuation;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("native_id", s.native_id);
    v("title", s.title);
    v("state", s.state);
    v("approved_at", s.approved_at, json::omitempty);
    v("retained_events", s.retained_events);
    v("omitted_events", s.omitted_events);
    v("skipped_records", s.skipped_records, json::omitempty);
    v("truncated", s.truncated);
    v("continuation", s.continuation);
  }
};

struct NativeSessionHistoryPage {
  json::List<NativeSessionEvent> events;
  int next_cursor = 0;
  bool has_more = false;
  bool truncated = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("events", s.events);
    v("next_cursor", s.next_cursor);
    v("has_more", s.has_more);
    v("truncated", s.truncated);
  }
};

}  // namespace sorvane
