/*
 * Runs SQL on the catalog through the SQLite C API and turns result codes into texts for the
 * caller. A Database compiles statements, keeps them in cache_ or recent_ and lends them out as
 * Stmt objects; in_use_ lists the ones lent, so a nested request for the same text gets a
 * statement of its own. Preparing, stepping and exec() first ask refusal(), and their SQLite
 * failures go to note_result(), so damage met by one connection stops the others that share its
 * DamageWatch. A borrowed Stmt points back at its Database and must be gone before that Database
 * is closed or moved.
 */
#include "catalog/sql.h"

#include <cerrno>
#include <algorithm>
#include <string>
#include <utility>

namespace kavro::catalog {

// ---- DamageWatch ----

void DamageWatch::mark() {
  // Copied under the mutex but called after it is released, so a listener that calls back into the
  // watch does not deadlock.
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the same mutex on_damage() holds while storing its listener. Whichever
    // comes second sees the other's work, so the listener is neither missed nor run by both.
    if (damaged_.exchange(true, std::memory_order_acq_rel)) return;
    listener = listener_;
  }
  if (listener) listener();
}

void DamageWatch::on_damage(std::function<void()> listener) {
  {
    std::lock_guard lock(mutex_);
    listener_ = listener;
    if (!damaged_.load(std::memory_order_acquire)) return;
  }
  if (listener) listener();
}

std::string error_text(sqlite3* db, int rc) {
  // Extended codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266, and 266 &
  // 0xff is 10, SQLITE_IOERR.
  const int primary = rc & 0xff;
  if (primary == SQLITE_FULL) return std::string(kDiskFullText);
  // The system error is consulted for these two codes alone; after other failures it could be left
  // from an earlier call.
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
    const int err = sqlite3_system_errno(db);
    if (err == ENOSPC || err == EDQUOT) return std::string(kDiskFullText);
  }
  if (!db) return sqlite3_errstr(rc);
  std::string msg = sqlite3_errmsg(db);
  // SQLite answers with this phrase when the connection has recorded no failure; the text for the
  // code then says more.
  if (msg == "not an error") msg = sqlite3_errstr(rc);
  return msg;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_), bind_error_(std::move(o.bind_error_)) {
  // With stmt_ null, the source's destructor returns early from release() and does not give the
  // statement back a second time.
  o.stmt_ = nullptr;
  o.db_ = nullptr;
  o.bind_error_.reset();
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back first, or it would stay listed in in_use_ for good. The
    // self-move test keeps this from releasing the very statement about to be taken.
    release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
    bind_error_ = std::exchange(o.bind_error_, std::nullopt);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// An owned statement is finalized. A borrowed one stays compiled: the reset ends its read, the
// bindings are dropped, and removing it from in_use_ lets the next request for the same text
// borrow it.
void Stmt::release() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (db_) db_->release_in_use(stmt_);
  }
  stmt_ = nullptr;
  bind_error_.reset();
}

// Keeps the first refusal and lets chained binds carry on; step() reports it later. Binding index
// 3 of a statement with two parameters stores SQLite's range error followed by " (parameter 3)".
Stmt& Stmt::checked(int rc, int i) {
  if (rc != SQLITE_OK && !bind_error_)
    bind_error_ = std::string(sqlite3_errstr(rc)) + " (parameter " + std::to_string(i) + ")";
  return *this;
}

Stmt& Stmt::bind(int i, int64_t v) { return checked(sqlite3_bind_int64(stmt_, i, v), i); }
Stmt& Stmt::bind(int i, double v) { return checked(sqlite3_bind_double(stmt_, i, v), i); }
Stmt& Stmt::bind(int i, std::string_view v) {
  return checked(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), i);
}
Stmt& Stmt::bind(int i, std::nullptr_t) { return checked(sqlite3_bind_null(stmt_, i), i); }
Stmt& Stmt::bind_blob(int i, const void* data, size_t size) {
  // SQLite binds NULL for a null pointer, so an empty blob passes "" to stay a blob of zero bytes.
  return checked(sqlite3_bind_blob64(stmt_, i, size ? data : "", size, SQLITE_TRANSIENT), i);
}

// The refusal is asked on every call, not just at the start, so a query halfway through its rows
// stops once another connection marks the file damaged.
Result<bool> Stmt::step() {
  if (db_) {
    if (auto refusal = db_->refusal()) return fail(*refusal);
  }
  // A value that could not be bound would leave its parameter NULL: the
  // statement must not run as if it had been given.
  if (bind_error_) return fail(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is fetched before the reset, while it still belongs to this failure. The reset
  // then ends the failed execution.
  std::string msg = error_text(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  if (db_) db_->note_result(rc);
  return fail(msg);
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return r.take_error();
    if (!*r) break;
  }
  // Ends the execution at once instead of when the Stmt goes away; the bindings stay for another
  // run.
  sqlite3_reset(stmt_);
  return {};
}

void Stmt::reset() { sqlite3_reset(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
bool Stmt::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int64_t Stmt::int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Stmt::real(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Stmt::text(int c) const {
  // The text is asked for before its length, because sqlite3_column_text may convert the value: an
  // integer 42 becomes "42", and the byte count is then 2. NULL comes back as an empty string;
  // opt_text() tells the two apart.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
// Reading the same column as another type can also invalidate the view, since SQLite may convert
// the value in place.
std::string_view Stmt::text_view(int c) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}
std::optional<std::string> Stmt::opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}
std::optional<int64_t> Stmt::opt_int64(int c) const {
  if (is_null(c)) return std::nullopt;
  return int64(c);
}
std::optional<double> Stmt::opt_real(int c) const {
  if (is_null(c)) return std::nullopt;
  return real(c);
}
// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an empty
// vector; is_null() tells them apart.
std::vector<uint8_t> Stmt::blob(int c) const {
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
std::span<const uint8_t> Stmt::blob_view(int c) const {
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::span<const uint8_t>(p, static_cast<size_t>(n)) : std::span<const uint8_t>();
}

// ---- Database ----

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      damage_(std::move(o.damage_)),
      cache_(std::move(o.cache_)),
      in_use_(std::move(o.in_use_)),
      recent_(std::move(o.recent_)),
      commit_hook_(std::move(o.commit_hook_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // This connection's own statements and handle are let go before being overwritten. The commit
    // hook needs no new registration after a move: the function sits on the heap and keeps its
    // address.
    close();
    db_ = std::exchange(o.db_, nullptr);
    damage_ = std::move(o.damage_);
    cache_ = std::move(o.cache_);
    in_use_ = std::move(o.in_use_);
    recent_ = std::move(o.recent_);
    commit_hook_ = std::move(o.commit_hook_);
  }
  return *this;
}

Database::~Database() { close(); }

// Finalizes all kept statements, lent ones included, then closes the handle. Calling it again does
// nothing, as db_ is null by then.
void Database::close() {
  if (!db_) return;
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  for (auto& [_, s] : recent_) sqlite3_finalize(s);
  cache_.clear();
  recent_.clear();
  in_use_.clear();
  // The last connection to close folds the write-ahead log into the file; a
  // damaged file keeps its bytes as they are.
  if (refused()) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Unhooked before commit_hook_ is freed, so SQLite is not left with a pointer to a destroyed
  // function.
  sqlite3_wal_hook(db_, nullptr, nullptr);
  // With an uncached statement still alive, this form of close succeeds and SQLite frees the
  // connection when the last statement is finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  commit_hook_.reset();
}

std::optional<std::string> Database::refusal() const {
  if (!db_) return std::string(kClosedText);
  if (refused()) return std::string(kDamagedText);
  return std::nullopt;
}

void Database::on_commit(std::function<void(sqlite3*, int)> hook) {
  if (!db_) return;
  commit_hook_ = std::make_unique<std::function<void(sqlite3*, int)>>(std::move(hook));
  sqlite3_wal_hook(
      db_,
      [](void* arg, sqlite3* db, const char* name, int frames) -> int {
        // Commits to attached databases reach the hook under their own names and are passed over.
        if (std::string_view(name) == "main") (*static_cast<std::function<void(sqlite3*, int)>*>(arg))(db, frames);
        return SQLITE_OK;
      },
      commit_hook_.get());
}

Result<Database> Database::open(const std::string& path, int flags, std::shared_ptr<DamageWatch> damage,
                                const char* vfs) {
  if (!damage) damage = std::make_shared<DamageWatch>();
  // A watch already marked stops the open before the file is touched.
  if (damage->damaged()) return fail(std::string(kDamagedText));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  if (rc != SQLITE_OK) {
    std::string msg = error_text(raw, rc);
    // SQLite usually hands back a handle even when opening fails; it supplies the message and must
    // still be closed.
    if (raw) sqlite3_close_v2(raw);
    return fail(msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  Database db;
  db.db_ = raw;
  db.damage_ = std::move(damage);
  return db;
}

void Database::note_result(int rc) {
  if (is_damage_code(rc) && damage_) damage_->mark();
}

Status Database::exec(std::string_view sql) {
  if (auto refusal = this->refusal()) return fail(*refusal);
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = error_text(db_, rc);
    // The message from sqlite3_exec is preferred, except over the disk-full wording. Statements of
    // the batch that ran before the failure keep their effect unless a transaction is rolled back.
    if (err && msg != kDiskFullText) msg = err;
    sqlite3_free(err);
    note_result(rc);
    return fail(msg);
  }
  return {};
}

// Compiles the first statement of the text and ignores what follows it: "SELECT 1; SELECT 2" gives
// just the first.
Result<sqlite3_stmt*> Database::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &s, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = error_text(db_, rc);
    note_result(rc);
    return fail(msg);
  }
  // Empty text or a lone comment compiles without error but yields no statement.
  if (!s) return fail("not an SQL statement");
  return s;
}

Result<Stmt> Database::prepare(std::string_view sql) {
  if (auto refusal = this->refusal()) return fail(*refusal);
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // A statement still in use elsewhere (a nested read of the same text) gets a
    // private copy rather than having its cursor reset under it.
    if (std::find(in_use_.begin(), in_use_.end(), it->second) != in_use_.end()) return prepare_uncached(sql);
    in_use_.push_back(it->second);
    return Stmt(this, it->second, false);
  }
  KAVRO_ASSIGN_OR_RETURN(sqlite3_stmt * s, compile(sql, SQLITE_PREPARE_PERSISTENT));
  cache_.emplace(std::string(sql), s);
  in_use_.push_back(s);
  return Stmt(this, s, false);
}

Result<Stmt> Database::prepare_recent(std::string_view sql) {
  if (auto refusal = this->refusal()) return fail(*refusal);
  auto it = std::find_if(recent_.begin(), recent_.end(), [&](const auto& r) { return r.first == sql; });
  if (it != recent_.end()) {
    sqlite3_stmt* s = it->second;
    // In use elsewhere (a nested read of the same text): a private copy.
    if (std::find(in_use_.begin(), in_use_.end(), s) != in_use_.end()) return prepare_uncached(sql);
    // Moves the entry to the end as the latest asked for: a, b, c becomes b, c, a. The pointer was
    // saved in s because the iterator refers to another entry afterwards.
    std::rotate(it, it + 1, recent_.end());
    in_use_.push_back(s);
    return Stmt(this, s, false);
  }
  KAVRO_ASSIGN_OR_RETURN(sqlite3_stmt * s, compile(sql, SQLITE_PREPARE_PERSISTENT));
  // Evicts after compiling, so text that fails to compile costs no kept statement. The first entry
  // not lent out goes; if all sixteen are lent, none goes and the list grows past the limit.
  if (recent_.size() >= kRecentKept) {
    auto oldest = std::find_if(recent_.begin(), recent_.end(), [&](const auto& r) {
      return std::find(in_use_.begin(), in_use_.end(), r.second) == in_use_.end();
    });
    if (oldest != recent_.end()) {
      sqlite3_finalize(oldest->second);
      recent_.erase(oldest);
    }
  }
  recent_.emplace_back(std::string(sql), s);
  in_use_.push_back(s);
  return Stmt(this, s, false);
}

// Order in in_use_ has no meaning, so the last entry fills the gap.
void Database::release_in_use(sqlite3_stmt* s) {
  auto it = std::find(in_use_.begin(), in_use_.end(), s);
  if (it == in_use_.end()) return;
  *it = in_use_.back();
  in_use_.pop_back();
}

Result<Stmt> Database::prepare_uncached(std::string_view sql) {
  if (auto refusal = this->refusal()) return fail(*refusal);
  KAVRO_ASSIGN_OR_RETURN(sqlite3_stmt * s, compile(sql, 0));
  return Stmt(this, s, true);
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Database::changes() const { return sqlite3_changes64(db_); }
bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
std::string Database::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

void Database::rollback_if_open() {
  if (!in_transaction()) return;
  // Statements still stepping would keep the rollback from releasing locks.
  for (auto& [_, s] : cache_) sqlite3_reset(s);
  // Lent statements are reset too: a Stmt still held starts again from its first row at the next
  // step.
  for (auto& [_, s] : recent_) sqlite3_reset(s);
  // Sent straight to SQLite, since exec() would refuse on a damaged catalog and leave the
  // transaction open.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Transaction ----

Transaction::Transaction(Database& db, Mode mode) : db_(&db) {
  began_ = db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  // When BEGIN fails because a transaction is already open, this object stays inactive and its
  // destructor leaves the outer transaction alone.
  active_ = began_.ok();
}

Transaction::~Transaction() { rollback(); }

// A commit that fails while the transaction stays open, as on a busy database, leaves active_ set:
// the caller may try again, and the destructor rolls back otherwise.
Status Transaction::commit() {
  if (!active_) return fail("no transaction is open");
  auto st = db_->exec("COMMIT");
  if (st.ok()) {
    active_ = false;
  } else if (!db_->in_transaction()) {
    active_ = false;  // SQLite already rolled it back
  }
  return st;
}

void Transaction::rollback() {
  if (!active_) return;
  active_ = false;
  db_->rollback_if_open();
}

Result<std::optional<int64_t>> query_int(Database& db, std::string_view sql) {
  KAVRO_ASSIGN_OR_RETURN(Stmt st, db.prepare(sql));
  KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<int64_t>{};
  // An aggregate such as MAX over an empty table returns one row holding NULL, which counts as no
  // value.
  if (st.is_null(0)) return std::optional<int64_t>{};
  return std::optional<int64_t>{st.int64(0)};
}

}  // namespace kavro::catalog
