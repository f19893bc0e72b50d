#include "sorvane/health/projection.h"

#include <errno.h>
#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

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

struct QuantityType {
  std::string_view type;
  std::string_view metric;
};

constexpr QuantityType kQuantityTypes[] = {
    {"HKQuantityTypeIdentifierStepCount", "steps"},
    {"HKQuantityTypeIdentifierHeartRate", "heart_rate"},
    {"HKQuantityTypeIdentifierRestingHeartRate", "resting_heart_rate"},
    {"HKQuantityTypeIdentifierHeartRateVariabilitySDNN", "hrv_ms"},
    {"HKQuantityTypeIdentifierActiveEnergyBurned", "active_energy_kcal"},
    {"HKQuantityTypeIdentifierBodyMass", "weight_kg"},
    {"HKQuantityTypeIdentifierDistanceWalkingRunning", "distance_km"},
};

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
std::string_view LocalName(std::string_view name) {
  size_t i = name.find(':');
  if (i == std::string_view::npos || i < 1 || i > name.size() - 2) return name;
  return name.substr(i + 1);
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
  double d = 0;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data() + i, end, d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return std::nullopt;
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
                                  HealthRaw::Member(item, "endDate")});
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
  return Metric(metric, HealthRaw::Number(v), m->unit, "sample", time);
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
  if (start->Before(start_)) start = start_;
  if (sleep_.size() >= static_cast<size_t>(kHealthItemLimit)) return Err(kHistoryLimit);
  sleep_.push_back({*start, *end});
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
  std::sort(sleep_.begin(), sleep_.end(), [](const Interval& a, const Interval& b) { return a.start.Before(b.start); });
  std::vector<Interval> merged;
  for (const auto& iv : sleep_) {
    if (!merged.empty() && !iv.start.After(merged.back().end)) {
      if (iv.end.After(merged.back().end)) merged.back().end = iv.end;
    } else {
      merged.push_back(iv);
    }
  }
  std::map<std::string, double> totals;  // UTC date of the end -> minutes
  for (const auto& iv : merged) totals[HealthStamp(iv.end).substr(0, 10)] += Minutes(iv.end.Sub(iv.start));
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

  Status Run(const ByteReader& read) {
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

    int64_t total = 0;  // bytes read, at most the limit and one more
    for (;;) {
      if (ctx_ && ctx_->Done()) return Finish(Err(kCancelled));
      void* buf = XML_GetBuffer(parser_, static_cast<int>(kXmlReadChunk));
      if (!buf) return Finish(Failure());
      size_t want = static_cast<size_t>(std::min<int64_t>(kXmlReadChunk, kXmlInputLimit + 1 - total));
      auto got = read(static_cast<char*>(buf), want);
      if (!got.ok()) return Finish(Err(kInvalidExport));
      size_t n = std::min(got.value(), want);
      size_t feed = n;
      bool over = total + static_cast<int64_t>(n) > kXmlInputLimit;
      if (over) feed = static_cast<size_t>(kXmlInputLimit - total);
      total += static_cast<int64_t>(n);
      p_.xml_stats_.bytes += static_cast<int64_t>(feed);
      bool final = n == 0;
      if (XML_ParseBuffer(parser_, static_cast<int>(feed), final) != XML_STATUS_OK) return Finish(Failure());
      if (failure_) return Finish(*failure_);
      if (over) return Finish(Err(kHistoryLimit));
      if (final) break;
    }
    if (!seen_root_ || depth_ != 0) return Finish(Err(kInvalidExport));
    return Finish({});
  }

 private:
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
  // Counts one token; false when the walk must end.
  bool Token() {
    text_ = false;
    if (ctx_ && ctx_->Done()) {
      Fail(Err(kCancelled));
      return false;
    }
    if (++p_.xml_stats_.tokens > kXmlTokenLimit) {
      Fail(Err(kHistoryLimit));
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
  }
  static void XMLCALL OnEnd(void* ud, const XML_Char*) {
    auto* w = Of(ud);
    if (w->failure_ || !w->Token()) return;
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

  void RecordLevel(std::string_view name, const XML_Char** atts) {
    int specified = XML_GetSpecifiedAttributeCount(parser_);
    std::string_view type, unit, value, start_date, end_date, total_distance, total_distance_unit, total_energy,
        total_energy_unit, activity;
    bool has_type = false, has_unit = false, has_value = false, has_start = false, has_end = false, has_distance = false,
         has_distance_unit = false, has_energy = false, has_energy_unit = false, has_activity = false;
    // Attributes the document type adds by default are not part of the tag.
    for (int i = 0; i + 1 < specified && atts[i]; i += 2) {
      std::string_view v = atts[i + 1];
      if (v.size() > kXmlAttributeLimit) return Fail(Err(kInvalidExport));
      std::string_view local = LocalName(atts[i]);
      auto keep = [&](std::string_view key, std::string_view& slot, bool& has) {
        if (local != key) return false;
        slot = v;
        has = true;
        return true;
      };
      keep("type", type, has_type) || keep("unit", unit, has_unit) || keep("value", value, has_value) ||
          keep("startDate", start_date, has_start) || keep("endDate", end_date, has_end) ||
          keep("totalDistance", total_distance, has_distance) ||
          keep("totalDistanceUnit", total_distance_unit, has_distance_unit) ||
          keep("totalEnergyBurned", total_energy, has_energy) ||
          keep("totalEnergyBurnedUnit", total_energy_unit, has_energy_unit) ||
          keep("workoutActivityType", activity, has_activity);
    }
    auto raw = [](bool has, std::string_view v) { return has ? HealthRaw::Text(v) : HealthRaw{}; };
    std::string_view local = LocalName(name);
    Status st;
    if (local == "Record") {
      st = p_.AppleRecord(RecordFields{raw(has_type, type), raw(has_value, value), raw(has_unit, unit),
                                       raw(has_start, start_date), raw(has_end, end_date)});
    } else if (local == "Workout") {
      auto start = has_start ? HealthTimeText(start_date) : std::nullopt;
      auto end = has_end ? HealthTimeText(end_date) : std::nullopt;
      if (!start || !end) {
        p_.Reject();
        return;
      }
      std::string_view kind = "other";
      constexpr std::string_view kPrefix = "HKWorkoutActivityType";
      if (has_activity && activity.substr(0, kPrefix.size()) == kPrefix) {
        for (const auto& a : kActivityKinds)
          if (activity.substr(kPrefix.size()) == a.suffix) kind = a.kind;
      }
      HealthRaw distance, energy;
      std::optional<double> d = has_distance ? HealthNumber(HealthRaw::Text(total_distance)) : std::nullopt;
      if (d && has_distance_unit) {
        if (total_distance_unit == "km") distance = HealthRaw::Number(*d);
        else if (total_distance_unit == "m") distance = HealthRaw::Number(*d / 1000);
        else if (total_distance_unit == "mi") distance = HealthRaw::Number(*d * kMileKm);
      }
      std::optional<double> e = has_energy ? HealthNumber(HealthRaw::Text(total_energy)) : std::nullopt;
      if (e && has_energy_unit) {
        // "Cal" is Apple's large calorie, one kilocalorie.
        if (total_energy_unit == "kcal" || total_energy_unit == "Cal") energy = HealthRaw::Number(*e);
        else if (total_energy_unit == "kJ") energy = HealthRaw::Number(*e / kKilojouleKcal);
      }
      std::string started = start->Format();  // UTC, up to nine fractional digits
      st = p_.Workout(HealthRaw::Text(kind), HealthRaw::Text(started), HealthRaw::Number(Minutes(end->Sub(*start))),
                      distance, energy);
    }
    if (!st.ok()) Fail(st.error());
  }

  HealthProjector& p_;
  ContextPtr ctx_;
  XML_Parser parser_ = nullptr;
  TokenizerBudget budget_;
  std::optional<Error> failure_;
  int depth_ = 0;
  bool seen_root_ = false;
  bool in_doctype_ = false;
  bool text_ = false;  // inside a run of character data
};

Status HealthProjector::AppleXML(const ContextPtr& ctx, const ByteReader& read) {
  XmlWalk walk(*this, ctx);
  return walk.Run(read);
}

Status HealthProjector::AppleXMLFile(const ContextPtr& ctx, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(kInvalidExport);
  if (S_ISREG(st.st_mode) && st.st_size > kXmlInputLimit) return Err(kHistoryLimit);
  return AppleXML(ctx, FdByteReader(fd));
}

}  // namespace sorvane::health
