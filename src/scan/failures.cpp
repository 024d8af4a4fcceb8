/*
 * Gathers what the photo stages could not process into one list for the interface, by a single
 * query over photos, descriptions, details and scan issues. photo_failures runs that query under a
 * lock its caller holds; get_photo_failures takes the catalog lock, calls it and turns the rows
 * into a JSON array. Both only read the catalog.
 */
#include "scan/failures.h"

#include <fmt/format.h>

#include "core/operations.h"
#include "describe/pass.h"
#include "metadata/pass.h"
#include "scan/commands.h"
#include "util/text.h"

namespace kavro::scan {

namespace {

// The description model whose failures are worth showing; failures under an
// earlier model go away with the next description pass.
constexpr std::string_view kDescriptionModelVersion = describe::kModelVersion;

}  // namespace

nlohmann::ordered_json to_json(const PhotoFailure& f) {
  nlohmann::ordered_json j;
  j["stage"] = f.stage;
  j["path"] = f.path;
  j["reason"] = f.reason;
  return j;
}

// The branches are joined by UNION ALL, so one photo can give several lines, such as failed faces
// and a missing description. The face and description branches ask for status 'complete', which
// keeps a photo whose scan failed from being listed for them as well.
Result<std::vector<PhotoFailure>> photo_failures(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(
      auto st,
      db.prepare("SELECT stage, path, reason FROM ("
                 "SELECT 'Photo scan' AS stage, p.path AS path, "
                 "COALESCE(p.failure_reason, 'Could not read this photo') AS reason "
                 "FROM photos p JOIN folders f ON f.id = p.folder_id WHERE p.status = 'failed' "
                 "UNION ALL "
                 "SELECT 'Face indexing', p.path, COALESCE(p.face_failure_reason, 'Could not index faces in this photo') "
                 "FROM photos p JOIN folders f ON f.id = p.folder_id "
                 "WHERE p.status = 'complete' AND p.face_status = 'failed' "
                 "UNION ALL "
                 "SELECT 'Search by description', p.path, COALESCE(d.failure_reason, 'Could not describe this photo') "
                 "FROM photo_descriptions d JOIN photos p ON p.id = d.photo_id JOIN folders f ON f.id = p.folder_id "
                 "WHERE p.status = 'complete' AND d.vector IS NULL AND d.model_version = ?1 "
                 "UNION ALL "
                 // The photos that the details summary counts as unreadable.
                 "SELECT 'Photo details', p.path, COALESCE(m.failure_reason, 'Could not read the details of this photo') "
                 "FROM photo_metadata m JOIN photos p ON p.id = m.photo_id JOIN folders f ON f.id = p.folder_id "
                 "WHERE m.version = ?2 AND m.status = 'failed' "
                 "UNION ALL "
                 "SELECT stage, path, reason FROM scan_issues"
                 ") ORDER BY path LIMIT 200"));
  // Rows written under another model or details version match neither value and stay off the list.
  st.bind(1, kDescriptionModelVersion).bind(2, metadata::kDetailsVersion);
  std::vector<PhotoFailure> out;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // One null column ends the whole call with an error instead of a shorter list. The scan_issues
    // branch is the one that hands its reason on without a COALESCE.
    for (int i = 0; i < 3; ++i)
      if (st.is_null(i)) return fail(fmt::format("Invalid column type Null at index: {}", i));
    out.push_back({st.text(0), util::text::shown_path(st.text_view(1)), st.text(2)});
  }
  return out;
}

Result<nlohmann::ordered_json> get_photo_failures(const shell::AppHandle& app) {
  auto state = core::app_state(app);
  // Held until the return, so the query runs under it as photo_failures requires.
  auto lock = state->lock_catalog();
  KAVRO_ASSIGN_OR_RETURN(auto list, photo_failures(lock.db()));
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& f : list) j.push_back(to_json(f));
  return j;
}

}  // namespace kavro::scan
