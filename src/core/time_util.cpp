/*
 * Converts microsecond UTC time points to and from the zone-less ISO form through std::chrono
 * calendar types. For printing, a time point splits into a day and a time of day. Parsing checks a
 * fixed layout by position before building the time point from its fields.
 */
#include "core/time_util.h"

#include <charconv>
#include <cstdio>

namespace corvane::core {

using namespace std::chrono;

Timestamp utc_now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string iso_timestamp(Timestamp ts) {
  // floor, not truncation, so times before 1970 still land on the right day with a non-negative
  // time of day.
  const auto day = floor<days>(ts);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ts - day};
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  const auto micros = hms.subseconds().count();
  if (micros != 0)
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                       static_cast<long long>(micros));
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

bool read_int(std::string_view text, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > text.size()) return false;
  // Every byte is checked as a digit first, so from_chars cannot stop early and its result needs
  // no check; at most four digits always fit an int.
  for (std::size_t i = pos; i < pos + len; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  std::from_chars(text.data() + pos, text.data() + pos + len, out);
  return true;
}

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (!read_int(text, 0, 4, y) || !read_int(text, 5, 2, mo) || !read_int(text, 8, 2, d) ||
      !read_int(text, 11, 2, h) || !read_int(text, 14, 2, mi) || !read_int(text, 17, 2, s))
    return std::nullopt;
  long long micros = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20 || text.size() > 26) return std::nullopt;
    int digits = 0;
    for (std::size_t i = 20; i < text.size(); ++i, ++digits) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      micros = micros * 10 + (text[i] - '0');
    }
    // Scales the fraction to six digits: ".5" reads 5, then becomes 500000 microseconds.
    for (; digits < 6; ++digits) micros *= 10;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects impossible dates such as February 30; a seconds value of 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return Timestamp{sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros}};
}

}  // namespace corvane::core
