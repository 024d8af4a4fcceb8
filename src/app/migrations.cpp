/*
 * Keeps one ordered list of the folders that own tables, each with its hooks, and derives the list
 * of migrations from it. A new owner is therefore added in one place, and its position there
 * decides when its migration runs.
 */
#include "app/migrations.h"

#include <vector>

#include "albums/migrate.h"
#include "composition/composition.h"
#include "composition/migrate.h"
#include "core/scan_state.h"
#include "covers/migrate.h"
#include "describe/migrate.h"
#include "exporting/migrate.h"
#include "indexing/migrate.h"
#include "indexing/records.h"
#include "library/clear.h"
#include "library/migrate.h"
#include "metadata/migrate.h"
#include "metadata/sidecars.h"
#include "people/migrate.h"

namespace kavro::app {

// Hooks left out at the end of an entry keep TableOwner's defaults; nullptr fills a gap before a
// later one, as in metadata, which has folder_moved but no folder_removed.
std::span<const library::TableOwner> table_owners() {
  // folder, migrate, clear, folder_removed, folder_moved, folder_files
  static constexpr library::TableOwner kOwners[] = {
      {"library", library::migrate, library::clear},
      {"core", core::migrate_scan_state, core::reset_scan_state},
      {"indexing", indexing::migrate, indexing::clear, indexing::after_folder_removed, nullptr,
       indexing::face_crops_of_folder},
      {"metadata", metadata::migrate, metadata::clear, nullptr, metadata::move_sidecars},
      {"composition", composition::migrate, composition::clear},
      {"covers", covers::migrate},
      {"describe", describe::migrate},
      {"albums", albums::migrate, albums::clear},
      {"people", people::migrate, people::clear},
      {"exporting", exporting::migrate},
  };
  return kOwners;
}

std::span<const catalog::ModuleMigration> module_migrations() {
  // Built once, on the first call, and kept for the life of the program, so the returned span
  // stays valid.
  static const std::vector<catalog::ModuleMigration> kMigrations = [] {
    std::vector<catalog::ModuleMigration> out;
    for (const auto& owner : table_owners()) out.push_back(owner.migrate);
    return out;
  }();
  return kMigrations;
}

}  // namespace kavro::app
