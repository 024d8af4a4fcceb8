// The one-time download of the description model files, with resume and
// SHA-256 verification, and their removal. Their status is model_status.h's.
//
// Thread-safety: every command may run on any runtime worker; at most one
// download runs at a time (the running flag is tested and set under the
// model's runtime mutex). The catalog lock and the runtime mutex are never
// held together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "describe/model.h"
#include "describe/model_status.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::describe {

// What runs once the model files are complete (the application starts the
// analysis, which describes the photos).
using AfterDownload = std::function<void(const shell::AppHandle& app)>;

// The start of a Content-Range value "bytes <start>-…", if it has one.
std::optional<uint64_t> range_start(const std::optional<std::string>& header);

}  // namespace kavro::describe
