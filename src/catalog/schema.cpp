#include "catalog/schema.h"

namespace kavro::catalog {

const char* const kBaseBlock = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  volume_label TEXT NOT NULL DEFAULT 'This computer',
  availability TEXT NOT NULL DEFAULT 'unknown',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS photos (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  source_relative_path TEXT,
  file_name TEXT NOT NULL,
  size_bytes INTEGER,
  modified_at TEXT,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processing', 'complete', 'failed')),
  failure_reason TEXT,
  thumbnail_path TEXT,
  thumbnail_version TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS people (
  id INTEGER PRIMARY KEY,
  name TEXT,
  representative_face_id INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS faces (
  id INTEGER PRIMARY KEY,
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  box_x REAL NOT NULL,
  box_y REAL NOT NULL,
  box_width REAL NOT NULL,
  box_height REAL NOT NULL,
  embedding BLOB,
  model_version TEXT,
  person_id INTEGER REFERENCES people(id) ON DELETE SET NULL,
  assignment_source TEXT NOT NULL DEFAULT 'automatic' CHECK (assignment_source IN ('automatic', 'named', 'merged', 'removed', 'moved')),
  ignored INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'idle' CHECK (status IN ('idle', 'scanning', 'complete', 'failed')),
  stage TEXT NOT NULL DEFAULT 'idle',
  total_known INTEGER NOT NULL DEFAULT 1,
  total INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  current_file TEXT,
  error TEXT,
  message TEXT,
  started_at TEXT,
  finished_at TEXT
);
INSERT OR IGNORE INTO scan_state (id) VALUES (1);
CREATE TABLE IF NOT EXISTS scan_issues (
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  stage TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (folder_id, path, stage)
);
CREATE INDEX IF NOT EXISTS photos_folder_id ON photos(folder_id, id);
)sql";

const char* const kAlbumBlock = R"sql(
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

const char* const kAlbumExtensionBlock = R"sql(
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

}  // namespace kavro::catalog
