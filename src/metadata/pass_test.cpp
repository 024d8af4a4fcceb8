/*
 * Runs the whole pass against a real catalog and small image files built in memory, then checks
 * the stored rows, progress calls and revision. The fixture inserts folder and photo rows
 * directly, so each test decides what is pending. Several tests act from inside the progress
 * callback, which lets them delete photos, set the cancel flag or drop a table at a known point of
 * the pass.
 */
#include "metadata/pass.h"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <mutex>

#include "catalog/revision.h"
#include "support/catalog_fixture.h"

namespace kavro::metadata {
namespace {

using kavro::testing::rows;
using kavro::testing::scalar;
using kavro::testing::write_file;

// The identifier is 28 characters plus a terminating NUL that belongs to it; the explicit length
// of 29 keeps that NUL in the string.
const std::string kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);

// The segment length counts its own two bytes but not the marker: a payload of 100 bytes gives
// 102, written high byte first as 00 66.
std::string app1(const std::string& payload) {
  size_t n = payload.size() + 2;
  return std::string("\xFF\xE1", 2) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + payload;
}

// A JPEG holding an XMP packet with `attrs`, and an EXIF block when `exif_date` is given.
std::string xmp_jpeg(const std::string& attrs, const std::string& exif_date = "") {
  std::string exif;
  if (!exif_date.empty()) {
    Exiv2::ExifData data;
    data["Exif.Photo.DateTimeOriginal"] = exif_date;
    // Orientation 6 means a quarter turn, so a reader that applies it reports the 64 by 48 frame
    // as 48 wide and 64 high.
    data["Exif.Image.Orientation"] = uint16_t(6);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
    exif = app1(std::string("Exif\0\0", 6) + std::string(blob.begin(), blob.end()));
  }
  std::string xmp =
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
      "xmlns:exif='http://ns.adobe.com/exif/1.0/' " +
      attrs + "/></rdf:RDF>";
  // The frame header holds the height before the width: 00 30 is 48 and 00 40 is 64. The explicit
  // length is needed because the bytes include zeros.
  return std::string("\xFF\xD8", 2) + exif + app1(kXmpId + xmp) +
         std::string("\xFF\xC0\x00\x0B\x08\x00\x30\x00\x40\x03\x00\x00\x00", 13) + "\xFF\xD9";
}

// Records each call, then runs the test's own hook after releasing the mutex. The callback keeps a
// pointer to this object, so it must outlive the pass.
struct Progress {
  std::mutex m;
  std::vector<std::array<int64_t, 3>> calls;
  std::function<void(int64_t, int64_t, int64_t)> also;
  core::ProgressCallback callback() {
    return [this](int64_t c, int64_t f, int64_t t) {
      {
        std::lock_guard lk(m);
        calls.push_back({c, f, t});
      }
      if (also) also(c, f, t);
    };
  }
};

class MetadataPass : public kavro::testing::AppFixture {
 protected:
  int64_t add_folder(const std::string& name, const std::string& availability = "available") {
    auto lock = state().lock_catalog();
    auto st = lock->prepare("INSERT INTO folders (path, availability, created_at) VALUES (?1, ?2, 'now')");
    st->bind(1, (temp_.path() / name).string()).bind(2, availability);
    EXPECT_TRUE(st->run().ok());
    return lock->last_insert_rowid();
  }
  // A photo row for a file written with `bytes` (none: the file is missing).
  int64_t add_photo(int64_t folder, const std::string& name, std::optional<std::string> bytes,
                    std::optional<std::string> sidecar = {}) {
    // Files go in a directory named after the folder's row id, not its name, which is why a path
    // below contains "f1".
    auto path = temp_.path() / ("f" + std::to_string(folder)) / name;
    if (bytes) write_file(path, *bytes);
    std::optional<std::string> sidecar_path;
    if (sidecar) {
      sidecar_path = path.string() + ".xmp";
      write_file(*sidecar_path, *sidecar);
    }
    auto lock = state().lock_catalog();
    auto st = lock->prepare(
        "INSERT INTO photos (folder_id, path, file_name, size_bytes, modified_at, status, created_at, updated_at, "
        "sidecar_path, sidecar_signature) VALUES (?1, ?2, ?3, ?4, 'm1', 'complete', 'now', 'now', ?5, ?6)");
    // The modified time and the sidecar signature are fixed texts. The pass only compares them
    // with the stored row, so any change to them makes the photo pending.
    st->bind(1, folder).bind(2, path.string()).bind(3, name).bind(4, static_cast<int64_t>(bytes ? bytes->size() : 0));
    st->bind(5, sidecar_path).bind(6, sidecar ? std::optional<std::string>("sig1") : std::nullopt);
    EXPECT_TRUE(st->run().ok());
    return lock->last_insert_rowid();
  }
  Status pass(Progress& p) { return run_metadata_pass(*state().catalog_connection, *state().cancel, p.callback()); }
  // Takes the lock for each query, so tests call it outside their own lock blocks.
  std::string q(const std::string& sql) {
    auto lock = state().lock_catalog();
    return scalar(lock.db(), sql);
  }
  std::vector<std::vector<std::string>> all(const std::string& sql) {
    auto lock = state().lock_catalog();
    return rows(lock.db(), sql);
  }
  MetadataSummary sum() {
    auto lock = state().lock_catalog();
    auto s = summary(lock.db());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : MetadataSummary{};
  }
  bool pending() {
    auto lock = state().lock_catalog();
    return *has_pending_metadata(lock.db());
  }
};

// Without pending photos the pass returns before its first progress call.
TEST_F(MetadataPass, NothingPendingNeverReports) {
  Progress p;
  EXPECT_TRUE(pass(p).ok());
  EXPECT_TRUE(p.calls.empty());
  EXPECT_FALSE(pending());
}

// Four photos cover the outcomes: one dated with a sidecar, one that is text under a .png name,
// one whose file is missing, and one with a position but no date. Later edits to the rows then
// check when a photo becomes pending again.
TEST_F(MetadataPass, StoresOutcomesAndFollowsThePendingRule) {
  auto f = add_folder("lib");
  auto dated = add_photo(f, "a.jpg", xmp_jpeg("photoshop:DateCreated='2021-07-04' dc:subject='Beach'"),
                         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                         "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:subject><rdf:Bag><rdf:li>Beach</rdf:li>"
                         "<rdf:li>beach</rdf:li><rdf:li>Dune</rdf:li></rdf:Bag></dc:subject></rdf:Description>"
                         "</rdf:RDF></x:xmpmeta>");
  auto text = add_photo(f, "b.png", "this is text");
  auto gone = add_photo(f, "c.jpg", std::nullopt);
  auto plain = add_photo(f, "d.jpg", xmp_jpeg("exif:GPSLatitude='48,51.5N' exif:GPSLongitude='2,21E'"));
  int64_t rev0 = std::stoll(q("SELECT value FROM settings WHERE key='catalog_revision'"));
  EXPECT_TRUE(pending());

  Progress p;
  ASSERT_TRUE(pass(p).ok());
  ASSERT_GE(p.calls.size(), 2u);
  EXPECT_EQ(p.calls.front(), (std::array<int64_t, 3>{0, 0, 4}));
  // All four are completed and two failed, the text file and the missing one.
  EXPECT_EQ(p.calls.back(), (std::array<int64_t, 3>{4, 2, 4}));
  EXPECT_GT(std::stoll(q("SELECT value FROM settings WHERE key='catalog_revision'")), rev0);

  auto id = [](int64_t v) { return std::to_string(v); };
  // The date comes from the packet in the image, while the keywords come from the sidecar, which
  // wins over the image's own "Beach".
  EXPECT_EQ(all("SELECT status, captured_local, captured_date, captured_source, keywords_source, width, height, "
                "dimensions_source, sidecar_signature, read_size FROM photo_metadata WHERE photo_id=" + id(dated)),
            (std::vector<std::vector<std::string>>{{"complete", "2021-07-04", "2021-07-04", "xmp", "xmpSidecar", "64",
                                                    "48", "file", "sig1", q("SELECT size_bytes FROM photos WHERE id=" + id(dated))}}));
  EXPECT_EQ(q("SELECT capture_key FROM photos WHERE id=" + id(dated)), "2021-07-04");
  // The sidecar lists "Beach", "beach" and "Dune"; the second differs only in case and is dropped.
  EXPECT_EQ(all("SELECT keyword FROM photo_keywords WHERE photo_id=" + id(dated) + " ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"Beach"}, {"Dune"}}));
  EXPECT_EQ(all("SELECT status, failure_reason, captured_local FROM photo_metadata WHERE photo_id=" + id(text)),
            (std::vector<std::vector<std::string>>{
                {"failed", (temp_.path() / "f1" / "b.png").string() + " is not a JPEG, PNG, or HEIF file", "NULL"}}));
  EXPECT_EQ(q("SELECT capture_key FROM photos WHERE id=" + id(plain)), "~");
  // 51.5 minutes are 51.5 / 60 = 0.8583 degrees, so the latitude is 48.8583.
  EXPECT_EQ(q("SELECT round(latitude, 4) || ',' || gps_source FROM photo_metadata WHERE photo_id=" + id(plain)),
            "48.8583,xmp");
  // A missing file leaves no row at all, unlike the text file, whose failure is stored.
  EXPECT_EQ(q("SELECT COUNT(*) FROM photo_metadata WHERE photo_id=" + id(gone)), "0");

  auto s = sum();
  EXPECT_EQ(s.read, 3);
  EXPECT_EQ(s.pending, 1);  // the missing file is tried again
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.with_date, 1);
  EXPECT_EQ(s.with_location, 1);
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"read":3,"pending":1,"failed":1,"withDate":1,"withLocation":1})");

  // The failed text file stays read until it changes; so does a changed sidecar.
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock->exec("UPDATE photos SET size_bytes=99 WHERE id=" + id(text)).ok());
    ASSERT_TRUE(lock->exec("UPDATE photos SET sidecar_signature='sig2' WHERE id=" + id(dated)).ok());
  }
  // The text file's size and the dated photo's signature no longer match their rows; with the
  // missing file that makes three.
  EXPECT_EQ(sum().pending, 3);
  // A photo in a disconnected folder is neither pending nor lost.
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock->exec("UPDATE folders SET availability='disconnected'").ok());
  }
  s = sum();
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.read, 3);
  EXPECT_FALSE(pending());
}

// The photos are deleted in the opening progress call, after the listing but before the readers
// start. The files still exist, so each read succeeds and only the check at storing time drops the
// result.
TEST_F(MetadataPass, PhotosRemovedWhileReadGetNoRowButOneRevision) {
  auto f = add_folder("lib");
  for (int i = 0; i < 32; ++i) add_photo(f, "p" + std::to_string(i) + ".jpg", xmp_jpeg("dc:subject='k'", "2020:01:02 03:04:05"));
  int64_t rev0 = 0;
  Progress p;
  p.also = [&](int64_t c, int64_t, int64_t) {
    if (c != 0) return;
    auto lock = state().lock_catalog();
    rev0 = *catalog::catalog_revision(lock.db());
    ASSERT_TRUE(lock->exec("DELETE FROM photos").ok());
  };
  ASSERT_TRUE(pass(p).ok());
  EXPECT_EQ(q("SELECT COUNT(*) FROM photo_metadata"), "0");
  // One flush of 32 (the final flush is empty) unless the readers were slow.
  int64_t flushes = 0;
  // Counts the calls where the completed number moved. With calls at 0, 32 and 32 that is one
  // flush, as the closing call stored nothing and bumped no revision.
  for (size_t i = 1; i < p.calls.size(); ++i) flushes += p.calls[i][0] != p.calls[i - 1][0];
  EXPECT_EQ(std::stoll(q("SELECT value FROM settings WHERE key='catalog_revision'")) - rev0, flushes);
}

// The first flush's progress call sets the cancel flag. Results already read are still stored, but
// the small channels keep these far below 120.
TEST_F(MetadataPass, StopKeepsWhatWasStored) {
  auto f = add_folder("lib");
  for (int i = 0; i < 120; ++i) add_photo(f, "p" + std::to_string(i) + ".jpg", xmp_jpeg("dc:subject='k'", "2020:01:02 03:04:05"));
  Progress p;
  p.also = [&](int64_t c, int64_t, int64_t) {
    if (c > 0) state().cancel->store(true);
  };
  auto st = pass(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Stopped by user. Resume to continue.");
  int64_t stored = std::stoll(q("SELECT COUNT(*) FROM photo_metadata"));
  EXPECT_GE(stored, 1);
  EXPECT_LT(stored, 120);
  // The flag stays set after a stop, so it must be lowered before the pass can run again.
  state().cancel->store(false);
  EXPECT_EQ(sum().pending, 120 - stored);
  // The date "2020:01:02 03:04:05" is stored in its ISO form, and the width and height are swapped
  // by the orientation.
  EXPECT_EQ(q("SELECT COUNT(*) FROM photo_metadata WHERE captured_local='2020-01-02T03:04:05' AND "
              "captured_source='exif' AND width=48 AND height=64"),
            std::to_string(stored));

  Progress again;
  ASSERT_TRUE(pass(again).ok());
  // The second pass lists only what the first left over.
  EXPECT_EQ(again.calls.front()[2], 120 - stored);
  EXPECT_EQ(sum().pending, 0);
}

// Dropping the table after the listing makes the first flush fail at the keyword delete. With 80
// photos there is more work than the channels and one batch can hold, so threads may be blocked at
// that moment; the pass returning at all shows that they were released.
TEST_F(MetadataPass, FlushFailureEndsThePassWithoutHanging) {
  auto f = add_folder("lib");
  for (int i = 0; i < 80; ++i) add_photo(f, "p" + std::to_string(i) + ".jpg", xmp_jpeg("dc:subject='k'", "2020:01:02 03:04:05"));
  Progress p;
  p.also = [&](int64_t c, int64_t, int64_t) {
    if (c != 0) return;
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock->exec("DROP TABLE photo_keywords").ok());
  };
  auto st = pass(p);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Could not save photo details: ")) << st.error();
  // The details row is written before the keyword step fails, so a count of zero shows that the
  // transaction took it back.
  EXPECT_EQ(q("SELECT COUNT(*) FROM photo_metadata"), "0");
}

}  // namespace
}  // namespace kavro::metadata
