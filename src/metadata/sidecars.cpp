#include "metadata/sidecars.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "util/text.h"

namespace kavro::metadata {

namespace {

// One photo whose recorded sidecar is to change.
struct SidecarChange {
  int64_t id;
  std::optional<std::string> path;
  std::optional<std::string> signature;
};

// The photo's path text with its extension taken off, as discovery keys the
// sidecars (IMG_1.JPG -> IMG_1).
std::string without_extension(std::string_view path_text) {
  return std::filesystem::path(path_text).replace_extension().native();
}

}  // namespace

Result<int64_t> apply_sidecars(catalog::Database& db, int64_t folder_id, const SidecarMap& sidecars) {
  auto failed = [](const std::string& detail) {
    return fail(util::text::with_detail("Could not record XMP sidecars: {}", detail));
  };
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return failed(tx.began().error());

  // With no sidecar found, only the photos that still record one change; a
  // library without sidecars is not read through for nothing: the index of
  // the photos that record one holds none of its rows.
  std::vector<SidecarChange> changes;
  {
    auto st = db.prepare(
        sidecars.empty()
            ? "SELECT id, path, sidecar_path, sidecar_signature FROM photos INDEXED BY photos_sidecar_recorded "
              "WHERE folder_id=?1 AND (sidecar_path IS NOT NULL OR sidecar_signature IS NOT NULL)"
            : "SELECT id, path, sidecar_path, sidecar_signature FROM photos WHERE folder_id=?1");
    if (!st.ok()) return failed(st.error());
    st->bind(1, folder_id);
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return failed(row.error());
      if (!*row) break;
      std::string_view photo = st->text_view(1);
      auto found = sidecars.find(photo);
      if (found == sidecars.end() && !sidecars.empty()) found = sidecars.find(without_extension(photo));
      bool recorded_path = !st->is_null(2), recorded_signature = !st->is_null(3);
      if (found != sidecars.end()) {
        const auto& [path, signature] = found->second;
        if (recorded_path && recorded_signature && st->text_view(2) == path && st->text_view(3) == signature) continue;
        changes.push_back({st->int64(0), path, signature});
      } else if (recorded_path || recorded_signature) {
        changes.push_back({st->int64(0), std::nullopt, std::nullopt});
      }
    }
  }

  for (const auto& c : changes) {
    auto st = db.prepare("UPDATE photos SET sidecar_path=?1,sidecar_signature=?2 WHERE id=?3");
    if (!st.ok()) return failed(st.error());
    auto r = st->bind(1, c.path).bind(2, c.signature).bind(3, c.id).run();
    if (!r.ok()) return failed(r.error());
  }

  auto committed = tx.commit();
  if (!committed.ok()) return failed(committed.error());
  return static_cast<int64_t>(changes.size());
}

Status move_sidecars(catalog::Database& db, int64_t folder_id, std::string_view old_root, std::string_view new_root) {
  Status r = catalog::execute(
      db,
      "UPDATE photos SET sidecar_path = ?2 || substr(sidecar_path, length(?1) + 1) "
      "WHERE folder_id = ?3 AND sidecar_path IS NOT NULL AND substr(sidecar_path, 1, length(?1)) = ?1",
      [&](catalog::Stmt& st) { st.bind(1, old_root).bind(2, new_root).bind(3, folder_id); });
  if (!r.ok()) return util::text::fail_with("Could not relink sidecars: {}", r.error());
  return r;
}

}  // namespace kavro::metadata
