// Helpers for tests that need a real catalog file and the headless shell with
// the real setup hook.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/setup.h"
#include "core/state.h"
#include "catalog/sql.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace kavro::testing {

// Runs one SQL query and returns its rows, every column as text ("NULL" for null).
inline std::vector<std::vector<std::string>> rows(catalog::Database& db, const std::string& sql) {
  auto st = db.prepare_uncached(sql);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
  std::vector<std::vector<std::string>> out;
  if (!st.ok()) return out;
  for (;;) {
    auto r = st->step();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok() || !*r) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i) row.push_back(st->is_null(i) ? "NULL" : st->text(i));
    out.push_back(std::move(row));
  }
  return out;
}

inline std::string scalar(catalog::Database& db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
}

// The application set up by the real hook in a fresh data directory.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = temp_.path() / "data";
    shell_ = std::make_unique<shell::HeadlessShell>(data_dir_);
    auto st = app::setup(shell_->handle());
    ASSERT_TRUE(st.ok()) << st.error();
    state_ = shell_->handle().state<core::AppState>();
  }
  void TearDown() override { shell_.reset(); }

  shell::AppHandle app() const { return shell_->handle(); }
  core::AppState& state() const { return *state_; }
  shell::RecordingSink& events() const { return shell_->events(); }

  // Calls a command through the real dispatcher; fails the test when the name
  // is not handled.
  Result<core::Json> call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = app::call_command(app(), name, args);
    if (!r) {
      ADD_FAILURE() << "command not handled: " << name;
      return fail("not handled");
    }
    return std::move(*r);
  }

  // Runs `f` with the catalog locked.
  template <class F>
  auto with_db(F f) {
    auto lock = state().lock_catalog();
    return f(lock.db());
  }
  void exec(const std::string& sql) {
    with_db([&](catalog::Database& db) {
      auto r = db.exec(sql);
      EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error());
      return 0;
    });
  }
  // The first column of the first row, "" when there is none.
  std::string q(const std::string& sql) {
    return with_db([&](catalog::Database& db) { return scalar(db, sql); });
  }

  TempDir temp_;
  std::filesystem::path data_dir_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<core::AppState> state_;
};

}  // namespace kavro::testing
