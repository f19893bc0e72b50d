#pragma once
// The bounded numeric projection of a health source: what a preview shows
// and what an import receives. Never raw data: known metrics in fixed units,
// workouts of a few kinds, and counters of what was refused. The JSON members
// of this record family are in lower camel case; member order is the order of
// the JSON members in replies and in copies: never reorder fields.
#include <optional>
#include <string>
#include <vector>

#include "sorvane/core/json.h"

namespace sorvane {

struct HealthLocalMeasurement {
  std::string metric;
  std::string observed_at;  // UTC, exactly three fractional digits, literal Z
  double value = 0;
  std::string unit;
  std::string period;  // "sample" or "daily_total"
  std::string source;
  std::string external_id;  // 64-hex identity
  bool graph_visible = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("metric", s.metric);
    v("observedAt", s.observed_at);
    v("value", s.value);
    v("unit", s.unit);
    v("period", s.period);
    v("source", s.source);
    v("externalId", s.external_id);
    v("graphVisible", s.graph_visible);
  }
  bool operator==(const HealthLocalMeasurement&) const = default;
};

struct HealthLocalWorkout {
  std::string title;  // display name of the source, a space, the kind
  std::string kind;
  std::string started_at;
  double minutes = 0;
  std::optional<double> distance_km;
  std::optional<double> energy_kcal;
  // Always written as []: the app's workout shape has sets, a projection never fills them.
  json::List<json::Json> sets = json::List<json::Json>::Empty();
  std::string source;
  std::string external_id;
  bool graph_visible = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("title", s.title);
    v("kind", s.kind);
    v("startedAt", s.started_at);
    v("minutes", s.minutes);
    v("distanceKm", s.distance_km);
    v("energyKcal", s.energy_kcal);
    v("sets", s.sets);
    v("source", s.source);
    v("externalId", s.external_id);
    v("graphVisible", s.graph_visible);
  }
  bool operator==(const HealthLocalWorkout&) const = default;
};

struct HealthLocalProjection {
  std::string source;  // "apple_health" or "garmin"
  std::vector<HealthLocalMeasurement> measurements;
  std::vector<HealthLocalWorkout> workouts;
  int rejected_count = 0;
  int duplicates_ignored = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("source", s.source);
    v("measurements", s.measurements);
    v("workouts", s.workouts);
    v("rejectedCount", s.rejected_count);
    v("duplicatesIgnored", s.duplicates_ignored);
  }
  bool operator==(const HealthLocalProjection&) const = default;
};

}  // namespace sorvane
