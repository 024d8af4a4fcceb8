// The folders that own tables of the catalog (src/TABLES), as the library
// asks them to keep their rows: the library writes no table but its own, so
// when it clears the catalog, removes a source folder or relinks one, each
// owner does its part. The application lists them (app::table_owners), in
// the order their tables are made, and hands the list to the library's
// commands.
//
// Thread-safety: a plain description; each function runs under the catalog
// lock its caller holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/open.h"
#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::library {

// A folder that owns tables of the catalog, and what it does with them when
// the catalog is made or cleared, or a source folder goes or moves. Each
// function runs inside the caller's transaction.
struct TableOwner {
  std::string_view folder;
  // Makes its tables and columns and brings them up to date (the catalog's
  // opening runs it on every start, see app::module_migrations).
  catalog::ModuleMigration migrate = nullptr;
  // Deletes every row of its tables (a table of one record goes back to its
  // first state); null: its rows go with the photos they belong to. Failure:
  // the catalog's own text.
  Status (*clear)(catalog::Database& db) = nullptr;
  // Tidies its rows once a source folder and its photos went; `folders_left`
  // whether any source folder remains. Null: nothing to tidy. Failure: a
  // sentence that says what could not be tidied.
  Status (*folder_removed)(catalog::Database& db, bool folders_left) = nullptr;
  // Moves what it stores under a relinked source's old root (path texts) to
  // the new one. Null: it stores no paths. Failure: a sentence.
  Status (*folder_moved)(catalog::Database& db, int64_t folder_id, std::string_view old_root,
                         std::string_view new_root) = nullptr;
  // Adds to `files` the files it keeps for the folder's photos (a face's
  // crop, for one), which go once the folder's rows are gone; read before
  // they go. Null: it keeps none. Failure: the catalog's own text.
  Status (*folder_files)(catalog::Database& db, int64_t folder_id, std::vector<std::string>& files) = nullptr;
};

}  // namespace kavro::library
