#include "util/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kavro::util::env {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

void write_all(Env& env, const fs::path& p, bool truncate, uint64_t offset, const std::string& bytes) {
  std::error_code ec;
  auto f = env.open_for_writing(p, truncate, ec);
  ASSERT_TRUE(f) << ec.message();
  ASSERT_FALSE(f->write_at(offset, bytes.data(), bytes.size()));
  ASSERT_FALSE(f->sync());
  ASSERT_FALSE(f->close());
}

// The real system behind the calls the download, the update install, the
// cover store and the backups use.
TEST(RealEnv, WritesSwapsAndRemovesOnTheRealFileSystem) {
  TempDir t;
  Env& env = *default_env();

  // Opening for writing creates, keeps or cuts the bytes there.
  write_all(env, t / "a", true, 0, "first");
  write_all(env, t / "a", false, 5, " more");
  EXPECT_EQ(read_file(t / "a"), "first more");
  write_all(env, t / "a", true, 0, "cut");
  EXPECT_EQ(read_file(t / "a"), "cut");
  std::error_code ec;
  EXPECT_FALSE(env.open_for_writing(t / "absent" / "a", true, ec));
  EXPECT_EQ(ec.value(), ENOENT);

  // The mode is set whatever the file-creation mask.
  const mode_t mask = ::umask(077);
  auto f = env.create_new_file(t / "program", ec);
  ::umask(mask);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->set_mode(0755));
  ASSERT_FALSE(f->close());
  EXPECT_EQ(fs::status(t / "program").permissions() & fs::perms::all, fs::perms(0755));

  // An exchange swaps two names in one step.
  write_file(t / "b", "bee");
  ASSERT_FALSE(env.exchange_files(t / "a", t / "b"));
  EXPECT_EQ(read_file(t / "a"), "bee");
  EXPECT_EQ(read_file(t / "b"), "cut");
  EXPECT_EQ(env.exchange_files(t / "a", t / "absent").value(), ENOENT);

  // A unique folder beside others of its prefix.
  fs::path one, two;
  ASSERT_FALSE(env.make_unique_directory(t / ".stage-", one));
  ASSERT_FALSE(env.make_unique_directory(t / ".stage-", two));
  EXPECT_NE(one, two);
  EXPECT_TRUE(one.filename().native().starts_with(".stage-"));
  EXPECT_EQ(one.filename().native().size(), std::string(".stage-").size() + 6);
  EXPECT_EQ(fs::status(one).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(env.make_unique_directory(t / "absent" / "x-", one).value(), ENOENT);

  // Folders made, synced and removed, with what is in them.
  ASSERT_FALSE(env.create_directories(t / "c" / "d" / "e"));
  ASSERT_FALSE(env.create_directories(t / "c" / "d"));
  write_file(t / "c" / "d" / "e" / "f", "f");
  EXPECT_FALSE(env.sync_directory(t / "c" / "d"));
  EXPECT_FALSE(env.sync_file(t / "c" / "d" / "e" / "f"));
  EXPECT_EQ(env.sync_directory(t / "absent").value(), ENOENT);
  EXPECT_EQ(env.sync_file(t / "absent").value(), ENOENT);
  EXPECT_EQ(env.create_directories(t / "a" / "g").value(), ENOTDIR);
  fs::create_symlink(t / "b", t / "c" / "link");
  ASSERT_FALSE(env.remove_tree(t / "c"));
  EXPECT_FALSE(fs::exists(t / "c"));
  EXPECT_TRUE(fs::exists(t / "b"));  // a link inside is removed, not followed
  EXPECT_FALSE(env.remove_tree(t / "c"));  // already gone: no error

  // Where a link points.
  fs::path target;
  fs::create_symlink("somewhere/else", t / "l");
  ASSERT_FALSE(env.read_symlink(t / "l", target));
  EXPECT_EQ(target, "somewhere/else");
  EXPECT_EQ(env.read_symlink(t / "a", target).value(), EINVAL);
}

}  // namespace
}  // namespace kavro::util::env
