/*
 * Checks a Time as written text, as parsed text and in arithmetic. Parse and Format are held
 * together by a round trip: an accepted text must come out exactly as it went in, fraction and
 * offset included. Equal compares instants, while == also tells offsets apart.
 */
#include <gtest/gtest.h>

#include "sorvane/core/time.h"

namespace sorvane::time_test {
namespace {

TEST(Time, FormatsRfc3339WithTrimmedFractionAndOffset) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::FromUnix(1700000000, 0, 3600), "2023-11-14T23:13:20+01:00"},
      {Time::FromUnix(1700000000, 0, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
  };
  // The offset is in seconds and moves only the written clock: 1700000000 is 22:13:20 in UTC and
  // 16:43:20 at -19800 seconds, which is -05:30.
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(), c.want);
}

TEST(Time, ParseRoundTripsAndRefusesMalformed) {
  for (const char* s : {"0001-01-01T00:00:00Z", "2023-11-14T22:13:20.5Z", "2023-11-14T23:13:20+01:00",
                        "2024-02-29T12:00:00.123456789-08:00"}) {
    auto t = Time::Parse(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(t->Format(), s);
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  for (const char* s : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0100", "2023-11-14T24:00:00Z",
                        "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(Time::Parse(s).has_value()) << s;
}

TEST(Time, ArithmeticAcrossOffsets) {
  Time a = Time::FromUnix(100, 0, 3600);
  Time b = Time::FromUnix(100, 0, 0);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a == b);  // the written form differs
  Time c = a.Add(90 * kSecond + 1);
  EXPECT_EQ(c.Sub(a), 90 * kSecond + 1);
  EXPECT_TRUE(a.Before(c));
  // Minus one nanosecond borrows from the seconds, 5 s becoming 4 s and 999,999,999 ns, so the
  // fraction stays non-negative.
  EXPECT_EQ(Time::FromUnix(5, -1).Nanos(), 999999999);
  EXPECT_GT(Time::Now().Sub(Time()), 0);
}

}  // namespace
}  // namespace sorvane::time_test
