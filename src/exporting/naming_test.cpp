/*
 * Checks the naming functions with fixed inputs and exact expected texts. The cleaning, date and
 * size tests call pure functions, so their lines stand alone. The EntryNamer tests each build
 * their own namer, and within one test the calls depend on each other: every name handed out stays
 * taken, so moving or adding a line can change the numbers expected after it.
 */
#include "exporting/naming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro::exporting {
namespace {

TEST(ExportNaming, SafeNames) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"  beach.jpg \t", "beach.jpg"},
      {"..", "photo"},
      {".", "photo"},
      {"", "photo"},
      {"   ", "photo"},
      {"a/b.jpg", "a_b.jpg"},
      {"/etc/passwd", "_etc_passwd"},
      {"..\\..\\x.jpg", ".._.._x.jpg"},
      {"../../x.jpg", ".._.._x.jpg"},
      {std::string("a\0b.jpg", 7), "a_b.jpg"},
      {"tab\there.jpg", "tab_here.jpg"},
      {"line\nbreak.jpg", "line_break.jpg"},
      {"del\x7f.jpg", "del_.jpg"},
      {"c1\xc2\x85.jpg", "c1_.jpg"},          // U+0085 (next line), a C1 control
      {"c1\xc2\x9f.jpg", "c1_.jpg"},          // U+009F
      {"nbsp\xc2\xa0ok.jpg", "nbsp\xc2\xa0ok.jpg"},  // U+00A0 inside stays
      {"Ängel ☀.heic", "Ängel ☀.heic"},
      {"\xc2\xa0 x.jpg", "x.jpg"},            // Unicode white space is trimmed
  };
  // The input is printed on failure, since all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

TEST(ExportNaming, DateStems) {
  EXPECT_EQ(date_stem("2023-07-14T18:22:05"), "2023-07-14 18.22.05");
  // Only the first 19 bytes are read, so the fraction and the offset are dropped and the time is
  // not shifted.
  EXPECT_EQ(date_stem("2023-07-14T18:22:05.123+02:00"), "2023-07-14 18.22.05");
  EXPECT_EQ(date_stem("2023-07-14"), "2023-07-14");
  EXPECT_EQ(date_stem("2023-07-14 garbage after"), "2023-07-14");
  EXPECT_EQ(date_stem("2023-07-14T25:00:00"), "2023-07-14");  // no such hour: the date alone
  EXPECT_EQ(date_stem("2024-02-29T00:00:00"), "2024-02-29 00.00.00");
  EXPECT_EQ(date_stem("2023-02-29"), std::nullopt);
  EXPECT_EQ(date_stem("2023-13-01"), std::nullopt);
  // Nine bytes long, so it fails the length check before any digit is read.
  EXPECT_EQ(date_stem("2023-7-14"), std::nullopt);
  EXPECT_EQ(date_stem("14.07.2023"), std::nullopt);
  EXPECT_EQ(date_stem(""), std::nullopt);
  // The first digit is a full-width character of three bytes, which pushes the first dash away
  // from position 4.
  EXPECT_EQ(date_stem("２023-07-14"), std::nullopt);
}

TEST(ExportNaming, DuplicatesAreNumberedWhateverTheirCase) {
  EntryNamer namer(false);
  EXPECT_EQ(namer.next("IMG_0001.JPG", std::nullopt), "IMG_0001.JPG");
  // The lower-case form is only for comparing; the photo keeps its own spelling in the result.
  EXPECT_EQ(namer.next("img_0001.jpg", std::nullopt), "img_0001 2.jpg");
  EXPECT_EQ(namer.next("IMG_0001.JPG", std::nullopt), "IMG_0001 3.JPG");
  EXPECT_EQ(namer.next("other.png", std::nullopt), "other.png");
  // A name that is itself a numbered form already taken moves on.
  EXPECT_EQ(namer.next("IMG_0001 2.JPG", std::nullopt), "IMG_0001 2 2.JPG");
  // The counter for "img_0001.jpg" stands at 4 after giving out 2 and 3. The call before used a
  // separate counter, because its first choice was "img_0001 2.jpg".
  EXPECT_EQ(namer.next("IMG_0001.jpg", std::nullopt), "IMG_0001 4.jpg");
}

TEST(ExportNaming, ACounterSkipsNamesTakenByOtherPhotos) {
  EntryNamer namer(false);
  EXPECT_EQ(namer.next("a 2.jpg", std::nullopt), "a 2.jpg");
  EXPECT_EQ(namer.next("a.jpg", std::nullopt), "a.jpg");
  // The counter starts at 2, finds "a 2.jpg" taken and goes on to 3.
  EXPECT_EQ(namer.next("A.JPG", std::nullopt), "A 3.JPG");
}

TEST(ExportNaming, ThreeSameNames) {
  EntryNamer namer(false);
  EXPECT_EQ(namer.next("IMG_0001.JPG", std::nullopt), "IMG_0001.JPG");
  EXPECT_EQ(namer.next("IMG_0001.JPG", std::nullopt), "IMG_0001 2.JPG");
  EXPECT_EQ(namer.next("IMG_0001.JPG", std::nullopt), "IMG_0001 3.JPG");
}

TEST(ExportNaming, UnicodeCaseCountsAsTheSameName) {
  EntryNamer namer(false);
  EXPECT_EQ(namer.next("ÄPFEL.jpg", std::nullopt), "ÄPFEL.jpg");
  // Relies on lower-casing beyond ASCII, so that "Ä" and "ä" give the same key.
  EXPECT_EQ(namer.next("äpfel.JPG", std::nullopt), "äpfel 2.JPG");
}

TEST(ExportNaming, NamesByCaptureTime) {
  EntryNamer namer(true);
  EXPECT_EQ(namer.next("IMG_0001.HEIC", std::string("2023-07-14T18:22:05")), "2023-07-14 18.22.05.HEIC");
  // The half second is cut off, which makes this stem equal to the one above, hence the number.
  EXPECT_EQ(namer.next("IMG_0002.HEIC", std::string("2023-07-14T18:22:05.5")), "2023-07-14 18.22.05 2.HEIC");
  EXPECT_EQ(namer.next("IMG_0003.HEIC", std::string("2023-07-14")), "2023-07-14.HEIC");
  EXPECT_EQ(namer.next("IMG_0004.HEIC", std::nullopt), "IMG_0004.HEIC");
  // A time that cannot be read falls back to the file name, just like a missing one.
  EXPECT_EQ(namer.next("IMG_0005.HEIC", std::string("sometime")), "IMG_0005.HEIC");
  EXPECT_EQ(namer.next("noext", std::string("2023-07-15T01:02:03")), "2023-07-15 01.02.03");
  // With no extension to keep, the date replaces the whole name.
  EXPECT_EQ(namer.next(".hidden", std::string("2023-07-16")), "2023-07-16");
}

TEST(ExportNaming, StemAndExtension) {
  EntryNamer namer(false);
  EXPECT_EQ(namer.next(".hidden", std::nullopt), ".hidden");
  EXPECT_EQ(namer.next(".hidden", std::nullopt), ".hidden 2");
  EXPECT_EQ(namer.next("a.tar.gz", std::nullopt), "a.tar.gz");
  // Only the last dot splits the name, so the number lands between "tar" and "gz".
  EXPECT_EQ(namer.next("a.tar.gz", std::nullopt), "a.tar 2.gz");
  EXPECT_EQ(namer.next("..", std::nullopt), "photo");
  // The slash becomes "_" before the test for an empty name, so "photo" is not used here.
  EXPECT_EQ(namer.next("/", std::nullopt), "_");
  // The empty name also turns into "photo", which the ".." above has already taken.
  EXPECT_EQ(namer.next("", std::nullopt), "photo 2");
}

TEST(ExportNaming, SizeTexts) {
  EXPECT_EQ(size_text(0), "0 bytes");
  EXPECT_EQ(size_text(500), "500 bytes");
  EXPECT_EQ(size_text(999), "999 bytes");
  EXPECT_EQ(size_text(1000), "1.0 KB");
  EXPECT_EQ(size_text(1500000), "1.5 MB");
  EXPECT_EQ(size_text(999999), "1000.0 KB");
  // 1000.301 KB reaches the limit of 1000 and is divided once more, to 1.000301 MB.
  EXPECT_EQ(size_text(1000301), "1.0 MB");
  EXPECT_EQ(size_text(2500000000), "2.5 GB");
  EXPECT_EQ(size_text(7300000000000), "7.3 TB");
  // TB is the last unit, so the number itself grows past 1000.
  EXPECT_EQ(size_text(4000000000000000), "4000.0 TB");
}

}  // namespace
}  // namespace kavro::exporting
