/*
 * Turns system times into UTC text. split breaks a time into calendar fields and leftover
 * nanoseconds, and both the RFC 3339 writer and the compact stamp format those fields. rfc3339 and
 * now_rfc3339 go through rfc3339_to, so the form of the fraction is decided there.
 */
#include "util/time.h"

#include <string_view>

#include <fmt/format.h>

namespace kavro::util::timefmt {

namespace {

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Parts split(SysTime t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970. One
  // nanosecond before the epoch falls on 1969-12-31 with 23:59:59 and 999999999 nanoseconds left.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto in_day = t - days;
  auto secs = duration_cast<seconds>(in_day);
  hh_mm_ss<seconds> hms{secs};
  return Parts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()), (in_day - secs).count()};
}

}  // namespace

void rfc3339_to(SysTime t, std::string& out) {
  Parts p = split(t);
  if (p.year < 0 || p.year > 9999) {
    std::string frac;
    if (p.nanos != 0) {
      if (p.nanos % 1000000 == 0) frac = fmt::format(".{:03}", p.nanos / 1000000);
      else if (p.nanos % 1000 == 0) frac = fmt::format(".{:06}", p.nanos / 1000);
      else frac = fmt::format(".{:09}", p.nanos);
    }
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", p.year, p.month, p.day, p.hour, p.minute,
                      p.second, frac);
    return;
  }
  // Written by hand: a rescan formats a time for every photo it looks at.
  char buf[40];
  // The longest text takes 35 bytes: 19 up to the seconds, 10 for a nine-digit fraction and 6 for
  // the offset.
  char* o = buf;
  // Fills a fixed width from the right, which pads with zeros: 7 in width 2 becomes "07". A value
  // with more digits than the width would lose its leading ones.
  auto digits = [&o](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      o[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    o += width;
  };
  digits(p.year, 4);
  *o++ = '-';
  digits(p.month, 2);
  *o++ = '-';
  digits(p.day, 2);
  *o++ = 'T';
  digits(p.hour, 2);
  *o++ = ':';
  digits(p.minute, 2);
  *o++ = ':';
  digits(p.second, 2);
  if (p.nanos != 0) {
    *o++ = '.';
    // The coarsest unit that loses nothing wins: 120000000 ns is written as "120", 123456000 as
    // "123456" and 1 as "000000001".
    if (p.nanos % 1000000 == 0) digits(p.nanos / 1000000, 3);
    else if (p.nanos % 1000 == 0) digits(p.nanos / 1000, 6);
    else digits(p.nanos, 9);
  }
  for (char c : std::string_view("+00:00")) *o++ = c;
  out.assign(buf, static_cast<size_t>(o - buf));
}

std::string rfc3339(SysTime t) {
  std::string out;
  rfc3339_to(t, out);
  return out;
}

std::string now_rfc3339() {
  return rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string compact_stamp(SysTime t) {
  Parts p = split(t);
  // Milliseconds are cut, not rounded, so 999999999 ns gives .999 and never carries into the next
  // second.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.nanos / 1000000);
}

SysTime from_file_time(std::filesystem::file_time_type t) {
  // The file clock may count from another epoch, so to_sys converts the time before the cast fixes
  // its precision.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(t));
}

}  // namespace kavro::util::timefmt
