// Routing of kavro-cache requests: the main window's requests are answered on
// the runtime's blocking pool; any other web view gets an empty 404 at once.
#pragma once

#include <string_view>

#include "shell/scheme.h"
#include "shell/shell.h"

namespace kavro::app {

inline constexpr std::string_view kMainWindowLabel = "main";

void route_cache_request(const shell::AppHandle& app, std::string_view webview_label,
                         shell::SchemeRequest request, shell::SchemeResponder respond);

}  // namespace kavro::app
