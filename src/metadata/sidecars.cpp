#include "metadata/sidecars.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "util/text.h"

namespace kavro::metadata {

namespace {

struct PhotoSidecar {
  int64_t id;
  std::string path;
  std::optional<std::string> sidecar_path;
  std::optional<std::string> signature;
};

// The photo's path text with its extension taken off, as discovery keys the
// sidecars (IMG_1.JPG -> IMG_1).
std::string without_extension(const std::string& path_text) {
  return std::filesystem::path(path_text).replace_extension().native();
}

}  // namespace

Result<int64_t> apply_sidecars(catalog::Database& db, int64_t folder_id, const SidecarMap& sidecars) {
  auto failed = [](const std::string& detail) {
    return fail(text::with_detail("Could not record XMP sidecars: {}", detail));
  };
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return failed(tx.began().error());

  std::vector<PhotoSidecar> photos;
  {
    auto st = db.prepare("SELECT id, path, sidecar_path, sidecar_signature FROM photos WHERE folder_id=?1");
    if (!st.ok()) return failed(st.error());
    st->bind(1, folder_id);
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return failed(row.error());
      if (!*row) break;
      photos.push_back({st->int64(0), st->text(1), st->opt_text(2), st->opt_text(3)});
    }
  }

  int64_t changed = 0;
  for (const auto& p : photos) {
    auto found = sidecars.find(p.path);
    if (found == sidecars.end()) found = sidecars.find(without_extension(p.path));
    std::optional<std::string> path, signature;
    if (found != sidecars.end()) {
      path = found->second.first;
      signature = found->second.second;
      if (p.sidecar_path == path && p.signature == signature) continue;
    } else if (!p.sidecar_path && !p.signature) {
      continue;
    }
    auto st = db.prepare("UPDATE photos SET sidecar_path=?1,sidecar_signature=?2 WHERE id=?3");
    if (!st.ok()) return failed(st.error());
    auto r = st->bind(1, path).bind(2, signature).bind(3, p.id).run();
    if (!r.ok()) return failed(r.error());
    ++changed;
  }

  auto committed = tx.commit();
  if (!committed.ok()) return failed(committed.error());
  return changed;
}

}  // namespace kavro::metadata
