#include "catalog/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "catalog/schema.h"
#include "catalog/view.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::catalog {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return util::text::shown_path(util::text::path_text(p)); }

std::string with(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out(templ);
  for (std::string_view v : values) {
    auto at = out.find("{}");
    if (at == std::string::npos) break;
    out.replace(at, 2, v);
  }
  return out;
}

// The tables that every Kavro catalog has had from its first version on.
bool has_kavro_tables(const std::vector<std::string>& tables) {
  for (const char* t : {"settings", "folders", "photos", "scan_state"})
    if (std::find(tables.begin(), tables.end(), t) == tables.end()) return false;
  return true;
}

// What the header of a database file says, read without SQLite.
struct Header {
  bool database = false;  // begins as an SQLite database does
  bool logged = false;    // in write-ahead-log mode
};

Header read_header(const fs::path& path) {
  Header h;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return h;
  uint8_t bytes[20];
  struct stat st;
  ssize_t got = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, bytes, sizeof bytes, 0) : -1;
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof bytes)) return h;
  h.database = std::memcmp(bytes, "SQLite format 3\0", 16) == 0;
  h.logged = h.database && bytes[18] == 2 && bytes[19] == 2;
  return h;
}

// Why the program may not use `path` as `mode` asks (the effective
// permissions, as its own reads and writes would meet them); none when it may.
std::error_code access_error(const fs::path& path, int mode) {
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return {};
  return {errno, std::generic_category()};
}

bool refused_permission(const std::error_code& ec) {
  return ec.value() == EACCES || ec.value() == EPERM || ec.value() == EROFS;
}

// The sentences of a log or journal not applied, by what was found.
enum class Found { kOtherDatabase, kOtherFile, kNotALog, kJournal };

std::string_view found_sentence(Found found) {
  switch (found) {
    case Found::kOtherDatabase:
      return "Beside the catalog was the log of another database, which would have replaced what the catalog "
             "holds.";
    case Found::kOtherFile:
      return "Beside the catalog was a log that was not written for this catalog file: it belongs to a copy of "
             "the catalog from another time, or to another catalog.";
    case Found::kNotALog:
      return "Beside the catalog, where its log belongs, was a file that is not a log.";
    case Found::kJournal:
      return "Beside the catalog was a rollback journal, which Kavro's catalog never uses.";
  }
  return "";
}

// Moves `from` aside under a name of its own beside the catalog, and says so.
Error set_aside(const fs::path& catalog_path, const fs::path& from, Found found, std::string_view suffix) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const fs::path to = catalog_path.parent_path() /
                      (catalog_path.stem().native() + "-set-aside-" + util::timefmt::compact_stamp(now) +
                       catalog_path.extension().native() + std::string(suffix));
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return fail(with(
        "{} Kavro did not apply it, and could not move it aside ({}). Move it out of the data folder, then choose "
        "Try again: {}",
        {found_sentence(found), ec.message(), shown(from)}));
  }
  return fail(with("{} Kavro did not apply it and moved it aside. Choose Try again to open the catalog as its file "
                   "holds it. The file that was moved aside is kept here: {}",
                   {found_sentence(found), shown(to)}));
}

Look look_of(const fs::path& main, std::shared_ptr<const LogFile> log) {
  auto view = open_view(main, std::move(log));
  if (!view.ok()) {
    Look look;
    look.kind = Look::Kind::kUnreadable;
    look.error = view.error();
    return look;
  }
  return look_at(*view);
}

Error working_file_refused(const fs::path& path) {
  return fail(with("Kavro may not change a working file of the catalog. Give yourself permission to change it, or "
                   "remove it while Kavro is closed, then choose Try again: {}",
                   {shown(path)}));
}

// The working file `path` of SQLite beside a writable catalog, made while the
// catalog was read-only, keeps the permissions it was made with and would
// refuse every write: it gets the catalog's.
Status repair_working_file(const fs::path& catalog_path, const fs::path& path) {
  struct stat st, main;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (!access_error(path, R_OK | W_OK)) return {};
  if (::stat(catalog_path.c_str(), &main) == 0 && ::chmod(path.c_str(), main.st_mode & 07777) == 0 &&
      !access_error(path, R_OK | W_OK))
    return {};
  return working_file_refused(path);
}

}  // namespace

Look look_at(Database& view) {
  Look look;
  auto unreadable = [&](const std::string& error) {
    look.kind = Look::Kind::kUnreadable;
    look.error = error;
    return look;
  };
  auto app = query_int(view, "PRAGMA application_id");
  if (!app.ok()) return unreadable(app.error());
  auto version = query_int(view, "PRAGMA user_version");
  if (!version.ok()) return unreadable(version.error());
  look.application_id = app->value_or(0);
  look.version = version->value_or(0);
  {
    auto st = view.prepare_uncached("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY rowid");
    if (!st.ok()) return unreadable(st.error());
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return unreadable(row.error());
      if (!*row) break;
      look.tables.push_back(st->text(0));
    }
  }
  if (std::find(look.tables.begin(), look.tables.end(), kMarkTable) != look.tables.end()) {
    auto st = view.prepare_uncached("SELECT mark, base FROM catalog_mark WHERE id=1");
    if (!st.ok()) return unreadable(st.error());
    auto row = st->step();
    if (!row.ok()) return unreadable(row.error());
    if (*row) {
      look.mark = st->text(0);
      look.base = st->text(1);
    }
  }
  if (look.application_id == kApplicationId) look.kind = Look::Kind::kKavro;
  else if (look.application_id != 0) look.kind = Look::Kind::kForeign;
  else if (look.tables.empty() && look.version == 0) look.kind = Look::Kind::kEmpty;
  else look.kind = has_kavro_tables(look.tables) ? Look::Kind::kKavro : Look::Kind::kForeign;
  return look;
}

std::string foreign_catalog_message(const fs::path& catalog_path, const Look& look) {
  std::string tables;
  for (size_t i = 0; i < look.tables.size() && i < 5; ++i) tables += (i ? ", " : "") + look.tables[i];
  if (look.tables.size() > 5) tables += ", …";
  const std::string what = look.tables.empty()      ? std::string("without any table")
                           : look.tables.size() == 1 ? "with the table " + tables
                                                     : "with the tables " + tables;
  return with("The catalog file is not a Kavro catalog but another program's database ({}), so Kavro left it as "
              "it is. Move it out of the data folder to start a new catalog, or put your catalog back in its "
              "place, then choose Try again: {}",
              {what, shown(catalog_path)});
}

Result<fs::path> catalog_file(const fs::path& catalog_path) {
  struct stat st;
  if (::lstat(catalog_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return catalog_path;
  std::error_code ec;
  fs::path target = fs::canonical(catalog_path, ec);
  if (!ec) return target;
  if (ec.value() == ENOENT || ec.value() == ENOTDIR)
    return fail(with("The catalog file is a link to a file that is not there, so Kavro did not start a new catalog "
                     "in its place. Connect the disk that holds the catalog, or remove the link to start a new "
                     "catalog, then choose Try again: {}",
                     {shown(catalog_path)}));
  return catalog_path;
}

Status prepare_catalog_files(const fs::path& catalog_path) {
  const fs::path dir = catalog_path.parent_path().empty() ? fs::path(".") : catalog_path.parent_path();
  fs::path wal = catalog_path, journal = catalog_path, shm = catalog_path;
  wal += "-wal";
  journal += "-journal";
  shm += "-shm";

  struct stat st;
  bool present = ::stat(catalog_path.c_str(), &st) == 0;
  // What is no regular file (a folder, a pipe, a device) is left to the
  // opening, which names what it met.
  if (present && !S_ISREG(st.st_mode)) return {};
  if (!present && errno != ENOENT) return {};

  // The file alone.
  Look main;
  main.kind = Look::Kind::kEmpty;
  const Header header = present ? read_header(catalog_path) : Header{};
  if (present && st.st_size > 0) {
    if (auto ec = access_error(catalog_path, R_OK); ec && refused_permission(ec))
      return fail(with("Kavro may not read the catalog file. Give yourself permission to read and change it, "
                       "then choose Try again: {}",
                       {shown(catalog_path)}));
    main = look_of(catalog_path, nullptr);
    if (main.kind == Look::Kind::kForeign) return fail(foreign_catalog_message(catalog_path, main));
  }
  // What is no database is damage, which the opening finds and tells: the
  // files beside it are left as they are, as the file is.
  if (main.kind == Look::Kind::kUnreadable && !header.database) return {};

  // The catalog keeps a write-ahead log, never a rollback journal: one beside
  // it was not written for it.
  if (::lstat(journal.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0))
    return set_aside(catalog_path, journal, Found::kJournal, "-journal");
  // The log's index holds nothing of the catalog's, but SQLite would follow a
  // link there, or fail on what is no file without naming it.
  if (::lstat(shm.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(with("Beside the catalog, where the catalog keeps a working file, is something that is no file. "
                     "Move it out of the data folder, then choose Try again: {}",
                     {shown(shm)}));

  // The file as its log would make it.
  auto log = std::make_shared<LogFile>(read_log(wal));
  if (log->state == LogFile::State::kNotALog && refused_permission({log->error, std::generic_category()}))
    return working_file_refused(wal);
  if (log->state == LogFile::State::kNotALog) return set_aside(catalog_path, wal, Found::kNotALog, "-wal");
  if (log->state == LogFile::State::kCommitted) {
    const uint32_t page_size = database_page_size(catalog_path);
    if (page_size != 0 && page_size != log->page_size)
      return set_aside(catalog_path, wal, Found::kOtherDatabase, "-wal");
    const Look logged = look_of(catalog_path, log);
    const bool kavro = logged.kind == Look::Kind::kKavro;
    switch (main.kind) {
      case Look::Kind::kEmpty:
        // A new catalog's first stretch of log has no base; any other was
        // written for a file that held something.
        if (logged.kind == Look::Kind::kEmpty) break;
        // A file that holds nothing yet, with another program's log: that
        // program's database, as it left it.
        if (logged.kind == Look::Kind::kForeign) return fail(foreign_catalog_message(catalog_path, logged));
        if (!kavro) return set_aside(catalog_path, wal, Found::kOtherDatabase, "-wal");
        if (!logged.base.empty()) return set_aside(catalog_path, wal, Found::kOtherFile, "-wal");
        break;
      case Look::Kind::kKavro:
        if (main.version > kSchemaVersion) break;  // refused untouched by the opening
        if (!kavro) return set_aside(catalog_path, wal, Found::kOtherDatabase, "-wal");
        if (main.mark != logged.mark && main.mark != logged.base)
          return set_aside(catalog_path, wal, Found::kOtherFile, "-wal");
        break;
      case Look::Kind::kUnreadable:
        // A file cut off in the middle of folding its log in reads as damaged
        // alone; its own log makes it whole again, which the check then
        // confirms. Another database's log is not tried.
        if (logged.kind == Look::Kind::kForeign) return set_aside(catalog_path, wal, Found::kOtherDatabase, "-wal");
        break;
      case Look::Kind::kForeign:
        break;
    }
  }

  // A file or folder the user may not change: SQLite would make its working
  // files with the catalog's permissions, or fail on the first write.
  if (present) {
    if (auto ec = access_error(catalog_path, R_OK | W_OK); ec && refused_permission(ec))
      return fail(with("The catalog file is read-only, so Kavro cannot keep your library in it. Give yourself "
                       "permission to change it, then choose Try again: {}",
                       {shown(catalog_path)}));
  }
  if (auto ec = access_error(dir, W_OK | X_OK); ec && refused_permission(ec))
    return fail(with("Kavro may not change its data folder, so it cannot keep the catalog there. Give yourself "
                     "permission to change the folder, then choose Try again: {}",
                     {shown(dir)}));
  KAVRO_TRY(repair_working_file(catalog_path, wal));
  KAVRO_TRY(repair_working_file(catalog_path, shm));
  return {};
}

Status write_mark(sqlite3* db) {
  auto failed = [&](int rc) {
    std::string msg = error_text(db, rc);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(msg);
  };
  int rc = sqlite3_exec(db,
                        "BEGIN IMMEDIATE;"
                        "CREATE TABLE IF NOT EXISTS catalog_mark (id INTEGER PRIMARY KEY CHECK (id = 1),"
                        " mark TEXT NOT NULL, base TEXT NOT NULL);",
                        nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failed(rc);
  unsigned char random[16];
  sqlite3_randomness(sizeof random, random);
  static const char* kHex = "0123456789abcdef";
  std::string mark;
  for (unsigned char c : random) {
    mark += kHex[c >> 4];
    mark += kHex[c & 15];
  }
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db,
                          "INSERT INTO catalog_mark (id, mark, base) VALUES (1, ?1, '')"
                          " ON CONFLICT(id) DO UPDATE SET base=mark, mark=excluded.mark",
                          -1, &st, nullptr);
  if (rc != SQLITE_OK) return failed(rc);
  sqlite3_bind_text(st, 1, mark.data(), static_cast<int>(mark.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return failed(rc);
  rc = sqlite3_exec(db, ("PRAGMA application_id=" + std::to_string(kApplicationId) + ";COMMIT").c_str(), nullptr,
                    nullptr, nullptr);
  if (rc != SQLITE_OK) return failed(rc);
  return {};
}

}  // namespace kavro::catalog
