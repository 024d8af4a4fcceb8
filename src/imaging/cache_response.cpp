#include "imaging/cache_response.h"

namespace kavro::imaging {

shell::SchemeResponse cache_response(const shell::SchemeRequest&, const std::filesystem::path&,
                                     const std::filesystem::path&, const std::filesystem::path&) {
  return shell::SchemeResponse{404, {}, {}};
}

}  // namespace kavro::imaging
