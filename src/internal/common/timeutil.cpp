/*
 * Parses and formats time stamps. ParseRFC3339 checks each fixed field by its position with
 * digits(), checks the ranges with daysIn(), and then turns the date into seconds through
 * DaysFromCivil. FormatUTC and the calls built on it go the other way, through gmtime_r and
 * strftime.
 */
#include "internal/common/timeutil.hpp"

#include <ctime>

namespace wyrl::common {
namespace {

// Reads exactly n ASCII digits starting at pos into out. Returns false when the text is too short
// or holds a non-digit, and leaves out unchanged in that case.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

// Counts years from March, so the leap day falls last in the year. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // A second of 60 is refused. So is 30 February, and 29 February outside a leap year.
  if (M < 1 || M > 12 || D < 1 || D > daysIn(Y, M) || h > 23 || m > 59 || sec > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine digits count; any later ones are read past and dropped. ".891" is
      // scaled up to 891000000.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (n < 9) {
      frac *= 10;
      ++n;
    }
    nanos = static_cast<int32_t>(frac);
  }
  // A time with no 'Z' and no numeric offset after it is refused.
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracting the offset gives UTC, so 05:06:07+01:00 becomes 04:06:07.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Timestamp t;
  t.unixSeconds = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 +
                  h * 3600 + m * 60 + sec - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

std::string FormatUTC(int64_t unixSeconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the result would not fit in 128 bytes, so that case yields "".
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string NowUTC(const char* format) { return FormatUTC(NowUnix(), format); }

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::string DashedTimestamp(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return "";
  // The offset is already applied and the nanoseconds are dropped, so
  // "2025-03-04T05:06:07.891+01:00" gives "2025-03-04T04-06-07Z".
  return FormatUTC(t->unixSeconds, "%Y-%m-%dT%H-%M-%SZ");
}

}  // namespace wyrl::common
