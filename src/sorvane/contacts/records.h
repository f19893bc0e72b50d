#pragma once
// Records of the contacts subsystem. `ContactsState` and `ContactRecord` are
// persisted in the state file; member order is the order of the JSON members
// there, in replies and in fingerprints: never reorder fields.
#include <optional>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"

namespace sorvane {

// How long a profile review the browser proposed stays open for approval.
inline constexpr int64_t kContactReviewLifetime = 5 * kMinute;

// One contact as the subsystem shows it, and the stored form of a local
// display profile.
struct ContactRecord {
  std::string id;  // "native:..." or "local:..."
  std::string name;
  json::List<std::string> phones;  // as entered or read; at most 16
  json::List<std::string> emails;  // as entered or read; at most 16
  std::string source;              // "native", "local" or "merged"
  std::string native_id;           // "merged": the native record it stands for
  std::string updated_at;          // local profiles: the last approved change, UTC
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("name", s.name);
    v("phones", s.phones);
    v("emails", s.emails);
    v("source", s.source);
    v("native_id", s.native_id, json::omitempty);
    v("updated_at", s.updated_at, json::omitempty);
  }
};

// A read of the native directory, and a page of a search.
struct ContactsPage {
  json::List<ContactRecord> contacts;
  int64_t offset = 0;
  int64_t next_offset = 0;
  int64_t total = 0;
  bool has_more = false;
  bool complete = false;     // the native directory was read whole
  std::string native_state;  // "connected", "unavailable" or "permission_required"
  std::string native_error;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("contacts", s.contacts);
    v("offset", s.offset);
    v("next_offset", s.next_offset);
    v("total", s.total);
    v("has_more", s.has_more);
    v("complete", s.complete);
    v("native_state", s.native_state);
    v("native_error", s.native_error, json::omitempty);
  }
};

// The contacts connection: the state's "contacts" member, absent until the
// first request.
struct ContactsState {
  std::string owner_id;
  std::string generation;  // renewed by every request that is not connected and by every disconnection
  Time requested_at;       // the zero time after a disconnection
  std::optional<Time> approved_at;
  std::string approval_binding;
  json::List<ContactRecord> profiles = json::List<ContactRecord>::Empty();
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("owner_id", s.owner_id);
    v("generation", s.generation);
    v("requested_at", s.requested_at);
    v("approved_at", s.approved_at, json::omitempty);
    v("approval_binding", s.approval_binding, json::omitempty);
    v("profiles", s.profiles);
  }
};

struct ContactsStatus {
  std::string state;  // "disconnected", "awaiting_approval" or "connected"
  bool enabled = false;
  int64_t profiles = 0;
  std::string approval_command;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("state", s.state);
    v("enabled", s.enabled);
    v("profiles", s.profiles);
    v("approval_command", s.approval_command, json::omitempty);
  }
};

// A contact entered for a local display profile.
struct ContactInput {
  std::string name;
  json::List<std::string> phones;
  json::List<std::string> emails;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("name", s.name);
    v("phones", s.phones);
    v("emails", s.emails);
  }
};

// A proposed change of one local profile.
struct ContactMutation {
  std::string operation;  // "create", "update" or "delete"
  std::string id;         // the "local:" profile to change
  std::optional<ContactInput> contact;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("operation", s.operation);
    v("id", s.id, json::omitempty);
    v("contact", s.contact, json::omitempty);
  }
};

// A pending profile review, kept only in memory. Its JSON form (the member
// names are the field names) is what its fingerprint covers.
struct ContactReview {
  std::string id;
  std::string binding;
  std::string profiles_hash;
  std::string fingerprint;
  Time expires_at;
  ContactMutation mutation;
  std::optional<ContactRecord> before;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("ID", s.id);
    v("Binding", s.binding);
    v("ProfilesHash", s.profiles_hash);
    v("Fingerprint", s.fingerprint);
    v("ExpiresAt", s.expires_at);
    v("Mutation", s.mutation);
    v("Before", s.before);
  }
};

struct ContactReviewReceipt {
  std::string id;
  std::string operation;
  Time expires_at;
  std::string command;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("operation", s.operation);
    v("expires_at", s.expires_at);
    v("command", s.command);
  }
};

}  // namespace sorvane
