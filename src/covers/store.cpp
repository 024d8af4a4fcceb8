/*
 * Reads and writes a person's chosen cover in the people table, with its JPEG on disk. save_cover
 * is the main path: it checks the person, writes a freshly named file, reads the path being
 * replaced, then points the row at the new file in a transaction. The file comes first so that a
 * committed row refers to a finished image, and a failed later step removes it. Callers get the
 * old path back and carry out that deletion themselves. reset_cover and carry_over_on_merge change
 * rows and leave files alone.
 */
#include "covers/store.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>

#include "catalog/revision.h"
#include "imaging/preview.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::covers {

namespace fs = std::filesystem;

namespace {

Error with(const char* templ, const std::string& detail) { return fail(util::text::with_detail(templ, detail)); }

}  // namespace

Status person_exists(catalog::Database& db, int64_t person_id) {
  constexpr const char* kReadFailed = "Could not read this person: {}";
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM people WHERE id=?1)");
  if (!st.ok()) return with(kReadFailed, st.error());
  st->bind(1, person_id);
  auto row = st->step();
  if (!row.ok()) return with(kReadFailed, row.error());
  // EXISTS yields one row holding 0 or 1, so the value decides; a missing row is treated like 0.
  if (!*row || st->int64(0) == 0) return fail("This person is no longer in the catalog");
  return {};
}

Result<std::optional<std::string>> previous_cover(catalog::Database& db, int64_t person_id) {
  constexpr const char* kReadFailed = "Could not read the cover: {}";
  auto st = db.prepare("SELECT user_cover_path FROM people WHERE id=?1");
  if (!st.ok()) return with(kReadFailed, st.error());
  st->bind(1, person_id);
  auto row = st->step();
  if (!row.ok()) return with(kReadFailed, row.error());
  if (!*row) return std::optional<std::string>{};
  return st->opt_text(0);
}

Result<PersonFace> person_face(catalog::Database& db, int64_t person_id, int64_t face_id) {
  constexpr const char* kReadFailed = "Could not read that photo: {}";
  // A face that is gone, ignored, assigned to someone else or on a photo outside the known folders
  // gives no row; these cases share one error.
  auto st = db.prepare(
      "SELECT ph.path,f.box_x,f.box_y,f.box_width,f.box_height FROM faces f JOIN photos ph ON ph.id=f.photo_id "
      "WHERE f.id=?1 AND f.person_id=?2 AND f.ignored=0 AND ph.folder_id IN (SELECT id FROM folders)");
  if (!st.ok()) return with(kReadFailed, st.error());
  st->bind(1, face_id).bind(2, person_id);
  auto row = st->step();
  if (!row.ok()) return with(kReadFailed, row.error());
  if (!*row) return fail(kFaceNotThisPersons);
  PersonFace out;
  out.photo_path = st->text(0);
  out.box = {float(st->real(1)), float(st->real(2)), float(st->real(3)), float(st->real(4))};
  return out;
}

int64_t cover_clock() {
  static std::atomic<int64_t> last{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t now = 0;
  if (since.count() > 0)
    now = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();  // fits until 2262
  // A coarse clock could name two covers of one person alike, and the second
  // save would then delete its own file as the "previous" one.
  int64_t prev = last.load();
  int64_t next;
  // A failed exchange reloads prev, so next is worked out afresh from the current value of last.
  // If the clock reads 500 while last is 500, the result is 501; at the int64_t maximum it stays
  // put instead of overflowing.
  do {
    next = now > prev ? now : (prev < std::numeric_limits<int64_t>::max() ? prev + 1 : prev);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

Result<SavedCover> save_cover(const fs::path& custom_dir, catalog::Database& db, int64_t person_id,
                              const imaging::RgbImage& image, int64_t (*clock)(), util::env::Env& env) {
  // Checked before touching the disk, so an unknown person leaves no file behind.
  KAVRO_TRY(person_exists(db, person_id));
  if (auto ec = env.create_directories(custom_dir)) return with("Could not create the covers folder: {}", ec.message());
  const fs::path path = custom_dir / (std::to_string(person_id) + "-" + std::to_string(clock()) + ".jpg");
  if (auto written = imaging::write_rgb_jpeg(image, path, kCoverQuality, env); !written.ok()) {
    // A cut-off file is no cover; the person keeps the one it had.
    (void)env.remove_file(path);
    return written.take_error();
  }
  // Must be read before the UPDATE overwrites the column.
  auto previous = previous_cover(db, person_id);
  if (!previous.ok()) {
    (void)env.remove_file(path);
    return previous.take_error();
  }

  // Run as a lambda so that its early returns, including those inside KAVRO_TRY, arrive at the
  // single cleanup below.
  auto stored = [&]() -> Status {
    constexpr const char* kSaveFailed = "Could not save the cover: {}";
    catalog::Transaction tx(db);
    if (!tx.began().ok()) return with(kSaveFailed, tx.began().error());
    auto st = db.prepare("UPDATE people SET representative_source='user',user_cover_path=?1,updated_at=?2 "
                         "WHERE id=?3");
    if (!st.ok()) return with(kSaveFailed, st.error());
    st->bind(1, util::text::path_text(path)).bind(2, util::timefmt::now_rfc3339()).bind(3, person_id);
    if (auto r = st->run(); !r.ok()) return with(kSaveFailed, r.error());
    // Inside the transaction, so the revision and the cover change are committed together or not
    // at all.
    KAVRO_TRY(catalog::bump_revision(db));
    if (auto r = tx.commit(); !r.ok()) return with(kSaveFailed, r.error());
    return {};
  }();
  if (!stored.ok()) {
    // Ends a transaction the failure left open, so the row is back at its old cover before the new
    // file is removed.
    db.rollback_if_open();
    (void)env.remove_file(path);
    return stored.take_error();
  }
  return SavedCover{path, std::move(previous).value()};
}

Status reset_cover(catalog::Database& db, int64_t person_id) {
  return catalog::execute(db, "UPDATE people SET representative_source='automatic',user_cover_path=NULL WHERE id=?1",
                          [&](catalog::Stmt& st) { st.bind(1, person_id); });
}

Status carry_over_on_merge(catalog::Database& db, int64_t source, int64_t target) {
  constexpr const char* kKeepFailed = "Could not keep the cover: {}";
  // The order matters: the second statement clears the columns that the first copies from. Its
  // text uses just ?2, but SQLite counts parameters up to the highest number, so binding 1 is
  // accepted there too.
  for (const char* sql : {
           "UPDATE people SET representative_source=s.representative_source,user_cover_path=s.user_cover_path "
           "FROM (SELECT representative_source,user_cover_path FROM people WHERE id=?2) AS s "
           "WHERE people.id=?1 AND people.representative_source<>'user' AND s.representative_source='user'",
           "UPDATE people SET representative_source='automatic',user_cover_path=NULL WHERE id=?2",
       }) {
    auto st = db.prepare(sql);
    if (!st.ok()) return with(kKeepFailed, st.error());
    st->bind(1, target).bind(2, source);
    if (auto r = st->run(); !r.ok()) return with(kKeepFailed, r.error());
  }
  return {};
}

}  // namespace kavro::covers
