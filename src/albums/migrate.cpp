/*
 * Creates or upgrades the album tables in three steps, and empties them again. The base tables
 * come first, then the columns that were added to albums later, then the tables and triggers that
 * build on both. Objects that already exist are left as they stand, so a changed column list or
 * trigger body in the SQL text does not reach a catalog that already holds an object of that name.
 * A failing step ends the sequence, and the later ones do not run.
 */
#include "albums/migrate.h"

#include "catalog/open.h"
#include "util/text.h"

namespace kavro::albums {

namespace {

// albums, album_photos and their two indexes.
constexpr const char* kAlbumBlock = R"sql(
CREATE TABLE IF NOT EXISTS albums (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS album_photos (
  album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  added_at TEXT NOT NULL,
  PRIMARY KEY (album_id, photo_id)
);
CREATE INDEX IF NOT EXISTS album_photos_photo ON album_photos(photo_id);
CREATE INDEX IF NOT EXISTS album_photos_added ON album_photos(album_id);
)sql";

// album_exclusions, album_rule_history, album_rule_refs, their indexes and the
// three triggers that mark rules broken when what they name is deleted.
constexpr const char* kAlbumExtensionBlock = R"sql(
CREATE TABLE IF NOT EXISTS album_exclusions (
  album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (album_id, photo_id)
);
CREATE TABLE IF NOT EXISTS album_rule_history (
  id INTEGER PRIMARY KEY,
  album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  rule TEXT,
  replaced_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS album_rule_history_album ON album_rule_history(album_id, id);
CREATE TABLE IF NOT EXISTS album_rule_refs (
  album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('person', 'collection', 'folder')),
  ref_id INTEGER NOT NULL,
  PRIMARY KEY (album_id, kind, ref_id)
);
CREATE INDEX IF NOT EXISTS album_rule_refs_target ON album_rule_refs(kind, ref_id);
CREATE TRIGGER IF NOT EXISTS rules_lose_person AFTER DELETE ON people BEGIN
  UPDATE albums SET rule_broken = 'A person in this rule is no longer in the catalog. Edit the rule to choose someone else.'
  WHERE id IN (SELECT album_id FROM album_rule_refs WHERE kind = 'person' AND ref_id = OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS rules_lose_collection AFTER DELETE ON albums BEGIN
  UPDATE albums SET rule_broken = 'An album or event in this rule was deleted. Edit the rule to choose another.'
  WHERE id IN (SELECT album_id FROM album_rule_refs WHERE kind = 'collection' AND ref_id = OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS rules_lose_folder AFTER DELETE ON folders BEGIN
  UPDATE albums SET rule_broken = 'A folder in this rule was removed from the library. Edit the rule to choose another.'
  WHERE id IN (SELECT album_id FROM album_rule_refs WHERE kind = 'folder' AND ref_id = OLD.id);
END;
)sql";

// Puts the database's own message into the migration sentence, so both SQL blocks fail in the same
// words.
Status run(catalog::Database& db, const char* sql) {
  if (auto st = db.exec(sql); !st.ok()) return fail(util::text::with_detail("Database migration failed: {}", st.error()));
  return {};
}

}  // namespace

Status migrate(catalog::Database& db) {
  // The base block comes first because the columns below are added to albums, which a new catalog
  // does not have yet. The added kind column is NOT NULL and therefore carries a default: SQLite
  // refuses to add such a column without one, and existing rows then read as 'album'.
  KAVRO_TRY(run(db, kAlbumBlock));
  // Columns of catalogs older than the events, the rules and the covers.
  KAVRO_TRY(catalog::add_missing_columns(db, "albums",
                                         {{"kind", "TEXT NOT NULL DEFAULT 'album'"},
                                          {"event_start", "TEXT"},
                                          {"event_end", "TEXT"},
                                          {"location", "TEXT"},
                                          {"rule", "TEXT"},
                                          {"rule_broken", "TEXT"},
                                          {"cover_photo_id", "INTEGER REFERENCES photos(id) ON DELETE SET NULL"}}));
  // Comes after the columns because the triggers set albums.rule_broken. A ref_id has no foreign
  // key, since its target table depends on kind, so a reference row outlives what it names. If
  // album 5 has the row ('person', 7), deleting person 7 leaves that row in place, and the trigger
  // finds album 5 through it.
  return run(db, kAlbumExtensionBlock);
}

// Empties the dependent tables before albums. With album_rule_refs already empty, the trigger that
// fires for a deleted album finds no rule to mark.
Status clear(catalog::Database& db) {
  return db.exec(
      "DELETE FROM album_photos; DELETE FROM album_exclusions; DELETE FROM album_rule_history; "
      "DELETE FROM album_rule_refs; DELETE FROM albums;");
}

}  // namespace kavro::albums
