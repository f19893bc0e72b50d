#pragma once
// Persisted records of recurring run requests and Git worktree requests.
#include <cstdint>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"

namespace sorvane {

struct Recipe {
  std::string id;
  std::string name;
  std::string provider;
  std::string project_id;
  std::string prompt;
  int64_t every_minutes = 0;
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
    v("last_run_id", s.last_run_id, json::omitempty);
    v("last_error", s.last_error, json::omitempty);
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
    v("created_project_id", s.created_project_id, json::omitempty);
    v("error", s.error, json::omitempty);
  }
};

}  // namespace sorvane
