/*
 * Checks the reader against photos built byte by byte in memory. The builders nest: payload
 * helpers feed segment or chunk, which add lengths, and jpeg or png wraps the result; exiv2 writes
 * the EXIF blocks. The fixture stores the bytes in its temporary directory and runs
 * read_photo_details on them, which covers sniffing, scanning, parsing and merging together, while
 * the EXIF rule tests call exif_fields directly. The last test sends files from command-line tools
 * down the same path and is skipped where a tool is absent.
 */
#include "metadata/reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <tuple>

#include "support/temp_dir.h"

namespace kavro::metadata {
namespace {

using kavro::testing::TempDir;
using kavro::testing::write_file;

const std::string kXmpNamespace("http://ns.adobe.com/xap/1.0/\0", 29);

std::string be16(size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(size_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// An EXIF block in the TIFF layout, written by exiv2.
std::string exif_block(const std::function<void(Exiv2::ExifData&)>& fill) {
  Exiv2::ExifData data;
  fill(data);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
  return std::string(blob.begin(), blob.end());
}

std::string segment(uint8_t marker, const std::string& payload) {
  // The length field counts itself, hence the 2; a payload over 65533 bytes would wrap in be16 and
  // must not be passed.
  return std::string{'\xFF', static_cast<char>(marker)} + be16(payload.size() + 2) + payload;
}
std::string app1_exif(const std::string& tiff) { return segment(0xE1, std::string("Exif\0\0", 6) + tiff); }
std::string app1_xmp(const std::string& xmp) { return segment(0xE1, kXmpNamespace + xmp); }
// Height goes before width, as in a real frame header: 64 x 48 gives 08 00 30 00 40 03. No
// component entries follow the count, as scan_jpeg takes just the two sizes.
std::string sof0(size_t w, size_t h) { return segment(0xC0, std::string("\x08", 1) + be16(h) + be16(w) + "\x03"); }
std::string jpeg(const std::string& segments) {
  // The start-of-scan segment ends the reader's scan, so what follows it may be filler.
  return std::string("\xFF\xD8", 2) + segments + segment(0xDA, std::string(10, '\0')) + "pixels" + "\xFF\xD9";
}

// `CRC!` merely fills the four checksum bytes, which scan_png skips without checking.
std::string chunk(const std::string& type, const std::string& data) { return be32(data.size()) + type + data + "CRC!"; }
std::string png(const std::string& chunks, size_t w = 64, size_t h = 48) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5)) +
         chunks + chunk("IEND", "");
}
std::string itxt_xmp(const std::string& xmp, char compressed = 0) {
  // The NUL in the 18 bytes ends the keyword; then come the compression flag, the method, and two
  // NULs for an empty language and an empty translated keyword.
  return chunk("iTXt", std::string("XML:com.adobe.xmp\0", 18) + compressed + std::string("\0\0\0", 3) + xmp);
}

std::string xmp_packet(const std::string& attrs, const std::string& body = "") {
  // `attrs` become properties on the Description tag and `body` its child elements, so both XMP
  // notations can be tested.
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/' "
         "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' " +
         attrs + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

std::string iptc_keywords(const std::vector<std::string>& kws) {
  std::string sets;
  // One data set for each keyword: marker 0x1C, record 2, data set 25, a 16-bit length and the
  // text. The resource is padded to an even size, while its length field keeps the unpadded count.
  for (const auto& k : kws) sets += std::string("\x1C\x02\x19", 3) + be16(k.size()) + k;
  std::string res = "8BIM" + be16(0x0404) + std::string("\0\0", 2) + be32(sets.size()) + sets;
  if (sets.size() % 2) res += '\0';
  return segment(0xED, std::string("Photoshop 3.0\0", 14) + res);
}

void dated(Exiv2::ExifData& d) {
  d["Exif.Photo.DateTimeOriginal"] = "2021:07:04 18:30:05";
  d["Exif.Photo.OffsetTimeOriginal"] = "+02:00";
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class MetadataReader : public ::testing::Test {
 protected:
  std::filesystem::path put(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    write_file(p, bytes);
    return p;
  }
  PhotoDetails details(const std::filesystem::path& p, std::optional<std::filesystem::path> sidecar = {}) {
    auto o = read_photo_details(p, sidecar);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void; a failure is
    // reported and the record still returned.
    EXPECT_EQ(o.kind, ReadOutcome::Kind::Details) << o.message;
    return o.details;
  }
  TempDir dir_;
};

TEST_F(MetadataReader, ExifCaptureTimeAndSidecarOverride) {
  auto photo = put("a.jpg", jpeg(app1_exif(exif_block(dated)) + sof0(64, 48)));
  auto d = details(photo);
  ASSERT_TRUE(d.captured);
  EXPECT_EQ(d.captured->local, "2021-07-04T18:30:05");
  EXPECT_EQ(d.captured->offset_minutes, 120);
  EXPECT_EQ(d.captured->source, "exif");

  // The sidecar's date wins, and the EXIF offset never travels with it.
  auto sidecar = put("a.xmp", xmp_packet("photoshop:DateCreated='2020-01-02T03:04:05'"));
  d = details(photo, sidecar);
  ASSERT_TRUE(d.captured);
  EXPECT_EQ(d.captured->local, "2020-01-02T03:04:05");
  EXPECT_EQ(d.captured->offset_minutes, std::nullopt);
  EXPECT_EQ(d.captured->source, "xmpSidecar");
}

TEST_F(MetadataReader, ExifDateRules) {
  struct Case {
    std::string original, digitized;
    std::optional<std::string> want;
  };
  // By row: a zero date falls back to the digitized one; `T` may separate date and time; outer
  // spaces and a fraction are dropped; 2021 has no 29 February; hyphens fail the check at index 4;
  // hour 24 is out of range; blanks are no digits.
  const Case cases[] = {
      {"0000:00:00 00:00:00", "2019:01:02 03:04:05", "2019-01-02T03:04:05"},
      {"2021:07:04T18:30:05", "", "2021-07-04T18:30:05"},
      {"  2021:07:04 18:30:05.123  ", "", "2021-07-04T18:30:05"},
      {"2021:02:29 10:00:00", "", std::nullopt},
      {"2021-07-04 18:30:05", "", std::nullopt},
      {"2021:07:04 24:00:00", "", std::nullopt},
      {"    :  :     :  :  ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto tiff = exif_block([&](Exiv2::ExifData& d) {
      d["Exif.Photo.DateTimeOriginal"] = c.original;
      if (!c.digitized.empty()) d["Exif.Photo.DateTimeDigitized"] = c.digitized;
      d["Exif.Image.DateTime"] = "2000:01:01 00:00:00";  // never used
    });
    auto f = exif_fields(tiff);
    ASSERT_TRUE(f) << c.original;
    EXPECT_EQ(f->captured ? std::optional(f->captured->local) : std::nullopt, c.want) << c.original;
  }
  EXPECT_FALSE(exif_fields("not a tiff block at all"));
  EXPECT_FALSE(exif_fields(""));
}

TEST_F(MetadataReader, ExifGps) {
  auto gps = [](const std::string& lat, const std::string& lat_ref, const std::string& lon,
                const std::string& lon_ref) {
    return exif_fields(exif_block([&](Exiv2::ExifData& d) {
             d["Exif.GPSInfo.GPSLatitude"] = lat;
             d["Exif.GPSInfo.GPSLatitudeRef"] = lat_ref;
             d["Exif.GPSInfo.GPSLongitude"] = lon;
             d["Exif.GPSInfo.GPSLongitudeRef"] = lon_ref;
           }))
        ->gps;
  };
  // 48 + 51/60 + 30/3600 = 48.858333, and 2 + 21/60 + 8/3600 = 2.352222, negated for W.
  auto p = gps("48/1 51/1 30/1", "N", "2/1 21/1 8/1", "W");
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->latitude, 48.858333, 1e-6);
  EXPECT_NEAR(p->longitude, -2.352222, 1e-6);
  p = gps("33/1 30/1 0/1", "s", "151/1 0/1 0/1", "E");
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->latitude, 33.5, 1e-9);  // lower-case s is not south
  // Three refusals: both coordinates zero, an infinite latitude from a zero denominator, and a
  // latitude beyond 90 degrees.
  EXPECT_FALSE(gps("0/1 0/1 0/1", "N", "0/1 0/1 0/1", "E"));
  EXPECT_FALSE(gps("48/0 0/1 0/1", "N", "2/1 0/1 0/1", "E"));
  EXPECT_FALSE(gps("95/1 0/1 0/1", "N", "2/1 0/1 0/1", "E"));
}

TEST_F(MetadataReader, DimensionsFollowOrientation) {
  // The two sizes differ, so the asserted width shows which one was used: 4000 x 3000 turned gives
  // width 3000, 1000 x 750 gives 750.
  auto tiff = exif_block([](Exiv2::ExifData& d) {
    d["Exif.Image.Orientation"] = uint16_t(6);
    d["Exif.Photo.PixelXDimension"] = uint32_t(1000);
    d["Exif.Photo.PixelYDimension"] = uint32_t(750);
  });
  auto d = details(put("o.jpg", jpeg(app1_exif(tiff) + sof0(4000, 3000))));
  ASSERT_TRUE(d.dimensions);
  EXPECT_EQ(d.dimensions->width, 3000u);
  EXPECT_EQ(d.dimensions->height, 4000u);
  EXPECT_EQ(d.dimensions->source, "file");

  // Without a frame header the EXIF size is used, turned the same way.
  d = details(put("n.jpg", jpeg(app1_exif(tiff))));
  ASSERT_TRUE(d.dimensions);
  EXPECT_EQ(d.dimensions->width, 750u);
  EXPECT_EQ(d.dimensions->source, "exif");
}

TEST_F(MetadataReader, SourcePrecedence) {
  // `beach` repeats `Beach` but for case and is dropped. The sidecar brings a city and no
  // keywords, so the two parts come from different sources.
  auto iptc = iptc_keywords({"Beach", "beach", "Sea"});
  auto d = details(put("k.jpg", jpeg(iptc + sof0(8, 8))), put("k.xmp", xmp_packet("photoshop:City='Lyon'")));
  ASSERT_TRUE(d.keywords);
  EXPECT_EQ(d.keywords->list, (std::vector<std::string>{"Beach", "Sea"}));
  EXPECT_EQ(d.keywords->source, "iptc");
  EXPECT_EQ(d.place->source, "xmpSidecar");

  d = details(put("k2.jpg", jpeg(iptc + app1_xmp(xmp_packet("dc:subject='Embedded'")))),
              put("k2.xmp", xmp_packet("dc:subject='Side'")));
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Side"});
  EXPECT_EQ(d.keywords->source, "xmpSidecar");

  // The first XMP segment counts; an extended-XMP continuation is ignored.
  std::string ext = segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + "junk");
  d = details(put("two.jpg", jpeg(ext + app1_xmp(xmp_packet("dc:subject='First'")) +
                                   app1_xmp(xmp_packet("dc:subject='Second'")))));
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"First"});
  EXPECT_EQ(d.keywords->source, "xmp");
}

TEST_F(MetadataReader, Png) {
  auto tiff = exif_block(dated);
  auto d = details(put("a.png", png(chunk("eXIf", tiff) + itxt_xmp(xmp_packet("dc:subject='Png'")))));
  EXPECT_EQ(d.captured->source, "exif");
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Png"});
  EXPECT_EQ(d.dimensions->width, 64u);
  EXPECT_EQ(d.dimensions->source, "file");

  d = details(put("c.png", png(itxt_xmp(xmp_packet("dc:subject='Zipped'"), 1))));
  EXPECT_FALSE(d.keywords);
  // A 5 MiB iTXt chunk is skipped, and the next one is read.
  std::string huge = xmp_packet("dc:subject='Huge'") + std::string(5 << 20, ' ');
  d = details(put("h.png", png(itxt_xmp(huge) + itxt_xmp(xmp_packet("dc:subject='Small'")))));
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Small"});
  // A file that ends between chunks keeps what was found.
  std::string whole = png(itxt_xmp(xmp_packet("dc:subject='Cut'")));
  // The last 12 bytes are the whole IEND chunk: length, type, no data, checksum.
  d = details(put("e.png", whole.substr(0, whole.size() - 12)));
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Cut"});
  // A file cut inside a chunk it reads is unreadable.
  auto o = read_photo_details(put("t.png", whole.substr(0, whole.size() - 40)), std::nullopt);
  EXPECT_EQ(o.kind, ReadOutcome::Kind::Unreadable);
}

TEST_F(MetadataReader, SniffingAndFailures) {
  using K = ReadOutcome::Kind;
  auto text = put("notes.png", "just some text, not a picture");
  auto o = read_photo_details(text, std::nullopt);
  EXPECT_EQ(o.kind, K::Unsupported);
  EXPECT_EQ(o.message, text.string() + " is not a JPEG, PNG, or HEIF file");
  EXPECT_EQ(read_photo_details(put("empty.jpg", ""), std::nullopt).kind, K::Unsupported);
  // A picture of a kind whose details are not read says what it is.
  for (const auto& [name, bytes, kind] : std::initializer_list<std::tuple<const char*, std::string, const char*>>{
           {"img47.jpg", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "WebP"},
           {"anim.png", "GIF89a\x01\0\x01\0", "GIF"},
           {"scan.jpg", std::string("II*\0\x08\0\0\0", 8), "TIFF"},
           {"paint.heic", "BM\x3a\0\0\0\0\0", "BMP"},
       }) {
    // The GIF and BMP literals end at their first NUL, leaving 7 and 3 bytes, still enough for the
    // 6 and 2 that other_image_kind compares.
    auto file = put(name, bytes);
    auto other = read_photo_details(file, std::nullopt);
    EXPECT_EQ(other.kind, K::Unsupported) << name;
    EXPECT_EQ(other.message, file.string() + " is a " + kind + " image, not a JPEG, PNG, or HEIF file") << name;
  }
  EXPECT_EQ(read_photo_details(put("one.jpg", "\xFF"), std::nullopt).kind, K::Unsupported);

  // Content decides, not the name.
  auto d = details(put("really.heic", jpeg(app1_exif(exif_block(dated)))));
  EXPECT_EQ(d.captured->source, "exif");
  // The box header, 0x18 = 24 bytes long, passes the `ftyp` check; libheif then rejects the
  // content, which gives an empty record and not a failure.
  auto mp4 = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(12, '\0') + std::string(100, 'x');
  d = details(put("movie.heic", mp4));
  EXPECT_FALSE(d.captured);

  // Truncated inside APP1: unreadable. An APP1 length below 2 ends the scan.
  std::string full = jpeg(app1_exif(exif_block(dated)));
  // 30 bytes cover the start marker, the segment header, `Exif` with its NULs, and 18 bytes of
  // TIFF data, fewer than the length announces.
  o = read_photo_details(put("cut.jpg", full.substr(0, 30)), std::nullopt);
  EXPECT_EQ(o.kind, K::Unreadable);
  EXPECT_TRUE(o.message.starts_with("Could not read photo details: ")) << o.message;
  d = details(put("short.jpg", std::string("\xFF\xD8\xFF\xE1\x00\x01", 6) + "rest"));
  EXPECT_FALSE(d.captured);
  // A broken EXIF block is no EXIF source; the rest still reads.
  d = details(put("bad.jpg", jpeg(app1_exif("II*\0garbage") + app1_xmp(xmp_packet("dc:subject='Still'")))));
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Still"});

  o = read_photo_details(dir_ / "missing.jpg", std::nullopt);
  EXPECT_EQ(o.kind, K::Unreadable);
  EXPECT_EQ(o.message, "Could not read photo details: No such file or directory");
}

TEST_F(MetadataReader, HostileSidecars) {
  using K = ReadOutcome::Kind;
  auto photo = put("p.jpg", jpeg(sof0(8, 8)));
  EXPECT_EQ(read_photo_details(photo, dir_ / "gone.xmp").kind, K::Unreadable);
  std::filesystem::create_directory(dir_ / "dir.xmp");
  auto o = read_photo_details(photo, dir_ / "dir.xmp");
  EXPECT_EQ(o.kind, K::Unreadable);
  EXPECT_EQ(o.message, "Could not read photo details: Is a directory");

  // A named pipe never stalls the reader: it is no file to read.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.xmp").c_str(), 0600), 0);
  o = read_photo_details(photo, dir_ / "pipe.xmp");
  EXPECT_EQ(o.kind, K::Unreadable);
  EXPECT_EQ(o.message, "Could not read photo details: Not a regular file");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
  o = read_photo_details(dir_ / "pipe.jpg", std::nullopt);
  EXPECT_EQ(o.kind, K::Unreadable);
  EXPECT_EQ(o.message, "Could not read photo details: Not a regular file");

  // A 1 GiB sparse sidecar: only its first 4 MiB are read.
  auto big = dir_ / "big.xmp";
  write_file(big, xmp_packet("dc:subject='Sparse'"));
  // Extending with truncate leaves a hole that reads as zeros, so the packet is followed by NULs
  // the parser has to put up with.
  ASSERT_EQ(::truncate(big.c_str(), 1LL << 30), 0);
  // Counted in bytes this thread read from files, not in time.
  auto bytes_read = [] {
    // `rchar` grows with the bytes this thread passes through read calls; -1 stands for a counter
    // that could not be read.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return -1LL;
  };
  auto before = bytes_read();
  auto d = details(photo, big);
  ASSERT_GE(before, 0);
  // 64 MiB is far above the 4 MiB limit, which leaves room for other reads, yet far below the
  // file's 1 GiB.
  EXPECT_LT(bytes_read() - before, 64LL << 20);
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Sparse"});

  // An XMP sidecar cut in the middle keeps what came before the cut.
  std::string packet = xmp_packet("photoshop:City='Oslo'", "<dc:subject><rdf:Bag><rdf:li>A</rdf:li>");
  // The 40 characters removed are exactly the three closing tags of Description, RDF and xmpmeta.
  // The city is an attribute of the opening tag and so survives.
  d = details(photo, put("cut.xmp", packet.substr(0, packet.size() - 40)));
  EXPECT_EQ(d.place->text, "Oslo");
}

// Files written by the exiv2 and vips commands, and a HEIC by heif-enc.
TEST_F(MetadataReader, FilesFromRealTools) {
  auto jpg = dir_ / "real.jpg";
  if (!run("vips black " + jpg.string() + " 64 48")) GTEST_SKIP() << "vips not available";
  // Keywords and city are given in both XMP and IPTC, with different values, so the result shows
  // XMP winning.
  ASSERT_TRUE(run("exiv2 -M'set Exif.Photo.DateTimeOriginal 2021:07:04 18:30:05' "
                  "-M'set Exif.Photo.OffsetTimeOriginal +02:00' -M'set Exif.Image.Orientation 6' "
                  "-M'set Exif.Photo.PixelXDimension 4032' -M'set Exif.Photo.PixelYDimension 3024' "
                  "-M'set Xmp.dc.subject Lake' -M'set Xmp.photoshop.City Geneva' "
                  "-M'add Iptc.Application2.Keywords Iptc' -M'set Iptc.Application2.City Bern' " +
                  jpg.string()));
  auto d = details(jpg);
  EXPECT_EQ(d.captured->local, "2021-07-04T18:30:05");
  EXPECT_EQ(d.captured->offset_minutes, 120);
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Lake"});
  EXPECT_EQ(d.keywords->source, "xmp");
  EXPECT_EQ(d.place->text, "Geneva");
  // 64 x 48 from the frame header, turned by orientation 6; the EXIF size of 4032 x 3024 is not
  // used.
  EXPECT_EQ(d.dimensions->width, 48u);
  EXPECT_EQ(d.dimensions->height, 64u);

  auto heic = dir_ / "real.heic";
  if (!run("heif-enc " + jpg.string() + " -o " + heic.string())) GTEST_SKIP() << "heif-enc not available";
  d = details(heic);
  ASSERT_TRUE(d.captured);
  EXPECT_EQ(d.captured->local, "2021-07-04T18:30:05");
  EXPECT_EQ(d.captured->source, "exif");
  ASSERT_TRUE(d.dimensions);
  // HEIF supplies no container size, so the EXIF size is used and turned.
  EXPECT_EQ(d.dimensions->width, 3024u);
  EXPECT_EQ(d.dimensions->height, 4032u);
  EXPECT_EQ(d.dimensions->source, "exif");
  // Embedded XMP is not looked for in a HEIF file, so no keywords are found.
  EXPECT_FALSE(d.keywords);

  auto pngp = dir_ / "real.png";
  ASSERT_TRUE(run("vips black " + pngp.string() + " 20 10"));
  ASSERT_TRUE(run("exiv2 -M'set Xmp.dc.subject Pngword' " + pngp.string()));
  d = details(pngp);
  EXPECT_EQ(d.dimensions->width, 20u);
  EXPECT_EQ(d.keywords->list, std::vector<std::string>{"Pngword"});
}

}  // namespace
}  // namespace kavro::metadata
