// The volume label a folder gets, from a mount table given as text.
#include "catalog/open.h"

#include <gtest/gtest.h>

#include "catalog/schema.h"
#include "util/volumes.h"

namespace kavro::catalog {
namespace {

constexpr const char* kMountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 8:3 / /home rw,relatime shared:2 - ext4 /dev/sda3 rw\n"
    "40 22 8:17 / /media/anna/My\\040Card rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
    "41 22 8:33 / /media/usb0 rw - exfat /dev/sdc1 rw\n"
    "42 23 0:50 / /home/anna/nas rw - nfs4 server:/export rw\n"
    "43 22 0:51 / /run/media/anna/DISK rw - ext4 /dev/sdd1 rw\n"
    "garbage line\n"
    "44 22 0:52 / /srv/data rw - ext4 /dev/sde1 rw\n";

TEST(VolumeLabelByMountTable, FromTheMountTableElseByNameElseThisComputer) {
  auto mounts = util::volumes::parse_mountinfo(kMountInfo);
  const std::string local(kLocalVolumeLabel);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"/media/anna/My Card/DCIM", "My Card"},    // removable, name with a blank
      {"/media/usb0/photos", "usb0"},             // mounted straight under /media
      {"/home/anna/nas/2024", "nas"},             // network share outside the usual places
      {"/run/media/anna/DISK", "DISK"},
      {"/home/anna/Pictures", local},             // a system disk of its own
      {"/srv/data/photos", local},
      {"/mnt/backup/photos", "backup"},           // not mounted now: keeps its name
      {"/media/anna/GONE/x", "GONE"},
      {"/tmp/x", local},
      {"/media", local},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(volume_label(path, mounts), label) << path;
}

}  // namespace
}  // namespace kavro::catalog
