/*
 * Checks the sender and the application state on the calling thread, then leaves the lookup to a
 * pool task.
 */
#include "app/cache_routing.h"

#include "core/state.h"
#include "imaging/cache_response.h"

namespace kavro::app {

void route_cache_request(const shell::AppHandle& app, std::string_view webview_label,
                         shell::SchemeRequest request, shell::SchemeResponder respond) {
  auto state = app.state<core::AppState>();
  if (webview_label != kMainWindowLabel || !state) {
    respond(shell::SchemeResponse{404, {}, {}});
    return;
  }
  // The task may outlive this call, so it owns the request, the responder and copies of the three
  // folder paths.
  app.runtime().spawn_blocking([request = std::move(request), respond = std::move(respond),
                                thumbs = state->thumbnails_dir, faces = state->faces_dir,
                                custom = state->custom_dir] {
    respond(imaging::cache_response(request, thumbs, faces, custom));
  });
}

}  // namespace kavro::app
