/*
 * Checks the short texts of the diagnostic report against literal inputs: mount rows, the file
 * system of a folder, hidden user names, I/O errors, stages, the home folder and the system name.
 * No test reads this machine's own mount table, so fixed rows can be compared with whole
 * sentences. Most tests are tables of cases, where a new rule needs only a new row.
 */
#include "diagnostics/mounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "diagnostics/probe.h"
#include "diagnostics/report.h"

namespace kavro::diagnostics {
namespace {

// The second line lacks the " - " separator and must be dropped. The fourth has an escaped blank
// in its path, and the last names a user in the file system's own options, after the device.
constexpr const char* kMountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "garbage line without the separator\n"
    "30 22 0:25 / /tmp rw,nosuid,nodev shared:5 - tmpfs tmpfs rw,size=8G\n"
    "41 22 0:40 / /media/ann/My\\040Disk rw,nosuid - exfat /dev/sdb1 rw,uid=1000\n"
    "52 22 0:50 / /mnt/share rw,relatime - cifs //nas/photos rw,username=ann,vers=3.0\n";

TEST(DiagnosticMounts, MountInfoRowsNameTypeFlagsAndDevice) {
  auto rows = mount_table(kMountInfo);
  // Five lines give four rows, and the dropped one leaves no gap: index 1 is /tmp, index 2 the
  // disk and index 3 the share.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].mount_point, "/");
  EXPECT_EQ(rows[0].options, "ext4, rw, relatime");
  EXPECT_EQ(rows[0].device, "/dev/sda2");
  EXPECT_EQ(rows[2].mount_point, "/media/ann/My Disk");
  EXPECT_EQ(rows[2].options, "exfat, rw, nosuid");
  // The file system's own options (here naming the share's user) stay out.
  EXPECT_EQ(rows[3].options, "cifs, rw, relatime");
  EXPECT_TRUE(mount_table("").empty());
}

TEST(DiagnosticMounts, FolderLiesOnTheDeepestMountHoldingIt) {
  auto rows = mount_table(kMountInfo);
  // Covers a folder below a mount, a folder that is the mount point itself, and one that merely
  // begins with the same letters as a mount point.
  struct Case {
    const char* folder;
    const char* text;
  } cases[] = {
      {"/tmp/lib/photos", "tmpfs, rw, nosuid, nodev, mounted at /tmp from tmpfs"},
      {"/tmp", "tmpfs, rw, nosuid, nodev, mounted at /tmp from tmpfs"},
      {"/tmpfiles/x", "ext4, rw, relatime, mounted at / from /dev/sda2"},  // components, not bytes
      {"/media/ann/My Disk/2024", "exfat, rw, nosuid, mounted at /media/ann/My Disk from /dev/sdb1"},
      {"/mnt/share/a", "cifs, rw, relatime, mounted at /mnt/share from //nas/photos"},
  };
  for (const auto& c : cases) EXPECT_EQ(filesystem_text(c.folder, rows), c.text) << c.folder;

  EXPECT_EQ(filesystem_text("/home/ann", {}), "not found in the mount table");
  EXPECT_EQ(filesystem_text("\\\\server\\share\\photos", {}), "network share (UNC path)");
  // Even the "/" row does not hold a relative folder.
  EXPECT_EQ(filesystem_text("relative/folder", rows), "not found in the mount table");
}

TEST(DiagnosticMounts, EqualMountPointsLaterRowWinsAndTheDataVolumeStandsForRoot) {
  // Both mount points have the same length, so only the order of the rows decides; here the later
  // one, mounted read-write, must win.
  std::vector<MountRow> twice = {{"/srv", "ext4, ro", "/dev/a"}, {"/srv", "ext4, rw", "/dev/b"}};
  EXPECT_EQ(filesystem_text("/srv/photos", twice), "ext4, rw, mounted at /srv from /dev/b");

  // The data volume's path is no prefix of the folder, so only the special rule for "/" can pick
  // it.
  std::vector<MountRow> mac = {{"/", "apfs, sealed", "/dev/disk3s1s1"},
                               {"/System/Volumes/Data", "apfs, local, journaled", "/dev/disk3s5"}};
  EXPECT_EQ(filesystem_text("/Users/ann/Pictures", mac),
            "apfs, local, journaled, mounted at /System/Volumes/Data from /dev/disk3s5");
  // Without the data row the same folder falls back to the root row.
  mac.pop_back();
  EXPECT_EQ(filesystem_text("/Users/ann/Pictures", mac), "apfs, sealed, mounted at / from /dev/disk3s1s1");
}

TEST(DiagnosticMounts, UserPartOfANetworkDeviceIsHidden) {
  // Covers both spellings of a user, shares without one, and local paths whose "@" is not a
  // user's. In "//ann@x@nas/photos" the cut is at the first "@", so "x@nas/photos" stays visible.
  struct Case {
    const char* device;
    const char* shown;
  } cases[] = {
      {"//ann@nas.local/photos", "//…@nas.local/photos"},
      {"//ann@x@nas/photos", "//…@x@nas/photos"},  // after the first "@"
      {"//nas/photos", "//nas/photos"},
      {"//", "//"},
      {"ann@host:/srv/photos", "…@host:/srv/photos"},
      {"/dev/sda1", "/dev/sda1"},
      {"host:/export/a@b", "host:/export/a@b"},
      {"/dev/disk@1:", "/dev/disk@1:"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_device(c.device), c.shown) << c.device;
  // The row still holds the user's name; the finished sentence must not.
  std::vector<MountRow> rows = {{"/mnt/nas", "cifs, rw", "//ann@nas/photos"}};
  EXPECT_EQ(filesystem_text("/mnt/nas/2024", rows), "cifs, rw, mounted at /mnt/nas from //…@nas/photos");
}

TEST(DiagnosticTexts, IoErrorsCarryTheirKindAndCode) {
  auto os = [](int e) { return std::error_code(e, std::system_category()); };
  // The code appears twice on purpose: once in the system's own message and once after the kind.
  EXPECT_EQ(describe_io_error(os(EACCES)), "Permission denied (os error 13) (PermissionDenied, OS error 13)");
  EXPECT_EQ(describe_io_error(os(ENOENT)), "No such file or directory (os error 2) (NotFound, OS error 2)");
  EXPECT_EQ(io_error_kind(os(ETIMEDOUT)), "TimedOut");
  EXPECT_EQ(io_error_kind(os(EPERM)), "PermissionDenied");
  // ENOEXEC is a system error without a row in the table of kinds.
  EXPECT_EQ(io_error_kind(os(ENOEXEC)), "Uncategorized");
  // A stream error belongs to another category, so it gets neither a code nor a kind looked up by
  // number.
  auto other = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(describe_io_error(other), other.message() + " (Other)");
}

TEST(DiagnosticTexts, StageIsShownWhenItSaysMore) {
  // The stage is left out when it equals the status, is "idle" or is empty; otherwise it follows
  // in parentheses.
  struct Case {
    const char* status;
    const char* stage;
    const char* text;
  } cases[] = {
      {"scanning", "discovering", "scanning (discovering)"},
      {"complete", "complete", "complete"},
      {"idle", "idle", "idle"},
      {"failed", "idle", "failed"},
      {"running", "", "running"},
      {"running", "details", "running (details)"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_stage(c.status, c.stage), c.text);
}

TEST(DiagnosticTexts, HomeIsReplacedEverywhereInAValue) {
  std::optional<std::string> home = "/home/ann";
  // Both occurrences in one text must change, not just a leading one.
  EXPECT_EQ(without_home("/home/ann/a and /home/ann/b", home), "~/a and ~/b");
  EXPECT_EQ(without_home("/srv/x", home), "/srv/x");
  // With no home folder known, the text passes through unchanged.
  EXPECT_EQ(without_home("/home/ann/a", std::nullopt), "/home/ann/a");
}

TEST(DiagnosticTexts, SystemNameFromOsRelease) {
  // The code name in parentheses is dropped, and quotes of either kind come off, with escaped ones
  // inside restored. A text with only an ID gives nothing.
  EXPECT_EQ(
      os_name(
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"),
      "Debian GNU/Linux 12");
  EXPECT_EQ(os_name("NAME='Arch Linux'\nID=arch\n"), "Arch Linux");
  EXPECT_EQ(os_name("PRETTY_NAME=\"Some \\\"OS\\\"\"\n"), "Some \"OS\"");
  EXPECT_EQ(os_name("# nothing\nID=x\n"), std::nullopt);

  // Either part may be missing: an unknown system becomes "Linux", and an unknown kernel leaves
  // out the parentheses.
  EXPECT_EQ(system_text("Debian GNU/Linux 12", "6.1.0-9-amd64"), "Debian GNU/Linux 12 (6.1.0-9-amd64)");
  EXPECT_EQ(system_text("Debian GNU/Linux 12", std::nullopt), "Debian GNU/Linux 12");
  EXPECT_EQ(system_text(std::nullopt, "6.1.0"), "Linux (6.1.0)");
  EXPECT_EQ(system_text(std::nullopt, std::nullopt), "Linux");
}

}  // namespace
}  // namespace kavro::diagnostics
