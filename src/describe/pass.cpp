#include "describe/pass.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.h"

namespace kavro::describe {

namespace {

// A photo needs a description when it is complete, its folder still exists,
// and its row is missing, of another version, or made from another file.
constexpr const char* kPendingCondition =
    " FROM photos p LEFT JOIN photo_descriptions d ON d.photo_id=p.id "
    "WHERE p.status='complete' AND p.folder_id IN (SELECT id FROM folders) AND "
    "(d.photo_id IS NULL OR d.model_version IS NOT ?1 OR d.size_bytes IS NOT p.size_bytes OR "
    "d.modified_at IS NOT p.modified_at)";

Result<int64_t> count(catalog::Database& db, const std::string& sql, std::string_view templ) {
  auto st = db.prepare(sql);
  if (!st.ok()) return fail(text::with_detail(templ, st.error()));
  st->bind(1, kModelVersion);
  auto row = st->step();
  if (!row.ok()) return fail(text::with_detail(templ, row.error()));
  return *row ? st->int64(0) : 0;
}

}  // namespace

Result<bool> has_pending(catalog::Database& db) {
  auto n = count(db, std::string("SELECT EXISTS(SELECT 1") + kPendingCondition + ")",
                 "Could not check descriptions: {}");
  if (!n.ok()) return n.take_error();
  return *n != 0;
}

Result<DescribeSummary> summary(catalog::Database& db) {
  constexpr std::string_view failed = "Could not summarize descriptions: {}";
  DescribeSummary s;
  KAVRO_ASSIGN_OR_RETURN(s.pending, count(db, std::string("SELECT COUNT(*)") + kPendingCondition, failed));
  auto st = db.prepare(
      "SELECT COALESCE(SUM(d.vector IS NOT NULL),0), COALESCE(SUM(d.vector IS NULL),0) "
      "FROM photo_descriptions d JOIN photos p ON p.id=d.photo_id "
      "WHERE d.model_version=?1 AND p.status='complete' AND p.folder_id IN (SELECT id FROM folders)");
  if (!st.ok()) return fail(text::with_detail(failed, st.error()));
  st->bind(1, kModelVersion);
  auto row = st->step();
  if (!row.ok()) return fail(text::with_detail(failed, row.error()));
  if (*row) {
    s.described = st->int64(0);
    s.failed = st->int64(1);
  }
  return s;
}

Result<std::filesystem::path> helper_program() {
  constexpr const char* kMissing = "The search-by-description helper is missing from this copy of Kavro. Reinstall Kavro.";
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail(kMissing);
  auto helper = exe.parent_path() / "kavro-describe";
  if (!std::filesystem::is_regular_file(helper, ec)) return fail(kMissing);
  return helper;
}

Status run_pass(app::CatalogConnection& catalog, const DescribeModel& model, const std::atomic<bool>& cancel,
                const analysis::ProgressCallback& progress) {
  int64_t total = 0;
  {
    auto lock = app::lock_catalog(catalog);
    auto n = count(lock.db(), std::string("SELECT COUNT(*)") + kPendingCondition,
                   "Could not list photos to describe: {}");
    if (!n.ok()) return n.take_error();
    total = *n;
  }
  if (total == 0) return {};
  progress(0, 0, total);
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(app::kStoppedMessage));
  if (!model.paths()) return fail("Download search by description first.");
  // Nothing is written before a helper is running: without one there is no
  // vector to store, and the photos stay pending for a build that has it.
  KAVRO_ASSIGN_OR_RETURN(auto helper, helper_program());
  (void)helper;
  return fail("Could not start the description model.");
}

}  // namespace kavro::describe
