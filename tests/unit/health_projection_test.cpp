// The health projection: value and time readers, admission of measurements
// and workouts, HealthKit unit conversions, sleep totals, every limit, the
// compact JSON shapes, and the XML walk with its refusals, token counting and
// independence from how the input is split.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "fixtures/health_exports.h"
#include "sorvane/core/ids.h"
#include "sorvane/core/json.h"
#include "sorvane/health/projection.h"
#include "support/testutil.h"

namespace sorvane::health::health_projection_test {
namespace {

namespace fx = fixtures::health;
using fx::Json;

// The tests compare these error texts whole with what ErrorOf returns, so a changed wording in the
// projector fails them. This one stands for a refused or malformed document, a failing reader, and
// a Finish with nothing admitted.
const char* kInvalid = "health_invalid_export";
// The verdict when a bound is passed: admitted items, duplicates, merged sleep intervals, distinct
// sources, input bytes or the tokenizer's memory. Rejected items do not lead to it; their count
// simply stops at 2000.
const char* kLimit = "health_history_limit";
// The verdict for a context that was cancelled before or during the walk, and also for one whose
// timeout has run out.
const char* kCancelled = "health_cancelled";

// The window of every test unless it says otherwise: 28 days up to this instant.
const Time kNow = *Time::Parse("2024-03-10T12:00:00Z");

// Each test, and mostly each table row, takes a fresh projector, because measurements, counts and
// the identities behind duplicates build up across calls. With the defaults the window runs from
// 2024-02-11T12:00:00Z to kNow, since February 2024 has 29 days.
HealthProjector Projector(const std::string& source = "apple_health", Time now = kNow, int days = 28) {
  return NewHealthProjector(source, now, days);
}

// Turns a status into text so that a failed comparison prints the actual error. Success reads as
// "ok", which lets one table column hold both good and bad verdicts.
std::string ErrorOf(const Status& st) { return st.ok() ? "ok" : st.error().text(); }

// Walks a text handed over in pieces of the given size. It does not call Finish, so daily totals,
// means and sleep are still absent from the projection afterwards; tests that need them call
// Finish themselves.
Status Xml(HealthProjector& p, std::string_view text, size_t chunk = kXmlReadChunk) {
  return p.AppleXML(Context::Background(), TextByteReader(text, chunk));
}

// A document with the given record-level elements under the root.
std::string Doc(const std::string& body) { return "<HealthData locale=\"en_US\">\n" + body + "</HealthData>\n"; }

// Minute(0) is 11:59 on 10 March and a larger i lies further back, so an interval must run from
// the larger index to the smaller. The 28-day window holds 40320 minutes, which keeps i up to
// 40319 inside it.
std::string Minute(int i) {
  // Distinct in-window instants, one minute apart.
  return kNow.Add(-static_cast<int64_t>(i + 1) * kMinute).Format();
}

// The arguments are pasted into the attributes unescaped, so they must not contain quotes,
// ampersands or angle brackets. Source names, which are free text, go through SourcedXml instead.
std::string XmlRecord(const std::string& type, const std::string& unit, const std::string& value,
                      const std::string& start, const std::string& end) {
  return "<Record type=\"" + type + "\" unit=\"" + unit + "\" value=\"" + value + "\" startDate=\"" + start +
         "\" endDate=\"" + end + "\"/>\n";
}

// ---- value and time readers ----

TEST(HealthValues, NumbersAreJsonNumbersOrWholeDecimalTexts) {
  // An empty want means the reader refuses the value. Texts must be a decimal number from first to
  // last byte: "5." and ".5" pass, while a space at either end, a unit suffix, hexadecimal or a
  // decimal comma does not. "1e400" is well formed but overflows a double, so it is refused too.
  struct Case {
    Json value;
    std::optional<double> want;
  } cases[] = {
      {1200, 1200},        {12.5, 12.5},       {-3, -3},           {"1200", 1200},     {"1e3", 1000},
      {"+5", 5},           {"-0.25", -0.25},   {".5", 0.5},        {"5.", 5},          {" 1200", std::nullopt},
      {"1200 ", std::nullopt}, {"", std::nullopt}, {"+-5", std::nullopt}, {"--5", std::nullopt},
      {"NaN", std::nullopt},   {"Inf", std::nullopt}, {"infinity", std::nullopt}, {"1e400", std::nullopt},
      {"0x10", std::nullopt},  {"1,5", std::nullopt}, {"12kg", std::nullopt}, {true, std::nullopt},
      {nullptr, std::nullopt}, {Json::object(), std::nullopt}, {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The reader gets a pointer to the row's own value, the way a member of a parsed document
    // would be handed over. Exact comparison works here because the expected numbers are exact in
    // binary.
    auto got = HealthNumber(HealthRaw::Of(&c.value));
    EXPECT_EQ(got, c.want) << c.value.dump();
  }
  // A default HealthRaw stands for a value that is not there at all, as opposed to the JSON null
  // in the table. Both give no number.
  EXPECT_FALSE(HealthNumber(HealthRaw{}).has_value());
  // JSON cannot carry NaN or infinity, so they are passed directly as numbers. This shows that
  // finiteness is checked for numeric values as well, not only while reading text.
  EXPECT_FALSE(HealthNumber(HealthRaw::Number(std::nan(""))).has_value());
  EXPECT_FALSE(HealthNumber(HealthRaw::Number(INFINITY)).has_value());
}

// Two spellings are accepted: RFC 3339, and the export's form with spaces and an offset without a
// colon. Mixing them fails, as does leaving out the offset or the seconds, because the instant
// must be known exactly.
TEST(HealthValues, TimesInBothFormsAreTakenInUtc) {
  // 40 bytes is the most a time may take.
  const std::string forty = "2024-03-01T07:15:00." + std::string(19, '0') + "Z";
  // The part up to the dot is 20 bytes, so 19 zeros and the Z make 40 and one more zero makes 41.
  // Both texts name the same instant, so only the length can explain the different verdicts.
  const std::string forty_one = "2024-03-01T07:15:00." + std::string(20, '0') + "Z";
  ASSERT_EQ(forty.size(), 40u);
  // For example, 07:15 at -0800 becomes 15:15 UTC and 07:15 at +0530 becomes 01:45 UTC. 29
  // February is a time in 2024 and not in 2023, so the calendar is checked and not only the
  // digits.
  struct Case {
    std::string text;
    const char* want;  // RFC 3339 in UTC, or nullptr when not a time
  } cases[] = {
      {"2024-03-01T07:15:00Z", "2024-03-01T07:15:00Z"},
      {"2024-03-01T07:15:00.123456789+01:00", "2024-03-01T06:15:00.123456789Z"},
      {"2024-03-01 07:15:00 -0800", "2024-03-01T15:15:00Z"},
      {"2024-03-01 07:15:00 +0530", "2024-03-01T01:45:00Z"},
      {"2024-03-01 07:15:00.25 +0000", "2024-03-01T07:15:00.25Z"},
      {"2024-02-29 23:59:59 +0000", "2024-02-29T23:59:59Z"},
      {"2023-02-29 10:00:00 +0000", nullptr},
      {"2024-03-01 07:15:00", nullptr},
      {"2024-03-01 07:15:00 -08:00", nullptr},
      {"2024-03-01 07:15 -0800", nullptr},
      {"2024-03-01T07:15:00", nullptr},
      {"2024-03-01", nullptr},
      {"1709277300", nullptr},
      {"", nullptr},
      {forty, "2024-03-01T07:15:00Z"},
      {forty_one, nullptr},
  };
  for (const auto& c : cases) {
    // HealthTimeText reads text directly; HealthTime, used below, takes a raw value and must first
    // find that it is text.
    auto got = HealthTimeText(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    // The lines below dereference the result, so a missing time has to end the test here.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->Format(), c.want) << c.text;
    // The same instant could be held with its original offset and still be right. The zero offset
    // shows that the value itself was moved to UTC, so dates taken from it are UTC dates.
    EXPECT_EQ(got->Offset(), 0) << c.text;
  }
  // This is 2024-03-01T07:15:00Z in Unix seconds, the instant of the first row. It is refused
  // because it is a number, and the table shows the same digits refused as text.
  Json number = 1709277300;
  EXPECT_FALSE(HealthTime(HealthRaw::Of(&number)).has_value());
}

// Stamps go into the hashed identities, so one instant must give one text. Fractions are cut and
// not rounded: .9999 becomes .999, where rounding would carry into the next second. Short
// fractions are padded, so .05 becomes .050.
TEST(HealthValues, StampHasExactlyThreeTruncatedFractionalDigits) {
  EXPECT_EQ(HealthStamp(*Time::Parse("2024-03-01T07:15:00Z")), "2024-03-01T07:15:00.000Z");
  EXPECT_EQ(HealthStamp(*Time::Parse("2024-03-01T07:15:00.9999+02:00")), "2024-03-01T05:15:00.999Z");
  EXPECT_EQ(HealthStamp(*Time::Parse("2024-03-01T07:15:00.05Z")), "2024-03-01T07:15:00.050Z");
}

// ---- measurements ----

TEST(HealthMetric, CompactItemBecomesOneMeasurementWithItsIdentity) {
  auto p = Projector();
  Json item = fx::MetricItem("steps", 1200, "count", "2024-03-01T10:00:00Z");
  // A call returns an error only when the whole read must stop. What became of this item shows in
  // the projection and its counts, not in the status.
  ASSERT_EQ(ErrorOf(p.CompactMetric(item)), "ok");
  ASSERT_EQ(p.projection().measurements.size(), 1u);
  const auto& m = p.projection().measurements[0];
  // The identity is the SHA-256 of a compact JSON array: source, metric, stamp, value, unit and
  // period. The value enters as a number and the time as a UTC stamp, so different spellings of
  // one measurement meet in one hash.
  std::string identity = Sha256Hex(R"(["apple_health","steps","2024-03-01T10:00:00.000Z",1200,"count","sample"])");
  // Comparing the marshalled text fixes member names, their order and the number format together:
  // 1200 must not turn into 1200.0.
  EXPECT_EQ(json::Marshal(m), R"({"metric":"steps","observedAt":"2024-03-01T10:00:00.000Z","value":1200,"unit":"count",)"
                              R"("period":"sample","source":"apple_health","externalId":")" +
                                  identity + R"(","graphVisible":false})");

  // The same item again, and again as text: one measurement, two duplicates.
  ASSERT_EQ(ErrorOf(p.CompactMetric(item)), "ok");
  // "1200" reads as 1200 and the other time form gives the same stamp, so the hashed array is
  // identical to the first item's.
  ASSERT_EQ(ErrorOf(p.CompactMetric(fx::MetricItem("steps", "1200", "count", "2024-03-01 10:00:00 +0000"))), "ok");
  EXPECT_EQ(p.projection().measurements.size(), 1u);
  // Three items were given: the first is kept and the other two are counted here. A duplicate is
  // not a rejection, so the rejected count stays at zero.
  EXPECT_EQ(p.projection().duplicates_ignored, 2);
  EXPECT_EQ(p.projection().rejected_count, 0);

  // Another source label is another identity.
  auto g = Projector("garmin");
  ASSERT_EQ(ErrorOf(g.CompactMetric(item)), "ok");
  // The source label is the first element of the hashed array, so the same reading from two
  // sources is kept as two measurements.
  EXPECT_NE(g.projection().measurements[0].external_id, identity);
  EXPECT_EQ(g.projection().measurements[0].source, "garmin");
}

// Metric, unit and period are matched exactly, letter case included, and the value must lie within
// the metric's own range. The upper ends belong to the range: 250000 steps and a strain of 21
// pass, 250000.5 and 21.1 do not.
TEST(HealthMetric, AdmissionRules) {
  const char* at = "2024-03-01T10:00:00Z";
  struct Case {
    const char* name;
    Json item;
    bool admitted;  // else rejected and counted
    // The default also covers the rows with an empty or non-text period, which are read as a
    // sample. An unknown text such as "weekly" rejects the item instead of falling back.
    const char* period = "sample";
  } cases[] = {
      {"number", fx::MetricItem("steps", 1200, "count", at), true},
      {"number as text", fx::MetricItem("steps", "1200", "count", at), true},
      {"boolean", fx::MetricItem("steps", true, "count", at), false},
      {"NaN text", fx::MetricItem("steps", "NaN", "count", at), false},
      {"null value", fx::MetricItem("steps", nullptr, "count", at), false},
      {"zero", fx::MetricItem("steps", 0, "count", at), true},
      {"negative", fx::MetricItem("steps", -1, "count", at), false},
      {"at the maximum", fx::MetricItem("steps", 250000, "count", at), true},
      {"above the maximum", fx::MetricItem("steps", 250000.5, "count", at), false},
      {"strain at its maximum", fx::MetricItem("strain", 21, "score", at), true},
      {"strain above", fx::MetricItem("strain", 21.1, "score", at), false},
      {"sleep minutes", fx::MetricItem("sleep_minutes", 1440, "min", at), true},
      {"weight", fx::MetricItem("weight_kg", 1000, "kg", at), true},
      {"wrong unit", fx::MetricItem("steps", 1200, "kg", at), false},
      {"unit in other case", fx::MetricItem("steps", 1200, "Count", at), false},
      {"unknown metric", fx::MetricItem("calories", 1200, "kcal", at), false},
      {"daily total", fx::MetricItem("steps", 1200, "count", at, "daily_total"), true, "daily_total"},
      {"empty period", fx::MetricItem("steps", 1200, "count", at, ""), true},
      {"period not text", fx::MetricItem("steps", 1200, "count", at, 7), true},
      {"unknown period", fx::MetricItem("steps", 1200, "count", at, "weekly"), false},
      {"not a time", fx::MetricItem("steps", 1200, "count", "yesterday"), false},
      {"Apple time", fx::MetricItem("steps", 1200, "count", "2024-03-01 10:00:00 -0800"), true},
      {"no members", Json::object(), false},
      {"null item", Json(nullptr), false},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    // Rejected items still return "ok", so that one bad entry does not lose the rest of a
    // document.
    ASSERT_EQ(ErrorOf(p.CompactMetric(c.item)), "ok") << c.name;
    EXPECT_EQ(p.projection().measurements.size(), c.admitted ? 1u : 0u) << c.name;
    // Each row holds one item, so exactly one of the two outcomes must show: a measurement or one
    // rejection.
    EXPECT_EQ(p.projection().rejected_count, c.admitted ? 0 : 1) << c.name;
    if (c.admitted) {
      EXPECT_EQ(p.projection().measurements[0].period, c.period) << c.name;
    }
  }
  // A time given as a number is not a time.
  auto p = Projector();
  // 1709287200 is 2024-03-01T10:00:00Z in Unix seconds, well inside the window. The other members
  // are valid, so the rejection can only come from the time being a number.
  Json item = {{"metric", "steps"}, {"value", 1}, {"unit", "count"}, {"observedAt", 1709287200}};
  ASSERT_TRUE(p.CompactMetric(item).ok());
  EXPECT_EQ(p.projection().rejected_count, 1);
}

// Both ends belong to the window, so an item is kept when now minus the days <= its time <= now.
// The comparison is finer than a second: 11:59:59.999 on the first day is already outside.
TEST(HealthMetric, WindowIsInclusiveAndItemsOutsideLeaveNoTrace) {
  struct Case {
    const char* at;
    bool admitted;
  } cases[] = {
      {"2024-02-11T12:00:00Z", true},       // the window's start
      {"2024-03-10T12:00:00Z", true},       // its end
      {"2024-03-10T12:00:01Z", false},      // one second after
      {"2024-02-11T11:59:59.999Z", false},  // just before
      {"2019-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", 5, "count", c.at)).ok());
    EXPECT_EQ(p.projection().measurements.size(), c.admitted ? 1u : 0u) << c.at;
    // An item outside the window is neither rejected nor a duplicate. The counts therefore speak
    // only about items of the period asked for, however far back an export reaches.
    EXPECT_EQ(p.projection().rejected_count, 0) << c.at;
    EXPECT_EQ(p.projection().duplicates_ignored, 0) << c.at;
  }
  // A window of one day.
  auto p = Projector("apple_health", kNow, 1);
  // One day before kNow is 12:00:00 on 9 March. This item is one second too early and is dropped;
  // the next one lies exactly on the start and is kept.
  ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", 5, "count", "2024-03-09T11:59:59Z")).ok());
  ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", 5, "count", "2024-03-09T12:00:00Z")).ok());
  EXPECT_EQ(p.projection().measurements.size(), 1u);
}

// ---- HealthKit records: the same table through a compact document and an XML export ----

TEST(HealthRecords, UnitConversionsFromJsonAndXmlAgree) {
  // Each row is read as JSON and as XML. Worked conversions: 150 lb x 0.45359237 = 68.0388555 kg,
  // 418.4 kJ / 4.184 = 100 kcal, 2 mi x 1.609344 = 3.218688 km, 0.045 s = 45 ms. Ranges apply
  // after the conversion, so 2205 lb fails as more than 1000 kg. Units are case-sensitive: "Cal"
  // is a kilocalorie, "cal" is refused.
  struct Case {
    const char* type;
    const char* unit;
    const char* value;
    const char* metric;  // nullptr: rejected
    double want = 0;
    const char* want_unit = "";
  } cases[] = {
      {"HKQuantityTypeIdentifierStepCount", "count", "8000", "steps", 8000, "count"},
      {"HKQuantityTypeIdentifierHeartRate", "count/min", "72", "heart_rate", 72, "bpm"},
      {"HKQuantityTypeIdentifierHeartRate", "bpm", "72", "heart_rate", 72, "bpm"},
      {"HKQuantityTypeIdentifierHeartRate", "count/s", "1.2", nullptr},
      {"HKQuantityTypeIdentifierRestingHeartRate", "count/min", "55", "resting_heart_rate", 55, "bpm"},
      {"HKQuantityTypeIdentifierHeartRateVariabilitySDNN", "ms", "52.5", "hrv_ms", 52.5, "ms"},
      {"HKQuantityTypeIdentifierHeartRateVariabilitySDNN", "s", "0.045", "hrv_ms", 45, "ms"},
      {"HKQuantityTypeIdentifierActiveEnergyBurned", "kcal", "250.5", "active_energy_kcal", 250.5, "kcal"},
      {"HKQuantityTypeIdentifierActiveEnergyBurned", "Cal", "250.5", "active_energy_kcal", 250.5, "kcal"},
      {"HKQuantityTypeIdentifierActiveEnergyBurned", "kJ", "418.4", "active_energy_kcal", 100, "kcal"},
      {"HKQuantityTypeIdentifierActiveEnergyBurned", "cal", "250", nullptr},
      {"HKQuantityTypeIdentifierActiveEnergyBurned", "kcal", "20000.1", nullptr},
      {"HKQuantityTypeIdentifierBodyMass", "kg", "70.5", "weight_kg", 70.5, "kg"},
      {"HKQuantityTypeIdentifierBodyMass", "lb", "150", "weight_kg", 68.0388555, "kg"},
      {"HKQuantityTypeIdentifierBodyMass", "lb", "2205", nullptr},  // about 1000.17 kg
      {"HKQuantityTypeIdentifierBodyMass", "g", "70000", nullptr},
      {"HKQuantityTypeIdentifierDistanceWalkingRunning", "km", "4.2", "distance_km", 4.2, "km"},
      {"HKQuantityTypeIdentifierDistanceWalkingRunning", "m", "1500", "distance_km", 1.5, "km"},
      {"HKQuantityTypeIdentifierDistanceWalkingRunning", "mi", "2", "distance_km", 3.218688, "km"},
      {"HKQuantityTypeIdentifierDistanceWalkingRunning", "ft", "2", nullptr},
      {"HKQuantityTypeIdentifierStepCount", "count", "-5", nullptr},
      {"HKQuantityTypeIdentifierStepCount", "count", "many", nullptr},
      {"HKQuantityTypeIdentifierBasalEnergyBurned", "kcal", "1500", nullptr},
      {"HKCategoryTypeIdentifierMindfulSession", "", "0", nullptr},
  };
  // Both texts carry an offset on purpose: the end, 07:15 at +0100, is 06:15 UTC. That is the time
  // expected of metrics that stay samples.
  const char* start = "2024-03-01 07:00:00 +0100";
  const char* end = "2024-03-01 07:15:00 +0100";
  // Steps, distance and energy become their date's total, heart rate and
  // its variability the date's mean, both at noon; the rest stay samples.
  auto reduced = [](std::string_view metric) { return metric != "resting_heart_rate" && metric != "weight_kg"; };
  for (const auto& c : cases) {
    auto from_json = Projector();
    // The record goes in through the document's records list, with the metrics and workouts lists
    // left empty.
    ASSERT_EQ(ErrorOf(from_json.CompactJSON(fx::Compact(Json::array(), Json::array(),
                                                         Json::array({fx::RecordItem(c.type, c.value, c.unit, start, end)})))),
              "ok")
        << c.type << " " << c.unit;
    auto from_xml = Projector();
    ASSERT_EQ(ErrorOf(Xml(from_xml, Doc(XmlRecord(c.type, c.unit, c.value, start, end)))), "ok") << c.type;
    for (auto* p : {&from_json, &from_xml}) {
      // Finish must come before the projection is inspected, because totals and means exist only
      // after it. For a rejected row it fails, and the projection can still be read then.
      Status finished = p->Finish();
      const auto& pr = p->projection();
      if (!c.metric) {
        // The row's only record was rejected, so nothing was admitted and Finish refuses the read.
        // This is a consequence of the single record, not of the rejection itself.
        EXPECT_EQ(ErrorOf(finished), kInvalid);
        EXPECT_TRUE(pr.measurements.empty()) << c.type << " " << c.unit << " " << c.value;
        EXPECT_EQ(pr.rejected_count, 1) << c.type << " " << c.unit;
        continue;
      }
      ASSERT_EQ(ErrorOf(finished), "ok");
      ASSERT_EQ(pr.measurements.size(), 1u) << c.type << " " << c.unit;
      EXPECT_EQ(pr.measurements[0].metric, c.metric);
      // Conversions multiply or divide doubles, so the last digits may differ from the decimal
      // value in the table.
      EXPECT_NEAR(pr.measurements[0].value, c.want, 1e-9) << c.type << " " << c.unit;
      EXPECT_EQ(pr.measurements[0].unit, c.want_unit);
      // The names are wrapped in std::string because comparing two char pointers would compare
      // addresses and not text.
      const bool sum = c.metric == std::string("steps") || c.metric == std::string("distance_km") ||
                       c.metric == std::string("active_energy_kcal");
      EXPECT_EQ(pr.measurements[0].period, sum ? "daily_total" : "sample") << c.metric;
      EXPECT_EQ(pr.measurements[0].observed_at,
                reduced(c.metric) ? "2024-03-01T12:00:00.000Z" : "2024-03-01T06:15:00.000Z")  // noon, or the end date
          << c.metric;
    }
    // This compares the whole projections, identities and counts included, so the two readers
    // cannot drift apart in a member that the checks above leave out.
    EXPECT_EQ(from_json.projection(), from_xml.projection()) << c.type << " " << c.unit;
  }
}

// A missing or null end falls back to the start. An end that is present but unreadable, such as
// "soon", rejects the record: a wrong date is not quietly replaced by another one.
TEST(HealthRecords, TimeIsTheEndDateUnlessItIsMissingOrNull) {
  // Resting heart rate stays a sample at its own time.
  const std::string resting = "HKQuantityTypeIdentifierRestingHeartRate";
  // Start and end lie half an hour apart in the first row, so the expected 07:30 shows which of
  // the two was taken.
  struct Case {
    Json item;
    const char* observed;  // nullptr: rejected
  } cases[] = {
      {fx::RecordItem(resting, 10, "count/min", "2024-03-01T07:00:00Z", "2024-03-01T07:30:00Z"), "2024-03-01T07:30:00.000Z"},
      {fx::RecordItem(resting, 10, "count/min", "2024-03-01T07:00:00Z", nullptr), "2024-03-01T07:00:00.000Z"},
      {fx::RecordItem(resting, 10, "count/min", "2024-03-01T07:00:00Z", "soon"), nullptr},
      {fx::RecordItem(resting, 10, nullptr, "2024-03-01T07:00:00Z", nullptr), nullptr},  // unit not text
      {fx::RecordItem(resting, "10", "count/min", "2024-03-01T07:00:00Z", nullptr), "2024-03-01T07:00:00.000Z"},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    // AppleRecord takes one record directly, without a document around it. Resting heart rate is
    // not reduced, so its measurement is there without a Finish.
    ASSERT_TRUE(p.AppleRecord(c.item).ok());
    if (!c.observed) {
      EXPECT_EQ(p.projection().rejected_count, 1) << c.item.dump();
      continue;
    }
    ASSERT_EQ(p.projection().measurements.size(), 1u) << c.item.dump();
    EXPECT_EQ(p.projection().measurements[0].observed_at, c.observed);
  }
  auto p = Projector();
  Json no_end = fx::RecordItem(resting, 10, "count/min", "2024-03-01T07:00:00Z", nullptr);
  // The rows above give the end date as null. Here the member is removed altogether, which must
  // lead to the same fallback.
  no_end.erase("endDate");
  ASSERT_TRUE(p.AppleRecord(no_end).ok());
  EXPECT_EQ(p.projection().measurements.size(), 1u);
}

// One HealthKit record with its source ("" for none), in both shapes.
struct SourcedRecord {
  const char* type;
  const char* unit;
  const char* value;
  const char* source;
  const char* end;  // also the start
};

// Builds the JSON twin of what SourcedXml writes. The tests require equal projections from both,
// so a change to one of the two helpers needs the same change in the other.
Json SourcedJson(const SourcedRecord& r) {
  // The end date is passed as the start as well, so these records have one time and the choice
  // between the two dates plays no part.
  Json j = fx::RecordItem(r.type, r.value, r.unit, r.end, r.end);
  // A record without a source lacks the member entirely; it does not carry an empty name.
  if (*r.source) j["sourceName"] = r.source;
  return j;
}

// The source name is escaped because it is free text. Type, unit, value and date are pasted as
// they are and must not contain markup characters.
std::string SourcedXml(const SourcedRecord& r) {
  std::string source = *r.source ? std::string(" sourceName=\"") + fx::Escape(r.source) + "\"" : "";
  return "<Record type=\"" + std::string(r.type) + "\"" + source + " unit=\"" + r.unit + "\" value=\"" + r.value +
         "\" startDate=\"" + r.end + "\" endDate=\"" + r.end + "\"/>\n";
}

// Rows built by Sorted borrow their text from the projection's own strings, so they are valid only
// while that projection exists and is unchanged.
struct Expected {
  const char* metric;
  const char* observed;
  double value;
  const char* period;
};

// The measurements sorted by time and metric: reduced ones have no order
// among themselves.
std::vector<Expected> Sorted(const HealthLocalProjection& p) {
  std::vector<Expected> out;
  for (const auto& m : p.measurements) out.push_back({m.metric.c_str(), m.observed_at.c_str(), m.value, m.period.c_str()});
  // The string views make the comparison go by text and not by pointer. Stamps have a fixed width
  // and are in UTC, so their text order is their time order; the metric name settles ties at the
  // same noon.
  std::sort(out.begin(), out.end(), [](const Expected& a, const Expected& b) {
    return std::pair<std::string_view, std::string_view>(a.observed, a.metric) <
           std::pair<std::string_view, std::string_view>(b.observed, b.metric);
  });
  return out;
}

// Summed metrics are first added per UTC date and source, then the largest source sum is taken,
// because a phone and a watch count the same steps. Heart rate and its variability take the mean
// over the samples of the date, whatever their source. Both kinds are stamped at noon UTC.
TEST(HealthRecords, StepsDistanceAndEnergyAreDailyTotalsHeartRatesDailyMeans) {
  const char* steps = "HKQuantityTypeIdentifierStepCount";
  const char* distance = "HKQuantityTypeIdentifierDistanceWalkingRunning";
  const char* energy = "HKQuantityTypeIdentifierActiveEnergyBurned";
  const char* hr = "HKQuantityTypeIdentifierHeartRate";
  const char* hrv = "HKQuantityTypeIdentifierHeartRateVariabilitySDNN";
  const char* resting = "HKQuantityTypeIdentifierRestingHeartRate";
  // The apostrophe in both names lies outside ASCII, so the two forms must also agree on source
  // names with multi-byte characters.
  const char* phone = "Anna’s iPhone";
  const char* watch = "Anna’s Apple Watch";
  // Phone 3000 + 2000 = 5000 and watch 2500 + 2600 = 5100 give 5100, not 10100. Heart rates 60, 70
  // and 83 give 213 / 3 = 71. Two records of 150000 steps pass singly, but their total of 300000
  // is above 250000 and counts as one rejection. 23:30 at -0800 on 5 March belongs to 6 March in
  // UTC.
  struct Case {
    const char* name;
    std::vector<SourcedRecord> records;
    std::vector<Expected> want;
    // Counts records that failed on their own as well as totals that failed at the end.
    int rejected = 0;
    // One row moves this to 09:00 on 10 March, so that the noon of that date lies after the end of
    // the window.
    Time now = kNow;
  } cases[] = {
      {"the phone and the watch count the same steps: the larger sum",
       {{steps, "count", "3000", phone, "2024-03-05T08:00:00Z"},
        {steps, "count", "2500", watch, "2024-03-05T08:00:00Z"},
        {steps, "count", "2000", phone, "2024-03-05T18:00:00Z"},
        {steps, "count", "2600", watch, "2024-03-05T18:00:00Z"}},
       {{"steps", "2024-03-05T12:00:00.000Z", 5100, "daily_total"}}},
      {"each record counts on the UTC date of its time",
       {{steps, "count", "100", watch, "2024-03-05T10:00:00Z"},
        {steps, "count", "50", watch, "2024-03-05 23:30:00 -0800"}},
       {{"steps", "2024-03-05T12:00:00.000Z", 100, "daily_total"},
        {"steps", "2024-03-06T12:00:00.000Z", 50, "daily_total"}}},
      {"records without a source are one group",
       {{steps, "count", "3000", "", "2024-03-05T08:00:00Z"},
        {steps, "count", "1000", "", "2024-03-05T09:00:00Z"},
        {steps, "count", "3500", watch, "2024-03-05T09:00:00Z"}},
       {{"steps", "2024-03-05T12:00:00.000Z", 4000, "daily_total"}}},
      {"units convert before they are summed",
       {{energy, "kJ", "418.4", watch, "2024-03-05T08:00:00Z"},
        {energy, "Cal", "100", watch, "2024-03-05T09:00:00Z"},
        {distance, "m", "2000", phone, "2024-03-05T08:00:00Z"},
        {distance, "mi", "1", watch, "2024-03-05T08:00:00Z"}},
       {{"active_energy_kcal", "2024-03-05T12:00:00.000Z", 200, "daily_total"},
        {"distance_km", "2024-03-05T12:00:00.000Z", 2, "daily_total"}}},
      {"heart rate and its variability: the mean of every source's samples",
       {{hr, "count/min", "60", watch, "2024-03-05T01:00:00Z"},
        {hr, "count/min", "70", phone, "2024-03-05T02:00:00Z"},
        {hr, "count/min", "83", watch, "2024-03-05T23:59:59Z"},
        {hrv, "ms", "40", watch, "2024-03-05T03:00:00Z"},
        {hrv, "s", "0.05", watch, "2024-03-05T04:00:00Z"}},
       {{"heart_rate", "2024-03-05T12:00:00.000Z", 71, "sample"},
        {"hrv_ms", "2024-03-05T12:00:00.000Z", 45, "sample"}}},
      {"resting heart rate and weight stay samples",
       {{resting, "count/min", "52", watch, "2024-03-05T07:00:00Z"},
        {resting, "count/min", "54", watch, "2024-03-06T07:00:00Z"},
        {"HKQuantityTypeIdentifierBodyMass", "kg", "61.5", "Withings", "2024-03-05T06:30:00Z"}},
       {{"weight_kg", "2024-03-05T06:30:00.000Z", 61.5, "sample"},
        {"resting_heart_rate", "2024-03-05T07:00:00.000Z", 52, "sample"},
        {"resting_heart_rate", "2024-03-06T07:00:00.000Z", 54, "sample"}}},
      {"a record before the window does not count towards its date",
       {{steps, "count", "1000", watch, "2024-02-11T11:59:59Z"},
        {steps, "count", "500", watch, "2024-02-11T12:00:00Z"}},
       {{"steps", "2024-02-11T12:00:00.000Z", 500, "daily_total"}}},
      {"a date whose noon is still ahead has no total yet",
       {{steps, "count", "700", watch, "2024-03-09T20:00:00Z"},
        {steps, "count", "300", watch, "2024-03-10T08:00:00Z"},
        {hr, "count/min", "61", watch, "2024-03-10T08:00:00Z"}},
       {{"steps", "2024-03-09T12:00:00.000Z", 700, "daily_total"}},
       0,
       *Time::Parse("2024-03-10T09:00:00Z")},
      {"a total over the maximum is rejected, its records were not",
       {{steps, "count", "150000", watch, "2024-03-05T08:00:00Z"},
        {steps, "count", "150000", watch, "2024-03-05T09:00:00Z"},
        {steps, "count", "9000", watch, "2024-03-06T09:00:00Z"}},
       {{"steps", "2024-03-06T12:00:00.000Z", 9000, "daily_total"}},
       1},
      {"each record passes the bounds of a sample first",
       {{steps, "count", "500", watch, "2024-03-05T08:00:00Z"},
        {steps, "count", "-20", watch, "2024-03-05T09:00:00Z"},
        {hr, "count/min", "501", watch, "2024-03-05T09:00:00Z"},
        {hr, "count/min", "64", watch, "2024-03-05T09:00:00Z"}},
       {{"heart_rate", "2024-03-05T12:00:00.000Z", 64, "sample"},
        {"steps", "2024-03-05T12:00:00.000Z", 500, "daily_total"}},
       2},
      {"the same record twice counts twice, as a sum does",
       {{steps, "count", "500", watch, "2024-03-05T08:00:00Z"},
        {steps, "count", "500", watch, "2024-03-05T08:00:00Z"}},
       {{"steps", "2024-03-05T12:00:00.000Z", 1000, "daily_total"}}},
  };
  for (const auto& c : cases) {
    // Both documents are built from the same records in the same order, so any difference later on
    // comes from the readers.
    Json records = Json::array();
    std::string body;
    for (const auto& r : c.records) {
      records.push_back(SourcedJson(r));
      body += SourcedXml(r);
    }
    auto from_json = Projector("apple_health", c.now);
    ASSERT_EQ(ErrorOf(from_json.CompactJSON(fx::Compact(Json::array(), Json::array(), records))), "ok") << c.name;
    auto from_xml = Projector("apple_health", c.now);
    ASSERT_EQ(ErrorOf(Xml(from_xml, Doc(body))), "ok") << c.name;
    for (auto* p : {&from_json, &from_xml}) {
      // Totals and means are made here. Before this call the projection holds none of them.
      ASSERT_EQ(ErrorOf(p->Finish()), "ok") << c.name;
      auto got = Sorted(p->projection());
      // The loop indexes both lists by got.size(), so unequal lengths have to stop the test first.
      ASSERT_EQ(got.size(), c.want.size()) << c.name;
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_STREQ(got[i].metric, c.want[i].metric) << c.name;
        EXPECT_STREQ(got[i].observed, c.want[i].observed) << c.name;
        EXPECT_NEAR(got[i].value, c.want[i].value, 1e-9) << c.name << " " << c.want[i].metric;
        EXPECT_STREQ(got[i].period, c.want[i].period) << c.name;
      }
      EXPECT_EQ(p->projection().rejected_count, c.rejected) << c.name;
    }
    // The order counts here, unlike in the sorted check: the same records given in the same order
    // must yield the same sequence of reduced measurements from either form.
    EXPECT_EQ(json::Marshal(from_json.projection()), json::Marshal(from_xml.projection())) << c.name;
  }
}

// Reduced measurements are built only in Finish, so their duplicates and limit errors surface
// there and not at the record that caused them.
TEST(HealthRecords, ReducedMeasurementsKeepIdentityDuplicatesAndTheLimit) {
  // A reduced total is a measurement like any other: its identity is that of
  // a compact item with the same members, so the item given as well is a
  // duplicate.
  auto p = Projector();
  ASSERT_TRUE(p.AppleRecord(fx::RecordItem("HKQuantityTypeIdentifierStepCount", 700, "count", "2024-03-05T08:00:00Z",
                                           nullptr))
                  .ok());
  // This item has the members the total will have: noon of 5 March, 700, count, daily_total. It is
  // admitted at once, so the total made by Finish is the one counted as a duplicate.
  ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", 700, "count", "2024-03-05T12:00:00Z", "daily_total")).ok());
  ASSERT_EQ(ErrorOf(p.Finish()), "ok");
  ASSERT_EQ(p.projection().measurements.size(), 1u);
  EXPECT_EQ(p.projection().duplicates_ignored, 1);

  // Totals are admitted at the end like sleep totals: with 2000 items
  // already there, the first total fails the read.
  auto full = Projector();
  // The values repeat after 100 items, but each item has its own minute, so the 2000 identities
  // are distinct and the projection is exactly full.
  for (int i = 0; i < 2000; i++)
    ASSERT_TRUE(full.CompactMetric(fx::MetricItem("stress", i % 100, "score", Minute(i))).ok());
  // The record is still taken without an error, because it only adds to a sum and is not yet a
  // measurement. The failure comes at Finish, where its total would be number 2001.
  ASSERT_TRUE(full.AppleRecord(fx::RecordItem("HKQuantityTypeIdentifierStepCount", 700, "count",
                                              "2024-03-05T08:00:00Z", nullptr))
                  .ok());
  EXPECT_EQ(ErrorOf(full.Finish()), kLimit);

  // Sources are told apart up to a bound; one more fails the read.
  auto many = Projector();
  // The names differ while metric and date stay the same, so only the number of distinct sources
  // grows. Holding one sum per source is what needs a bound.
  for (int i = 0; i < kHealthSourceLimit; i++) {
    Json r = fx::RecordItem("HKQuantityTypeIdentifierStepCount", 1, "count", "2024-03-05T08:00:00Z", nullptr);
    r["sourceName"] = "app " + std::to_string(i);
    ASSERT_EQ(ErrorOf(many.AppleRecord(r)), "ok") << i;
  }
  Json one_more = fx::RecordItem("HKQuantityTypeIdentifierStepCount", 1, "count", "2024-03-05T08:00:00Z", nullptr);
  one_more["sourceName"] = "app " + std::to_string(kHealthSourceLimit);
  // The error comes from the record itself and not from Finish, since a new source has to be
  // entered as soon as it is seen.
  EXPECT_EQ(ErrorOf(many.AppleRecord(one_more)), kLimit);
}

// ---- workouts ----

TEST(HealthWorkouts, CompactWorkoutRules) {
  const char* at = "2024-03-01T07:00:00Z";
  // The ranges include both ends: minutes from 0.01 to 1440, energy up to 20000. Distance and
  // energy may be missing or null, but when given they must be numbers within range, or the whole
  // workout is rejected. Kinds are a fixed lower-case list, and an unknown one is refused here,
  // whereas the XML form maps it to "other".
  struct Case {
    const char* name;
    Json item;
    bool admitted;
  } cases[] = {
      {"full", fx::WorkoutItem("running", at, 30, 5, 300), true},
      {"no distance or energy", fx::WorkoutItem("yoga", at, 60), true},
      {"distance as text", fx::WorkoutItem("cycling", at, 60, "20.5"), true},
      {"shortest", fx::WorkoutItem("walking", at, 0.01), true},
      {"too short", fx::WorkoutItem("walking", at, 0.005), false},
      {"a whole day", fx::WorkoutItem("other", at, 1440), true},
      {"too long", fx::WorkoutItem("other", at, 1440.1), false},
      {"negative distance", fx::WorkoutItem("running", at, 30, -1), false},
      {"distance too far", fx::WorkoutItem("running", at, 30, 1000.5), false},
      {"energy at its maximum", fx::WorkoutItem("swimming", at, 30, nullptr, 20000), true},
      {"energy too high", fx::WorkoutItem("swimming", at, 30, nullptr, 20001), false},
      {"energy not a number", fx::WorkoutItem("swimming", at, 30, nullptr, true), false},
      {"unknown kind", fx::WorkoutItem("hiking", at, 30), false},
      {"kind in other case", fx::WorkoutItem("Running", at, 30), false},
      {"not a time", fx::WorkoutItem("running", "today", 30), false},
      {"minutes missing", Json{{"kind", "strength"}, {"startedAt", at}}, false},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    // As with measurements, a rejected workout is counted and the call still succeeds.
    ASSERT_EQ(ErrorOf(p.CompactWorkout(c.item)), "ok") << c.name;
    EXPECT_EQ(p.projection().workouts.size(), c.admitted ? 1u : 0u) << c.name;
    EXPECT_EQ(p.projection().rejected_count, c.admitted ? 0 : 1) << c.name;
  }
  // Outside the window a workout is dropped before its distance is judged.
  auto p = Projector();
  // The distance of -1 would be a rejection if it were judged. The zero count shows that the
  // window is checked first.
  ASSERT_TRUE(p.CompactWorkout(fx::WorkoutItem("running", "2023-01-01T07:00:00Z", 30, -1)).ok());
  EXPECT_TRUE(p.projection().workouts.empty());
  EXPECT_EQ(p.projection().rejected_count, 0);
}

TEST(HealthWorkouts, RecordFormAndIdentity) {
  auto p = Projector();
  ASSERT_TRUE(p.CompactWorkout(fx::WorkoutItem("running", "2024-03-01T08:00:00+01:00", 30, 5)).ok());
  ASSERT_TRUE(p.CompactWorkout(fx::WorkoutItem("running", "2024-03-01T07:00:00Z", 30, 5.0, nullptr)).ok());
  ASSERT_EQ(p.projection().workouts.size(), 1u);
  EXPECT_EQ(p.projection().duplicates_ignored, 1);
  // The hashed array holds source, kind, start, minutes, distance, energy and the sets. An absent
  // energy keeps its place as null and the empty sets list stays as [], so the positions do not
  // shift.
  std::string identity = Sha256Hex(R"(["apple_health","running","2024-03-01T07:00:00.000Z",30,5,null,[]])");
  // Absent values appear as null and the sets as an empty list, so a reader of this JSON finds the
  // same members in a workout with or without them.
  EXPECT_EQ(json::Marshal(p.projection().workouts[0]),
            R"({"title":"Apple Health running","kind":"running","startedAt":"2024-03-01T07:00:00.000Z","minutes":30,)"
            R"("distanceKm":5,"energyKcal":null,"sets":[],"source":"apple_health","externalId":")" +
                identity + R"(","graphVisible":false})");

  // The title begins with the readable form of the source label: apple_health gives "Apple
  // Health", garmin gives "Garmin".
  auto g = Projector("garmin");
  ASSERT_TRUE(g.CompactWorkout(fx::WorkoutItem("strength", "2024-03-01T07:00:00Z", 45)).ok());
  EXPECT_EQ(g.projection().workouts[0].title, "Garmin strength");
}

// XML workouts are read more leniently than compact ones: an unknown activity becomes "other", and
// a distance or energy that cannot be used is left empty while the workout stays.
TEST(HealthWorkouts, XmlWorkoutKindsDistancesAndEnergy) {
  const char* start = "2024-03-01 07:00:00 +0000";
  const char* end = "2024-03-01 07:45:30 +0000";
  // Worked values: 3 mi x 1.609344 = 4.828032 km and 1255.2 kJ / 4.184 = 300 kcal. Yards and
  // joules give nothing, nor does a distance of "far" or an energy without a unit. Both strength
  // activities share one kind.
  struct Case {
    const char* activity;
    const char* distance;
    const char* distance_unit;
    const char* energy;
    const char* energy_unit;
    const char* kind;
    std::optional<double> km, kcal;
  } cases[] = {
      {"HKWorkoutActivityTypeRunning", "5", "km", "300", "kcal", "running", 5, 300},
      {"HKWorkoutActivityTypeWalking", "5000", "m", "300", "Cal", "walking", 5, 300},
      {"HKWorkoutActivityTypeCycling", "3", "mi", "1255.2", "kJ", "cycling", 4.828032, 300},
      {"HKWorkoutActivityTypeSwimming", "800", "yd", "300", "J", "swimming", std::nullopt, std::nullopt},
      {"HKWorkoutActivityTypeTraditionalStrengthTraining", "", "", "", "", "strength", std::nullopt, std::nullopt},
      {"HKWorkoutActivityTypeFunctionalStrengthTraining", "far", "km", "300", "", "strength", std::nullopt,
       std::nullopt},
      {"HKWorkoutActivityTypeYoga", "", "", "120", "kcal", "yoga", std::nullopt, 120},
      {"HKWorkoutActivityTypeHiking", "12", "km", "", "", "other", 12, std::nullopt},
      {"Running", "", "", "", "", "other", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fx::AppleExport e;
    std::string doc = e.Begin().Workout(c.activity, start, end, c.distance, c.distance_unit, c.energy, c.energy_unit).End();
    auto p = Projector();
    ASSERT_EQ(ErrorOf(Xml(p, doc)), "ok") << c.activity;
    ASSERT_EQ(p.projection().workouts.size(), 1u) << c.activity;
    const auto& w = p.projection().workouts[0];
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(w.title, std::string("Apple Health ") + c.kind);
    EXPECT_EQ(w.started_at, "2024-03-01T07:00:00.000Z");
    // Minutes are the end minus the start and keep their fraction: 07:00:00 to 07:45:30 is 45.5.
    EXPECT_DOUBLE_EQ(w.minutes, 45.5);
    EXPECT_EQ(w.distance_km.has_value(), c.km.has_value()) << c.activity;
    // Presence was compared just above. This guard only keeps the dereference valid when that
    // check has failed and the test goes on.
    if (c.km && w.distance_km) {
      EXPECT_NEAR(*w.distance_km, *c.km, 1e-9);
    }
    EXPECT_EQ(w.energy_kcal.has_value(), c.kcal.has_value()) << c.activity;
    if (c.kcal && w.energy_kcal) {
      EXPECT_NEAR(*w.energy_kcal, *c.kcal, 1e-9);
    }
  }
  // Dates that are not times reject the workout; one that ends before it
  // starts has negative minutes and is rejected by the workout rules.
  auto p = Projector();
  fx::AppleExport e;
  // The second workout has its dates swapped, which gives -45.5 minutes, below the shortest length
  // allowed.
  std::string doc = e.Begin()
                        .Workout("HKWorkoutActivityTypeRunning", "soon", end)
                        .Workout("HKWorkoutActivityTypeRunning", end, start)
                        .End();
  ASSERT_EQ(ErrorOf(Xml(p, doc)), "ok");
  EXPECT_TRUE(p.projection().workouts.empty());
  EXPECT_EQ(p.projection().rejected_count, 2);
}

// In these exports the totals stand in child elements of the workout, so a workout can be
// completed only once its children have been read. Its own attributes take precedence where they
// are present.
TEST(HealthWorkouts, Ios16WorkoutsTakeTheirTotalsFromTheirStatistics) {
  const char* start = "2024-03-05 18:05:00 -0800";
  const char* end = "2024-03-05 18:47:30 -0800";
  const std::string walking = "HKQuantityTypeIdentifierDistanceWalkingRunning";
  const std::string energy = "HKQuantityTypeIdentifierActiveEnergyBurned";
  using St = fx::AppleExport::Statistic;
  // Statistics are the workout's direct children; activities hold the parts of a multisport
  // workout with statistics of their own. In the last row only the direct ones count: 40 km and
  // 1400 kcal, with neither the swim's 1500 m nor the 800 kcal of a part added or taken instead.
  // Distances are accepted from walking, cycling and swimming types; a step count is not a
  // distance.
  struct Case {
    const char* name;
    const char* activity;
    std::vector<St> statistics;
    std::vector<std::vector<St>> activities;
    std::optional<double> km, kcal;
  } cases[] = {
      {"a run", "HKWorkoutActivityTypeRunning", {{energy, "498.2", "Cal"}, {walking, "7.31", "km"}}, {}, 7.31, 498.2},
      {"in miles and kilojoules", "HKWorkoutActivityTypeWalking", {{walking, "2", "mi"}, {energy, "1255.2", "kJ"}}, {},
       3.218688, 300},
      {"in metres and kilocalories", "HKWorkoutActivityTypeWalking", {{walking, "3500", "m"}, {energy, "210", "kcal"}},
       {}, 3.5, 210},
      {"a ride", "HKWorkoutActivityTypeCycling",
       {{"HKQuantityTypeIdentifierDistanceCycling", "21.4", "km"}, {energy, "520", "Cal"}}, {}, 21.4, 520},
      {"a swim in yards keeps no distance", "HKWorkoutActivityTypeSwimming",
       {{"HKQuantityTypeIdentifierDistanceSwimming", "1650", "yd"}, {energy, "310", "Cal"}}, {}, std::nullopt, 310},
      {"a swim in metres", "HKWorkoutActivityTypeSwimming",
       {{"HKQuantityTypeIdentifierDistanceSwimming", "1500", "m"}}, {}, 1.5, std::nullopt},
      {"strength: energy only", "HKWorkoutActivityTypeTraditionalStrengthTraining", {{energy, "260", "Cal"}}, {},
       std::nullopt, 260},
      {"steps are not a distance", "HKWorkoutActivityTypeWalking",
       {{"HKQuantityTypeIdentifierStepCount", "4200", "count"}}, {}, std::nullopt, std::nullopt},
      {"basal energy is not active energy", "HKWorkoutActivityTypeYoga", {}, {}, std::nullopt, std::nullopt},
      // A swim, ride and run: each activity carries its own part; the
      // workout's own statistics are the totals.
      {"multisport totals, not one leg", "HKWorkoutActivityTypeSwimBikeRun",
       {{energy, "1400", "Cal"}, {"HKQuantityTypeIdentifierDistanceCycling", "40", "km"}},
       {{{"HKQuantityTypeIdentifierDistanceSwimming", "1500", "m"}, {energy, "300", "Cal"}},
        {{"HKQuantityTypeIdentifierDistanceCycling", "40", "km"}, {energy, "800", "Cal"}}},
       40, 1400},
  };
  for (const auto& c : cases) {
    fx::AppleExport e;
    std::string doc = e.Begin("2024-03-10 09:00:00 +0000", fx::kIos16Doctype)
                          .Workout16(c.activity, start, end, c.statistics, c.activities)
                          .End();
    auto p = Projector();
    ASSERT_EQ(ErrorOf(Xml(p, doc)), "ok") << c.name;
    ASSERT_EQ(p.projection().workouts.size(), 1u) << c.name;
    const auto& w = p.projection().workouts[0];
    // 18:05 at -0800 on 5 March is 02:05 UTC on 6 March, so the date changes with the conversion.
    // The workout lasts 42 minutes and 30 seconds.
    EXPECT_EQ(w.started_at, "2024-03-06T02:05:00.000Z") << c.name;
    EXPECT_DOUBLE_EQ(w.minutes, 42.5) << c.name;
    EXPECT_EQ(w.distance_km.has_value(), c.km.has_value()) << c.name;
    if (c.km && w.distance_km) {
      EXPECT_NEAR(*w.distance_km, *c.km, 1e-9) << c.name;
    }
    EXPECT_EQ(w.energy_kcal.has_value(), c.kcal.has_value()) << c.name;
    if (c.kcal && w.energy_kcal) {
      EXPECT_NEAR(*w.energy_kcal, *c.kcal, 1e-9) << c.name;
    }
  }

  // Totals the workout states itself win over its statistics, even when
  // their unit is one that gives nothing.
  std::string doc = Doc(
      "<Workout workoutActivityType=\"HKWorkoutActivityTypeRunning\" totalDistance=\"5\" totalDistanceUnit=\"km\" "
      "totalEnergyBurned=\"800\" totalEnergyBurnedUnit=\"J\" startDate=\"2024-03-05T18:00:00Z\" "
      "endDate=\"2024-03-05T18:30:00Z\">\n"
      " <WorkoutStatistics type=\"HKQuantityTypeIdentifierDistanceWalkingRunning\" sum=\"6\" unit=\"km\"/>\n"
      " <WorkoutStatistics type=\"HKQuantityTypeIdentifierActiveEnergyBurned\" sum=\"300\" unit=\"kcal\"/>\n"
      "</Workout>\n");
  auto p = Projector();
  ASSERT_EQ(ErrorOf(Xml(p, doc)), "ok");
  ASSERT_EQ(p.projection().workouts.size(), 1u);
  EXPECT_EQ(p.projection().workouts[0].distance_km, 5);
  // 800 J is stated but gives no energy, and the 300 kcal of the statistics is not used in its
  // place. The distance above is likewise 5 and not 6.
  EXPECT_EQ(p.projection().workouts[0].energy_kcal, std::nullopt);
}

// ---- sleep ----

Json SleepItem(const Json& value, const std::string& start, const std::string& end) {
  // The unit is null, which would reject a quantity record. Sleep is judged by its category value
  // and its two dates, so it needs none.
  return fx::RecordItem("HKCategoryTypeIdentifierSleepAnalysis", value, nullptr, start, end);
}

TEST(HealthSleep, AsleepValuesAndIntervalRules) {
  // Asleep values are accepted by name, letter case included, or by number. The number 3.0 equals
  // 3 and passes, but the text "3.0" does not. An interval must end after it starts and may last
  // 24 hours at most: exactly 24 hours passes, one second more does not.
  struct Case {
    Json value;
    const char* start;
    const char* end;
    bool kept;
  } cases[] = {
      {"HKCategoryValueSleepAnalysisAsleepCore", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {"HKCategoryValueSleepAnalysisAsleepDeep", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {"HKCategoryValueSleepAnalysisAsleepREM", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {"HKCategoryValueSleepAnalysisAsleepUnspecified", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      // iOS 15 and earlier: one value for any sleep.
      {"HKCategoryValueSleepAnalysisAsleep", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {"HKCategoryValueSleepAnalysisasleep", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", false},
      {1, "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {3, "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {3.0, "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {"5", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", true},
      {"3.0", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", false},
      {0, "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", false},  // in bed
      {2, "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", false},  // awake
      {"HKCategoryValueSleepAnalysisInBed", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", false},
      {"HKCategoryValueSleepAnalysisAwake", "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", false},
      {nullptr, "2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z", false},
      {"HKCategoryValueSleepAnalysisAsleepCore", "2024-03-01T06:00:00Z", "2024-03-02T06:00:00Z", true},   // 24 h
      {"HKCategoryValueSleepAnalysisAsleepCore", "2024-03-01T06:00:00Z", "2024-03-02T06:00:01Z", false},  // and 1 s
      {"HKCategoryValueSleepAnalysisAsleepCore", "2024-03-02T06:00:00Z", "2024-03-02T06:00:00Z", false},  // empty
      {"HKCategoryValueSleepAnalysisAsleepCore", "2024-03-02T06:00:00Z", "2024-03-01T23:00:00Z", false},  // reversed
      {"HKCategoryValueSleepAnalysisAsleepCore", "tonight", "2024-03-02T06:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    ASSERT_TRUE(p.AppleRecord(SleepItem(c.value, c.start, c.end)).ok());
    EXPECT_EQ(p.projection().rejected_count, c.kept ? 0 : 1) << c.value.dump() << " " << c.start;
    EXPECT_TRUE(p.projection().measurements.empty());  // sleep becomes totals only at the end
    // Sleep is held as intervals until this call, so rejections can be counted before it but
    // totals can only be seen after it.
    Status fin = p.Finish();
    if (!c.kept) {
      EXPECT_EQ(ErrorOf(fin), kInvalid);
      continue;
    }
    ASSERT_EQ(ErrorOf(fin), "ok") << c.value.dump();
    ASSERT_EQ(p.projection().measurements.size(), 1u);
    EXPECT_EQ(p.projection().measurements[0].metric, "sleep_minutes");
    EXPECT_EQ(p.projection().measurements[0].period, "daily_total");
    EXPECT_EQ(p.projection().measurements[0].unit, "min");
    // Each kept interval ends on 2 March, whatever its start, and the total is stamped at noon of
    // the date of the end.
    EXPECT_EQ(p.projection().measurements[0].observed_at, "2024-03-02T12:00:00.000Z");
  }
}

// Intervals that overlap or touch become one, so time covered twice counts once. What is left is
// summed by the UTC date on which each merged interval ends.
TEST(HealthSleep, IntervalsMergeIntoDailyTotalsByTheDateOfTheirEnd) {
  struct Interval {
    const char* start;
    const char* end;
  };
  struct Total {
    const char* observed;
    double minutes;
  };
  // 23:00-02:00 and 01:30-06:00 merge to 23:00-06:00, 420 minutes. A nap apart adds its own 20.5
  // for 440.5. The chain from 00:00 to 10:00 the next day is 34 hours, 2040 minutes on one date,
  // and is rejected once. The interval that begins at 06:00 on the first day of the window is cut
  // to 12:00-14:00, 120 minutes.
  struct Case {
    const char* name;
    std::vector<Interval> intervals;
    std::vector<Total> totals;
    int rejected = 0;
  } cases[] = {
      {"overlapping", {{"2024-03-01T23:00:00Z", "2024-03-02T02:00:00Z"}, {"2024-03-02T01:30:00Z", "2024-03-02T06:00:00Z"}},
       {{"2024-03-02T12:00:00.000Z", 420}}},
      {"given in reverse", {{"2024-03-02T01:30:00Z", "2024-03-02T06:00:00Z"}, {"2024-03-01T23:00:00Z", "2024-03-02T02:00:00Z"}},
       {{"2024-03-02T12:00:00.000Z", 420}}},
      {"touching", {{"2024-03-01T22:00:00Z", "2024-03-01T23:00:00Z"}, {"2024-03-01T23:00:00Z", "2024-03-02T01:00:00Z"}},
       {{"2024-03-02T12:00:00.000Z", 180}}},
      {"contained", {{"2024-03-01T22:00:00Z", "2024-03-02T06:00:00Z"}, {"2024-03-02T01:00:00Z", "2024-03-02T02:00:00Z"}},
       {{"2024-03-02T12:00:00.000Z", 480}}},
      {"a nap apart", {{"2024-03-01T23:00:00Z", "2024-03-02T06:00:00Z"}, {"2024-03-02T13:00:00Z", "2024-03-02T13:20:30Z"}},
       {{"2024-03-02T12:00:00.000Z", 440.5}}},
      {"two nights",
       {{"2024-03-01T23:00:00+01:00", "2024-03-02T06:00:00+01:00"}, {"2024-03-02T23:00:00Z", "2024-03-03T07:00:00Z"}},
       {{"2024-03-02T12:00:00.000Z", 420}, {"2024-03-03T12:00:00.000Z", 480}}},
      // A chain longer than a day is one total above 1440 minutes: rejected.
      {"chain over a day", {{"2024-03-01T00:00:00Z", "2024-03-01T20:00:00Z"}, {"2024-03-01T19:00:00Z", "2024-03-02T10:00:00Z"}},
       {}, 1},
      // A start before the window is moved to it; the noon of that day is the window's start.
      {"clipped at the window", {{"2024-02-11T06:00:00Z", "2024-02-11T14:00:00Z"}}, {{"2024-02-11T12:00:00.000Z", 120}}},
      // An end outside the window drops the interval.
      {"ends after the window", {{"2024-03-10T06:00:00Z", "2024-03-10T12:00:01Z"}}, {}},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    // Some rows end without a sleep total, and Finish fails when nothing was admitted. This one
    // measurement keeps it successful, so those rows can be checked as well.
    ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", 1, "count", "2024-03-05T10:00:00Z")).ok());
    for (const auto& iv : c.intervals)
      ASSERT_TRUE(p.AppleRecord(SleepItem("HKCategoryValueSleepAnalysisAsleepCore", iv.start, iv.end)).ok());
    ASSERT_EQ(ErrorOf(p.Finish()), "ok") << c.name;
    const auto& ms = p.projection().measurements;
    // The one is the steps item above. The index i + 1 below depends on it being in first place.
    ASSERT_EQ(ms.size(), 1 + c.totals.size()) << c.name;
    EXPECT_EQ(ms[0].metric, "steps");  // totals come after everything else
    for (size_t i = 0; i < c.totals.size(); i++) {
      EXPECT_EQ(ms[i + 1].observed_at, c.totals[i].observed) << c.name;
      EXPECT_DOUBLE_EQ(ms[i + 1].value, c.totals[i].minutes) << c.name;
    }
    // A dropped interval, such as one that ends after the window, is not a rejection. Only the
    // chain row expects one.
    EXPECT_EQ(p.projection().rejected_count, c.rejected) << c.name;
  }
}

TEST(HealthSleep, DayWhoseNoonIsAfterTheWindowHasNoTotalYet) {
  // Read at 09:00 UTC: last night's sleep ends today, whose noon is still ahead.
  auto p = Projector("apple_health", *Time::Parse("2024-03-10T09:00:00Z"));
  // This night ends on 10 March, whose noon lies after the window's end at 09:00. A total stamped
  // at that noon would be outside the window.
  ASSERT_TRUE(p.AppleRecord(SleepItem(4, "2024-03-09T23:00:00Z", "2024-03-10T06:00:00Z")).ok());
  ASSERT_TRUE(p.AppleRecord(SleepItem(4, "2024-03-08T23:00:00Z", "2024-03-09T06:00:00Z")).ok());
  ASSERT_EQ(ErrorOf(p.Finish()), "ok");
  ASSERT_EQ(p.projection().measurements.size(), 1u);
  EXPECT_EQ(p.projection().measurements[0].observed_at, "2024-03-09T12:00:00.000Z");
  // The night held back is not counted as rejected either: there was nothing wrong with its
  // record.
  EXPECT_EQ(p.projection().rejected_count, 0);
}

TEST(HealthSleep, StageRecordsMergeAsTheyArriveSoTheLimitCountsNights) {
  // Nearly three months of nights as iOS 16 writes them, 24 stage records a
  // night and in no particular order within it: more than 2000 records, 85
  // merged nights.
  auto p = Projector("apple_health", kNow, 90);
  const char* stages[] = {"HKCategoryValueSleepAnalysisAsleepCore", "HKCategoryValueSleepAnalysisAsleepDeep",
                          "HKCategoryValueSleepAnalysisAsleepREM"};
  int records = 0;
  for (int night = 1; night <= 85; night++) {
    // Each night is 24 stages of 20 minutes starting at 06:00 UTC, so it ends at 14:00 on the same
    // date. Night 85 starts on 16 December, still inside the 90 days.
    Time bed = *Time::Parse("2024-03-10T06:00:00Z");
    bed = bed.Add(-static_cast<int64_t>(night) * 24 * kHour);
    for (int k = 0; k < 24; k++) {
      // 7 and 24 share no factor, so k x 7 modulo 24 visits each stage exactly once: 0, 7, 14, 21,
      // 4 and so on. Early pieces stand apart and are joined later, when the stages between them
      // arrive.
      int i = (k * 7) % 24;  // a stable shuffle of the night's stages
      Time from = bed.Add(static_cast<int64_t>(i) * 20 * kMinute);
      ASSERT_EQ(ErrorOf(p.AppleRecord(SleepItem(stages[i % 3], from.Format(), from.Add(20 * kMinute).Format()))), "ok");
      records++;
    }
  }
  // 85 x 24 is 2040. The check keeps the test meaningful: with 2000 records or fewer, a limit on
  // raw records would go unnoticed.
  ASSERT_GT(records, 2000);
  ASSERT_EQ(ErrorOf(p.Finish()), "ok");
  ASSERT_EQ(p.projection().measurements.size(), 85u);
  // 24 x 20 minutes is 480. A stage lost or counted twice while the pieces were joined would show
  // here.
  for (const auto& m : p.projection().measurements) EXPECT_DOUBLE_EQ(m.value, 480) << m.observed_at;
  EXPECT_EQ(p.projection().rejected_count, 0);
}

// ---- limits ----

TEST(HealthLimits, AdmittedItemsDuplicatesAndSleepIntervalsStopAt2000) {
  {
    auto p = Projector();
    // Time and value both differ from item to item, so these are 1999 separate identities.
    for (int i = 0; i < 1999; i++) ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", i, "count", Minute(i))).ok());
    // Measurements and workouts share one limit: 1999 + 1 fills it.
    ASSERT_TRUE(p.CompactWorkout(fx::WorkoutItem("running", Minute(0), 30)).ok());  // number 2000
    // A duplicate is still only a duplicate; a new item is one too many.
    ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", 0, "count", Minute(0))).ok());
    // Value 1 was given at Minute(1), not at Minute(0), so this is a new identity and not a
    // duplicate.
    EXPECT_EQ(ErrorOf(p.CompactMetric(fx::MetricItem("steps", 1, "count", Minute(0)))), kLimit);
    EXPECT_EQ(ErrorOf(p.CompactWorkout(fx::WorkoutItem("running", Minute(1), 30))), kLimit);
  }
  {
    auto p = Projector();
    Json item = fx::MetricItem("steps", 7, "count", Minute(0));
    // The first item is admitted and the other 2000 are duplicates, which is as many as may be
    // counted.
    for (int i = 0; i < 2001; i++) ASSERT_TRUE(p.CompactMetric(item).ok());
    EXPECT_EQ(p.projection().duplicates_ignored, 2000);
    // Duplicates have a bound of their own: here the projection holds a single measurement, and
    // duplicate 2001 still fails the read.
    EXPECT_EQ(ErrorOf(p.CompactMetric(item)), kLimit);
  }
  {
    // 2000 separate intervals are kept; the one that would be a 2001st
    // merged interval fails the read, one that joins a kept one does not.
    auto p = Projector();
    // Each interval lasts a minute with a minute free before the next: 11:58-11:59, then
    // 11:56-11:57. Touching ones would merge and the count would not reach 2000.
    for (int i = 0; i < 2000; i++)
      ASSERT_TRUE(p.AppleRecord(SleepItem(3, Minute(2 * i + 1), Minute(2 * i))).ok());
    // 11:58 to 11:59:30 overlaps the latest kept interval and only lengthens it, so the number of
    // intervals stays at 2000.
    ASSERT_EQ(ErrorOf(p.AppleRecord(SleepItem(3, Minute(1), kNow.Add(-30 * kSecond).Format()))), "ok");
    // The kept intervals reach back to Minute(3999), so this one touches none of them and would be
    // a new one.
    EXPECT_EQ(ErrorOf(p.AppleRecord(SleepItem(3, Minute(5000), Minute(4999)))), kLimit);
  }
  {
    // Rejections are counted up to 2000 and never fail the read.
    auto p = Projector();
    for (int i = 0; i < 2500; i++) ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", -1, "count", Minute(0))).ok());
    // The count stops at 2000 although 2500 items were rejected, so a reader should take 2000 as
    // "at least 2000".
    EXPECT_EQ(p.projection().rejected_count, 2000);
  }
  {
    // The same limit through an export: sample 2001 fails the walk.
    std::string body;
    // Resting heart rate is used because it is admitted while the walk runs. Steps would be summed
    // into one total per date and would not reach the limit.
    for (int i = 0; i < 2001; i++)
      body += XmlRecord("HKQuantityTypeIdentifierRestingHeartRate", "count/min", std::to_string(i % 200), Minute(i),
                        Minute(i));
    auto p = Projector();
    EXPECT_EQ(ErrorOf(Xml(p, Doc(body))), kLimit);
    // What was admitted before the failure is still in the projection, so the error has to be
    // checked before the contents are used.
    EXPECT_EQ(p.projection().measurements.size(), 2000u);
  }
}

TEST(HealthLimits, CompactDocumentOfMoreThan2000ItemsIsRefusedBeforeAnyIsRead) {
  Json item = fx::MetricItem("steps", 7, "count", Minute(0));
  Json record = fx::RecordItem("HKQuantityTypeIdentifierStepCount", 7, "count", Minute(0), nullptr);
  Json metrics = Json::array(), workouts = Json::array(), records = Json::array();
  // The three lists are counted together: 1000 + 500 + 500 is exactly 2000 and accepted.
  // Duplicates and null entries count as well, because the size is judged before the items are.
  for (int i = 0; i < 1000; i++) metrics.push_back(item);
  for (int i = 0; i < 500; i++) workouts.push_back(nullptr);
  for (int i = 0; i < 500; i++) records.push_back(record);
  auto ok = Projector();
  ASSERT_EQ(ErrorOf(ok.CompactJSON(fx::Compact(metrics, workouts, records))), "ok");
  EXPECT_EQ(ok.projection().measurements.size(), 1u);
  // One of the 1000 equal metrics is kept. The 500 null workouts account for the rejections.
  EXPECT_EQ(ok.projection().duplicates_ignored, 999);
  EXPECT_EQ(ok.projection().rejected_count, 500);
  // The records become their date's total at the end.
  ASSERT_EQ(ErrorOf(ok.Finish()), "ok");
  ASSERT_EQ(ok.projection().measurements.size(), 2u);
  // 500 records of 7 steps, all without a source and on one date, give 3500.
  EXPECT_EQ(ok.projection().measurements[1].value, 3500);
  EXPECT_EQ(ok.projection().measurements[1].period, "daily_total");

  records.push_back(record);
  auto p = Projector();
  // The verdict is the one for an invalid document and not the limit error, which belongs to items
  // that were actually read. The empty projection shows that reading had not begun.
  EXPECT_EQ(ErrorOf(p.CompactJSON(fx::Compact(metrics, workouts, records))), kInvalid);
  EXPECT_TRUE(p.projection().measurements.empty());
}

TEST(HealthLimits, FinishFailsWhenNothingWasAdmitted) {
  auto empty = Projector();
  EXPECT_EQ(ErrorOf(empty.Finish()), kInvalid);

  // Every record lies before the window.
  fx::AppleExport e;
  std::string doc = e.Begin()
                        .Record("HKQuantityTypeIdentifierStepCount", "count", "100", "2023-01-01 07:00:00 +0000",
                                "2023-01-01 07:10:00 +0000")
                        .Sleep("HKCategoryValueSleepAnalysisAsleepCore", "2023-01-01 23:00:00 +0000",
                               "2023-01-02 06:00:00 +0000")
                        .End();
  auto p = Projector();
  // The walk itself succeeds, since a well-formed export without usable records is not malformed.
  // Whether anything came of it is decided by Finish.
  ASSERT_EQ(ErrorOf(Xml(p, doc)), "ok");
  EXPECT_EQ(ErrorOf(p.Finish()), kInvalid);
  // A caller can tell this case from bad records: nothing was rejected, the records were just
  // outside the window.
  EXPECT_EQ(p.projection().rejected_count, 0);
}

// ---- compact JSON documents ----

TEST(HealthCompactJSON, DocumentShapes) {
  Json good = fx::MetricItem("steps", 5, "count", "2024-03-01T10:00:00Z");
  // A list that is missing or null is empty, and a null entry counts as rejected. A list of
  // another type, or an entry that is neither an object nor null, fails the document. Unknown
  // members are ignored. The text must hold one object and nothing after it, in valid UTF-8, with
  // numbers that fit a double.
  struct Case {
    std::string doc;
    const char* want;
    int rejected = 0;
    size_t admitted = 0;
  } cases[] = {
      {"{}", "ok"},
      {R"({"metrics":null,"workouts":null,"records":null})", "ok"},
      {R"({"metrics":[null],"workouts":[null],"records":[null]})", "ok", 3},
      {Json{{"metrics", Json::array({good})}, {"other", {1, 2}}, {"device", "x"}}.dump(), "ok", 0, 1},
      {"  \n" + Json{{"metrics", Json::array({good})}}.dump() + "\n", "ok", 0, 1},
      {R"({"metrics":{}})", kInvalid},
      {R"({"metrics":"steps"})", kInvalid},
      {R"({"metrics":[1]})", kInvalid},
      {R"({"workouts":[[]]})", kInvalid},
      {R"({"records":["x"]})", kInvalid},
      {"[]", kInvalid},
      {"null", kInvalid},
      {R"("metrics")", kInvalid},
      {"", kInvalid},
      {R"({"metrics":[]} {})", kInvalid},
      {R"({"metrics":[)", kInvalid},
      {R"({"metrics":[{"value":1e400}]})", kInvalid},
      {"{\"metrics\":[{\"metric\":\"st\xff\"}]}", kInvalid},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    // Finish is not called here: documents such as {} are well formed, but would then fail for
    // having admitted nothing.
    EXPECT_EQ(ErrorOf(p.CompactJSON(c.doc)), c.want) << c.doc;
    EXPECT_EQ(p.projection().rejected_count, c.rejected) << c.doc;
    EXPECT_EQ(p.projection().measurements.size(), c.admitted) << c.doc;
  }
}

// The order is metrics, workouts, records. Items read before an error stay in the projection, so
// the counts afterwards show how far the reading went.
TEST(HealthCompactJSON, ListsAreReadInOrderAndTheFirstErrorStops) {
  // With 1000 items already admitted, the metrics of the document fill the
  // projection, its second workout fails and its records are never read.
  auto p = Projector();
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(p.CompactMetric(fx::MetricItem("steps", i, "count", Minute(i))).ok());
  Json metrics = Json::array();
  // These 999 bring the total to 1999. The first workout takes place 2000 and the second one
  // fails.
  for (int i = 1000; i < 1999; i++) metrics.push_back(fx::MetricItem("steps", i, "count", Minute(i)));
  Json workouts = Json::array({fx::WorkoutItem("running", Minute(0), 30), fx::WorkoutItem("running", Minute(1), 30)});
  // A negative step count would raise the rejected count if it were read. That count stays at zero
  // below, which shows the records were not reached.
  Json records = Json::array({fx::RecordItem("HKQuantityTypeIdentifierStepCount", -1, "count", Minute(0), nullptr)});
  EXPECT_EQ(ErrorOf(p.CompactJSON(fx::Compact(metrics, workouts, records))), kLimit);
  EXPECT_EQ(p.projection().workouts.size(), 1u);
  EXPECT_EQ(p.projection().rejected_count, 0);
}

// ---- the XML walk ----

TEST(HealthXml, RefusalsAndStructure) {
  const std::string apple = fx::Prolog(fx::kAppleDoctype) + fx::kOneRecord;
  // Entity, notation and external declarations are refused, while predefined and character
  // references pass. The root must be HealthData, with or without a prefix. Depth may reach 32.
  // The 4096-byte attribute limit holds for elements directly below the root, ignored ones too,
  // but not for the root or for deeper elements. The text with a NUL gives its length, 35, because
  // the literal would otherwise end at that byte.
  struct Case {
    const char* name;
    std::string doc;
    const char* want;
  } cases[] = {
      {"Apple document type", apple, "ok"},
      {"no declaration", fx::kOneRecord, "ok"},
      {"prefixed root", "<hk:HealthData xmlns:hk=\"urn:x\"><hk:Record/></hk:HealthData>", "ok"},
      {"billion laughs", fx::BillionLaughs(), kInvalid},
      {"external document type", fx::ExternalDoctype(), kInvalid},
      {"public document type", fx::PublicDoctype(), kInvalid},
      {"external entity", fx::ExternalEntity(), kInvalid},
      {"internal entity", fx::Prolog("<!DOCTYPE HealthData [<!ENTITY x \"1\">]>") + fx::kOneRecord, kInvalid},
      {"parameter entity", fx::ParameterEntity(), kInvalid},
      {"parameter reference", fx::ParameterReference(false), kInvalid},
      {"parameter reference, standalone, then an undeclared entity",
       "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE HealthData [ %p; ]><HealthData>&x;</HealthData>", kInvalid},
      {"notation", fx::Prolog("<!DOCTYPE HealthData [<!NOTATION n SYSTEM \"x\">]>") + fx::kOneRecord, kInvalid},
      {"undeclared entity in text", "<HealthData>&nbsp;</HealthData>", kInvalid},
      {"undeclared entity in an attribute", "<HealthData><Record type=\"&t;\"/></HealthData>", kInvalid},
      {"predefined and character references", "<HealthData a=\"&lt;&#65;\">&amp;&#x42;</HealthData>", "ok"},
      {"iOS 16 document type", fx::Prolog(fx::kIos16Doctype) + fx::kOneRecord, "ok"},
      {"document type without a subset", fx::Prolog("<!DOCTYPE HealthData>") + fx::kOneRecord, "ok"},
      {"document type without a name", fx::Prolog("<!DOCTYPE [ ]>") + fx::kOneRecord, kInvalid},
      {"document type with two names", fx::Prolog("<!DOCTYPE HealthData Other>") + fx::kOneRecord, kInvalid},
      {"the end of the subset inside a comment",
       fx::Prolog("<!DOCTYPE HealthData [\n<!-- ]> -->\n<!ELEMENT a EMPTY>\n]>") + fx::kOneRecord, "ok"},
      {"an entity named in a comment of the subset",
       fx::Prolog("<!DOCTYPE HealthData [<!-- <!entity x \"1\"> -->]>") + fx::kOneRecord, kInvalid},
      {"subset of more than a megabyte",
       fx::Prolog("<!DOCTYPE HealthData [<!--" + std::string(1 << 20, 'x') + "-->]>") + fx::kOneRecord, kInvalid},
      {"subset never closed", fx::Prolog("<!DOCTYPE HealthData [<!ELEMENT a EMPTY>") + fx::kOneRecord, kInvalid},
      {"document type inside the root", "<HealthData><!DOCTYPE HealthData></HealthData>", kInvalid},
      {"document type before the XML declaration", "<!DOCTYPE HealthData>\n<?xml version=\"1.0\"?><HealthData/>",
       kInvalid},
      {"vertical tab, form feed and other controls in values",
       "<HealthData locale=\"en\v\f\x01US\"><Record type=\"HKQuantityTypeIdentifierRestingHeartRate\" "
       "sourceName=\"Anna\vL\" unit=\"count/min\" value=\"52\" startDate=\"2024-03-01T07:00:00Z\" "
       "endDate=\"2024-03-01T07:00:00Z\"/>\x1f</HealthData>",
       "ok"},
      {"NUL in the prolog", std::string("<?xml version=\"1.0\"?>\0<HealthData/>", 35), kInvalid},
      {"other root", "<Health><Record/></Health>", kInvalid},
      {"root named in a comment only", "<!-- HealthData --><Export/>", kInvalid},
      {"32 levels", fx::Nested(32), "ok"},
      {"33 levels", fx::Nested(33), kInvalid},
      {"attribute of 4096 bytes", fx::LongAttribute(4096), "ok"},
      {"attribute of 4097 bytes", fx::LongAttribute(4097), kInvalid},
      {"on an ignored record-level element", fx::LongAttribute(4097, "ExportDate"), kInvalid},
      {"on the root", "<HealthData locale=\"" + std::string(5000, 'x') + "\"/>", "ok"},
      {"below the record level", "<HealthData><Record><MetadataEntry value=\"" + std::string(5000, 'x') +
                                     "\"/></Record></HealthData>",
       "ok"},
      {"empty input", "", kInvalid},
      {"white space only", " \n", kInvalid},
      {"unclosed root", "<HealthData><Record/>", kInvalid},
      {"mismatched tags", "<HealthData><Record></Workout></HealthData>", kInvalid},
      {"second root", "<HealthData/><HealthData/>", kInvalid},
      {"text outside the root", "<HealthData/>junk", kInvalid},
      {"not XML", "{\"metrics\":[]}", kInvalid},
  };
  for (const auto& c : cases) {
    auto p = Projector();
    // Only the walk's verdict is compared. Finish would fail on many of the accepted documents, as
    // they contain no record that is admitted.
    EXPECT_EQ(ErrorOf(Xml(p, c.doc)), c.want) << c.name;
  }
}

TEST(HealthXml, Ios16ExportsWithTheirBrokenDocumentTypeAndControlCharactersRead) {
  fx::AppleExport e;
  std::string doc =
      e.Begin("2024-03-10 09:00:00 -0800", fx::kIos16Doctype)
          .Record("HKQuantityTypeIdentifierRestingHeartRate", "count/min", "52", "2024-03-05 00:00:00 -0800",
                  "2024-03-05 23:30:00 -0800")
          .Element("Record", {{"type", "HKQuantityTypeIdentifierBodyMass"},
                              {"sourceName", "Withings"},
                              {"unit", "lb"},
                              {"startDate", "2024-03-06 07:10:00 -0800"},
                              {"endDate", "2024-03-06 07:10:00 -0800"},
                              {"value", "143.3"}},
                   {fx::AppleExport::Metadata("Withings User Identifier", "Anna\vL")})
          .Sleep("HKCategoryValueSleepAnalysisAsleepCore", "2024-03-05 23:10:00 -0800", "2024-03-06 06:40:00 -0800")
          .Workout16("HKWorkoutActivityTypeRunning", "2024-03-06 18:05:00 -0800", "2024-03-06 18:47:30 -0800",
                     {{"HKQuantityTypeIdentifierActiveEnergyBurned", "498.2", "Cal"},
                      {"HKQuantityTypeIdentifierDistanceWalkingRunning", "7.31", "km"}})
          .End();
  // Expat alone refuses it, first for the document type, then for the tab.
  for (const std::string& raw : {doc, fx::Prolog(fx::kAppleDoctype) + "<HealthData a=\"\v\"/>"}) {
    // A plain Expat parser with default settings must fail on both texts. If it accepted them, the
    // successful walks below would no longer show that the projector copes with more than Expat
    // does.
    XML_Parser plain = XML_ParserCreate(nullptr);
    EXPECT_EQ(XML_Parse(plain, raw.data(), static_cast<int>(raw.size()), XML_TRUE), XML_STATUS_ERROR);
    XML_ParserFree(plain);
  }
  std::string expected;
  // With one byte at a time each tag, comment and control character is split across reads. A
  // repair that only worked within one piece would fail at the small sizes.
  for (size_t chunk : {1, 7, 4096, 65536}) {
    auto p = Projector();
    ASSERT_EQ(ErrorOf(Xml(p, doc, chunk)), "ok") << chunk;
    ASSERT_EQ(ErrorOf(p.Finish()), "ok");
    const auto& pr = p.projection();
    ASSERT_EQ(pr.measurements.size(), 3u);
    EXPECT_EQ(pr.measurements[0].metric, "resting_heart_rate");
    EXPECT_EQ(pr.measurements[1].metric, "weight_kg");
    EXPECT_EQ(pr.measurements[2].metric, "sleep_minutes");
    // 23:10 to 06:40 is seven and a half hours, 450 minutes. Sleep comes last because its total is
    // added in Finish, after the two samples.
    EXPECT_EQ(pr.measurements[2].value, 450);
    ASSERT_EQ(pr.workouts.size(), 1u);
    // Exact comparison is right here: kilometres stay as they are and a "Cal" is one kilocalorie,
    // so no arithmetic touches the values.
    EXPECT_EQ(pr.workouts[0].distance_km, 7.31);
    EXPECT_EQ(pr.workouts[0].energy_kcal, 498.2);
    // The first size sets the reference and the others must reproduce it byte for byte.
    if (expected.empty()) expected = json::Marshal(pr);
    EXPECT_EQ(json::Marshal(pr), expected) << chunk;
  }
}

TEST(HealthXml, DocumentTypeDefaultsAddNoAttributes) {
  // Attributes come from the tag alone: a default declared in the internal
  // subset gives the record no unit.
  std::string doc = fx::Prolog("<!DOCTYPE HealthData [<!ATTLIST Record unit CDATA \"count\">]>") +
                    Doc(XmlRecord("HKQuantityTypeIdentifierStepCount", "count", "10", "2024-03-01T07:00:00Z",
                                  "2024-03-01T07:00:00Z") +
                        "<Record type=\"HKQuantityTypeIdentifierStepCount\" value=\"11\" "
                        "startDate=\"2024-03-01T07:00:00Z\" endDate=\"2024-03-01T07:00:00Z\"/>\n");
  auto p = Projector();
  ASSERT_EQ(ErrorOf(Xml(p, doc)), "ok");
  // The second record has no unit in its tag. If the declared default were applied, it would be
  // accepted and the total would be 21 and not 10.
  EXPECT_EQ(p.projection().rejected_count, 1);
  ASSERT_EQ(ErrorOf(p.Finish()), "ok");
  ASSERT_EQ(p.projection().measurements.size(), 1u);
  EXPECT_EQ(p.projection().measurements[0].value, 10);
}

// The token count must depend on the document alone. A run of text that arrives in several pieces,
// or is broken by references and line ends, still counts once.
TEST(HealthXml, TokensAreMarkupAndRunsOfTextWhereverTheInputIsSplit) {
  // An element is two tokens, also when it closes itself. A CDATA section is one of its own even
  // when empty, so a, the section and b inside the root make 3 + 2 = 5. The document type is one
  // token whatever its subset contains. White space between markup counts as text, outside the
  // root as well, which leads to 11 in the longer example.
  struct Case {
    const char* doc;
    int64_t tokens;
  } cases[] = {
      {"<HealthData/>", 2},
      {"<HealthData></HealthData>", 2},
      {"<HealthData>text</HealthData>", 3},
      {"<HealthData>a&amp;b&#65;c\nd\r\ne&#x263A;f</HealthData>", 3},
      {"<HealthData><![CDATA[x]]></HealthData>", 3},
      {"<HealthData><![CDATA[]]></HealthData>", 3},
      {"<HealthData>a<![CDATA[x<y]]>b</HealthData>", 5},
      {"<HealthData><?pi data?><!--c--><a/></HealthData>", 6},
      {"<?xml version=\"1.0\"?>\n<!-- c -->\n<HealthData>\n <a/>\n</HealthData>\n", 11},
      {"<?xml version=\"1.0\"?><!DOCTYPE HealthData [\n<!ELEMENT a EMPTY>\n<!-- inner -->\n<?pi x?>\n"
       "<!ATTLIST a b CDATA #IMPLIED>\n]><HealthData/>",
       4},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 2, 3, 5, 64, 65536}) {
      auto p = Projector();
      ASSERT_EQ(ErrorOf(Xml(p, c.doc, chunk)), "ok") << c.doc;
      EXPECT_EQ(p.xml_stats().tokens, c.tokens) << c.doc << " in pieces of " << chunk;
      // The byte count is that of the input as given, before line ends are normalised or
      // references replaced.
      EXPECT_EQ(p.xml_stats().bytes, static_cast<int64_t>(strlen(c.doc)));
    }
  }
}

TEST(HealthXml, TokensAreCountedButNotLimited) {
  // A year of a watch's records is tens of millions of tokens.
  const int64_t tokens = 1200001;
  std::string doc = fx::Tokens(tokens);
  // The small piece size is one that does not line up with the markup, so the count is also
  // checked over many split tokens in a long document.
  for (size_t chunk : {7, 65536}) {
    auto p = Projector();
    EXPECT_EQ(ErrorOf(Xml(p, doc, chunk)), "ok") << chunk;
    EXPECT_EQ(p.xml_stats().tokens, tokens);
  }
}

// A run of spaces inside the root, closed after `total` bytes in all.
ByteReader Spaces(int64_t total) {
  // The two tags take 12 + 13 = 25 bytes, so total must be at least that for the document to come
  // out whole.
  const std::string head = "<HealthData>", tail = "</HealthData>";
  // The lambda captures by value and cannot change its copies, and the reader may be copied as
  // well. A shared counter lets the copies continue from one position.
  auto pos = std::make_shared<int64_t>(0);
  return [=](char* buf, size_t size) -> Result<size_t> {
    const int64_t tail_at = total - static_cast<int64_t>(tail.size());
    size_t n = 0;
    // Each round fills from one of three regions: the opening tag, the spaces or the closing tag.
    // Taking the smaller of the free buffer and the rest of the region keeps the copy within both,
    // even when a tag is split between two calls.
    while (n < size && *pos < total) {
      int64_t i = *pos;
      size_t take;
      if (i < static_cast<int64_t>(head.size())) {
        take = std::min(size - n, head.size() - static_cast<size_t>(i));
        std::memcpy(buf + n, head.data() + i, take);
      } else if (i >= tail_at) {
        // The offset into the closing tag is i - tail_at, so a call that starts in the middle of
        // the tag continues it instead of starting over.
        take = std::min(size - n, static_cast<size_t>(total - i));
        std::memcpy(buf + n, tail.data() + (i - tail_at), take);
      } else {
        take = std::min(size - n, static_cast<size_t>(tail_at - i));
        std::memset(buf + n, ' ', take);
      }
      n += take;
      *pos += static_cast<int64_t>(take);
    }
    // Once total bytes have been handed out the loop does not run and 0 is returned, which tells
    // the walk that the input has ended.
    return n;
  };
}

TEST(HealthXml, InputPastItsByteLimitFailsTheWalk) {
  // The walk's limit is 16 GiB; the same rule over a smaller one.
  const int64_t limit = 3 << 20;
  auto at_limit = Projector();
  // The limit is inclusive: a document of exactly 3 MiB is read to its end and accepted.
  EXPECT_EQ(ErrorOf(at_limit.AppleXML(Context::Background(), Spaces(limit), limit)), "ok");
  EXPECT_EQ(at_limit.xml_stats().bytes, limit);
  auto over = Projector();
  EXPECT_EQ(ErrorOf(over.AppleXML(Context::Background(), Spaces(limit + 1), limit)), kLimit);
  // The count stops at the limit: the byte beyond it is noticed but not counted as input.
  EXPECT_EQ(over.xml_stats().bytes, limit);
  // The old 64 MiB limit is gone: 65 MiB of an export read through.
  auto past_old = Projector();
  // No limit is passed, so the default applies.
  EXPECT_EQ(ErrorOf(past_old.AppleXML(Context::Background(), Spaces(65 << 20))), "ok");
  ASSERT_GE(kXmlInputLimit, int64_t{16} << 30);

  // An open file already over the limit is refused from its size alone.
  sorvane::testing::TempDir dir;
  std::string path = dir / "export.xml";
  // A sparse file has the size without using the disk space, so a file of more than 16 GiB is
  // practical in a unit test.
  ASSERT_TRUE(fx::SparseFile(path, kXmlInputLimit + 1));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto p = Projector();
  EXPECT_EQ(ErrorOf(p.AppleXMLFile(Context::Background(), fd)), kLimit);
  EXPECT_EQ(p.xml_stats().bytes, 0);
  // The descriptor still stands at the start, which confirms that the size was taken from the
  // file's status and not found by reading.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // not a byte read
  ::close(fd);
}

TEST(HealthXml, OneHugeTokenIsBoundedByTheTokenizersMemory) {
  // A comment is held whole until it ends; 20 MiB of one is refused.
  auto p = Projector();
  std::string doc = "<HealthData><!--" + std::string(20 << 20, 'x') + "--></HealthData>";
  // The verdict is the limit error and not the invalid one: the document is well formed but needs
  // more memory than is granted.
  EXPECT_EQ(ErrorOf(Xml(p, doc)), kLimit);
  // The peak stays within the bound even though the read failed, so the memory is refused before
  // it is taken and not measured afterwards.
  EXPECT_LE(p.xml_stats().tokenizer_peak_bytes, kXmlTokenizerMemoryLimit);
  // A long attribute of a record-level element is judged by its own limit first.
  auto q = Projector();
  // One MiB is far above the 4096 bytes allowed and gives the invalid verdict. Had the memory
  // bound been hit first, the error would be the limit one.
  EXPECT_EQ(ErrorOf(Xml(q, fx::LongAttribute(1 << 20))), kInvalid);
}

TEST(HealthXml, ReadFromAFileDescriptor) {
  sorvane::testing::TempDir dir;
  fx::AppleExport e;
  std::string doc = e.Begin()
                        .Record("HKQuantityTypeIdentifierStepCount", "count", "812", "2024-03-01 07:00:00 +0000",
                                "2024-03-01 07:10:00 +0000", 2)
                        .End();
  std::string path = dir / "export.xml";
  {
    // Binary mode keeps the bytes as they are, which the byte count at the end depends on.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(doc.data(), 1, doc.size(), f);
    fclose(f);
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto p = Projector();
  EXPECT_EQ(ErrorOf(p.AppleXMLFile(Context::Background(), fd)), "ok");
  ::close(fd);
  ASSERT_EQ(ErrorOf(p.Finish()), "ok");
  ASSERT_EQ(p.projection().measurements.size(), 1u);
  // The count equals the file's length, so the file was read from its first byte to its last.
  EXPECT_EQ(p.xml_stats().bytes, static_cast<int64_t>(doc.size()));
}

TEST(HealthXml, CancellationAndReadErrors) {
  std::string doc = fx::Tokens(1000);
  auto cancelled = Context::Background();
  cancelled->Cancel();
  auto p = Projector();
  // The same document passes with a live context. The failures below can therefore only come from
  // the cancellation.
  EXPECT_EQ(ErrorOf(Xml(p, doc)), "ok");
  auto q = Projector();
  // The context is already cancelled when the walk starts, so the walk must look at it and not
  // only react to a change.
  EXPECT_EQ(ErrorOf(q.AppleXML(cancelled, TextByteReader(doc))), kCancelled);

  // Cancelled while the walk runs: the next token notices.
  auto ctx = Context::Background();
  auto inner = TextByteReader(doc, 100);
  int calls = 0;
  // The lambda refers to the context, the inner reader and the counter by reference, so they must
  // outlive the walk. It reads first and cancels afterwards, which means the second piece is still
  // delivered in full.
  ByteReader cancelling = [&](char* buf, size_t size) -> Result<size_t> {
    auto r = inner(buf, size);
    if (++calls == 2) ctx->Cancel();
    return r;
  };
  auto r = Projector();
  EXPECT_EQ(ErrorOf(r.AppleXML(ctx, cancelling)), kCancelled);
  // Some tokens were counted and not the whole 1000: the walk had begun, and it stopped before the
  // end instead of finishing what remained.
  EXPECT_GT(r.xml_stats().tokens, 0);
  EXPECT_LT(r.xml_stats().tokens, 1000);

  // A timeout of zero has passed by the time the walk looks, and it gives the same verdict as an
  // explicit cancel.
  auto expired = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  auto s = Projector();
  EXPECT_EQ(ErrorOf(s.AppleXML(expired, TextByteReader(doc))), kCancelled);

  ByteReader failing = [](char*, size_t) -> Result<size_t> { return Err("read: Input/output error"); };
  auto t = Projector();
  // The reader's own message does not come through. A caller sees the general invalid text and
  // cannot tell a disk error from a malformed document by it.
  EXPECT_EQ(ErrorOf(t.AppleXML(Context::Background(), failing)), kInvalid);
}

// A realistic export: the document type, records with metadata, every unit,
// duplicates, records outside the window, workouts, sleep stages, summaries
// and a correlation whose nested record is not read.
std::string SampleExport() {
  fx::AppleExport e;
  e.Begin();
  // The same record is written twice to show that step records are added up and not checked for
  // duplicates: the total is 2 x 4211.
  e.Record("HKQuantityTypeIdentifierStepCount", "count", "4211", "2024-03-01 08:00:00 +0100", "2024-03-01 09:00:00 +0100", 1);
  e.Record("HKQuantityTypeIdentifierStepCount", "count", "4211", "2024-03-01 08:00:00 +0100", "2024-03-01 09:00:00 +0100", 1);
  // A year too early, so it must leave no trace in the totals or in the rejected count.
  e.Record("HKQuantityTypeIdentifierStepCount", "count", "977", "2023-03-01 08:00:00 +0100", "2023-03-01 09:00:00 +0100");
  e.Record("HKQuantityTypeIdentifierHeartRate", "count/min", "64", "2024-03-02 07:00:00 +0100", "2024-03-02 07:00:00 +0100", 3);
  e.Record("HKQuantityTypeIdentifierRestingHeartRate", "count/min", "52", "2024-03-02 00:00:00 +0100", "2024-03-02 23:59:00 +0100");
  e.Record("HKQuantityTypeIdentifierHeartRateVariabilitySDNN", "ms", "48.25", "2024-03-02 03:00:00 +0100", "2024-03-02 03:01:00 +0100", 2);
  e.Record("HKQuantityTypeIdentifierActiveEnergyBurned", "Cal", "0.734", "2024-03-02 10:00:00 +0100", "2024-03-02 10:01:00 +0100");
  // 41.84 kJ is 10 kcal, so together with the 0.734 above the day's energy is 10.734.
  e.Record("HKQuantityTypeIdentifierActiveEnergyBurned", "kJ", "41.84", "2024-03-02 10:01:00 +0100", "2024-03-02 10:02:00 +0100");
  e.Record("HKQuantityTypeIdentifierBodyMass", "lb", "154.3", "2024-03-03 07:30:00 +0100", "2024-03-03 07:30:00 +0100");
  e.Record("HKQuantityTypeIdentifierDistanceWalkingRunning", "m", "842", "2024-03-03 12:00:00 +0100", "2024-03-03 12:20:00 +0100");
  e.Record("HKQuantityTypeIdentifierDistanceWalkingRunning", "mi", "0.5", "2024-03-03 13:00:00 +0100", "2024-03-03 13:10:00 +0100");
  e.Record("HKQuantityTypeIdentifierBasalEnergyBurned", "Cal", "1620", "2024-03-03 00:00:00 +0100", "2024-03-03 23:59:00 +0100");
  e.Record("HKQuantityTypeIdentifierOxygenSaturation", "%", "0.97", "2024-03-03 04:00:00 +0100", "2024-03-03 04:00:00 +0100");
  // In bed covers the whole night and is rejected as a value that is not sleep. If it were
  // counted, the night would be 510 minutes and not 450.
  e.Sleep("HKCategoryValueSleepAnalysisInBed", "2024-03-03 22:30:00 +0100", "2024-03-04 07:00:00 +0100");
  e.Sleep("HKCategoryValueSleepAnalysisAsleepCore", "2024-03-03 23:00:00 +0100", "2024-03-04 02:00:00 +0100");
  e.Sleep("HKCategoryValueSleepAnalysisAsleepDeep", "2024-03-04 02:00:00 +0100", "2024-03-04 03:00:00 +0100");
  e.Sleep("HKCategoryValueSleepAnalysisAwake", "2024-03-04 03:00:00 +0100", "2024-03-04 03:10:00 +0100");
  e.Sleep("HKCategoryValueSleepAnalysisAsleepREM", "2024-03-04 03:10:00 +0100", "2024-03-04 06:40:00 +0100");
  e.Workout("HKWorkoutActivityTypeRunning", "2024-03-05 18:00:00 +0100", "2024-03-05 18:42:30 +0100", "7.31", "km",
            "498.2", "Cal");
  e.Workout("HKWorkoutActivityTypeHiking", "2024-03-06 09:00:00 +0100", "2024-03-06 12:00:00 +0100", "11", "mi");
  e.Workout("HKWorkoutActivityTypeTraditionalStrengthTraining", "2024-03-07 18:00:00 +0100",
            "2024-03-07 18:50:00 +0100", "", "", "1200", "kJ");
  // The summary, the correlation and the comment add neither measurements nor rejections, but they
  // do add tokens, so the count across piece sizes covers them.
  e.ActivitySummary("2024-03-05");
  e.Correlation("2024-03-05 08:00:00 +0100");
  e.Raw(" <!-- exported by a fixture -->\n");
  return e.End();
}

TEST(HealthExport, SampleExportProjectsTheSameInEveryChunking) {
  std::string doc = SampleExport();
  auto whole = Projector();
  ASSERT_EQ(ErrorOf(Xml(whole, doc)), "ok");
  ASSERT_EQ(ErrorOf(whole.Finish()), "ok");
  const auto& pr = whole.projection();
  // The pairs are checked in order, so this also fixes the sequence in which the projection lists
  // its measurements.
  std::vector<std::pair<std::string, double>> got;
  for (const auto& m : pr.measurements) got.emplace_back(m.metric, m.value);
  // Samples as they come; then per date the totals and means at noon; then
  // sleep.
  std::vector<std::pair<std::string, double>> want = {
      {"resting_heart_rate", 52},
      {"weight_kg", 154.3 * 0.45359237},
      {"steps", 2 * 4211},  // the record given twice counts twice
      {"active_energy_kcal", 0.734 + 10},
      {"heart_rate", 64},
      {"hrv_ms", 48.25},
      {"distance_km", 0.842 + 0.804672},
      {"sleep_minutes", 450},  // 23:00–03:00 and 03:10–06:40, the awake ten minutes apart
  };
  // The loop indexes got by the length of want, so the sizes must agree before it runs.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << want[i].first;
  }
  EXPECT_EQ(pr.measurements[2].observed_at, "2024-03-01T12:00:00.000Z");
  EXPECT_EQ(pr.measurements[2].period, "daily_total");
  EXPECT_EQ(pr.measurements.back().observed_at, "2024-03-04T12:00:00.000Z");
  ASSERT_EQ(pr.workouts.size(), 3u);
  EXPECT_EQ(pr.workouts[0].title, "Apple Health running");
  EXPECT_EQ(pr.workouts[0].energy_kcal, 498.2);
  EXPECT_EQ(pr.workouts[1].title, "Apple Health other");
  // 11 mi x 1.609344. The activity is hiking, which has no kind of its own and so appears as
  // "other" above, with its distance kept.
  EXPECT_NEAR(*pr.workouts[1].distance_km, 17.702784, 1e-9);
  EXPECT_EQ(pr.workouts[2].kind, "strength");
  EXPECT_NEAR(*pr.workouts[2].energy_kcal, 1200 / 4.184, 1e-9);
  // Zero although one record appears twice: identities are compared between finished measurements,
  // and the two records had already become one sum.
  EXPECT_EQ(pr.duplicates_ignored, 0);
  EXPECT_EQ(pr.rejected_count, 4);  // basal energy, oxygen, in bed, awake

  const std::string expected = json::Marshal(pr);
  // The sizes are unrelated to each other and to the markup, so the breaks fall at different
  // places in the document each time.
  for (size_t chunk : {1, 2, 13, 509, 4096}) {
    auto p = Projector();
    ASSERT_EQ(ErrorOf(Xml(p, doc, chunk)), "ok") << chunk;
    ASSERT_EQ(ErrorOf(p.Finish()), "ok");
    EXPECT_EQ(json::Marshal(p.projection()), expected) << chunk;
    // Equal JSON alone would not show a token counted twice at a break, so the count is compared
    // as well.
    EXPECT_EQ(p.xml_stats().tokens, whole.xml_stats().tokens) << chunk;
  }
}

TEST(HealthExport, FailingWalksGiveTheSameVerdictInEveryChunking) {
  std::string sample = SampleExport();
  // Half of the export ends with the root still open. The text must fail as incomplete, even
  // though the records before the cut were readable.
  std::string cut = sample.substr(0, sample.size() / 2);
  std::string deep = fx::Nested(33);
  std::string entity = fx::BillionLaughs();
  std::string ios16 = fx::AppleExport().Begin("2024-03-10 09:00:00 +0000", fx::kIos16Doctype).End();
  // The text ends just before a declaration inside the document type, so the input runs out while
  // the subset is still open.
  std::string cut_in_subset = ios16.substr(0, ios16.find("<!ELEMENT RightEye"));
  // Each of the two document types is acceptable alone. A second one is refused wherever the
  // pieces break, even when both arrive in one read.
  std::string second_doctype = fx::Prolog(fx::kAppleDoctype) + fx::kAppleDoctype + "\n" + fx::kOneRecord;
  // The rows point to the strings above instead of copying them, so those must stay in scope for
  // the whole loop.
  struct Case {
    const std::string* doc;
    const char* want;
  } cases[] = {{&cut, kInvalid},           {&deep, kInvalid},           {&entity, kInvalid},
               {&cut_in_subset, kInvalid}, {&second_doctype, kInvalid}};
  for (const auto& c : cases) {
    for (size_t chunk : {3, 1000, 65536}) {
      auto p = Projector();
      EXPECT_EQ(ErrorOf(Xml(p, *c.doc, chunk)), c.want) << chunk;
    }
  }
}

TEST(HealthProjection, JsonFormOfAnEmptyAndAFullProjection) {
  auto p = Projector("garmin");
  // The lists are written as [] and the counts as 0 instead of being left out, so the JSON has the
  // same members before anything was read.
  EXPECT_EQ(json::Marshal(p.projection()),
            R"({"source":"garmin","measurements":[],"workouts":[],"rejectedCount":0,"duplicatesIgnored":0})");
  // The copy carries exactly the JSON form, the empty sets list included.
  ASSERT_TRUE(p.CompactWorkout(fx::WorkoutItem("running", "2024-03-01T07:00:00Z", 30, nullptr, 250)).ok());
  // The copy goes out to JSON and back. Equality then shows that no member is lost on the way, the
  // absent distance and the empty sets list included.
  HealthLocalProjection copy = json::CloneThroughJson(p.projection());
  EXPECT_EQ(copy, p.projection());
  EXPECT_EQ(json::Marshal(copy), json::Marshal(p.projection()));
  // The distance was given as null and must come back as null, not as 0 and not as a missing
  // member.
  EXPECT_NE(json::Marshal(copy).find(R"("distanceKm":null,"energyKcal":250,"sets":[])"), std::string::npos);
}

}  // namespace
}  // namespace sorvane::health::health_projection_test
