// What the interface can export (a person, an album, a filter, a selection of
// photos), how a scope becomes the ordered list of originals to copy, and a
// live reading of every source folder that holds one of them. The folders
// are probed outside the catalog lock, all at once, against one shared
// deadline, so a hung network share holds neither the catalog nor the
// command for longer than that.
//
// Nothing here writes the catalog or the stored folder availability.
//
// Thread-safety: resolve uses the caller's locked connection; probe_sources
// starts short-lived threads of its own and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sql.h"
#include "core/state.h"
#include "library/folders.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::exporting {

struct PersonScope {
  int64_t person_id = 0;
};
struct AlbumScope {
  int64_t album_id = 0;
};
struct FilterScope {
  search::FilterSpec filter;
};
struct PhotosScope {
  std::vector<int64_t> photo_ids;
};

// {"type":"person","personId":..} | {"type":"album","albumId":..} |
// {"type":"filter","filter":{..}} | {"type":"photos","photoIds":[..]}.
struct ExportScope {
  std::variant<PersonScope, AlbumScope, FilterScope, PhotosScope> kind;

  // Reads the tagged object; other keys are ignored. Failure: the reader's
  // text naming the missing key, the unknown type or the wrong JSON type.
  static Result<ExportScope> from_arg(const nlohmann::json& j);
};

// One original to export.
struct Item {
  std::string path;
  std::string file_name;
  uint64_t size = 0;                         // as catalogued; missing or negative reads 0
  std::optional<std::string> capture_time;  // the camera's local date and time
  int64_t folder_id = 0;
};

// One source folder as the export sees it now.
struct Source {
  std::string path;
  std::string volume_label;
  std::string availability;  // a probe word, or "unresponsive"
};

struct Resolved {
  std::vector<Item> items;             // in export order: capture key, then id
  std::map<int64_t, Source> sources;  // every folder that holds an item
};

// The shared deadline of the folder probes.
inline constexpr std::chrono::seconds kProbeDeadline{8};

inline constexpr std::string_view kChooseAPhoto = "Choose at least one photo";
inline constexpr std::string_view kNothingToExport = "There are no photos to export";

// The scope's photos in export order. The caller holds the catalog lock.
// Failure: "Choose at least one photo", "Could not read the photos to export:
// {}", or the sentence of the filter's normalisation, its first reference
// problem, or the album's loading.
Result<std::vector<Item>> resolve(catalog::Database& db, const ExportScope& scope);

// The availability of each folder that holds an item, each probed on a thread
// of its own; a folder whose probe has not answered within kProbeDeadline of
// the start (one deadline for all) is "unresponsive". Never fails.
std::map<int64_t, Source> probe_sources(const std::vector<Item>& items,
                                        const std::vector<library::LibraryFolder>& folders,
                                        std::shared_ptr<util::env::Env> env);

// resolve and the folder listing under one hold of the catalog lock, then
// the probes without it.
Result<Resolved> resolve_with_sources(const shell::AppHandle& app, core::AppState& state,
                                      const ExportScope& scope, std::shared_ptr<util::env::Env> env);

// {"total","totalBytes","unavailable":[{"volumeLabel","path","availability","count"}]}.
// Failure: "There are no photos to export" without items.
Result<nlohmann::ordered_json> plan(const Resolved& resolved);

}  // namespace kavro::exporting
