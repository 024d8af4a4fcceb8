/*
 * Checks the availability words, the folder probes and the error mapping. Real temporary
 * directories cover links, files and renames, while FakeEnv scripts what a test cannot bring about
 * at will: refused access, interrupted calls and drives that come and go. The case tables give
 * each scripted situation a fresh environment, so nothing carries over from one row to the next.
 */
#include "library/availability.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using A = Availability;
using namespace std::chrono_literals;

TEST(AvailabilityWords, SevenWordsRoundTrip) {
  for (auto a : {A::Available, A::Missing, A::Disconnected, A::Unreadable, A::PermissionDenied, A::Unknown,
                 A::Unresponsive})
    EXPECT_EQ(availability_from_word(availability_word(a)), a);
  // The round trip would pass with any seven distinct words, so one spelling is pinned here.
  EXPECT_EQ(availability_word(A::PermissionDenied), "permissionDenied");
  EXPECT_FALSE(availability_from_word("gone").has_value());
}

TEST(ProbeFolder, RealFoldersLinksAndFiles) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "photos");
  testing::write_file(tmp / "file.jpg", "x");
  fs::create_directory_symlink(tmp / "photos", tmp / "link");
  // The status follows links, so a link to nothing reports its target's absence and gives Missing.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_directories(tmp / "deleted");
  fs::remove(tmp / "deleted");

  EXPECT_EQ(probe_folder(tmp / "photos"), A::Available);
  EXPECT_EQ(probe_folder(tmp / "link"), A::Available);
  EXPECT_EQ(probe_folder(tmp / "file.jpg"), A::Missing);
  EXPECT_EQ(probe_folder(tmp / "deleted"), A::Missing);
  EXPECT_EQ(probe_folder(tmp / "dangling"), A::Missing);
  EXPECT_EQ(probe_folder(tmp / "file.jpg" / "below"), A::Missing);  // ENOTDIR
  // A volume that is not there at all: its mount point is gone too.
  EXPECT_EQ(probe_folder("/mnt/kavro-absent-volume-5f3a/photos"), A::Disconnected);
  EXPECT_EQ(probe_folder("/media/kavro-nobody/ABSENT/DCIM"), A::Disconnected);
}

// Permission bits do not stop root, so the refusals are scripted. The first fails the listing
// after a good status, the second the status itself, which covers both places where probe_folder
// classifies an error.
TEST(ProbeFolder, RefusedAccessEvenForRoot) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "locked");
  testing::FakeEnv env;
  env.fail_listing(tmp / "locked", {EACCES});
  EXPECT_EQ(probe_folder(tmp / "locked", env), A::PermissionDenied);
  env.set_status_error(tmp / "locked", EPERM);
  EXPECT_EQ(probe_folder(tmp / "locked", env), A::PermissionDenied);
}

TEST(ProbeFolder, InterruptedListingIsRetriedAfter100ms) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "photos");
  testing::FakeEnv env;
  // One interruption only: the first listing fails, the probe sleeps once for 100 ms and the
  // second succeeds, hence two calls.
  env.fail_listing(tmp / "photos", {EINTR});
  EXPECT_EQ(probe_folder(tmp / "photos", env), A::Available);
  EXPECT_EQ(env.sleeps(), std::vector<util::env::Env::Clock::duration>{100ms});
  EXPECT_EQ(env.listing_calls(tmp / "photos"), 2);

  // A share that keeps timing out: three attempts, then its word.
  env.fail_listing(tmp / "photos", {ETIMEDOUT, ETIMEDOUT, ETIMEDOUT, ETIMEDOUT});
  EXPECT_EQ(probe_folder(tmp / "photos", env), A::Disconnected);
  // The call count runs on from above: 2 + 3 = 5. Four failures were queued, so a probe that tried
  // once more would show 6.
  EXPECT_EQ(env.listing_calls(tmp / "photos"), 5);
}

// A removable volume as the file system shows it: the mount-point directory
// and its parent, on the same device when nothing is mounted.
struct FakeVolume {
  testing::FakeEnv env;
  // The parent is on device 1. The card is on device 2 when mounted and on 1 when not, and that
  // difference is all the probe has to go by.
  FakeVolume(bool mounted, bool folder_exists) {
    env.set_status("/media/anna", {true, false, 1});
    env.set_status("/media/anna/CARD", {true, false, mounted ? 2u : 1u});
    if (folder_exists) env.set_status("/media/anna/CARD/DCIM", {true, false, mounted ? 2u : 1u});
    else env.set_status_error("/media/anna/CARD/DCIM", ENOENT);
  }
};

// In the first case DCIM gives ENOENT, its root CARD can be read, and 1 equals the parent's 1, so
// the word is Disconnected. With the card mounted, 2 differs from 1 and the same error means
// Missing.
TEST(ProbeFolder, VolumesThatComeAndGo) {
  struct Case {
    const char* name;
    bool mounted, folder_exists;
    const char* path;
    A expected;
  };
  const std::vector<Case> cases = {
      {"mount point left empty, source inside it", false, false, "/media/anna/CARD/DCIM", A::Disconnected},
      {"mount point left empty, source is the root", false, false, "/media/anna/CARD", A::Disconnected},
      {"mounted, folder deleted", true, false, "/media/anna/CARD/DCIM", A::Missing},
      {"mounted, folder there", true, true, "/media/anna/CARD/DCIM", A::Available},
      {"mounted, root itself", true, true, "/media/anna/CARD", A::Available},
  };
  for (const auto& c : cases) {
    FakeVolume v(c.mounted, c.folder_exists);
    EXPECT_EQ(probe_folder(c.path, v.env), c.expected) << c.name;
  }
}

// A scan asks whether its source is still the folder it began walking: a
// different folder at the same path means the first one went away. The plain
// probe, which knows nothing of before, still finds such a folder available.
TEST(ProbeSameFolder, AnotherFolderAtThePathIsGone) {
  const fs::path path = "/data/photos";
  // Device 7, inode 100; the cases below change one or both.
  const FolderIdentity taken{7, 100};
  struct Case {
    const char* name;
    std::optional<util::env::FileStatus> now;  // nothing: the path is gone
    A expected;
  };
  // The drive's mount point keeps inode 100 but on device 3, so an equal inode alone must not
  // pass. The file keeps both numbers and is turned away by the directory check in probe_folder.
  const std::vector<Case> cases = {
      {"the same folder", util::env::FileStatus{true, false, 7, 100}, A::Available},
      {"made anew on the same device", util::env::FileStatus{true, false, 7, 101}, A::Missing},
      {"the mount point left behind by its drive", util::env::FileStatus{true, false, 3, 100}, A::Disconnected},
      {"another device and folder", util::env::FileStatus{true, false, 3, 2}, A::Disconnected},
      {"gone altogether", std::nullopt, A::Missing},
      {"a file in its place", util::env::FileStatus{false, true, 7, 100}, A::Missing},
  };
  for (const auto& c : cases) {
    testing::FakeEnv env;
    if (c.now) env.set_status(path, *c.now);
    else env.set_status_error(path, ENOENT);
    EXPECT_EQ(probe_same_folder(path, taken, env), c.expected) << c.name;
    EXPECT_EQ(probe_folder(path, env), c.now && c.now->directory ? A::Available : A::Missing) << c.name;
  }

  // On the real file system: moved away and one of its name made in its place.
  testing::TempDir tmp;
  fs::create_directories(tmp / "photos");
  auto real = folder_identity(tmp / "photos", *util::env::default_env());
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(probe_same_folder(tmp / "photos", *real, *util::env::default_env()), A::Available);
  // Renamed instead of removed, so its inode stays in use and the folder made next cannot be given
  // the same one.
  fs::rename(tmp / "photos", tmp / "aside");
  fs::create_directories(tmp / "photos");
  EXPECT_EQ(probe_same_folder(tmp / "photos", *real, *util::env::default_env()), A::Missing);
  EXPECT_EQ(probe_folder(tmp / "photos"), A::Available);
  fs::remove(tmp / "photos");
  // A rename keeps the inode, so putting the first folder back makes it the taken one again.
  fs::rename(tmp / "aside", tmp / "photos");
  EXPECT_EQ(probe_same_folder(tmp / "photos", *real, *util::env::default_env()), A::Available);
  EXPECT_FALSE(folder_identity(tmp / "absent", *util::env::default_env()).has_value());
}

TEST(ClassifySourceError, Table) {
  testing::TempDir tmp;
  testing::FakeEnv env;
  // The temporary directory stands for a path with no volume root and the other for one whose
  // mount point is absent. ENOENT and EIO give different words for the two.
  const fs::path local = tmp / "photos";
  const fs::path on_volume = "/mnt/kavro-absent-volume-5f3a/photos";
  struct Case {
    fs::path path;
    std::error_code error;
    A expected;
  };
  auto os = [](int e) { return std::error_code(e, std::system_category()); };
  std::vector<Case> cases;
  for (int e : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED, ENOTCONN, ENETDOWN, EPIPE, ESTALE,
                ETIMEDOUT})
    cases.push_back({local, os(e), A::Disconnected});
  cases.push_back({local, os(EPERM), A::PermissionDenied});
  cases.push_back({local, os(EACCES), A::PermissionDenied});
  cases.push_back({local, os(ENOTDIR), A::Missing});
  cases.push_back({local, os(ENOENT), A::Missing});          // no volume root: the folder is gone
  cases.push_back({on_volume, os(ENOENT), A::Disconnected});  // the mount point is gone
  cases.push_back({local, os(EIO), A::Unreadable});
  cases.push_back({on_volume, os(EIO), A::Disconnected});
  cases.push_back({local, os(EHOSTDOWN), A::Disconnected});
  cases.push_back({local, os(ENOMEM), A::Unreadable});
  // Not an operating system error, so its number is not looked at and the word is Unreadable.
  cases.push_back({local, std::make_error_code(std::io_errc::stream), A::Unreadable});
  for (const auto& c : cases)
    EXPECT_EQ(classify_source_error(c.path, c.error, env), c.expected) << c.path << " " << c.error.message();
}

TEST(IsUnmountedVolumeRoot, OnlyAnEmptyMountPointItself) {
  FakeVolume empty(false, false);
  EXPECT_TRUE(is_unmounted_volume_root("/media/anna/CARD", empty.env));
  // A folder inside an empty mount point is not the root itself, so the answer is false although
  // the card is out.
  EXPECT_FALSE(is_unmounted_volume_root("/media/anna/CARD/DCIM", empty.env));
  FakeVolume mounted(true, true);
  EXPECT_FALSE(is_unmounted_volume_root("/media/anna/CARD", mounted.env));
  testing::TempDir tmp;
  EXPECT_FALSE(is_unmounted_volume_root(tmp.path(), *util::env::default_env()));
  // A volume root by name, but its status cannot be read, and any failure counts as false.
  EXPECT_FALSE(is_unmounted_volume_root("/mnt/kavro-absent-volume-5f3a", *util::env::default_env()));
}

}  // namespace
}  // namespace kavro::library
