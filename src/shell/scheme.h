// A request of the application's custom URI scheme and its one response, as
// the shell hands them to the core.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;
  Headers headers;
  std::string body;

  // The first header of that name, compared without ASCII case; empty when absent.
  const std::string* header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 404;
  Headers headers;
  std::string body;
};

using SchemeResponder = std::function<void(SchemeResponse)>;

}  // namespace kavro::shell
