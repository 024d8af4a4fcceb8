#include "util/time.h"

#include <fmt/format.h>

namespace kavro::timefmt {

namespace {

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Parts split(SysTime t) {
  using namespace std::chrono;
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

std::string rfc3339(SysTime t) {
  Parts p = split(t);
  std::string frac;
  if (p.nanos != 0) {
    if (p.nanos % 1000000 == 0) frac = fmt::format(".{:03}", p.nanos / 1000000);
    else if (p.nanos % 1000 == 0) frac = fmt::format(".{:06}", p.nanos / 1000);
    else frac = fmt::format(".{:09}", p.nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, frac);
}

std::string now_rfc3339() {
  return rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string compact_stamp(SysTime t) {
  Parts p = split(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.nanos / 1000000);
}

SysTime from_file_time(std::filesystem::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(t));
}

}  // namespace kavro::timefmt
