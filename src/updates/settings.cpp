/*
 * Turns the stored update settings into typed values and decides from them whether a check is due.
 * saved_settings reads both rows under one hold of the catalog lock and passes the stored time
 * through parse_rfc3339. Text that does not parse counts as never checked, which check_due answers
 * with true, so a damaged value leads to a new check.
 */
#include "updates/settings.h"

#include <cctype>
#include <cstdio>

#include "core/state.h"

namespace kavro::updates {

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  char rest[64] = {0};
  char sep = 0;
  int used = 0;
  // A full match converts 8 items, as %n is not counted. %63s stops at white space, so trailing
  // words leave `used` short of the size.
  if (s.size() < 20 || s.size() > 60 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%63s%n", &y, &mo, &d, &sep, &h, &mi, &sec, rest, &used) < 8 ||
      used != static_cast<int>(s.size()))
    return std::nullopt;
  if (sep != 'T' && sep != 't') return std::nullopt;
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::string r(rest);
  size_t i = 0;
  std::chrono::nanoseconds fraction{0};
  if (i < r.size() && r[i] == '.') {
    ++i;
    int64_t scale = 100000000;
    size_t digits = 0;
    while (i < r.size() && std::isdigit(static_cast<unsigned char>(r[i]))) {
      // ".5" adds 5 * 100000000 ns. After nine digits the scale is 0, and further digits are
      // accepted but add nothing.
      if (scale > 0) fraction += std::chrono::nanoseconds((r[i] - '0') * scale);
      scale /= 10;
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  int offset_minutes = 0;
  if (i < r.size() && (r[i] == 'Z' || r[i] == 'z')) {
    ++i;
  } else if (i < r.size() && (r[i] == '+' || r[i] == '-')) {
    int oh, om;
    if (r.size() < i + 6 || r[i + 3] != ':' || std::sscanf(r.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2)
      return std::nullopt;
    // The offset is subtracted below: 20:30:12+02:00 gives 120 minutes and so 18:30:12 UTC.
    offset_minutes = (oh * 60 + om) * (r[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != r.size()) return std::nullopt;
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  if (!ymd.ok()) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + fraction -
                                                 minutes{offset_minutes});
}

SavedSettings saved_settings(const shell::AppHandle& app) {
  SavedSettings out;
  auto state = app.state<core::AppState>();
  if (!state) return out;
  auto lock = state->lock_catalog();
  auto on = catalog::read_setting(lock.db(), "update_check");
  out.enabled = on.ok() && *on == std::optional<std::string>("1");
  auto last = catalog::read_setting(lock.db(), "update_last_checked");
  if (last.ok() && *last) out.last_checked = parse_rfc3339(**last);
  return out;
}

bool check_due(std::optional<std::chrono::system_clock::time_point> last,
               std::chrono::system_clock::time_point now) {
  if (!last) return true;
  // Without this, a clock set back would hold off checks until it passed the stored time.
  if (*last > now) return true;
  return now - *last >= std::chrono::seconds(86400);
}

}  // namespace kavro::updates
