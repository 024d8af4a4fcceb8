// The catalog's settings: one text for each key, in the table settings, which
// the catalog owns (src/TABLES). The modules keep their own keys through these
// functions, and keep a count of a table's changes in a key through
// count_changes_in_setting.
//
// Thread-safety: the functions use the connection they are given, under the
// catalog lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::catalog {

// The value of `key`; nothing when there is no row. Failure: the catalog's
// own text.
Result<std::optional<std::string>> read_setting(Database& db, std::string_view key);

// Inserts the row, or replaces its value when the key exists. Failure: the
// catalog's own text.
Status write_setting(Database& db, std::string_view key, std::string_view value);

// Inserts the row unless the key exists. Failure: the catalog's own text.
Status add_setting(Database& db, std::string_view key, std::string_view value);

// Makes `key` (from "0" when it is missing) grow by one with every insert,
// update and delete of a row of `table`, whoever writes it: the triggers
// <stem>_added, <stem>_changed and <stem>_removed, made unless they exist.
// The names are the program's own, never a user's. Failure: the catalog's
// own text.
Status count_changes_in_setting(Database& db, std::string_view table, std::string_view key, std::string_view stem);

}  // namespace kavro::catalog
