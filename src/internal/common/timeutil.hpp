// Time-stamp parsing and formatting shared by the whole program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wyrl::common {

struct Timestamp {
  int64_t unixSeconds = 0;  // UTC seconds since the epoch
  int32_t nanos = 0;        // fractional part, 0..999999999
  int32_t offsetSeconds = 0;
};

// Parses an RFC 3339 time stamp ("2025-03-04T05:06:07Z",
// "2025-03-04T05:06:07.891+01:00"); nullopt when it is not one.
std::optional<Timestamp> ParseRFC3339(std::string_view text);

// Formats a Unix time in UTC with strftime conversions.
std::string FormatUTC(int64_t unixSeconds, const char* format);

// The current time in UTC, formatted with strftime conversions.
std::string NowUTC(const char* format);

// Current Unix time in seconds.
int64_t NowUnix();

// An RFC 3339 time as UTC, truncated to whole seconds, written
// YYYY-MM-DDTHH-MM-SSZ; "" when the text is not a time stamp.
std::string DashedTimestamp(std::string_view text);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace wyrl::common
