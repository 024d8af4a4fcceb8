/*
 * Runs the revision functions against a real catalog file, opened anew for each test. The tests
 * damage the settings row or table on purpose, or wrap bumps in transactions, then read the number
 * back.
 */
#include "catalog/revision.h"

#include <gtest/gtest.h>

#include "catalog/open.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"

namespace kavro::catalog {
namespace {

using testing::scalar;

class RevisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testing::open_catalog(dir_ / "catalog.sqlite", dir_ / "backups");
    ASSERT_TRUE(r.ok());
    db_ = std::move(r).value();
  }
  // Declared before db_ and so destroyed after it: the directory object outlives the connection to
  // the file inside it.
  testing::TempDir dir_;
  Database db_;
};

TEST_F(RevisionTest, MissingOrNonNumericValuesStartAgainAtOne) {
  // The order matters: the bump in the first round leaves a row behind, which the UPDATE of the
  // second round needs.
  for (const char* setup : {"DELETE FROM settings WHERE key='catalog_revision'",
                            "UPDATE settings SET value='abc' WHERE key='catalog_revision'"}) {
    SCOPED_TRACE(setup);
    ASSERT_TRUE(db_.exec(setup).ok());
    auto before = catalog_revision(db_);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(*before, 0);
    ASSERT_TRUE(bump_revision(db_).ok());
    EXPECT_EQ(scalar(db_, "SELECT value FROM settings WHERE key='catalog_revision'"), "1");
  }
}

TEST_F(RevisionTest, CommittedChangesCountOnceEachAndRollbacksNotAtAll) {
  for (int i = 0; i < 2; ++i) {
    Transaction tx(db_);
    ASSERT_TRUE(tx.began().ok());
    ASSERT_TRUE(bump_revision(db_).ok());
    ASSERT_TRUE(tx.commit().ok());
  }
  {
    Transaction tx(db_);
    ASSERT_TRUE(bump_revision(db_).ok());
    // destroyed without commit
  }
  // Two commits count from 0 to 2; the bump in the third transaction is undone when tx is
  // destroyed.
  EXPECT_EQ(*catalog_revision(db_), 2);
}

TEST_F(RevisionTest, FailuresNameTheirAction) {
  ASSERT_TRUE(db_.exec("DROP TABLE settings").ok());
  auto read = catalog_revision(db_);
  ASSERT_FALSE(read.ok());
  // rfind with position 0 tests for a prefix, leaving the database's own message after it open.
  EXPECT_EQ(read.error().rfind("Could not read the catalog revision: ", 0), 0u) << read.error();
  auto bump = bump_revision(db_);
  ASSERT_FALSE(bump.ok());
  EXPECT_EQ(bump.error().rfind("Could not update the catalog revision: ", 0), 0u) << bump.error();
}

}  // namespace
}  // namespace kavro::catalog
