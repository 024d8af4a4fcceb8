// The frame of every album write: one transaction on the locked catalog
// connection that ends with the revision increment and then COMMIT, so a
// write that stops anywhere before leaves neither rows nor the revision
// changed (the transaction rolls back when it goes out of scope).
//
// Thread-safety: runs on the connection of a caller that holds the catalog
// lock from its first step to its last.
#pragma once

#include <string_view>
#include <utility>

#include "catalog/revision.h"
#include "catalog/sql.h"
#include "describe/prepare.h"
#include "search/description.h"
#include "util/result.h"
#include "util/text.h"

namespace kavro::albums {

inline constexpr std::string_view kUpdateFailed = "Could not update albums: {}";

// Runs `body` (returning Result<T>) inside one transaction; on success bumps
// the revision and commits. `descriptions` is the description search of the
// run the write belongs to (null when the write reads no filter with a
// description): when the run is incomplete() (it decided on the matches of a
// description whose vector was missing), its result is dropped and the
// command runs again, so the write rolls back and fails with
// describe::kModelStartingProblem. Failure: "Could not update albums: {}" when
// the transaction cannot begin or commit, else the first failing step's
// sentence.
template <class F>
auto in_album_transaction(catalog::Database& db, const search::DescriptionMatches* descriptions, F&& body)
    -> decltype(body()) {
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return fail(util::text::with_detail(kUpdateFailed, tx.began().error()));
  auto value = body();
  if (!value.ok()) return value;
  if (descriptions && descriptions->incomplete()) return fail(std::string(describe::kModelStartingProblem));
  KAVRO_TRY(catalog::bump_revision(db));
  auto committed = tx.commit();
  if (!committed.ok()) return fail(util::text::with_detail(kUpdateFailed, committed.error()));
  return value;
}

}  // namespace kavro::albums
