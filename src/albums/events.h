// Event suggestions: library photos that are not members of an album yet but
// may belong to it — their metadata names an event of the album's name, they
// carry a keyword equal to it, or they were taken within the event's days
// widened by one day on each side — each with its reasons worded for the user
// and a doubt flag (a day outside the event, a first or last day without a
// time zone, no place while the event's photos have one, or a place more
// than 50 km from them).
//
// Thread-safety: the command holds the catalog lock for its two queries and
// writes nothing; the helpers are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "util/result.h"

namespace kavro::albums {

inline constexpr size_t kMaxSuggestions = 200;
inline constexpr double kDoubtfulDistanceKm = 50.0;

// Great-circle distance in km (haversine, Earth diameter 12742 km). The
// haversine term is clamped to 0..1 so that rounding never yields NaN.
double distance_km(double lat1, double lon1, double lat2, double lon2);

// "less than 1 km" below one kilometre, otherwise "about K km" with K the
// nearest whole kilometre.
std::string distance_phrase(double km);

// A capture time for the reasons: "5 Mar 2024 at 14:07" for a full local
// time, "5 Mar 2024" for a day, the text itself otherwise.
std::string shown_capture_time(const std::string& text);

// The day before and after a YYYY-MM-DD text; none when it is not a date.
std::optional<std::string> shifted_day(const std::string& day, int days);

}  // namespace kavro::albums
