#pragma once
// The health projector: reduces whatever a health source delivers (an Apple
// Health XML export, a compact JSON export, or the items printed by the
// Garmin collector) to a bounded `HealthLocalProjection` within a date window.
//
// Use: make one projector per read with `NewHealthProjector`, feed it with
// `AppleXML` or `CompactJSON` (exports) or `CompactMetric` and
// `CompactWorkout` per item (collector output), call `Finish`, then read
// `projection()`. Every error is one of the health error words below and ends
// the read: a projector that returned an error is discarded, never shown in
// part. Malformed single items are not errors; they are counted in
// `rejectedCount` (up to 2000) and the read goes on. Items outside the window
// are dropped without trace.
//
// The XML export may be many gigabytes: it is walked token by token from a
// byte reader and only the kept attributes of one record-level element (a
// workout with its statistics) are held at a time. HealthKit records are
// reduced per UTC date as they arrive (sums per source, means), and sleep
// intervals are merged as they arrive, so memory depends on the window, never
// on the size of the export. The projection, the identity set and the merged
// sleep list hold at most 2000 entries each.
#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/core/time.h"
#include "sorvane/health/projection_records.h"

namespace sorvane::health {

// Admitted measurements plus workouts; ignored duplicates; counted
// rejections; merged sleep intervals; items of one compact JSON document.
constexpr int kHealthItemLimit = 2000;
// The largest export read, in bytes: a daily Apple Watch wearer writes about
// 1.4 MB a day, so this holds decades.
constexpr int64_t kXmlInputLimit = int64_t{16} << 30;
constexpr int kXmlDepthLimit = 32;
// Distinct record sources ("sourceName") whose daily sums are kept apart: an
// iPhone, a watch, a scale and a handful of apps in real exports.
constexpr int kHealthSourceLimit = 256;
// The document type's internal subset is skipped unparsed; Apple's is about
// 10 KB.
constexpr size_t kXmlDoctypeLimit = 1 << 20;
constexpr size_t kXmlAttributeLimit = 4096;  // bytes, on record-level elements
constexpr size_t kHealthTimeLimit = 40;      // bytes of a time text
constexpr int64_t kSleepIntervalLimit = 24 * kHour;
// The tokenizer's own memory. A single tag, comment or declaration is held
// whole until it ends; this bounds what one such token can cost. Real
// exports stay far below it (their longest tag is a few kilobytes).
constexpr size_t kXmlTokenizerMemoryLimit = 16 << 20;
// Bytes asked of the reader at a time.
constexpr size_t kXmlReadChunk = 64 << 10;

// A source of bytes: fills at most `size` bytes at `buf` and gives how many
// it filled, 0 at the end of the input, or an error.
using ByteReader = std::function<Result<size_t>(char* buf, size_t size)>;
// Reads an open file descriptor (retrying interrupted reads). The descriptor
// stays owned by the caller.
ByteReader FdByteReader(int fd);
// Reads from a text held by the caller, at most `chunk` bytes per call
// (tests use it to split the same input in different places).
ByteReader TextByteReader(std::string_view text, size_t chunk = kXmlReadChunk);

// One member of an item as the source gave it. A JSON member is absent,
// null, text, a number or another JSON value; an XML attribute is absent or
// text. The text refers to storage of the caller.
struct HealthRaw {
  enum class Kind : uint8_t { Absent, Null, Text, Number, Other };
  Kind kind = Kind::Absent;
  std::string_view text;
  double number = 0;

  static HealthRaw Of(const json::Json* member);  // nullptr: absent
  static HealthRaw Member(const json::Json& object, const char* key);
  static HealthRaw Text(std::string_view t) { return {Kind::Text, t, 0}; }
  static HealthRaw Number(double v) { return {Kind::Number, {}, v}; }
  bool present() const { return kind != Kind::Absent; }
  bool null_or_absent() const { return kind == Kind::Absent || kind == Kind::Null; }
};

// A JSON number, or a text that is wholly one decimal floating-point number
// (an optional sign, digits, a fraction, an exponent); never NaN or infinite.
std::optional<double> HealthNumber(const HealthRaw& v);
// A text of at most 40 bytes: RFC 3339 with optional fractional seconds, or
// the form of Apple Health exports ("2024-03-01 07:15:00 -0800"); in UTC.
std::optional<Time> HealthTime(const HealthRaw& v);
std::optional<Time> HealthTimeText(std::string_view text);
// The UTC time as 2024-03-01T07:15:00.000Z (milliseconds truncated).
std::string HealthStamp(const Time& t);

// What one XML walk met, for tests and measurements.
struct XmlWalkStats {
  int64_t bytes = 0;   // bytes read from the input
  int64_t tokens = 0;  // tokens counted
  size_t tokenizer_peak_bytes = 0;
};

class HealthProjector {
 public:
  // The health error words this projector returns.
  static constexpr const char* kInvalidExport = "health_invalid_export";
  static constexpr const char* kHistoryLimit = "health_history_limit";
  static constexpr const char* kCancelled = "health_cancelled";

  // An empty projection with the source label ("apple_health" or "garmin")
  // and the inclusive window [now − days × 24 h, now].
  HealthProjector(std::string source, Time now, int history_days);

  // A whole compact JSON document: {"metrics": [...], "workouts": [...],
  // "records": [...]}, each list optional or null, at most 2000 items together.
  Status CompactJSON(std::string_view document);
  // Walks an Apple Health XML export read from `read`, checking `ctx` as it
  // goes. Reads at most `limit` bytes and one more.
  Status AppleXML(const ContextPtr& ctx, const ByteReader& read, int64_t limit = kXmlInputLimit);
  // The same over an open file. A regular file already larger than the input
  // limit is refused from its size, before a byte is read.
  Status AppleXMLFile(const ContextPtr& ctx, int fd);
  // One collector or compact item (a JSON object; null counts as an object
  // with no members).
  Status CompactMetric(const json::Json& item);
  Status CompactWorkout(const json::Json& item);
  // One HealthKit record from a compact document.
  Status AppleRecord(const json::Json& item);
  // One HealthKit record's members from the XML walk or any other reader.
  struct RecordFields {
    HealthRaw type, value, unit, start_date, end_date;
    HealthRaw source;  // "sourceName"
  };
  Status AppleRecord(const RecordFields& record);
  // Admission of one measurement.
  Status Metric(std::string_view metric, const HealthRaw& value, std::string_view unit, std::string_view period,
                const HealthRaw& time);
  // Turns the reduced records into measurements at noon of their date and
  // the merged sleep intervals into daily totals; fails when nothing at all
  // was admitted.
  Status Finish();

  const HealthLocalProjection& projection() const { return projection_; }
  HealthLocalProjection TakeProjection() { return std::move(projection_); }
  Time window_start() const { return start_; }
  Time window_end() const { return end_; }
  const XmlWalkStats& xml_stats() const { return xml_stats_; }

 private:
  struct TimeLess {
    bool operator()(const Time& a, const Time& b) const { return a.Before(b); }
  };
  // One UTC date's records of the reduced metrics: the sums of each source
  // (steps, distance, active energy) and the sum and count of the means
  // (heart rate, heart rate variability).
  struct DayRecords {
    std::array<std::vector<std::pair<int, double>>, 3> sums;
    std::array<double, 2> mean_sum{};
    std::array<int64_t, 2> mean_count{};
  };
  class XmlWalk;

  void Reject();
  bool InWindow(const Time& t) const { return !t.Before(start_) && !t.After(end_); }
  Result<bool> Admit(const std::string& identity);
  Status Workout(const HealthRaw& kind, const HealthRaw& started, const HealthRaw& minutes, const HealthRaw& distance,
                 const HealthRaw& energy);
  Status Sleep(const RecordFields& record);
  Status Reduce(int slot, double value, const Time& time, const HealthRaw& source);
  Result<int> SourceId(const HealthRaw& source);

  HealthLocalProjection projection_;
  Time start_, end_;
  std::set<std::string> seen_;
  // Merged sleep intervals, start to end: none overlap or touch.
  std::map<Time, Time, TimeLess> sleep_;
  // Reduced records by UTC day number.
  std::map<int64_t, DayRecords> days_;
  std::vector<std::string> sources_;
  int last_source_ = -1;
  XmlWalkStats xml_stats_;
};

HealthProjector NewHealthProjector(std::string source, Time now, int history_days);

}  // namespace sorvane::health
