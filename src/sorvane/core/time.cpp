#include "sorvane/core/time.h"

#include <time.h>

#include <charconv>
#include <limits>

namespace sorvane {
namespace {

// Howard Hinnant's civil calendar algorithms (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void Append2(std::string& s, unsigned v) {
  s.push_back(static_cast<char>('0' + v / 10));
  s.push_back(static_cast<char>('0' + v % 10));
}

bool Digits(std::string_view t, size_t pos, size_t n, int& out) {
  if (pos + n > t.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Time t;
  sec += FloorDiv(nsec, kSecond);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, kSecond) * kSecond);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt {};
  time_t s = ts.tv_sec;
  localtime_r(&s, &lt);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), static_cast<int32_t>(lt.tm_gmtoff));
}

Time Time::Add(int64_t nanos) const {
  int64_t s = nanos / kSecond;
  int64_t n = nanos % kSecond;
  Time t = FromUnix(sec_ + s, static_cast<int32_t>(nsec_ + n), offset_);
  return t;
}

int64_t Time::Sub(const Time& e) const {
  // Saturate rather than overflow: the zero time is ~2000 years away.
  __int128 d = (static_cast<__int128>(sec_) - e.sec_) * kSecond + (nsec_ - e.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string Time::Format() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string s;
  s.reserve(36);
  char buf[24];
  if (y < 0 || y > 9999) {
    auto r = std::to_chars(buf, buf + sizeof buf, y);
    s.append(buf, r.ptr);
  } else {
    unsigned yy = static_cast<unsigned>(y);
    Append2(s, yy / 100);
    Append2(s, yy % 100);
  }
  s.push_back('-');
  Append2(s, m);
  s.push_back('-');
  Append2(s, d);
  s.push_back('T');
  Append2(s, static_cast<unsigned>(rem / 3600));
  s.push_back(':');
  Append2(s, static_cast<unsigned>(rem / 60 % 60));
  s.push_back(':');
  Append2(s, static_cast<unsigned>(rem % 60));
  if (nsec_ != 0) {
    char frac[10];
    int32_t n = nsec_;
    for (int i = 8; i >= 0; i--) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') len--;
    s.push_back('.');
    s.append(frac, static_cast<size_t>(len));
  }
  if (offset_ == 0) {
    s.push_back('Z');
  } else {
    int32_t o = offset_;
    s.push_back(o < 0 ? '-' : '+');
    if (o < 0) o = -o;
    Append2(s, static_cast<unsigned>(o / 3600));
    s.push_back(':');
    Append2(s, static_cast<unsigned>(o / 60 % 60));
  }
  return s;
}

std::optional<Time> Time::Parse(std::string_view t) {
  int y, mo, d, h, mi, se;
  if (!Digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' ||
      !Digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !Digits(t, 11, 2, h) || t[13] != ':' ||
      !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  size_t p = 19;
  int32_t nsec = 0;
  if (p < t.size() && t[p] == '.') {
    p++;
    size_t start = p;
    int64_t scale = 100000000;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      if (p - start < 9) {
        nsec += static_cast<int32_t>((t[p] - '0') * scale);
        scale /= 10;
      }
      p++;
    }
    if (p == start) return std::nullopt;
  }
  if (p >= t.size()) return std::nullopt;
  int32_t off = 0;
  if (t[p] == 'Z' || t[p] == 'z') {
    p++;
  } else if (t[p] == '+' || t[p] == '-') {
    int oh, om;
    if (!Digits(t, p + 1, 2, oh) || p + 3 >= t.size() || t[p + 3] != ':' || !Digits(t, p + 4, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    off = (oh * 3600 + om * 60) * (t[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t local = days * 86400 + h * 3600 + mi * 60 + se;
  return FromUnix(local - off, nsec, off);
}

}  // namespace sorvane
