// A thin RAII layer over the SQLite C API, the only way the program talks to
// its catalog. Statements are prepared once per connection and kept in a cache
// keyed by their text; every value is bound, never spliced into SQL text.
//
// Thread-safety: a Database is used by one thread at a time. The shared
// catalog connection is serialised by the catalog lock (core/state.h); the
// scan's read-only discovery connection belongs to its one thread. A function
// anywhere that takes a Database& runs with the catalog lock its caller holds
// and never takes it; one that takes a core::CatalogConnection& (or the state
// that holds it) takes the lock itself, as its lock_catalog().
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"
#include "util/text.h"

namespace kavro::catalog {

class Database;

// Whether the catalog file was found damaged, shared by the connections to
// one file. SQLite tells of damage by SQLITE_CORRUPT or SQLITE_NOTADB, on
// any statement of any connection; from then on every connection that shares
// the watch refuses each further statement with kDamagedText, so nothing more
// is written to the file (nor read from it), and none of them checkpoints
// its write-ahead log into the file when it closes.
//
// Thread-safety: every member may be called from any thread.
class DamageWatch {
 public:
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  // Marks the file damaged. The first mark runs the listener, on the calling
  // thread (which may hold the catalog lock: the listener must not block).
  void mark();
  // Sets the one listener; runs it at once when the file is already damaged.
  void on_damage(std::function<void()> listener);

 private:
  std::atomic<bool> damaged_ = false;
  std::mutex mutex_;
  std::function<void()> listener_;
};

// What a statement of a damaged catalog fails with.
inline constexpr std::string_view kDamagedText = "the catalog file is damaged";
// What a statement fails with once its connection was closed (the program is
// ending), instead of reaching the file.
inline constexpr std::string_view kClosedText = "the catalog is closed";
// What SQLite's "database or disk is full" and an operating-system error of
// a full disk or quota say, in the words a user knows.
inline constexpr std::string_view kDiskFullText = "the disk is full";

// Whether an SQLite result code (extended or not) tells of a damaged file.
constexpr bool is_damage_code(int rc) {
  return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

// A prepared statement borrowed from its connection's cache (or owned when
// prepared uncached). Destroying it resets the statement and clears its
// bindings, so the next user starts fresh.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds by 1-based index. Text and blobs are copied by SQLite. A bind that
  // SQLite refuses (an index the statement does not have, a value too large)
  // makes every later step fail with SQLite's text for it and the index,
  // until the statement goes back to its cache.
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind_blob(int i, const void* data, size_t size);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }

  // Advances one row: true when a row is ready, false when done; the error
  // text is SQLite's message for the failure.
  Result<bool> step();
  // Steps until done, discarding rows.
  Status run();
  // Resets for another execution, keeping bindings.
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  // The column's text without a copy; valid until the next step or reset.
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  std::vector<uint8_t> blob(int col) const;
  // The column's bytes without a copy; valid until the next step or reset.
  std::span<const uint8_t> blob_view(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Database;
  Stmt(Database* db, sqlite3_stmt* s, bool owned) : db_(db), stmt_(s), owned_(owned) {}
  void release();
  Stmt& checked(int rc, int index);

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;
  std::optional<std::string> bind_error_;  // the first refused bind
};

// One connection. Move-only; closing happens in the destructor.
class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path` with the given sqlite3_open_v2 flags (through the SQLite
  // file system named `vfs`, the default one when null). Damage that any
  // statement meets is marked on `damage` (a watch of its own when null).
  // Failure: SQLite's text.
  static Result<Database> open(const std::string& path, int flags, std::shared_ptr<DamageWatch> damage = nullptr,
                               const char* vfs = nullptr);

  // Closes the connection now; every later statement fails with kClosedText.
  // The last connection to the file folds the write-ahead log into it and
  // removes the log, unless the file was found damaged.
  void close();
  bool is_open() const { return db_ != nullptr; }

  // Runs `hook` after every commit of this connection, with the connection
  // and the number of frames then in its write-ahead log (sqlite3_wal_hook;
  // it takes the place of SQLite's own checkpoints after commits). The hook
  // may read, write and checkpoint through the connection it is given.
  void on_commit(std::function<void(sqlite3*, int frames)> hook);

  // Runs a batch of statements with no parameters. Failure: SQLite's text.
  Status exec(std::string_view sql);

  // A statement from the cache (prepared on first use). Failure: SQLite's text.
  Result<Stmt> prepare(std::string_view sql);
  // A statement that is finalised when the Stmt goes away, for one-off text.
  Result<Stmt> prepare_uncached(std::string_view sql);
  // A statement from a small cache of the texts asked for most recently (the
  // one asked for least recently is finalised once kRecentKept are kept and
  // it is not in use), for text that follows the caller's input, such as the
  // condition of a search, and is asked for again while that input stays.
  // Failure: SQLite's text.
  Result<Stmt> prepare_recent(std::string_view sql);
  static constexpr size_t kRecentKept = 16;

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  std::string errmsg() const;
  sqlite3* raw() const { return db_; }
  // The watch this connection marks and obeys (null before open).
  const std::shared_ptr<DamageWatch>& damage_watch() const { return damage_; }
  // Marks the watch when `rc`, a result of a call on this connection, tells
  // of damage (for the few callers that use the C API directly).
  void note_result(int rc);

  // Rolls back an open transaction, if any, ignoring errors. Used by the lock
  // guard so that an early exit never leaves a transaction for the next holder.
  void rollback_if_open();

 private:
  // Compiles one statement (flags as sqlite3_prepare_v3 takes them); a
  // failure is noted, as every statement's is, and comes back as SQLite words it.
  Result<sqlite3_stmt*> compile(std::string_view sql, unsigned flags);
  friend class Stmt;
  void release_in_use(sqlite3_stmt* s);
  // A statement's failure: kDamagedText or kClosedText before it runs.
  std::optional<std::string> refusal() const;
  bool refused() const { return damage_ && damage_->damaged(); }
  sqlite3* db_ = nullptr;
  std::shared_ptr<DamageWatch> damage_;
  std::unordered_map<std::string, sqlite3_stmt*, util::text::Hash, std::equal_to<>> cache_;
  std::vector<sqlite3_stmt*> in_use_;  // cached statements lent out (a few at most)
  std::vector<std::pair<std::string, sqlite3_stmt*>> recent_;  // prepare_recent's, the latest asked for last
  std::unique_ptr<std::function<void(sqlite3*, int)>> commit_hook_;  // where SQLite's hook points
};

// The text of a failure that `rc` reports on connection `db`: SQLite's own
// message, or kDiskFullText when the disk or the quota is full.
std::string error_text(sqlite3* db, int rc);

// A transaction that rolls back when destroyed unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  // Begins at once; check began().
  explicit Transaction(Database& db, Mode mode = Mode::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  const Status& began() const { return began_; }
  Status commit();
  void rollback();

 private:
  Database* db_;
  Status began_;
  bool active_ = false;
};

// Prepares `sql` (cached), lets `bind` bind its values, and runs it to its end.
// Failure: the catalog's own text.
template <class Bind>
Status execute(Database& db, std::string_view sql, Bind&& bind) {
  auto st = db.prepare(sql);
  if (!st.ok()) return st.take_error();
  bind(*st);
  return st->run();
}

inline Status execute(Database& db, std::string_view sql) {
  return execute(db, sql, [](Stmt&) {});
}

// A single value from a query, or nothing when it returns no row.
Result<std::optional<int64_t>> query_int(Database& db, std::string_view sql);

}  // namespace kavro::catalog
