// The composition commands: a photo's composition and the user's override of
// it.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "composition/composition.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::composition {

// -------- composition/composition.cpp -----------------------------------
// Composition: whether a photo shows one person clearly ("single"), more than
// one ("group") or nobody clearly ("unclassified"), read from its stored
// subjects, and the user's per-photo override. Subjects are stored by the face
// writer for every photo it analyses and by the composition pass for analysed
// photos whose subjects are missing or from another composition version.

Result<nlohmann::ordered_json> get_photo_composition(const shell::AppHandle& app, int64_t photo_id,
                                                     std::optional<int64_t> person_id);

Result<nlohmann::ordered_json> set_photo_composition(const shell::AppHandle& app, int64_t photo_id,
                                                     std::optional<std::string> composition,
                                                     std::optional<int64_t> person_id);

}  // namespace kavro::composition
