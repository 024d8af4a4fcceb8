// The custom cover files that people reference, for the operations that
// delete people: they take the set before deleting and ask afterwards which of
// those files nobody references any more, then delete them after their commit.
//
// Thread-safety: both read through the connection they are given, under the
// catalog lock, inside the caller's transaction when there is one.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::covers {

// Every non-null user_cover_path of people. Failure: "Could not read covers: {}".
Result<std::set<std::string>> cover_files(catalog::Database& db);

// The paths of `before` that cover_files no longer returns. Deletes nothing.
// Failure: cover_files' message.
Result<std::vector<std::string>> orphaned_covers(catalog::Database& db, const std::set<std::string>& before);

}  // namespace kavro::covers
