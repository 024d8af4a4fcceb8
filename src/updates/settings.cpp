#include "updates/settings.h"

#include <ctime>

#include "core/state.h"

namespace kavro::updates {

namespace {

std::optional<std::string> read_setting(catalog::Database& db, const char* key) {
  auto st = db.prepare("SELECT value FROM settings WHERE key=?1");
  if (!st.ok()) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  return st->text(0);
}

// RFC 3339 with any offset, converted to UTC; nothing when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  char rest[64] = {0};
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &sec, rest) < 6)
    return std::nullopt;
  std::string r(rest);
  size_t i = 0;
  if (i < r.size() && r[i] == '.') {
    ++i;
    while (i < r.size() && std::isdigit(static_cast<unsigned char>(r[i]))) ++i;
  }
  int offset_minutes = 0;
  if (i < r.size() && (r[i] == 'Z' || r[i] == 'z')) {
    ++i;
  } else if (i < r.size() && (r[i] == '+' || r[i] == '-')) {
    int oh, om;
    if (std::sscanf(r.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (r[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != r.size()) return std::nullopt;
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_minutes};
}

}  // namespace

SavedSettings saved_settings(const shell::AppHandle& app) {
  SavedSettings out;
  auto state = app.state<core::AppState>();
  if (!state) return out;
  auto lock = state->lock_catalog();
  out.enabled = read_setting(lock.db(), "update_check") == std::optional<std::string>("1");
  if (auto t = read_setting(lock.db(), "update_last_checked")) out.last_checked = parse_rfc3339(*t);
  return out;
}

bool check_due(std::optional<std::chrono::system_clock::time_point> last,
               std::chrono::system_clock::time_point now) {
  if (!last) return true;
  if (*last > now) return true;
  return now - *last >= std::chrono::seconds(86400);
}

Status run_check(const shell::AppHandle&) { return {}; }

}  // namespace kavro::updates
