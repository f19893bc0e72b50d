#include "sorvane/health/projection.h"

#include <errno.h>
#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "sorvane/core/ids.h"

namespace sorvane::health {
namespace {

struct MetricUnit {
  std::string_view metric;
  std::string_view unit;
  double maximum;  // the minimum is always 0; both bounds inclusive
};

constexpr MetricUnit kMetricUnits[] = {
    {"steps", "count", 250000},
    {"sleep_minutes", "min", 1440},
    {"heart_rate", "bpm", 500},
    {"resting_heart_rate", "bpm", 500},
    {"hrv_ms", "ms", 5000},
    {"stress", "score", 100},
    {"body_battery", "score", 100},
    {"sleep_score", "score", 100},
    {"readiness_score", "score", 100},
    {"recovery_score", "score", 100},
    {"strain", "score", 21},
    {"active_energy_kcal", "kcal", 20000},
    {"weight_kg", "kg", 1000},
    {"distance_km", "km", 1000},
};

const MetricUnit* FindMetric(std::string_view metric) {
  for (const auto& m : kMetricUnits)
    if (m.metric == metric) return &m;
  return nullptr;
}

// How the records of a metric are reduced per UTC date: summed per source
// (the date's value is the largest source's sum, since the iPhone and the
// watch count the same steps), averaged, or kept as samples.
enum Slot : int { kSteps, kDistance, kEnergy, kHeartRate, kVariability, kSlots, kSample = -1 };
constexpr int kSumSlots = 3;

struct QuantityType {
  std::string_view type;
  std::string_view metric;
  int slot;
};

constexpr QuantityType kQuantityTypes[] = {
    {"HKQuantityTypeIdentifierStepCount", "steps", kSteps},
    {"HKQuantityTypeIdentifierHeartRate", "heart_rate", kHeartRate},
    {"HKQuantityTypeIdentifierRestingHeartRate", "resting_heart_rate", kSample},
    {"HKQuantityTypeIdentifierHeartRateVariabilitySDNN", "hrv_ms", kVariability},
    {"HKQuantityTypeIdentifierActiveEnergyBurned", "active_energy_kcal", kEnergy},
    {"HKQuantityTypeIdentifierBodyMass", "weight_kg", kSample},
    {"HKQuantityTypeIdentifierDistanceWalkingRunning", "distance_km", kDistance},
};

// The metric of each slot, in the order a date's measurements are made.
constexpr std::string_view kSlotMetric[kSlots] = {"steps", "distance_km", "active_energy_kcal", "heart_rate", "hrv_ms"};

// Workout statistics that give a workout's totals when its own attributes
// are absent (iOS 16 and later write them only there).
constexpr std::string_view kDistanceStatistics[] = {
    "HKQuantityTypeIdentifierDistanceWalkingRunning",
    "HKQuantityTypeIdentifierDistanceCycling",
    "HKQuantityTypeIdentifierDistanceSwimming",
};
constexpr std::string_view kEnergyStatistic = "HKQuantityTypeIdentifierActiveEnergyBurned";

constexpr int64_t kDaySeconds = 86400;

int64_t DayOf(const Time& t) {
  int64_t s = t.UnixSec();
  return s / kDaySeconds - (s % kDaySeconds < 0 ? 1 : 0);
}

std::string DayText(int64_t day) { return Time::FromUnix(day * kDaySeconds).Format().substr(0, 10); }

constexpr std::string_view kSleepType = "HKCategoryTypeIdentifierSleepAnalysis";

constexpr std::string_view kAsleepValues[] = {
    "1",
    "3",
    "4",
    "5",
    "HKCategoryValueSleepAnalysisAsleepUnspecified",
    "HKCategoryValueSleepAnalysisAsleepCore",
    "HKCategoryValueSleepAnalysisAsleepDeep",
    "HKCategoryValueSleepAnalysisAsleepREM",
    // iOS 15 and earlier wrote one value for any sleep.
    "HKCategoryValueSleepAnalysisAsleep",
};

constexpr std::string_view kWorkoutKinds[] = {"walking", "running", "cycling", "strength", "swimming", "yoga", "other"};

struct ActivityKind {
  std::string_view suffix;  // after "HKWorkoutActivityType"
  std::string_view kind;
};

constexpr ActivityKind kActivityKinds[] = {
    {"Walking", "walking"},
    {"Running", "running"},
    {"Cycling", "cycling"},
    {"Swimming", "swimming"},
    {"TraditionalStrengthTraining", "strength"},
    {"FunctionalStrengthTraining", "strength"},
    {"Yoga", "yoga"},
};

constexpr double kPoundKg = 0.45359237;
constexpr double kMileKm = 1.609344;
constexpr double kKilojouleKcal = 4.184;

std::string_view SourceDisplayName(std::string_view label) {
  if (label == "apple_health") return "Apple Health";
  if (label == "garmin") return "Garmin";
  return label;
}

Time Utc(const Time& t) { return Time::FromUnix(t.UnixSec(), t.Nanos(), 0); }

double Minutes(int64_t nanos) { return static_cast<double>(nanos) / static_cast<double>(kMinute); }

// Shortest round-trip decimal text of a number, as the JSON form writes it.
std::string NumberText(double v) {
  std::string out;
  json::Writer w(out);
  w.Double(v);
  return out;
}

// The fingerprint rule: SHA-256 of the canonical JSON of an array.
class IdentityArray {
 public:
  IdentityArray() : w_(out_) { w_.Char('['); }
  IdentityArray& Text(std::string_view s) {
    Sep();
    w_.String(s);
    return *this;
  }
  IdentityArray& Number(double v) {
    Sep();
    w_.Double(v);
    return *this;
  }
  IdentityArray& Optional(const std::optional<double>& v) {
    Sep();
    if (v) w_.Double(*v);
    else w_.Null();
    return *this;
  }
  IdentityArray& EmptyList() {
    Sep();
    w_.RawText("[]");
    return *this;
  }
  std::string Hash() {
    w_.Char(']');
    return Sha256Hex(out_);
  }

 private:
  void Sep() {
    if (!first_) w_.Char(',');
    first_ = false;
  }
  std::string out_;
  json::Writer w_;
  bool first_ = true;
};

bool Digits(std::string_view t, size_t pos, size_t n) {
  if (pos + n > t.size()) return false;
  for (size_t i = pos; i < pos + n; i++)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// "2024-03-01 07:15:00 -0800", seconds optionally followed by a fraction,
// rewritten in the RFC 3339 form so one parser judges both.
std::optional<Time> AppleTime(std::string_view t) {
  if (!Digits(t, 0, 4) || t.size() < 25 || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' || !Digits(t, 8, 2) ||
      t[10] != ' ' || !Digits(t, 11, 2) || t[13] != ':' || !Digits(t, 14, 2) || t[16] != ':' || !Digits(t, 17, 2))
    return std::nullopt;
  size_t p = 19;
  size_t frac_start = p, frac_end = p;
  if (p < t.size() && (t[p] == '.' || t[p] == ',')) {
    frac_start = ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') p++;
    if (p == frac_start) return std::nullopt;
    frac_end = p;
  }
  if (t.size() - p != 6 || t[p] != ' ' || (t[p + 1] != '+' && t[p + 1] != '-') || !Digits(t, p + 2, 4))
    return std::nullopt;
  std::array<char, 48> buf{};
  size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(buf.data() + n, s.data(), s.size());
    n += s.size();
  };
  put(t.substr(0, 10));
  put("T");
  put(t.substr(11, 8));
  if (frac_end > frac_start) {
    put(".");
    put(t.substr(frac_start, frac_end - frac_start));
  }
  put(t.substr(p + 1, 3));
  put(":");
  put(t.substr(p + 4, 2));
  return Time::Parse(std::string_view(buf.data(), n));
}

// The local part of a possibly prefixed XML name: what follows the first
// colon, unless that colon begins or ends the name.
std::string_view LocalName(const char* name) {
  const char* colon = nullptr;
  const char* p = name;
  for (; *p; p++)
    if (*p == ':' && !colon) colon = p;
  if (!colon || colon == name || p - colon < 2) return std::string_view(name, static_cast<size_t>(p - name));
  return std::string_view(colon + 1, static_cast<size_t>(p - colon - 1));
}

}  // namespace

// ---- readers ----

ByteReader FdByteReader(int fd) {
  return [fd](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Err(std::string("read: ") + std::strerror(errno));
    }
  };
}

ByteReader TextByteReader(std::string_view text, size_t chunk) {
  if (chunk == 0) chunk = 1;
  auto pos = std::make_shared<size_t>(0);
  return [text, chunk, pos](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min({size, chunk, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// ---- values ----

HealthRaw HealthRaw::Of(const json::Json* j) {
  if (!j) return {};
  if (j->is_null()) return {Kind::Null, {}, 0};
  if (j->is_string()) return Text(j->get_ref<const std::string&>());
  if (j->is_number()) return Number(j->get<double>());
  return {Kind::Other, {}, 0};
}

HealthRaw HealthRaw::Member(const json::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? HealthRaw{} : Of(&*it);
}

std::optional<double> HealthNumber(const HealthRaw& v) {
  if (v.kind == HealthRaw::Kind::Number) {
    if (!std::isfinite(v.number)) return std::nullopt;
    return v.number;
  }
  if (v.kind != HealthRaw::Kind::Text) return std::nullopt;
  std::string_view s = v.text;
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // A second sign would pass the decimal parser below.
  if (i >= s.size() || s[i] == '+' || s[i] == '-') return std::nullopt;
  // Only a plain decimal number: strtod would also take hexadecimal, "inf"
  // and leading spaces. (strtod, not from_chars: the libc++ of current Macs
  // has no from_chars for double; the service never sets a locale, so the
  // decimal point is ".".)
  for (size_t k = i; k < s.size(); k++) {
    const char c = s[k];
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  const std::string digits(s.substr(i));
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  return negative ? -d : d;
}

std::optional<Time> HealthTimeText(std::string_view text) {
  if (text.size() > kHealthTimeLimit) return std::nullopt;
  if (auto t = Time::Parse(text)) return Utc(*t);
  if (auto t = AppleTime(text)) return Utc(*t);
  return std::nullopt;
}

std::optional<Time> HealthTime(const HealthRaw& v) {
  if (v.kind != HealthRaw::Kind::Text) return std::nullopt;
  return HealthTimeText(v.text);
}

std::string HealthStamp(const Time& t) {
  std::string s = Time::FromUnix(t.UnixSec(), 0, 0).Format();  // ends in "Z"
  int ms = t.Nanos() / 1000000;
  char frac[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10), 'Z'};
  s.pop_back();
  s.append(frac, 5);
  return s;
}

// ---- the projector ----

HealthProjector::HealthProjector(std::string source, Time now, int history_days)
    : start_(now.Add(-static_cast<int64_t>(history_days) * 24 * kHour)), end_(now) {
  projection_.source = std::move(source);
}

HealthProjector NewHealthProjector(std::string source, Time now, int history_days) {
  return HealthProjector(std::move(source), now, history_days);
}

void HealthProjector::Reject() {
  if (projection_.rejected_count < kHealthItemLimit) projection_.rejected_count++;
}

// The shared end of every admission: true when the identity is new and
// recorded (the caller appends the item), false for a duplicate to drop.
Result<bool> HealthProjector::Admit(const std::string& identity) {
  if (seen_.count(identity)) {
    projection_.duplicates_ignored++;
    if (projection_.duplicates_ignored > kHealthItemLimit) return Err(kHistoryLimit);
    return false;
  }
  if (projection_.measurements.size() + projection_.workouts.size() >= static_cast<size_t>(kHealthItemLimit))
    return Err(kHistoryLimit);
  seen_.insert(identity);
  return true;
}

Status HealthProjector::Metric(std::string_view metric, const HealthRaw& raw_value, std::string_view unit,
                               std::string_view period, const HealthRaw& raw_time) {
  const MetricUnit* m = FindMetric(metric);
  auto value = HealthNumber(raw_value);
  auto time = HealthTime(raw_time);
  if (!m || !value || !time || *value < 0 || *value > m->maximum || unit != m->unit ||
      (period != "sample" && period != "daily_total")) {
    Reject();
    return {};
  }
  if (!InWindow(*time)) return {};
  std::string observed = HealthStamp(*time);
  std::string identity =
      IdentityArray().Text(projection_.source).Text(metric).Text(observed).Number(*value).Text(unit).Text(period).Hash();
  auto admitted = Admit(identity);
  if (!admitted.ok()) return admitted.error();
  if (!admitted.value()) return {};
  HealthLocalMeasurement out;
  out.metric = std::string(metric);
  out.observed_at = std::move(observed);
  out.value = *value;
  out.unit = std::string(unit);
  out.period = std::string(period);
  out.source = projection_.source;
  out.external_id = std::move(identity);
  projection_.measurements.push_back(std::move(out));
  return {};
}

Status HealthProjector::Workout(const HealthRaw& raw_kind, const HealthRaw& raw_started, const HealthRaw& raw_minutes,
                                const HealthRaw& raw_distance, const HealthRaw& raw_energy) {
  bool known_kind = raw_kind.kind == HealthRaw::Kind::Text &&
                    std::find(std::begin(kWorkoutKinds), std::end(kWorkoutKinds), raw_kind.text) != std::end(kWorkoutKinds);
  auto started = HealthTime(raw_started);
  auto minutes = HealthNumber(raw_minutes);
  if (!known_kind || !started || !minutes || *minutes < 0.01 || *minutes > 1440) {
    Reject();
    return {};
  }
  if (!InWindow(*started)) return {};
  auto bounded = [](const HealthRaw& raw, double maximum, std::optional<double>& out) {
    if (raw.null_or_absent()) return true;
    auto v = HealthNumber(raw);
    if (!v || *v < 0 || *v > maximum) return false;
    out = *v;
    return true;
  };
  std::optional<double> distance, energy;
  if (!bounded(raw_distance, 1000, distance) || !bounded(raw_energy, 20000, energy)) {
    Reject();
    return {};
  }
  std::string started_at = HealthStamp(*started);
  std::string identity = IdentityArray()
                             .Text(projection_.source)
                             .Text(raw_kind.text)
                             .Text(started_at)
                             .Number(*minutes)
                             .Optional(distance)
                             .Optional(energy)
                             .EmptyList()
                             .Hash();
  auto admitted = Admit(identity);
  if (!admitted.ok()) return admitted.error();
  if (!admitted.value()) return {};
  HealthLocalWorkout out;
  out.title = std::string(SourceDisplayName(projection_.source)) + " " + std::string(raw_kind.text);
  out.kind = std::string(raw_kind.text);
  out.started_at = std::move(started_at);
  out.minutes = *minutes;
  out.distance_km = distance;
  out.energy_kcal = energy;
  out.source = projection_.source;
  out.external_id = std::move(identity);
  projection_.workouts.push_back(std::move(out));
  return {};
}

Status HealthProjector::CompactMetric(const json::Json& item) {
  auto text = [&](const char* key) -> std::string_view {
    HealthRaw v = HealthRaw::Member(item, key);
    return v.kind == HealthRaw::Kind::Text ? v.text : std::string_view();
  };
  std::string_view period = text("period");
  if (period.empty()) period = "sample";
  return Metric(text("metric"), HealthRaw::Member(item, "value"), text("unit"), period,
                HealthRaw::Member(item, "observedAt"));
}

Status HealthProjector::CompactWorkout(const json::Json& item) {
  return Workout(HealthRaw::Member(item, "kind"), HealthRaw::Member(item, "startedAt"), HealthRaw::Member(item, "minutes"),
                 HealthRaw::Member(item, "distanceKm"), HealthRaw::Member(item, "energyKcal"));
}

Status HealthProjector::AppleRecord(const json::Json& item) {
  return AppleRecord(RecordFields{HealthRaw::Member(item, "type"), HealthRaw::Member(item, "value"),
                                  HealthRaw::Member(item, "unit"), HealthRaw::Member(item, "startDate"),
                                  HealthRaw::Member(item, "endDate"), HealthRaw::Member(item, "sourceName")});
}

Status HealthProjector::AppleRecord(const RecordFields& r) {
  std::string_view type = r.type.kind == HealthRaw::Kind::Text ? r.type.text : std::string_view();
  if (r.type.kind == HealthRaw::Kind::Text && type == kSleepType) return Sleep(r);
  const QuantityType* q = nullptr;
  for (const auto& t : kQuantityTypes)
    if (r.type.kind == HealthRaw::Kind::Text && t.type == type) q = &t;
  auto value = HealthNumber(r.value);
  if (!q || !value || r.unit.kind != HealthRaw::Kind::Text) {
    Reject();
    return {};
  }
  const MetricUnit* m = FindMetric(q->metric);
  std::string_view metric = q->metric, unit = r.unit.text;
  double v = *value;
  if (metric == "weight_kg" && unit == "lb") v *= kPoundKg;
  else if (metric == "distance_km" && unit == "m") v /= 1000;
  else if (metric == "distance_km" && unit == "mi") v *= kMileKm;
  else if (metric == "hrv_ms" && unit == "s") v *= 1000;
  else if (metric == "active_energy_kcal" && unit == "kJ") v /= kKilojouleKcal;
  // Apple writes the large calorie ("Cal", one kilocalorie) in many locales.
  else if (metric == "active_energy_kcal" && unit == "Cal") {
  } else if ((metric == "heart_rate" || metric == "resting_heart_rate") && unit == "count/min") {
  } else if (unit != m->unit) {
    Reject();
    return {};
  }
  const HealthRaw& time = r.end_date.null_or_absent() ? r.start_date : r.end_date;
  if (q->slot == kSample) return Metric(metric, HealthRaw::Number(v), m->unit, "sample", time);
  // Each record passes the bounds and the window of a sample before it
  // counts towards its date.
  auto t = HealthTime(time);
  if (!t || v < 0 || v > m->maximum) {
    Reject();
    return {};
  }
  if (!InWindow(*t)) return {};
  return Reduce(q->slot, v, *t, r.source);
}

Result<int> HealthProjector::SourceId(const HealthRaw& source) {
  if (source.kind != HealthRaw::Kind::Text || source.text.empty()) return -1;  // the group without a source
  // Records come in long runs of one source.
  if (last_source_ >= 0 && sources_[static_cast<size_t>(last_source_)] == source.text) return last_source_;
  for (size_t i = 0; i < sources_.size(); i++) {
    if (sources_[i] == source.text) {
      last_source_ = static_cast<int>(i);
      return last_source_;
    }
  }
  if (sources_.size() >= static_cast<size_t>(kHealthSourceLimit)) return Err(kHistoryLimit);
  sources_.emplace_back(source.text);
  last_source_ = static_cast<int>(sources_.size() - 1);
  return last_source_;
}

Status HealthProjector::Reduce(int slot, double value, const Time& time, const HealthRaw& source) {
  DayRecords& day = days_[DayOf(time)];
  if (slot >= kSumSlots) {
    day.mean_sum[static_cast<size_t>(slot - kSumSlots)] += value;
    day.mean_count[static_cast<size_t>(slot - kSumSlots)]++;
    return {};
  }
  auto id = SourceId(source);
  if (!id.ok()) return id.error();
  auto& sums = day.sums[static_cast<size_t>(slot)];
  for (auto& [who, sum] : sums) {
    if (who == id.value()) {
      sum += value;
      return {};
    }
  }
  sums.emplace_back(id.value(), value);
  return {};
}

Status HealthProjector::Sleep(const RecordFields& r) {
  std::string rendered;
  std::string_view text;
  if (r.value.kind == HealthRaw::Kind::Text) {
    text = r.value.text;
  } else if (r.value.kind == HealthRaw::Kind::Number) {
    rendered = NumberText(r.value.number);
    text = rendered;
  }
  bool asleep = std::find(std::begin(kAsleepValues), std::end(kAsleepValues), text) != std::end(kAsleepValues);
  auto start = HealthTime(r.start_date);
  auto end = HealthTime(r.end_date);
  if (!asleep || !start || !end || !end->After(*start) || end->Sub(*start) > kSleepIntervalLimit) {
    Reject();
    return {};
  }
  if (!InWindow(*end)) return {};
  Time from = start->Before(start_) ? start_ : *start, to = *end;
  // Merged at once with every kept interval it overlaps or touches, so the
  // limit counts nights and naps, not the stage records they are made of.
  auto it = sleep_.upper_bound(from);
  if (it != sleep_.begin()) {
    auto prev = std::prev(it);
    if (!from.After(prev->second)) {
      from = prev->first;
      if (prev->second.After(to)) to = prev->second;
      it = sleep_.erase(prev);
    }
  }
  while (it != sleep_.end() && !it->first.After(to)) {
    if (it->second.After(to)) to = it->second;
    it = sleep_.erase(it);
  }
  if (sleep_.size() >= static_cast<size_t>(kHealthItemLimit)) return Err(kHistoryLimit);
  sleep_.emplace(from, to);
  return {};
}

Status HealthProjector::CompactJSON(std::string_view document) {
  auto parsed = json::Parse(document);
  if (!parsed.ok() || !parsed->is_object()) return Err(kInvalidExport);
  const json::Json& doc = parsed.value();
  static const json::Json kNoItems = json::Json::array();
  const json::Json* lists[3];
  size_t total = 0;
  const char* keys[] = {"metrics", "workouts", "records"};
  for (int i = 0; i < 3; i++) {
    auto it = doc.find(keys[i]);
    lists[i] = &kNoItems;
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_array()) return Err(kInvalidExport);
    for (const auto& item : *it)
      if (!item.is_object() && !item.is_null()) return Err(kInvalidExport);
    lists[i] = &*it;
    total += it->size();
  }
  if (total > static_cast<size_t>(kHealthItemLimit)) return Err(kInvalidExport);
  for (const auto& item : *lists[0])
    if (auto st = CompactMetric(item); !st.ok()) return st;
  for (const auto& item : *lists[1])
    if (auto st = CompactWorkout(item); !st.ok()) return st;
  for (const auto& item : *lists[2])
    if (auto st = AppleRecord(item); !st.ok()) return st;
  return {};
}

Status HealthProjector::Finish() {
  // Reduced records sit at noon (UTC) of their date and pass the rules of a
  // measurement there: a date whose noon lies outside the window is dropped,
  // a total over the metric's maximum is rejected.
  for (const auto& [day, records] : days_) {
    const std::string noon = DayText(day) + "T12:00:00Z";
    for (int slot = 0; slot < kSlots; slot++) {
      double value;
      if (slot < kSumSlots) {
        const auto& sums = records.sums[static_cast<size_t>(slot)];
        if (sums.empty()) continue;
        value = sums[0].second;
        for (const auto& [who, sum] : sums) value = std::max(value, sum);
      } else {
        size_t i = static_cast<size_t>(slot - kSumSlots);
        if (records.mean_count[i] == 0) continue;
        value = records.mean_sum[i] / static_cast<double>(records.mean_count[i]);
      }
      const MetricUnit* m = FindMetric(kSlotMetric[slot]);
      if (auto st = Metric(m->metric, HealthRaw::Number(value), m->unit, slot < kSumSlots ? "daily_total" : "sample",
                           HealthRaw::Text(noon));
          !st.ok())
        return st;
    }
  }
  std::map<std::string, double> totals;  // UTC date of the end -> minutes
  for (const auto& [from, to] : sleep_) totals[HealthStamp(to).substr(0, 10)] += Minutes(to.Sub(from));
  for (const auto& [date, minutes] : totals) {
    std::string noon = date + "T12:00:00Z";
    if (auto st = Metric("sleep_minutes", HealthRaw::Number(minutes), "min", "daily_total", HealthRaw::Text(noon));
        !st.ok())
      return st;
  }
  if (projection_.measurements.empty() && projection_.workouts.empty()) return Err(kInvalidExport);
  return {};
}

// ---- the XML walk ----

namespace {

// Expat's allocations for one walk, counted against a fixed budget. Expat's
// memory functions take no context, so the walk's budget is found through a
// pointer of the thread that runs it (a parser never leaves its thread).
struct TokenizerBudget {
  size_t used = 0;
  size_t peak = 0;
  size_t limit = kXmlTokenizerMemoryLimit;
  bool refused = false;
};

thread_local TokenizerBudget* t_budget = nullptr;

constexpr size_t kHeader = alignof(std::max_align_t);

void* BudgetMalloc(size_t n) {
  TokenizerBudget* b = t_budget;
  if (b && (n > b->limit || b->used > b->limit - n)) {
    b->refused = true;
    return nullptr;
  }
  auto* p = static_cast<char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  if (b) {
    b->used += n;
    b->peak = std::max(b->peak, b->used);
  }
  return p + kHeader;
}

void BudgetFree(void* q) {
  if (!q) return;
  char* p = static_cast<char*>(q) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  if (TokenizerBudget* b = t_budget) b->used -= std::min(n, b->used);
  std::free(p);
}

void* BudgetRealloc(void* q, size_t n) {
  if (!q) return BudgetMalloc(n);
  char* old = static_cast<char*>(q) - kHeader;
  size_t had;
  std::memcpy(&had, old, sizeof had);
  TokenizerBudget* b = t_budget;
  if (b && n > had && (n - had > b->limit || b->used > b->limit - (n - had))) {
    b->refused = true;
    return nullptr;
  }
  auto* p = static_cast<char*>(std::realloc(old, n + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  if (b) {
    b->used = b->used - std::min(had, b->used) + n;
    b->peak = std::max(b->peak, b->used);
  }
  return p + kHeader;
}

const XML_Memory_Handling_Suite kBudgetSuite = {BudgetMalloc, BudgetRealloc, BudgetFree};

struct BudgetScope {
  explicit BudgetScope(TokenizerBudget* b) : saved(t_budget) { t_budget = b; }
  ~BudgetScope() { t_budget = saved; }
  TokenizerBudget* saved;
};

}  // namespace

namespace {

// What the tokenizer is given. The document type's internal subset is never
// handed to it: Apple's is only element and attribute-list declarations,
// iOS 16 writes it broken (an attribute list left open, stray lines before
// "]>"), and the walk needs none of it. The subset is scanned here instead and
// refused when it declares or references an entity or names an external
// resource. Characters XML forbids, which some exports carry in values
// (U+000B), become spaces. Everything else reaches the tokenizer as it is, so
// well-formedness is judged there.
//
// Only documents in an encoding that shares ASCII's bytes are rewritten; one
// that starts like UTF-16 passes unchanged and the tokenizer judges it whole.
class ExportFilter {
 public:
  // The most bytes `Apply` writes beyond its input's length (held markup and
  // the stand-in of a document type).
  static constexpr size_t kSlack = 32;

  // Rewrites `n` bytes from `in` to `out` (room for n + kSlack bytes) and
  // gives how many were written.
  size_t Apply(const char* in, size_t n, char* out) {
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
      if (failed_) return o;
      if (state_ == State::Body) {
        // The document proper: copied whole, then the rare bytes XML forbids
        // replaced where they stand.
        std::memcpy(out + o, in + i, n - i);
        Scrub(out + o, n - i);
        o += n - i;
        break;
      }
      if (state_ == State::Raw) {
        std::memcpy(out + o, in + i, n - i);
        o += n - i;
        break;
      }
      Step(static_cast<unsigned char>(in[i]), out, o);
    }
    return o;
  }

  bool failed() const { return failed_; }
  // Past the prolog: from here on `Scrub` is all there is to do, in place.
  bool in_body() const { return state_ == State::Body; }

  // Eight bytes at a time: only a word holding a byte below 0x20 (a line
  // end, mostly) is looked at byte by byte.
  static void Scrub(char* p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (((w - kOnes * 0x20) & ~w & kHigh) == 0) continue;
      for (size_t k = i; k < i + 8; k++) p[k] = Clean(p[k]);
    }
    for (; i < n; i++) p[i] = Clean(p[i]);
  }

 private:
  enum class State { Text, Lt, Pi, PiEnd, Bang, Comment, Head, Subset, SubsetEnd, Body, Raw };

  static char Clean(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' ? ' ' : c;
  }
  static bool Space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static constexpr uint64_t Pack(std::string_view w) {
    uint64_t v = 0;
    for (char c : w) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  }

  static void Put(char c, char* out, size_t& o) { out[o++] = Clean(c); }
  void PutHeld(char* out, size_t& o, bool raw) {
    for (char c : std::string_view(held_, held_len_)) out[o++] = raw ? c : Clean(c);
    held_len_ = 0;
  }
  void Hold(unsigned char c) { held_[held_len_++] = static_cast<char>(c); }
  void Fail() { failed_ = true; }

  void Step(unsigned char c, char* out, size_t& o) {
    const bool first = pos_++ == 0;
    switch (state_) {
      case State::Text:
        if (c == 0 || (first && (c == 0xFE || c == 0xFF))) {
          // UTF-16 or not text at all: the tokenizer decides.
          state_ = State::Raw;
          out[o++] = static_cast<char>(c);
        } else if (c == '<') {
          Hold(c);
          state_ = State::Lt;
        } else {
          Put(static_cast<char>(c), out, o);
        }
        return;
      case State::Lt:
        if (c == 0) {
          Hold(c);
          PutHeld(out, o, true);
          state_ = State::Raw;
        } else if (c == '?') {
          Hold(c);
          PutHeld(out, o, false);
          state_ = State::Pi;
        } else if (c == '!') {
          Hold(c);
          state_ = State::Bang;
        } else {
          Hold(c);
          PutHeld(out, o, false);
          state_ = State::Body;  // the root element begins
        }
        return;
      case State::Pi:
        Put(static_cast<char>(c), out, o);
        if (c == '?') state_ = State::PiEnd;
        return;
      case State::PiEnd:
        Put(static_cast<char>(c), out, o);
        if (c == '>') state_ = State::Text;
        else if (c != '?') state_ = State::Pi;
        return;
      case State::Bang: {
        Hold(c);
        std::string_view held(held_, held_len_);
        constexpr std::string_view kComment = "<!--", kDoctype = "<!DOCTYPE";
        if (held == kComment) {
          PutHeld(out, o, false);
          dashes_ = 0;
          state_ = State::Comment;
        } else if (held == kDoctype) {
          held_len_ = 0;
          if (doctype_seen_) return Fail();  // a document has one
          doctype_seen_ = true;
          head_.clear();
          state_ = State::Head;
        } else if (!kComment.starts_with(held) && !kDoctype.starts_with(held)) {
          PutHeld(out, o, false);
          state_ = State::Body;  // not a prolog construct: the tokenizer refuses it
        }
        return;
      }
      case State::Comment:
        Put(static_cast<char>(c), out, o);
        if (c == '-') {
          dashes_++;
        } else {
          if (c == '>' && dashes_ >= 2) state_ = State::Text;
          dashes_ = 0;
        }
        return;
      case State::Head:
        if (c == '[' || c == '>') {
          if (!HeadIsAName()) return Fail();
          if (c == '>') return EndDoctype(out, o);
          subset_ = 0;
          window_ = 0;
          open_ = 0;
          in_comment_ = false;
          state_ = State::Subset;
          return;
        }
        head_.push_back(static_cast<char>(c));
        if (head_.size() > 1024) Fail();
        return;
      case State::Subset:
        return SubsetByte(c);
      case State::SubsetEnd:
        if (++subset_ > kXmlDoctypeLimit) return Fail();
        if (c == '>') return EndDoctype(out, o);
        if (Space(c) || c == ']') return;
        state_ = State::Subset;
        return SubsetByte(c);
      case State::Body:
      case State::Raw:
        return;
    }
  }

  // The name of the document type and nothing else: an external identifier
  // (SYSTEM or PUBLIC) would name something outside the document.
  bool HeadIsAName() const {
    size_t i = 0;
    while (i < head_.size() && Space(static_cast<unsigned char>(head_[i]))) i++;
    if (i == 0 || i == head_.size()) return false;
    while (i < head_.size() && !Space(static_cast<unsigned char>(head_[i]))) i++;
    while (i < head_.size() && Space(static_cast<unsigned char>(head_[i]))) i++;
    return i == head_.size();
  }

  void SubsetByte(unsigned char c) {
    if (++subset_ > kXmlDoctypeLimit) return Fail();
    // The words of an entity declaration and of an external identifier are
    // refused wherever they stand, in comments too; a reference to a
    // parameter entity outside a comment as well (none may be declared).
    window_ = (window_ << 8 | static_cast<unsigned char>(toupper(c))) & 0xFFFFFFFFFFFFull;
    if (window_ == Pack("ENTITY") || window_ == Pack("SYSTEM") || window_ == Pack("PUBLIC")) return Fail();
    if (in_comment_) {
      if (c == '-') {
        dashes_++;
      } else {
        if (c == '>' && dashes_ >= 2) in_comment_ = false;
        dashes_ = 0;
      }
      return;
    }
    if (c == '%') return Fail();
    constexpr std::string_view kOpen = "<!--";
    open_ = c == static_cast<unsigned char>(kOpen[open_]) ? open_ + 1 : (c == '<' ? 1 : 0);
    if (open_ == kOpen.size()) {
      in_comment_ = true;
      dashes_ = 0;
      open_ = 0;
      return;
    }
    if (c == ']') state_ = State::SubsetEnd;
  }

  // The document type is replaced by an empty comment: the tokenizer still
  // meets markup where it stood (so an XML declaration after it is still
  // refused, and white space on either side stays two runs), and counts it.
  void EndDoctype(char* out, size_t& o) {
    constexpr std::string_view kStandIn = "<!---->";
    std::memcpy(out + o, kStandIn.data(), kStandIn.size());
    o += kStandIn.size();
    state_ = State::Text;
  }

  State state_ = State::Text;
  char held_[ExportFilter::kSlack] = {};
  size_t held_len_ = 0;
  std::string head_;
  int64_t pos_ = 0;
  size_t subset_ = 0;
  uint64_t window_ = 0;
  size_t open_ = 0;
  int dashes_ = 0;
  bool in_comment_ = false;
  bool doctype_seen_ = false;
  bool failed_ = false;
};

// The keys a record-level element may keep.
enum Key : int {
  kKeyType,
  kKeyUnit,
  kKeyValue,
  kKeyStart,
  kKeyEnd,
  kKeySource,
  kKeyDistance,
  kKeyDistanceUnit,
  kKeyEnergy,
  kKeyEnergyUnit,
  kKeyActivity,
  kKeySum,
  kKeys,
  kKeyNone = -1
};

int KeyOf(std::string_view k) {
  switch (k.size()) {
    case 3:
      if (k == "sum") return kKeySum;
      break;
    case 4:
      if (k == "type") return kKeyType;
      if (k == "unit") return kKeyUnit;
      break;
    case 5:
      if (k == "value") return kKeyValue;
      break;
    case 7:
      if (k == "endDate") return kKeyEnd;
      break;
    case 9:
      if (k == "startDate") return kKeyStart;
      break;
    case 10:
      if (k == "sourceName") return kKeySource;
      break;
    case 13:
      if (k == "totalDistance") return kKeyDistance;
      break;
    case 17:
      if (k == "totalDistanceUnit") return kKeyDistanceUnit;
      if (k == "totalEnergyBurned") return kKeyEnergy;
      break;
    case 19:
      if (k == "workoutActivityType") return kKeyActivity;
      break;
    case 21:
      if (k == "totalEnergyBurnedUnit") return kKeyEnergyUnit;
      break;
  }
  return kKeyNone;
}

// The kept attributes of one element, as views into the tokenizer's memory.
struct Kept {
  std::array<std::string_view, kKeys> value;
  unsigned has = 0;
  bool Has(int k) const { return has & (1u << k); }
  HealthRaw Raw(int k) const { return Has(k) ? HealthRaw::Text(value[static_cast<size_t>(k)]) : HealthRaw{}; }
  std::string_view Get(int k) const { return value[static_cast<size_t>(k)]; }
};

std::optional<double> Kilometres(std::string_view number, std::string_view unit) {
  auto d = HealthNumber(HealthRaw::Text(number));
  if (!d) return std::nullopt;
  if (unit == "km") return *d;
  if (unit == "m") return *d / 1000;
  if (unit == "mi") return *d * kMileKm;
  return std::nullopt;
}

std::optional<double> Kilocalories(std::string_view number, std::string_view unit) {
  auto e = HealthNumber(HealthRaw::Text(number));
  if (!e) return std::nullopt;
  // "Cal" is Apple's large calorie, one kilocalorie.
  if (unit == "kcal" || unit == "Cal") return *e;
  if (unit == "kJ") return *e / kKilojouleKcal;
  return std::nullopt;
}

}  // namespace

// One walk of one document. Tokens are counted the way a pull tokenizer
// yields them, whatever pieces expat reports them in: a start tag, an end
// tag (an empty-element tag is both), a comment, a processing instruction
// (the XML declaration included), the whole document type declaration with
// its internal subset, a CDATA section, and each run of character data
// between two pieces of markup (white space between the declarations of the
// prolog and after the root included).
class HealthProjector::XmlWalk {
 public:
  XmlWalk(HealthProjector& p, const ContextPtr& ctx) : p_(p), ctx_(ctx) {}
  ~XmlWalk() {
    if (parser_) {
      BudgetScope scope(&budget_);
      XML_ParserFree(parser_);
    }
  }
  XmlWalk(const XmlWalk&) = delete;
  XmlWalk& operator=(const XmlWalk&) = delete;

  Status Run(const ByteReader& read, int64_t limit) {
    BudgetScope scope(&budget_);
    p_.xml_stats_ = {};
    parser_ = XML_ParserCreate_MM(nullptr, &kBudgetSuite, nullptr);
    if (!parser_) return Err("health_unavailable");
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, OnXmlDecl);
    XML_SetStartDoctypeDeclHandler(parser_, OnStartDoctype);
    XML_SetEndDoctypeDeclHandler(parser_, OnEndDoctype);
    XML_SetEntityDeclHandler(parser_, OnEntityDecl);
    XML_SetNotationDeclHandler(parser_, OnNotationDecl);
    XML_SetNotStandaloneHandler(parser_, OnNotStandalone);
    XML_SetSkippedEntityHandler(parser_, OnSkippedEntity);
    XML_SetElementHandler(parser_, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser_, OnText);
    XML_SetCdataSectionHandler(parser_, OnStartCdata, OnEndCdata);
    XML_SetCommentHandler(parser_, OnComment);
    XML_SetProcessingInstructionHandler(parser_, OnProcessingInstruction);
    XML_SetDefaultHandlerExpand(parser_, OnOther);
    // No external entity handler: nothing outside the document is ever read.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    std::vector<char> raw(kXmlReadChunk);
    int64_t total = 0;  // bytes read, at most the limit and one more
    for (;;) {
      if (ctx_ && ctx_->Done()) return Finish(Err(kCancelled));
      void* buf = XML_GetBuffer(parser_, static_cast<int>(kXmlReadChunk + ExportFilter::kSlack));
      if (!buf) return Finish(Failure());
      // Past the prolog the filter changes bytes one for one, in place; the
      // input goes straight into the tokenizer's buffer.
      const bool in_place = filter_.in_body();
      char* into = in_place ? static_cast<char*>(buf) : raw.data();
      size_t want = static_cast<size_t>(std::min<int64_t>(kXmlReadChunk, limit + 1 - total));
      auto got = read(into, want);
      if (!got.ok()) return Finish(Err(kInvalidExport));
      size_t n = std::min(got.value(), want);
      size_t feed = n;
      bool over = total + static_cast<int64_t>(n) > limit;
      if (over) feed = static_cast<size_t>(limit - total);
      total += static_cast<int64_t>(n);
      p_.xml_stats_.bytes += static_cast<int64_t>(feed);
      bool final = n == 0;
      size_t len = feed;
      if (in_place) ExportFilter::Scrub(into, feed);
      else len = filter_.Apply(raw.data(), feed, static_cast<char*>(buf));
      if (filter_.failed()) return Finish(Err(kInvalidExport));
      if (XML_ParseBuffer(parser_, static_cast<int>(len), final) != XML_STATUS_OK) return Finish(Failure());
      if (failure_) return Finish(*failure_);
      if (over) return Finish(Err(kHistoryLimit));
      if (final) break;
    }
    if (!seen_root_ || depth_ != 0) return Finish(Err(kInvalidExport));
    return Finish({});
  }

 private:
  // A record-level workout, held from its start tag to its end tag for the
  // totals its statistics may carry.
  struct OpenWorkout {
    bool open = false;
    std::string_view kind;
    Time start, end;
    std::optional<double> distance, energy;  // from its own attributes
    bool distance_given = false, energy_given = false;
    std::optional<double> distance_statistic, energy_statistic;
  };

  Status Finish(Status st) {
    p_.xml_stats_.tokenizer_peak_bytes = budget_.peak;
    return st;
  }
  Error Failure() const {
    if (failure_) return *failure_;
    if (budget_.refused) return Err(kHistoryLimit);
    return Err(kInvalidExport);
  }
  void Fail(Error e) {
    if (!failure_) failure_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }
  // Counts one token; false when the walk must end. The context is looked
  // at for every piece of input and every few thousand tokens.
  bool Token() {
    text_ = false;
    if ((++p_.xml_stats_.tokens & 4095) == 0 && ctx_ && ctx_->Done()) {
      Fail(Err(kCancelled));
      return false;
    }
    return true;
  }
  // Character data arrives in pieces (at entity references, line ends and
  // buffer ends); only the first piece of a run is a token.
  void TextPiece() {
    if (text_) return;
    if (Token()) text_ = true;
  }

  static XmlWalk* Of(void* ud) { return static_cast<XmlWalk*>(ud); }

  static void XMLCALL OnXmlDecl(void* ud, const XML_Char*, const XML_Char*, int) {
    auto* w = Of(ud);
    if (!w->failure_) w->Token();
  }
  // The tokenizer meets a document type only in a document the filter passes
  // unchanged; the same refusals hold there.
  static void XMLCALL OnStartDoctype(void* ud, const XML_Char*, const XML_Char* sysid, const XML_Char* pubid, int) {
    auto* w = Of(ud);
    if (w->failure_ || !w->Token()) return;
    w->in_doctype_ = true;
    // An external subset is never loaded; a document that names one is refused.
    if (sysid || pubid) w->Fail(Err(kInvalidExport));
  }
  static void XMLCALL OnEndDoctype(void* ud) { Of(ud)->in_doctype_ = false; }
  // Every entity declaration, general or parameter, internal or external.
  static void XMLCALL OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    Of(ud)->Fail(Err(kInvalidExport));
  }
  // A notation names a system or public identifier.
  static void XMLCALL OnNotationDecl(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    Of(ud)->Fail(Err(kInvalidExport));
  }
  // Called for a parameter entity reference in a document not declared
  // standalone: after one, expat would let undeclared entities pass.
  static int XMLCALL OnNotStandalone(void* ud) {
    auto* w = Of(ud);
    if (!w->failure_) w->failure_ = Err(kInvalidExport);
    return XML_STATUS_ERROR;
  }
  static void XMLCALL OnSkippedEntity(void* ud, const XML_Char*, int) { Of(ud)->Fail(Err(kInvalidExport)); }

  static void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* w = Of(ud);
    if (w->failure_ || !w->Token()) return;
    if (w->depth_ + 1 > kXmlDepthLimit) return w->Fail(Err(kInvalidExport));
    if (!w->seen_root_) {
      if (LocalName(name) != "HealthData") return w->Fail(Err(kInvalidExport));
      w->seen_root_ = true;
    }
    w->depth_++;
    if (w->depth_ == 2) w->RecordLevel(name, atts);
    else if (w->depth_ == 3 && w->workout_.open) w->WorkoutChild(name, atts);
  }
  static void XMLCALL OnEnd(void* ud, const XML_Char*) {
    auto* w = Of(ud);
    if (w->failure_ || !w->Token()) return;
    if (w->depth_ == 2 && w->workout_.open) w->EndWorkout();
    w->depth_--;
  }
  static void XMLCALL OnText(void* ud, const XML_Char*, int) {
    auto* w = Of(ud);
    if (!w->failure_) w->TextPiece();
  }
  static void XMLCALL OnStartCdata(void* ud) {
    auto* w = Of(ud);
    if (w->failure_ || !w->Token()) return;
    w->text_ = true;  // the section's content belongs to this token
  }
  static void XMLCALL OnEndCdata(void* ud) { Of(ud)->text_ = false; }
  static void XMLCALL OnComment(void* ud, const XML_Char*) {
    auto* w = Of(ud);
    if (!w->failure_ && !w->in_doctype_) w->Token();
  }
  static void XMLCALL OnProcessingInstruction(void* ud, const XML_Char*, const XML_Char*) {
    auto* w = Of(ud);
    if (!w->failure_ && !w->in_doctype_) w->Token();
  }
  // What no other handler takes: inside the document type declaration, the
  // declarations it is made of (one token with it); outside, the white space
  // between the prolog's parts and after the root.
  static void XMLCALL OnOther(void* ud, const XML_Char*, int) {
    auto* w = Of(ud);
    if (!w->failure_ && !w->in_doctype_) w->TextPiece();
  }

  // The kept attributes of an element; false when one of a record-level
  // element is too long.
  bool Keep(const XML_Char** atts, bool record_level, Kept& kept) {
    // A value is never longer than the tag it was written in (references
    // only shrink), so within a short tag no value needs measuring.
    const int tag = XML_GetCurrentByteCount(parser_);
    const bool measure = record_level && (tag <= 0 || static_cast<size_t>(tag) > kXmlAttributeLimit);
    // Attributes the document type adds by default are not part of the tag.
    int specified = XML_GetSpecifiedAttributeCount(parser_);
    for (int i = 0; i + 1 < specified && atts[i]; i += 2) {
      const char* v = atts[i + 1];
      if (measure && strnlen(v, kXmlAttributeLimit + 1) > kXmlAttributeLimit) return false;
      int k = KeyOf(LocalName(atts[i]));
      if (k == kKeyNone) continue;
      kept.value[static_cast<size_t>(k)] = v;
      kept.has |= 1u << k;
    }
    return true;
  }

  void RecordLevel(const XML_Char* name, const XML_Char** atts) {
    Kept kept;
    if (!Keep(atts, true, kept)) return Fail(Err(kInvalidExport));
    std::string_view local = LocalName(name);
    if (local == "Record") {
      Status st = p_.AppleRecord(RecordFields{kept.Raw(kKeyType), kept.Raw(kKeyValue), kept.Raw(kKeyUnit),
                                              kept.Raw(kKeyStart), kept.Raw(kKeyEnd), kept.Raw(kKeySource)});
      if (!st.ok()) Fail(st.error());
    } else if (local == "Workout") {
      StartWorkout(kept);
    }
  }

  void StartWorkout(const Kept& kept) {
    auto start = kept.Has(kKeyStart) ? HealthTimeText(kept.Get(kKeyStart)) : std::nullopt;
    auto end = kept.Has(kKeyEnd) ? HealthTimeText(kept.Get(kKeyEnd)) : std::nullopt;
    if (!start || !end) {
      p_.Reject();
      return;
    }
    OpenWorkout w;
    w.open = true;
    w.start = *start;
    w.end = *end;
    w.kind = "other";
    constexpr std::string_view kPrefix = "HKWorkoutActivityType";
    std::string_view activity = kept.Get(kKeyActivity);
    if (kept.Has(kKeyActivity) && activity.substr(0, kPrefix.size()) == kPrefix) {
      for (const auto& a : kActivityKinds)
        if (activity.substr(kPrefix.size()) == a.suffix) w.kind = a.kind;
    }
    w.distance_given = kept.Has(kKeyDistance);
    if (w.distance_given && kept.Has(kKeyDistanceUnit))
      w.distance = Kilometres(kept.Get(kKeyDistance), kept.Get(kKeyDistanceUnit));
    w.energy_given = kept.Has(kKeyEnergy);
    if (w.energy_given && kept.Has(kKeyEnergyUnit))
      w.energy = Kilocalories(kept.Get(kKeyEnergy), kept.Get(kKeyEnergyUnit));
    workout_ = w;
  }

  // iOS 16 and later write a workout's totals only as statistics: the sum of
  // a distance type, and of active energy.
  void WorkoutChild(const XML_Char* name, const XML_Char** atts) {
    if (LocalName(name) != "WorkoutStatistics") return;
    Kept kept;
    Keep(atts, false, kept);
    if (!kept.Has(kKeyType) || !kept.Has(kKeySum) || !kept.Has(kKeyUnit)) return;
    std::string_view type = kept.Get(kKeyType);
    if (type == kEnergyStatistic) {
      if (!workout_.energy_statistic) workout_.energy_statistic = Kilocalories(kept.Get(kKeySum), kept.Get(kKeyUnit));
      return;
    }
    for (auto distance : kDistanceStatistics) {
      if (type == distance && !workout_.distance_statistic)
        workout_.distance_statistic = Kilometres(kept.Get(kKeySum), kept.Get(kKeyUnit));
    }
  }

  void EndWorkout() {
    OpenWorkout w = workout_;
    workout_ = {};
    std::optional<double> distance = w.distance_given ? w.distance : w.distance_statistic;
    std::optional<double> energy = w.energy_given ? w.energy : w.energy_statistic;
    auto number = [](const std::optional<double>& v) { return v ? HealthRaw::Number(*v) : HealthRaw{}; };
    std::string started = w.start.Format();  // UTC, up to nine fractional digits
    Status st = p_.Workout(HealthRaw::Text(w.kind), HealthRaw::Text(started),
                           HealthRaw::Number(Minutes(w.end.Sub(w.start))), number(distance), number(energy));
    if (!st.ok()) Fail(st.error());
  }

  HealthProjector& p_;
  ContextPtr ctx_;
  XML_Parser parser_ = nullptr;
  TokenizerBudget budget_;
  ExportFilter filter_;
  OpenWorkout workout_;
  std::optional<Error> failure_;
  int depth_ = 0;
  bool seen_root_ = false;
  bool in_doctype_ = false;
  bool text_ = false;  // inside a run of character data
};

Status HealthProjector::AppleXML(const ContextPtr& ctx, const ByteReader& read, int64_t limit) {
  XmlWalk walk(*this, ctx);
  return walk.Run(read, limit);
}

Status HealthProjector::AppleXMLFile(const ContextPtr& ctx, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(kInvalidExport);
  if (S_ISREG(st.st_mode) && st.st_size > kXmlInputLimit) return Err(kHistoryLimit);
  return AppleXML(ctx, FdByteReader(fd));
}

}  // namespace sorvane::health
