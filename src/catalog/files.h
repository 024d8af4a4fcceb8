// What lies at the catalog's place, judged before SQLite may open it, and the
// mark that ties a write-ahead log to the catalog file it was written for.
//
// SQLite applies whatever log lies beside a database file, and a log carries
// nothing that names its file: a copy of the catalog put back beside the log
// of a later run opens as that later catalog, and another database's log
// turns the catalog into that database. So before the opening lets SQLite
// near the files, the file alone and the file as its log would make it are
// read through views (catalog/view.h) that touch nothing, and compared:
//
// - Kavro's own catalogs are told by the application id that every catalog
//   carries from its first open on, and those made before it by their tables.
//   Another program's database is refused untouched.
// - Every stretch of log begins with a new mark: a random token, kept in the
//   catalog with the token the file held before (its base). A log was
//   written for the file beside it exactly when the file alone holds the
//   log's mark or its base (the file holds the base until the log is folded
//   into it, the mark once its page was). Each run first folds a new mark
//   into the file itself, so that the file it writes its log against holds a
//   token no copy of an earlier time holds; the mark is written again each
//   time the log has been folded in whole; and the program folds the log in
//   and removes it when it ends. So the log of a run that was killed names
//   the file of that run, and a copy of the catalog from any other time
//   holds another token. (A catalog made before marks, beside a log made
//   before them, has nothing to compare; its log is applied as SQLite would.)
// - A log that turns Kavro's catalog into something else, or that was not
//   written for the file, is never applied: it is moved aside, kept, and the
//   opening stops with a sentence that says what was found and where the log
//   went, so that the next attempt opens the catalog as its file holds it.
//   So is a rollback journal beside a catalog that keeps a write-ahead log,
//   and anything at the log's place that is no log.
// - A file that the user may not change, in a folder the user may not change,
//   is refused with a sentence that names it before SQLite makes a working
//   file beside it with the catalog's own permissions.
//
// Thread-safety: the functions use only what they are given; the opening
// runs them before any connection to the file exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::catalog {

// The application id of every Kavro catalog ("Kavr"), in its header.
inline constexpr int64_t kApplicationId = 0x4B617672;

// The table the mark lives in: one row (mark, base).
inline constexpr std::string_view kMarkTable = "catalog_mark";

// What a view of a catalog file shows.
struct Look {
  enum class Kind {
    kEmpty,       // no table at all: a new file
    kKavro,       // Kavro's catalog, of any version
    kForeign,     // a database of another program
    kUnreadable,  // no database, or one that could not be read
  };
  Kind kind = Kind::kEmpty;
  int64_t version = 0;
  int64_t application_id = 0;
  std::vector<std::string> tables;  // in the order of the schema
  std::string mark, base;           // empty when the file holds none
  std::string error;                // why kUnreadable
};

// Reads what `view` shows.
Look look_at(Database& view);

// The file SQLite opens for the catalog's place. SQLite follows a link there
// and keeps the log and its index beside the file the link names, so the
// files are judged, and the catalog opened, there. A link to nothing is
// refused: SQLite would start a new, empty catalog where it points (in the
// folder a disk that is not connected is mounted on, say) and the library
// would seem gone. A loop of links is left to the opening, which names it.
Result<std::filesystem::path> catalog_file(const std::filesystem::path& catalog_path);

// Judges the files at `catalog_path` and beside it, as described above.
// Success: SQLite may open the catalog, and what it applies is the file's
// own log. Failure: the sentence for the user; nothing was changed, except a
// log or journal moved aside, which the sentence names.
Status prepare_catalog_files(const std::filesystem::path& catalog_path);

// Begins a new stretch of the log: a new random mark, with the mark the
// catalog held as its base, in one transaction (creating the mark's table
// when missing). The opening calls it before any other write; the commit
// hook after every checkpoint that folded the whole log into the file.
// Failure: SQLite's text.
Status write_mark(sqlite3* db);

// The sentence for a catalog file that is another program's database.
std::string foreign_catalog_message(const std::filesystem::path& catalog_path, const Look& look);

}  // namespace kavro::catalog
