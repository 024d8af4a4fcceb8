/*
 * Checks the scan state as stored, read and sent: the exact JSON of a fresh and of a filled row,
 * the run's mark added on sending, a scan left running over a restart, and the errors for missing
 * data. The tests prepare the tables with raw SQL and read the result back through current_scan.
 */
#include "core/scan_state.h"

#include <gtest/gtest.h>

#include "support/catalog_fixture.h"

namespace kavro::core {
namespace {

class ScanStateRecord : public testing::AppFixture {
 protected:
  Result<ScanState> read() {
    // The lock lasts until the helper returns, so a test must not hold it when calling; the mutex
    // is not recursive.
    auto lock = state().lock_catalog();
    return current_scan(lock.db());
  }
  void exec(const std::string& q) {
    auto lock = state().lock_catalog();
    auto st = lock->exec(q);
    // A fatal assertion leaves only this helper, so the test body goes on after a failed
    // statement.
    ASSERT_TRUE(st.ok()) << st.error();
  }
};

TEST_F(ScanStateRecord, FreshCatalogIsIdle) {
  auto s = read();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(to_json(*s).dump(),
            R"({"status":"idle","stage":"idle","totalKnown":true,"total":0,"completed":0,"failed":0,)"
            R"("currentFile":null,"error":null,"message":null,"startedAt":null,"revision":0,)"
            R"("chainRunning":false})");
}

TEST_F(ScanStateRecord, ColumnsAndRevisionAsStored) {
  exec("UPDATE scan_state SET status='scanning', stage='processing', total_known=0, total=12, completed=5, "
       "failed=1, current_file='/p/a.jpg', message='note', started_at='2026-12-14T18:30:12+00:00'");
  // The revision is stored as text in settings, apart from the scan_state row, and comes out as
  // the number 7.
  exec("UPDATE settings SET value='7' WHERE key='catalog_revision'");
  auto s = read();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(to_json(*s).dump(),
            R"({"status":"scanning","stage":"processing","totalKnown":false,"total":12,"completed":5,"failed":1,)"
            R"("currentFile":"/p/a.jpg","error":null,"message":"note","startedAt":"2026-12-14T18:30:12+00:00",)"
            R"("revision":7,"chainRunning":false})");

  // The row does not hold the run's mark: what is sent takes it from the
  // application's state.
  emit_scan(app(), *s);
  // The same state is sent twice, so only the flag can make the second message differ.
  state().scan_chain->store(true);
  emit_scan(app(), *s);
  auto sent = events().named("scan-progress");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload.dump(), to_json(*s).dump());
  EXPECT_EQ(sent[1].payload.at("chainRunning"), true);
  // With the key removed from both sides, the comparison shows that no other field changed.
  sent[1].payload.erase("chainRunning");
  core::Json expected = to_json(*s);
  expected.erase("chainRunning");
  EXPECT_EQ(sent[1].payload, expected);
  state().scan_chain->store(false);
}

TEST_F(ScanStateRecord, AScanLeftRunningReadsAsInterruptedAfterRestart) {
  exec("UPDATE scan_state SET status='scanning', current_file='/p/a.jpg'");
  // A second shell on the same data directory plays the restart, and its setup ends the scan.
  shell::HeadlessShell again(data_dir_);
  ASSERT_TRUE(app::setup(again.handle()).ok());
  auto st = again.handle().state<core::AppState>();
  auto lock = st->lock_catalog();
  auto s = current_scan(lock.db());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->status, "failed");
  EXPECT_EQ(s->error, "Scan interrupted. Run the scan again to retry.");
  EXPECT_FALSE(s->current_file.has_value());
}

TEST_F(ScanStateRecord, MissingRowOrRevisionIsAnError) {
  // The scan_state row still reads, so the error comes from the revision. Once that row is deleted
  // too, the earlier read fails first.
  exec("DROP TABLE settings");
  auto s = read();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Could not read the catalog revision: ")) << s.error();
  exec("DELETE FROM scan_state");
  s = read();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Could not read scan state: ")) << s.error();
}

}  // namespace
}  // namespace kavro::core
