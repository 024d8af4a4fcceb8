/*
 * Pins the path rules and the mount-table parser to literal inputs, so no path named here has to
 * exist and the machine's own mount table is never read. Path rules are checked from the bottom
 * up: how a path splits into components, then the comparisons built on components, then the volume
 * root found from names. The parser gets a made-up table with one bad line. The last test covers
 * trimming of text. The tests share no changing state and can run in any order.
 */
#include "util/volumes.h"

#include <gtest/gtest.h>

#include "util/trim.h"

namespace kavro::util::volumes {
namespace {

TEST(PathComponents, DropsRepeatedTrailingAndInnerDotSeparators) {
  using V = std::vector<std::string>;
  EXPECT_EQ(path_components("/a//b/./c/"), (V{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("./a/."), (V{".", "a"}));
  EXPECT_EQ(path_components("a/../b"), (V{"a", "..", "b"}));
  EXPECT_EQ(path_components("/"), (V{"/"}));
  EXPECT_TRUE(has_prefix("/a/b/c", "/a/b/"));
  EXPECT_TRUE(has_prefix("/a/b", "/a/b"));
  EXPECT_FALSE(has_prefix("/a/bc", "/a/b"));
  EXPECT_FALSE(has_prefix("/a", "/a/b"));
  // An empty prefix holds nothing, rather than counting as the start of every path.
  EXPECT_FALSE(has_prefix("/a", ""));
}

TEST(PathBelow, TheRestBelowTheFolderByWholeComponents) {
  const struct {
    const char* folder;
    const char* path;
    std::optional<std::string> below;
  } cases[] = {
      {"/Volumes/Photos", "/Volumes/Photos/2019/beach/a.jpg", "2019/beach/a.jpg"},
      {"/Volumes/Photos/", "/Volumes/Photos/a.jpg", "a.jpg"},  // a trailing separator of the folder
      {"/a//b", "/a/b//c/./d.jpg", "c/d.jpg"},                 // repeated separators and "." inside
      {"/a/b", "/a/bc/d.jpg", std::nullopt},                   // a sibling whose name starts alike
      {"/a/b", "/a/b", std::nullopt},                          // the folder itself
      {"/a/b", "/a/b/", std::nullopt},
      {"/a/b", "/elsewhere/x.jpg", std::nullopt},
      {"", "/a/b.jpg", std::nullopt},
      {"/", "/a/b.jpg", "a/b.jpg"},
  };
  for (const auto& c : cases) {
    auto below = path_below(c.folder, c.path);
    // Compares the text, because path equality goes by elements and would accept c//d.jpg for
    // c/d.jpg.
    EXPECT_EQ(below ? std::optional(below->native()) : std::nullopt, c.below) << c.folder << " " << c.path;
  }
}

TEST(VolumeRoot, ByNameAlone) {
  // A null root means that the path has none. Dots are dropped, not resolved: /mnt/./share/../x is
  // read as mnt, share, x and gives /mnt/share, where resolving ".." would give /mnt/x.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/media/anna/CARD/DCIM", "/media/anna/CARD"},
      {"/media/anna", nullptr},
      {"/run/media/anna/CARD", "/run/media/anna/CARD"},
      {"/run/media/anna", nullptr},
      {"/mnt/share/x", "/mnt/share"},
      {"/mnt/share", "/mnt/share"},
      {"/mnt", nullptr},
      {"/Volumes/Photos Disk/2024", "/Volumes/Photos Disk"},
      {"/home/anna/Pictures", nullptr},
      {"mnt/share/x", nullptr},
      {"/mnt/./share/../x", "/mnt/share"},
  };
  for (const auto& [path, root] : cases) {
    auto r = volume_root(path);
    if (!root) {
      EXPECT_FALSE(r.has_value()) << path;
    } else {
      ASSERT_TRUE(r.has_value()) << path;
      EXPECT_EQ(r->native(), root) << path;
    }
  }
}

// Some lines have the optional shared:N field and some don't, so the type and source have to be
// found from the lone "-".
constexpr const char* kMountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 8:3 / /home rw,relatime shared:2 - ext4 /dev/sda3 rw\n"
    "40 22 8:17 / /media/anna/My\\040Card rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
    "41 22 8:33 / /media/usb0 rw - exfat /dev/sdc1 rw\n"
    "42 23 0:50 / /home/anna/nas rw - nfs4 server:/export rw\n"
    "43 22 0:51 / /run/media/anna/DISK rw - ext4 /dev/sdd1 rw\n"
    "garbage line\n"
    "44 22 0:52 / /srv/data rw - ext4 /dev/sde1 rw\n";

TEST(MountTable, ParsesEscapesAndSkipsGarbage) {
  auto m = parse_mountinfo(kMountInfo);
  // Eight lines less the garbage one; an assertion, because the checks below index into the
  // result.
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[2].mount_point.native(), "/media/anna/My Card");
  EXPECT_EQ(m[2].fs_type, "vfat");
  EXPECT_EQ(m[4].fs_type, "nfs4");
  EXPECT_EQ(m[4].source, "server:/export");
}

// Blanks inside the text stay, and a byte that is not valid UTF-8 is kept and ends the trimming.
TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(util::text::trim_white_space(" \t\xC2\xA0/photos/my pics\xE3\x80\x80\n"), "/photos/my pics");
  EXPECT_EQ(util::text::trim_white_space(" \xE2\x80\xA8 "), "");
  EXPECT_EQ(util::text::trim_white_space(""), "");
  EXPECT_EQ(util::text::trim_white_space("\xFF x"), "\xFF x");
}

}  // namespace
}  // namespace kavro::util::volumes
