/*
 * Finds photos whose stored details are absent or stale, reads their files and saves the outcome.
 * A pass lists the pending photos under the catalog lock, then a feeder thread sends them through
 * one channel to the readers, whose outcomes return through a second channel to the calling
 * thread. Only that thread writes to the catalog, one transaction per batch. The pending rule is
 * shared by the listing, the quick check and the summary, so the three agree on what is unread.
 */
#include "metadata/pass.h"

#include <chrono>
#include <thread>
#include <vector>

#include "catalog/revision.h"
#include "util/channel.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::metadata {

namespace {

// Null-safe comparisons (IS NOT) so that a row and a photo that both lack a
// value still match.
constexpr const char* kPendingRule = R"sql(
FROM photos p
JOIN folders f ON f.id = p.folder_id
LEFT JOIN photo_metadata m ON m.photo_id = p.id
WHERE p.status = 'complete'
  AND f.availability IN ('available', 'unknown')
  AND (m.photo_id IS NULL OR m.version IS NOT ?1
       OR m.read_size IS NOT p.size_bytes
       OR m.read_modified IS NOT p.modified_at
       OR m.sidecar_signature IS NOT p.sidecar_signature))sql";

// A batch is flushed at 32 results or after 250 ms, whichever is noticed first. The small channels
// keep the feeder and the readers from running far ahead of the storing.
constexpr size_t kBatchSize = 32;
constexpr auto kFlushInterval = std::chrono::milliseconds(250);
constexpr size_t kTaskCapacity = 4;
constexpr size_t kResultCapacity = 8;
constexpr int kReaders = 2;

struct ReaderResult {
  PendingDetails photo;
  ReadOutcome outcome;
};

// Copies the whole list out, so the lock can be released before the first file is opened. The
// column numbers below follow the order of the SELECT.
Result<std::vector<PendingDetails>> list_pending(catalog::Database& db) {
  auto err = [](const std::string& e) { return fail(util::text::with_detail("Could not list photo details to read: {}", e)); };
  auto st = db.prepare(std::string("SELECT p.id, p.path, p.sidecar_path, p.size_bytes, p.modified_at, "
                                   "p.sidecar_signature ") +
                       kPendingRule + " ORDER BY p.id ASC");
  if (!st.ok()) return err(st.error());
  st->bind(1, kDetailsVersion);
  std::vector<PendingDetails> out;
  for (;;) {
    auto r = st->step();
    if (!r.ok()) return err(r.error());
    if (!*r) break;
    out.push_back(PendingDetails{st->int64(0), st->text(1), st->opt_text(2), st->opt_int64(3), st->opt_text(4),
                                 st->opt_text(5)});
  }
  return out;
}

// Stores the batch as a unit, then reports progress. An empty batch takes no lock and bumps no
// revision, but progress is still reported. After an error the batch is not cleared and no
// progress is sent.
Status flush(core::CatalogConnection& catalog, std::vector<ReaderResult>& batch, int64_t completed, int64_t failed,
             int64_t total, const core::ProgressCallback& progress) {
  if (!batch.empty()) {
    auto save_err = [](const std::string& e) { return fail(util::text::with_detail("Could not save photo details: {}", e)); };
    auto lock = catalog.lock_catalog();
    auto& db = lock.db();
    // Declared after the lock, so it is destroyed first and ends while the lock is still held. The
    // early returns below leave without a commit.
    catalog::Transaction tx(db);
    if (!tx.began().ok()) return save_err(tx.began().error());
    for (const auto& r : batch) {
      // The photo was read without the lock, so its row may be gone or point elsewhere by now.
      // Both id and path must still match, or details would be filed under the wrong photo.
      auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM photos WHERE id=?1 AND path=?2)");
      if (!st.ok()) return save_err(st.error());
      st->bind(1, r.photo.id).bind(2, r.photo.path);
      auto row = st->step();
      if (!row.ok()) return save_err(row.error());
      bool present = *row && st->int64(0) != 0;
      // Drops the finished query before store_details runs its own statements on the connection.
      st = catalog::Stmt();
      if (!present) continue;  // pruned, relinked or cleared while it was read
      KAVRO_TRY(store_details(db, r.photo, r.outcome));
    }
    // One bump for the whole batch, even when every photo in it was skipped.
    KAVRO_TRY(catalog::bump_revision(db));
    auto c = tx.commit();
    if (!c.ok()) return save_err(c.error());
    batch.clear();
  }
  // The lock ended with the block above, so a callback may lock the catalog itself.
  if (progress) progress(completed, failed, total);
  return {};
}

}  // namespace

Result<bool> has_pending_metadata(catalog::Database& db) {
  auto st = db.prepare(std::string("SELECT EXISTS(SELECT 1 ") + kPendingRule + ")");
  if (!st.ok()) return fail(util::text::with_detail("Could not check photo details: {}", st.error()));
  st->bind(1, kDetailsVersion);
  auto r = st->step();
  if (!r.ok()) return fail(util::text::with_detail("Could not check photo details: {}", r.error()));
  return *r && st->int64(0) != 0;
}

// Writes in three steps: the details row, the capture key on photos, then the keywords. Each step
// replaces what an earlier read left. The size, modified time and sidecar signature saved are
// those from listing time, so if the photos row changes during the read, the stamps differ and the
// photo is pending again.
Status store_details(catalog::Database& db, const PendingDetails& photo, const ReadOutcome& outcome) {
  auto err = [](const std::string& e) { return fail(util::text::with_detail("Could not save photo details: {}", e)); };
  auto st = db.prepare(R"sql(
INSERT INTO photo_metadata (photo_id, version, status, read_size, read_modified, sidecar_signature,
  captured_local, captured_date, captured_offset_minutes, captured_source, latitude, longitude, gps_source,
  width, height, dimensions_source, event_name, event_source, place, place_source, keywords_source,
  failure_reason, read_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)
ON CONFLICT(photo_id) DO UPDATE SET
  version=excluded.version, status=excluded.status, read_size=excluded.read_size,
  read_modified=excluded.read_modified, sidecar_signature=excluded.sidecar_signature,
  captured_local=excluded.captured_local, captured_date=excluded.captured_date,
  captured_offset_minutes=excluded.captured_offset_minutes, captured_source=excluded.captured_source,
  latitude=excluded.latitude, longitude=excluded.longitude, gps_source=excluded.gps_source,
  width=excluded.width, height=excluded.height, dimensions_source=excluded.dimensions_source,
  event_name=excluded.event_name, event_source=excluded.event_source, place=excluded.place,
  place_source=excluded.place_source, keywords_source=excluded.keywords_source,
  failure_reason=excluded.failure_reason, read_at=excluded.read_at)sql");
  if (!st.ok()) return err(st.error());
  bool complete = outcome.kind == ReadOutcome::Kind::Details;
  const PhotoDetails& d = outcome.details;
  // Parameters 7 to 22 start as NULL and are bound again below only where a value exists. On a
  // reread, the upsert thus erases values the file no longer has.
  for (int i = 7; i <= 22; ++i) st->bind(i, nullptr);
  st->bind(1, photo.id)
      .bind(2, kDetailsVersion)
      .bind(3, complete ? "complete" : "failed")
      .bind(4, photo.size_bytes)
      .bind(5, photo.modified_at)
      .bind(6, photo.sidecar_signature)
      .bind(23, util::timefmt::now_rfc3339());
  if (!complete) {
    st->bind(22, outcome.message);
  } else {
    if (d.captured) {
      // The first ten characters are the date: "2021-07-04T18:30:05" gives "2021-07-04", and a
      // value that is only a date stays whole.
      st->bind(7, d.captured->local).bind(8, d.captured->local.substr(0, 10)).bind(10, d.captured->source);
      if (d.captured->offset_minutes) st->bind(9, static_cast<int64_t>(*d.captured->offset_minutes));
    }
    if (d.gps) st->bind(11, d.gps->latitude).bind(12, d.gps->longitude).bind(13, d.gps->source);
    if (d.dimensions)
      st->bind(14, static_cast<int64_t>(d.dimensions->width))
          .bind(15, static_cast<int64_t>(d.dimensions->height))
          .bind(16, d.dimensions->source);
    if (d.event) st->bind(17, d.event->text).bind(18, d.event->source);
    if (d.place) st->bind(19, d.place->text).bind(20, d.place->source);
    if (d.keywords) st->bind(21, d.keywords->source);
  }
  if (auto r = st->run(); !r.ok()) return err(r.error());
  st = catalog::Stmt();

  auto key = db.prepare("UPDATE photos SET capture_key=?1 WHERE id=?2");
  if (!key.ok()) return err(key.error());
  // A failed or undated read puts '~' back, so a date from an earlier read does not linger in the
  // sort key.
  key->bind(1, complete && d.captured ? d.captured->local : std::string("~")).bind(2, photo.id);
  if (auto r = key->run(); !r.ok()) return err(r.error());
  key = catalog::Stmt();

  // Runs for failed reads too, and before the inserts, so keywords that were removed from the file
  // disappear.
  auto del = db.prepare("DELETE FROM photo_keywords WHERE photo_id=?1");
  if (!del.ok()) return err(del.error());
  del->bind(1, photo.id);
  if (auto r = del->run(); !r.ok()) return err(r.error());
  del = catalog::Stmt();

  if (complete && d.keywords) {
    for (const auto& k : d.keywords->list) {
      // The key ignores case, so of "Beach" and "beach" the first in the list is kept and the
      // second is skipped.
      auto ins = db.prepare("INSERT OR IGNORE INTO photo_keywords (photo_id, keyword) VALUES (?1, ?2)");
      if (!ins.ok()) return err(ins.error());
      ins->bind(1, photo.id).bind(2, k);
      if (auto r = ins->run(); !r.ok()) return err(r.error());
    }
  }
  return {};
}

Status run_metadata_pass(core::CatalogConnection& catalog, std::atomic<bool>& cancel,
                         const core::ProgressCallback& progress) {
  std::vector<PendingDetails> pending;
  {
    // The lock covers only the listing; the file reads further down run without it.
    auto lock = catalog.lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(pending, list_pending(lock.db()));
  }
  if (pending.empty()) return {};
  const auto total = static_cast<int64_t>(pending.size());
  if (progress) progress(0, 0, total);

  util::Channel<PendingDetails> tasks(kTaskCapacity, 1, kReaders);
  util::Channel<ReaderResult> results(kResultCapacity, kReaders, 1);
  Status stored;
  {
    // Leaving this block joins the threads, before the channels and the pending list they refer to
    // are destroyed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&] {
        while (auto task = tasks.receive()) {
          // A task dropped here has no row written, so its photo stays pending for the next pass.
          if (cancel.load(std::memory_order_acquire)) break;
          std::optional<std::filesystem::path> sidecar;
          if (task->sidecar_path) sidecar = util::text::path_from_text(*task->sidecar_path);
          ReadOutcome outcome = read_photo_details(util::text::path_from_text(task->path), sidecar);
          if (!results.send(ReaderResult{std::move(*task), std::move(outcome)})) break;
        }
        // Reached on every way out of the loop. The results channel ends for the storing side only
        // when both readers have signed off.
        tasks.receiver_done();
        results.sender_done();
      });
    }
    // Feeding needs its own thread: the calling thread must drain results, and would otherwise
    // block on a full task channel while the readers block on a full result channel.
    threads.emplace_back([&] {
      for (auto& p : pending) {
        if (cancel.load(std::memory_order_acquire)) break;
        if (!tasks.send(std::move(p))) break;
      }
      tasks.sender_done();
    });

    std::vector<ReaderResult> batch;
    batch.reserve(kBatchSize);
    int64_t completed = 0, failed = 0;
    auto timer = std::chrono::steady_clock::now();
    bool storing = true;
    while (auto r = results.receive()) {
      ++completed;
      switch (r->outcome.kind) {
        case ReadOutcome::Kind::Details: batch.push_back(std::move(*r)); break;
        case ReadOutcome::Kind::Unsupported: ++failed; batch.push_back(std::move(*r)); break;
        // Counted as failed in the progress, though not in the summary, which counts stored rows.
        case ReadOutcome::Kind::Unreadable: ++failed; break;  // no row: a later pass tries again
      }
      // The time is checked only when a result arrives, so a slow read can delay a flush past 250
      // ms.
      if (batch.size() >= kBatchSize || std::chrono::steady_clock::now() - timer >= kFlushInterval) {
        stored = flush(catalog, batch, completed, failed, total, progress);
        timer = std::chrono::steady_clock::now();
        if (!stored.ok()) {
          storing = false;
          break;
        }
      }
    }
    if (storing) {
      // Also runs after a stop, so results already read are kept. It sends the closing progress
      // call even if the batch is empty.
      stored = flush(catalog, batch, completed, failed, total, progress);
    }
    // The readers see the storing side go and end; the feeder then finds no reader.
    results.receiver_done();
  }
  // A storage error takes precedence over the stop message.
  if (!stored.ok()) return stored;
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(core::kStoppedMessage));
  return {};
}

// The pending count applies the folder availability test, while the other counts do not, so photos
// in a disconnected folder still count as read. A stale row of the current version is counted as
// both read and pending.
Result<MetadataSummary> summary(catalog::Database& db) {
  auto err = [](const std::string& e) { return fail(util::text::with_detail("Could not summarize photo details: {}", e)); };
  MetadataSummary s;
  {
    auto st = db.prepare(std::string("SELECT COUNT(*) ") + kPendingRule);
    if (!st.ok()) return err(st.error());
    st->bind(1, kDetailsVersion);
    auto r = st->step();
    if (!r.ok()) return err(r.error());
    s.pending = *r ? st->int64(0) : 0;
  }
  // SUM over no rows is NULL, hence the COALESCE to 0.
  auto st = db.prepare(R"sql(
SELECT COUNT(*),
       COALESCE(SUM(m.status = 'failed'), 0),
       COALESCE(SUM(m.captured_date IS NOT NULL), 0),
       COALESCE(SUM(m.latitude IS NOT NULL), 0)
FROM photo_metadata m
JOIN photos p ON p.id = m.photo_id
JOIN folders f ON f.id = p.folder_id
WHERE m.version = ?1)sql");
  if (!st.ok()) return err(st.error());
  st->bind(1, kDetailsVersion);
  auto r = st->step();
  if (!r.ok()) return err(r.error());
  if (*r) {
    s.read = st->int64(0);
    s.failed = st->int64(1);
    s.with_date = st->int64(2);
    s.with_location = st->int64(3);
  }
  return s;
}

}  // namespace kavro::metadata
