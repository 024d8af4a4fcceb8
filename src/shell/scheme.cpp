/*
 * Looks up request headers; the pointer returned refers into `headers`, so it must not outlive
 * them.
 */
#include "shell/scheme.h"

#include <strings.h>

namespace kavro::shell {

const std::string* SchemeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  return nullptr;
}

}  // namespace kavro::shell
