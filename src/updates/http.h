// HTTPS GET through libcurl for the update manifest and the package. Only
// https is spoken, redirects included; certificates are checked against the
// system's authorities unless a request names its own.
//
// Thread-safety: each call uses its own curl handle; calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro::updates::http {

struct Request {
  std::string url;
  std::string user_agent;
  // Authorities to trust instead of the system's (tests' own).
  std::optional<std::filesystem::path> ca_file;
  // Connect straight to the host, ignoring proxy settings (loopback tests).
  bool no_proxy = false;
  // A limit on the whole request; zero means none.
  std::chrono::milliseconds total_limit{0};
  std::chrono::milliseconds connect_limit{30000};
  // The request fails when fewer than low_speed_bytes arrive per second for
  // low_speed_time; zero bytes means no such limit.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Called for every received piece of the body with its length and the
  // length the server announced, if any.
  std::function<void(size_t length, std::optional<uint64_t> total)> on_chunk;
};

struct Response {
  long status = 0;
  std::string body;
};

// The answer with any status, or a failure that describes why no answer came
// (curl's own words).
Result<Response> get(const Request& request);

}  // namespace kavro::updates::http
