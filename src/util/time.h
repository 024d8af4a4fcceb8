// Time texts of the catalog: RFC 3339 UTC record times, file modification
// times, and the compact backup stamp.
//
// Thread-safety: pure functions (they read the system clock only where named).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kavro::util::timefmt {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-14T18:30:12.123+00:00": UTC with the offset written as +00:00 and
// the fraction only as far as it is non-zero, in 3, 6 or 9 digits.
std::string rfc3339(SysTime t);
// rfc3339 written into `out`, whose memory is reused.
void rfc3339_to(SysTime t, std::string& out);

// rfc3339 of the current system time.
std::string now_rfc3339();

// "20261214T183012.123Z": UTC, milliseconds, for backup file names.
std::string compact_stamp(SysTime t);

// Converts a file-system time (e.g. a modification time) to system time.
SysTime from_file_time(std::filesystem::file_time_type t);

}  // namespace kavro::util::timefmt
