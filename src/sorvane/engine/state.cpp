#include "sorvane/engine/state.h"

namespace sorvane {

State DefaultState() {
  State s;
  s.version = 1;
  s.settings = DefaultSettings();
  s.projects = json::List<Project>::Empty();
  s.probes = json::List<Probe>::Empty();
  s.runs = json::List<Run>::Empty();
  return s;
}

const Project* FindProject(const State& s, std::string_view id) {
  for (const auto& p : s.projects)
    if (p.id == id) return &p;
  return nullptr;
}

const Provider* FindProvider(const State& s, std::string_view id) {
  for (const auto& p : s.settings.providers)
    if (p.id == id) return &p;
  return nullptr;
}

Run* FindRun(State& s, std::string_view id) {
  for (auto& r : s.runs)
    if (r.id == id) return &r;
  return nullptr;
}

}  // namespace sorvane
