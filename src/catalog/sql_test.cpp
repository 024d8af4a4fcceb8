#include "catalog/sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kavro::catalog {
namespace {

using testing::TempDir;

// The statements prepared on a connection and not finalised yet.
int live_statements(Database& db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s; s = sqlite3_next_stmt(db.raw(), s)) ++n;
  return n;
}

// A text asked for again is the statement kept from before, fresh (no rows
// or values left from its last use) unless that one is still in use; at most
// kRecentKept texts are kept, those asked for least recently going first,
// and a statement in use is never finalised under its user.
TEST(RecentStatements, AreKeptForTheTextsAskedForLatest) {
  TempDir t;
  auto opened = Database::open((t / "catalog.sqlite").native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Database& db = *opened;
  ASSERT_TRUE(db.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1),(2),(3)").ok());
  auto text = [](int i) { return "SELECT COUNT(*)+" + std::to_string(i) + " FROM t WHERE x>=?1"; };
  auto count = [&](Stmt& st, int64_t from) -> int64_t {
    st.bind(1, from);
    auto row = st.step();
    EXPECT_TRUE(row.ok() && *row);
    return st.int64(0);
  };

  sqlite3_stmt* first = nullptr;
  {
    auto st = db.prepare_recent(text(0));
    ASSERT_TRUE(st.ok());
    first = st->raw();
    EXPECT_EQ(count(*st, 2), 2);
    // Asked for again while in use: a statement of its own.
    auto again = db.prepare_recent(text(0));
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->raw(), first);
    EXPECT_EQ(count(*again, 3), 1);
  }
  EXPECT_EQ(live_statements(db), 1);
  {
    auto st = db.prepare_recent(text(0));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->raw(), first);
    auto row = st->step();  // its value went with its last use
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(st->int64(0), 0);
  }

  // One held while many others are asked for: it stays, and the others are
  // kept up to the limit.
  {
    auto held = db.prepare_recent(text(1));
    ASSERT_TRUE(held.ok());
    for (int i = 2; i < 2 + 2 * static_cast<int>(Database::kRecentKept); ++i) {
      auto st = db.prepare_recent(text(i));
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(count(*st, 1), 3 + i);
    }
    EXPECT_EQ(live_statements(db), static_cast<int>(Database::kRecentKept));
    EXPECT_EQ(count(*held, 1), 4);
  }
  // The latest texts are still kept; the first was let go.
  const int latest = 1 + 2 * static_cast<int>(Database::kRecentKept);
  {
    auto st = db.prepare_recent(text(latest));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(live_statements(db), static_cast<int>(Database::kRecentKept));
  }
  {
    auto st = db.prepare_recent(text(0));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(count(*st, 1), 3);
  }
  EXPECT_EQ(live_statements(db), static_cast<int>(Database::kRecentKept));
  auto bad = db.prepare_recent("SELECT FROM");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace kavro::catalog
