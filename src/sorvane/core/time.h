#pragma once
// An instant with the UTC offset of the clock that produced it. The zero
// value is midnight, 1 January of year 1, UTC, and means "never" or "unset".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_sec = 0);
  // The system clock, with the local UTC offset.
  static Time Now();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t Offset() const { return offset_; }

  // Durations are in nanoseconds.
  Time Add(int64_t nanos) const;
  int64_t Sub(const Time& earlier) const;  // saturating nanoseconds
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string Format() const;
  static std::optional<Time> Parse(std::string_view text);

  // Identity including the offset, as the JSON form carries it.
  bool operator==(const Time& o) const = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

}  // namespace sorvane
