// The description vectors of the photos: which photos still need one, the
// counts shown in the analysis state, and the pass the analysis job runs as
// its last stage.
//
// The pass asks the helper program (through an Embedder) for one vector per
// photo and writes one row per photo: the vector, or why there is none.
//
// Thread-safety: has_pending and summary run on a connection the caller has
// locked; run_pass takes the catalog lock itself, only briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/analysis_progress.h"
#include "core/state.h"
#include "catalog/sql.h"
#include "describe/embedder.h"
#include "describe/model.h"
#include "util/result.h"

namespace kavro::describe {

// The version every description row is written with; rows of another version
// count as missing.
inline constexpr const char* kModelVersion = "embeddinggemma-2-q8-1/140";

struct DescribeSummary {
  int64_t described = 0;
  int64_t pending = 0;
  int64_t failed = 0;
};

inline void to_json(nlohmann::ordered_json& j, const DescribeSummary& s) {
  j = nlohmann::ordered_json{{"described", s.described}, {"pending", s.pending}, {"failed", s.failed}};
}

// True when some complete photo of a library folder has no description row of
// the current version, or one whose recorded size or modification time no
// longer match. Failure: "Could not check descriptions: {}".
Result<bool> has_pending(catalog::Database& db);

// Failure: "Could not summarize descriptions: {}".
Result<DescribeSummary> summary(catalog::Database& db);

// The helper program's path: "kavro-describe" beside the running executable.
// Failure: "The search-by-description helper is missing from this copy of
// Kavro. Reinstall Kavro."
Result<std::filesystem::path> helper_program();
// The same in a given folder.
Result<std::filesystem::path> helper_program_in(const std::filesystem::path& folder);

// One photo to describe, as listed at the start of a pass.
struct PendingPhoto {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> preview_path;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> modified_at;
};

// What a photo's row records: its vector, or the reason shown to the user.
using Outcome = std::variant<std::vector<float>, std::string>;

// The stored form of a vector: each value as a little-endian IEEE binary16,
// rounded to nearest, ties to even.
std::vector<uint8_t> encode_vector(const std::vector<float>& values);
// One stored value as a float (exactly: every binary16 value is a float).
float from_half(uint16_t h);
// The values of a stored vector; nothing unless the BLOB holds exactly
// kVectorSize values.
std::optional<std::vector<float>> decode_vector(const std::vector<uint8_t>& blob);

// The pending photos in id order. Failure: "Could not list photos to describe: {}".
Result<std::vector<PendingPhoto>> pending_photos(catalog::Database& db);

// Writes the photo's row, only while the photo still has the listed path.
// Failure: "Could not save a photo description: {}".
Status save(catalog::Database& db, const PendingPhoto& photo, const Outcome& outcome);

// Starts an embedder with the two model files. Failure: the message for the
// user (missing helper, helper not starting).
using EmbedderFactory = std::function<Result<std::unique_ptr<Embedder>>(const ModelPaths& paths)>;

// The helper program beside the executable; a set `cancel` flag ends its
// start-up and any request it is working on.
Result<std::unique_ptr<Embedder>> start_helper(const ModelPaths& paths, const std::atomic<bool>* cancel = nullptr);

// Describes the pending photos. Reports (0, 0, total) first when there is
// work, never while holding the catalog lock. Failure: "Could not list photos
// to describe: {}", "Stopped by user. Resume to continue.", "Download search
// by description first.", "The description model keeps stopping. Try again
// later.", "Could not save a photo description: {}", the revision's message or
// the helper's message.
Status run_pass(core::CatalogConnection& catalog, const DescribeModel& model, const std::atomic<bool>& cancel,
                const core::ProgressCallback& progress, const EmbedderFactory& start = {});

}  // namespace kavro::describe
