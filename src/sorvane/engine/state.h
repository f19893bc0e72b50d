#pragma once
// The root record of the state file. Each subsystem owns its records; this
// file only fixes where they sit: member order is the order of the JSON
// members in the file, so never reorder fields.
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/cloud/records.h"
#include "sorvane/contacts/records.h"
#include "sorvane/core/json.h"
#include "sorvane/health/records.h"
#include "sorvane/messages/records.h"
#include "sorvane/owner/records.h"
#include "sorvane/runs/records.h"
#include "sorvane/sessions/records.h"
#include "sorvane/sources/records.h"
#include "sorvane/workflows/records.h"

namespace sorvane {

struct State {
  int version = 0;
  std::string owner_id;
  std::optional<Pairing> pairing;
  Settings settings;
  std::optional<SettingsRequest> pending_settings;
  json::List<Project> projects;
  json::List<Probe> probes;
  json::List<Run> runs;
  std::optional<MessageSource> messages;
  std::optional<ContactsState> contacts;
  json::List<NativeSession> native_sessions;
  json::List<NativeSource> native_sources;
  json::List<HealthSource> health_sources;
  json::List<Recipe> recipes;
  json::List<WorktreeRequest> worktrees;
  std::optional<OwnerState> owner;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("version", s.version);
    v("owner_id", s.owner_id, json::omitempty);
    v("pairing", s.pairing, json::omitempty);
    v("settings", s.settings);
    v("pending_settings", s.pending_settings, json::omitempty);
    v("projects", s.projects);
    v("probes", s.probes);
    v("runs", s.runs);
    v("messages", s.messages, json::omitempty);
    v("contacts", s.contacts, json::omitempty);
    v("native_sessions", s.native_sessions, json::omitempty);
    v("native_sources", s.native_sources, json::omitempty);
    v("health_sources", s.health_sources, json::omitempty);
    v("recipes", s.recipes);
    v("worktrees", s.worktrees);
    v("owner", s.owner, json::omitempty);
  }
};

// Version 1, the default settings, [] for projects, probes and runs.
State DefaultState();

// Lookups shared by the subsystems: the first record with that identifier.
const Project* FindProject(const State& s, std::string_view id);
const Provider* FindProvider(const State& s, std::string_view id);
Run* FindRun(State& s, std::string_view id);
// A deep copy of a found record, or none.
template <class T>
std::optional<T> CopyOf(const T* found) {
  if (!found) return std::nullopt;
  return json::Clone(*found);
}

}  // namespace sorvane
