#include "scan/commands.h"
#include "scan/scan.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "imaging/derivatives.h"
#include "scan/discovery.h"
#include "support/catalog_fixture.h"
#include "support/faults.h"
#include "support/images.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace kavro::scan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::rows;
using testing::scalar;
using testing::write_file;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

class Scan : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    lib_ = dir("lib");
  }

  fs::path dir(const std::string& rel) {
    fs::create_directories(temp_ / rel);
    return fs::canonical(temp_ / rel);
  }
  int64_t add_folder(const fs::path& p) {
    auto r = call("set_library_folder", {{"folder", p.string()}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->at("folders").back().at("id").get<int64_t>() : 0;
  }
  void photo(const fs::path& p, int w = 48, int h = 32, int bands = 3) {
    testing::save_image(testing::pattern_image(w, h, bands).get(), p);
  }
  // `n` copies of one small JPEG, quicker to make than `n` encodes.
  void photos(const fs::path& folder, int n, int w = 24, int h = 16) {
    fs::path first = folder / "p0000.jpg";
    photo(first, w, h);
    std::string bytes = read_file(first);
    for (int i = 1; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "p%04d.jpg", i);
      write_file(folder / name, bytes);
    }
  }

  // Starts the scan alone (the analysis after it has tests of its own).
  Result<core::Json> start() { return scan::begin_library_index(app(), AfterScan::Nothing); }
  // Starts a scan and waits for its thread to let go of the busy flag.
  core::Json scan() {
    events().clear();
    auto started = start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    wait_idle();
    return started.ok() ? *started : core::Json();
  }
  void wait_idle() {
    for (int i = 0; i < 6000 && state().busy->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state().busy->load()) << "the scan did not end";
  }
  core::Json scan_state() {
    auto r = call("get_library_state");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->at("scan") : core::Json();
  }
  Rows all(const std::string& q) {
    auto lock = state().lock_catalog();
    return rows(lock.db(), q);
  }
  std::string one(const std::string& q) {
    auto lock = state().lock_catalog();
    return scalar(lock.db(), q);
  }
  int64_t revision() { return std::stoll(one("SELECT value FROM settings WHERE key='catalog_revision'")); }
  std::vector<fs::path> staging_files() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(state().thumbnails_dir))
      if (util::text::ends_with(e.path().filename().string(), ".tmp.jpg")) out.push_back(e.path());
    return out;
  }

  fs::path lib_;
};

TEST_F(Scan, AFirstScanCataloguesEveryPhotoWithItsPreview) {
  photo(lib_ / "a.jpg", 2000, 1000);
  photo(lib_ / "b.JPEG");
  photo(lib_ / "sub" / "c.png", 40, 30, 4);
  write_file(lib_ / "sub" / "c.xmp", "<x:xmpmeta/>");
  write_file(lib_ / "notes.txt", "not a photo");
  write_file(lib_ / "._a.jpg", "resource fork");
  fs::create_symlink(lib_, lib_ / "sub" / "loop");
  int64_t folder = add_folder(lib_);
  int64_t before = revision();

  core::Json started = scan();
  EXPECT_EQ(started.at("status"), "scanning");
  EXPECT_EQ(started.at("stage"), "discovering");
  EXPECT_EQ(started.at("totalKnown"), false);
  EXPECT_EQ(started.at("total"), 0);

  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete") << s.dump();
  EXPECT_EQ(s.at("stage"), "complete");
  EXPECT_EQ(s.at("totalKnown"), true);
  EXPECT_EQ(s.at("total"), 3);
  EXPECT_EQ(s.at("completed"), 3);
  EXPECT_EQ(s.at("failed"), 0);
  EXPECT_TRUE(s.at("currentFile").is_null());
  EXPECT_TRUE(s.at("message").is_null());
  EXPECT_TRUE(s.at("error").is_null());
  EXPECT_GT(s.at("revision").get<int64_t>(), before);

  Rows photos = all("SELECT path,source_relative_path,status,thumbnail_path,thumbnail_version,folder_id FROM photos "
                    "ORDER BY path");
  ASSERT_EQ(photos.size(), 3u);
  std::vector<std::string> rels;
  for (const auto& p : photos) {
    rels.push_back(p[1]);
    EXPECT_EQ(p[2], "complete");
    EXPECT_EQ(p[3], (state().thumbnails_dir / imaging::preview_file_name(p[0])).string());
    EXPECT_EQ(p[4], "preview-1024-lanczos-jpeg85-v2");
    EXPECT_EQ(p[5], std::to_string(folder));
    VipsImage* preview = vips_image_new_from_file(p[3].c_str(), nullptr);
    ASSERT_TRUE(preview) << p[3];
    EXPECT_LE(std::max(preview->Xsize, preview->Ysize), 1024);
    g_object_unref(preview);
  }
  EXPECT_EQ(rels, (std::vector<std::string>{"a.jpg", "b.JPEG", "sub/c.png"}));
  EXPECT_EQ(all("SELECT sidecar_path FROM photos WHERE path LIKE '%c.png'"), (Rows{{(lib_ / "sub/c.xmp").string()}}));
  EXPECT_EQ(all("SELECT availability FROM folders"), (Rows{{"available"}}));
  EXPECT_EQ(all("SELECT COUNT(*) FROM scan_issues"), (Rows{{"0"}}));
  EXPECT_TRUE(staging_files().empty());
  EXPECT_FALSE(events().named("library-folders").empty());
  auto progress = events().named("scan-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload.at("status"), "complete");
}

TEST_F(Scan, AnUnchangedRescanWritesNothing) {
  photos(lib_, 5);
  add_folder(lib_);
  scan();
  Rows first = all("SELECT id,updated_at FROM photos ORDER BY id");
  int64_t revision_after_first = revision();
  fs::path preview = all("SELECT thumbnail_path FROM photos WHERE path LIKE '%p0003.jpg'")[0][0];
  auto written = fs::last_write_time(preview);

  std::this_thread::sleep_for(20ms);
  scan();
  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete");
  EXPECT_EQ(s.at("completed"), 5);
  EXPECT_EQ(s.at("total"), 5);
  EXPECT_EQ(revision(), revision_after_first);
  EXPECT_EQ(all("SELECT id,updated_at FROM photos ORDER BY id"), first);
  EXPECT_EQ(fs::last_write_time(preview), written);

  // A deleted preview is written again, to the same file.
  fs::remove(preview);
  scan();
  EXPECT_TRUE(fs::exists(preview));
  EXPECT_EQ(revision(), revision_after_first + 1);
}

TEST_F(Scan, DeletedRenamedAndMovedPhotosBetweenScans) {
  for (const char* n : {"keep.jpg", "delete.jpg", "rename.jpg", "move.jpg"}) photo(lib_ / n);
  add_folder(lib_);
  scan();
  auto id_of = [&](const std::string& name) { return one("SELECT id FROM photos WHERE file_name='" + name + "'"); };
  std::string keep_id = id_of("keep.jpg");
  std::string old_preview = all("SELECT thumbnail_path FROM photos WHERE file_name='delete.jpg'")[0][0];

  fs::remove(lib_ / "delete.jpg");
  fs::rename(lib_ / "rename.jpg", lib_ / "renamed.jpg");
  fs::create_directories(lib_ / "moved");
  fs::rename(lib_ / "move.jpg", lib_ / "moved" / "move.jpg");
  scan();

  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete");
  EXPECT_EQ(s.at("message"), "Removed 3 photos that no longer exist in their folders.");
  EXPECT_EQ(all("SELECT source_relative_path FROM photos ORDER BY source_relative_path"),
            (Rows{{"keep.jpg"}, {"moved/move.jpg"}, {"renamed.jpg"}}));
  EXPECT_EQ(id_of("keep.jpg"), keep_id);
  EXPECT_FALSE(fs::exists(old_preview));
  for (const auto& p : all("SELECT thumbnail_path FROM photos")) EXPECT_TRUE(fs::exists(p[0])) << p[0];
}

TEST_F(Scan, APhotoReplacedByACorruptFileFailsAlone) {
  photo(lib_ / "good.jpg");
  photo(lib_ / "bad.jpg");
  add_folder(lib_);
  scan();
  write_file(lib_ / "bad.jpg", "this is no longer a JPEG");
  scan();
  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete");
  EXPECT_EQ(s.at("failed"), 1);
  Rows bad = all("SELECT status,failure_reason,size_bytes,thumbnail_version FROM photos WHERE file_name='bad.jpg'");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0][0], "failed");
  EXPECT_EQ(bad[0][1].rfind("Could not decode image: ", 0), 0u) << bad[0][1];
  EXPECT_EQ(bad[0][2], "24");
  EXPECT_EQ(bad[0][3], "preview-1024-lanczos-jpeg85-v2");  // a failure leaves the tag alone
  EXPECT_EQ(all("SELECT status FROM photos WHERE file_name='good.jpg'"), (Rows{{"complete"}}));
  auto failures = call("get_photo_failures");
  ASSERT_TRUE(failures.ok());
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ(failures->at(0).at("stage"), "Photo scan");
  EXPECT_EQ(failures->at(0).at("path"), (lib_ / "bad.jpg").string());
  EXPECT_TRUE(staging_files().empty());

  // Fixed again: the next scan makes it complete.
  photo(lib_ / "bad.jpg");
  scan();
  EXPECT_EQ(all("SELECT status,failure_reason FROM photos WHERE file_name='bad.jpg'"), (Rows{{"complete", "NULL"}}));
}

TEST_F(Scan, ThousandsOfPhotosAreWrittenInBatches) {
  photos(lib_, 3000);
  add_folder(lib_);
  int64_t before = revision();
  scan();
  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete");
  EXPECT_EQ(s.at("completed"), 3000);
  EXPECT_EQ(all("SELECT COUNT(*) FROM photos WHERE status='complete'"), (Rows{{"3000"}}));
  int64_t previous = 0, batches = 0;
  for (const auto& e : events().named("scan-progress")) {
    int64_t completed = e.payload.at("completed").get<int64_t>();
    EXPECT_LE(completed - previous, 48);
    if (completed > previous) ++batches;
    previous = completed;
  }
  EXPECT_GE(batches, 3000 / 48);
  EXPECT_EQ(revision() - before, batches);  // one revision per batch
}

TEST_F(Scan, AStopKeepsWhatWasCommittedAndTheNextScanResumes) {
  photos(lib_, 1000, 640, 480);
  add_folder(lib_);
  events().clear();
  // The stop lands as the progress of the first hundred photos goes out, on
  // the run's own thread: however the machine schedules the threads, the
  // scan cannot have finished first.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  events().set_hook([this, stopped](std::string_view name, const shell::Json& j) {
    if (name == "scan-progress" && j.at("completed").get<int64_t>() >= 100 && !stopped->exchange(true))
      ASSERT_TRUE(call("stop_operation").ok());
  });
  ASSERT_TRUE(start().ok());
  wait_idle();
  events().set_hook(nullptr);
  ASSERT_TRUE(stopped->load());

  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(s.at("error"), "Stopped by user. Resume to continue.");
  EXPECT_TRUE(s.at("currentFile").is_null());
  // The failure went out while the run still held the flag; the run's last
  // record says it has let go.
  auto sent = events().named("scan-progress");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].payload.at("status"), "failed");
  EXPECT_EQ(sent[sent.size() - 2].payload.at("chainRunning"), true);
  EXPECT_EQ(sent.back().payload.at("status"), "failed");
  EXPECT_EQ(sent.back().payload.at("chainRunning"), false);
  EXPECT_EQ(s.at("chainRunning"), false);
  int64_t kept = std::stoll(one("SELECT COUNT(*) FROM photos"));
  EXPECT_GE(kept, 100);
  EXPECT_LT(kept, 1000) << "the machine scanned everything before the stop arrived";
  EXPECT_TRUE(staging_files().empty());
  Rows committed = all("SELECT id,updated_at FROM photos ORDER BY id");

  scan();
  s = scan_state();
  EXPECT_EQ(s.at("status"), "complete");
  EXPECT_EQ(s.at("completed"), 1000);
  EXPECT_EQ(all("SELECT COUNT(*) FROM photos"), (Rows{{"1000"}}));
  // Photos committed before the stop were not redone.
  Rows now = all("SELECT id,updated_at FROM photos ORDER BY id LIMIT " + std::to_string(committed.size()));
  EXPECT_EQ(now, committed);
}

TEST_F(Scan, AFaultWhileReadingOnePhotoFailsThatPhotoAlone) {
  photo(lib_ / "a.jpg");
  // The HEIF road holds the whole file: 300 MiB (sparse, so it takes no room).
  write_file(lib_ / "big.heic", "not really a HEIC file");
  fs::resize_file(lib_ / "big.heic", 300ULL << 20);
  photo(lib_ / "z.jpg");
  add_folder(lib_);
  {
    testing::FailLargeAllocations no_room(256ULL << 20);
    scan();
    EXPECT_EQ(no_room.refused(), 1u);
  }
  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete") << s.dump();
  EXPECT_EQ(s.at("completed"), 3);
  EXPECT_EQ(s.at("failed"), 1);
  EXPECT_EQ(all("SELECT file_name, status, quote(failure_reason) FROM photos ORDER BY path"),
            (Rows{{"a.jpg", "complete", "NULL"},
                  {"big.heic", "failed", "'Could not make a preview: not enough memory for this photo'"},
                  {"z.jpg", "complete", "NULL"}}));
  EXPECT_TRUE(staging_files().empty());

  // With the memory there, the same file meets the decoder and fails with its
  // reason; the scan goes on as before.
  fs::resize_file(lib_ / "big.heic", 1000);
  scan();
  EXPECT_EQ(one("SELECT failure_reason FROM photos WHERE file_name='big.heic'").rfind("Could not decode HEIC image: ", 0),
            0u);
}

TEST_F(Scan, RefusalsChangeNothing) {
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Choose a photo folder before scanning");
  EXPECT_EQ(all("SELECT status,started_at FROM scan_state"), (Rows{{"idle", "NULL"}}));
  EXPECT_FALSE(state().busy->load());

  add_folder(lib_);
  state().busy->store(true);
  state().cancel->store(true);
  r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Wait for the current scan, face index, or export to finish");
  EXPECT_TRUE(state().cancel->load());  // a refused start does not reset the stop
  EXPECT_EQ(all("SELECT status FROM scan_state"), (Rows{{"idle"}}));
  EXPECT_FALSE(state().scan_chain->load());
  state().busy->store(false);
}

TEST_F(Scan, AFailedStartDoesNotLeaveTheStateScanning) {
  add_folder(lib_);
  {
    auto lock = state().lock_catalog();
    ASSERT_TRUE(lock->exec("ALTER TABLE settings RENAME TO settings_away").ok());
  }
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not read the catalog revision: no such table: settings");
  EXPECT_EQ(all("SELECT status,error FROM scan_state"), (Rows{{"failed", r.error()}}));
  EXPECT_FALSE(state().busy->load());
  EXPECT_FALSE(state().scan_chain->load());
}

TEST_F(Scan, UnavailableAndEmptiedSourcesKeepTheirPhotos) {
  photos(lib_, 3);
  fs::path card = dir("card");
  photos(card, 2);
  add_folder(lib_);
  add_folder(card);
  scan();
  ASSERT_EQ(all("SELECT COUNT(*) FROM photos"), (Rows{{"5"}}));

  // The card's folder is still there but empty, as an unmounted share looks.
  for (auto& e : fs::directory_iterator(card)) fs::remove(e.path());
  fs::rename(lib_, temp_.path() / "lib-away");
  scan();
  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete") << s.dump();
  EXPECT_EQ(s.at("message"),
            "\u201Clib\u201D could not be opened because the folder is missing; its cached photos were kept. "
            "\u201Ccard\u201D contains no photos now. If it is a network share it may not be mounted; its cached "
            "photos were kept. No supported photos found. Checked 0 regular files (0 unsupported) and 0 linked "
            "entries. Kavro scans JPEG, PNG, HEIC, and HEIF; RAW, TIFF, and linked folders are not scanned.");
  EXPECT_EQ(all("SELECT COUNT(*) FROM photos"), (Rows{{"5"}}));
  EXPECT_EQ(all("SELECT availability FROM folders ORDER BY id"), (Rows{{"missing"}, {"available"}}));
  EXPECT_EQ(all("SELECT stage,reason FROM scan_issues ORDER BY folder_id"),
            (Rows{{"Source access", "The source folder is missing or is not a folder"},
                  {"Source access",
                   "The source contains no photos now. If it is a network share, it may not be mounted; its cached "
                   "photos were kept."}}));

  fs::remove_all(card);
  scan();
  s = scan_state();
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(s.at("error"),
            "No photo source could be opened. 2 sources could not be opened; their cached photos were kept. See "
            "Settings for each one. Reconnect the drive or check folder permissions.");
  EXPECT_EQ(all("SELECT COUNT(*) FROM photos"), (Rows{{"5"}}));
}

// The real file system, but a source folder that goes away while the scan
// reads it, as a drive that is unplugged or a share that is unmounted: once
// the status of `after` photos under `root` was read, `vanish` runs (on the
// discovery thread, so at the same point of every run).
class VanishingSource : public util::env::Env {
 public:
  VanishingSource(fs::path root, int after, std::function<void()> vanish)
      : root_(std::move(root)), after_(after), vanish_(std::move(vanish)) {}
  std::error_code status_at(const util::env::Directory& dir, const std::string& name, const std::string& path,
                            util::env::FileStatus& out) override {
    std::error_code ec = Env::status_at(dir, name, path, out);
    if (util::text::starts_with(path, root_.native() + "/") && ++seen_ == after_) vanish_();
    return ec;
  }

 private:
  fs::path root_;
  int after_;
  std::function<void()> vanish_;
  std::atomic<int> seen_{0};
};

// A folder that is the mount point of a drive of its own: a tmpfs at `drive`
// holds the files and is bound onto `at`. Unmounting leaves the empty mount
// point behind, as a pulled drive does; mounting again brings the same files
// back. Everything is unmounted when it goes.
class MountedDrive {
 public:
  MountedDrive(fs::path drive, fs::path at) : drive_(std::move(drive)), at_(std::move(at)) {
    fs::create_directories(drive_);
    fs::create_directories(at_);
    if (::mount("tmpfs", drive_.c_str(), "tmpfs", 0, "size=64m") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    drive_mounted_ = true;
    if (!mount_again()) error_ = std::strerror(errno);
  }
  ~MountedDrive() {
    if (at_mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (drive_mounted_) ::umount2(drive_.c_str(), MNT_DETACH);
  }
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;

  // Empty when the drive is mounted at `at`.
  const std::string& error() const { return error_; }
  // Lazily, as the desktop does when a drive is pulled: folders the scan
  // holds open stay readable through their handles, paths no longer lead there.
  bool unmount() {
    if (::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
    at_mounted_ = false;
    return true;
  }
  bool mount_again() {
    if (::mount(drive_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    at_mounted_ = true;
    return true;
  }

 private:
  fs::path drive_, at_;
  std::string error_;
  bool drive_mounted_ = false, at_mounted_ = false;
};

// A source goes away in the middle of its walk, after 10 of its 60 photos,
// in each way a folder can: moved away, removed and made anew (bare, or with
// the same sub-folders), or unmounted with its empty mount point left behind.
// Each time its photos keep their rows as they were, nothing is pruned or
// counted as failed, and the source is reported with its word; back in place,
// the next scan brings everything up to date without a note.
TEST_F(Scan, ASourceThatVanishesDuringTheScanKeepsItsPhotosAndIsReported) {
  enum class Away { Renamed, MadeAnew, MadeAnewWithItsFolders, Unmounted };
  struct Case {
    const char* name;
    Away away;
    const char* word;
    const char* because;  // in the closing note
    const char* reason;   // of the "Source access" issue
  };
  const char* kMissing = "The source folder is missing or is not a folder";
  const Case cases[] = {
      {"renamed", Away::Renamed, "missing", "the folder is missing", kMissing},
      {"made anew", Away::MadeAnew, "missing", "the folder is missing", kMissing},
      {"made anew with its folders", Away::MadeAnewWithItsFolders, "missing", "the folder is missing", kMissing},
      // Last, since it is skipped where mounting is not permitted.
      {"unmounted", Away::Unmounted, "disconnected", "its drive or share is not connected",
       "Its drive or network share is not connected"},
  };
  const char* subfolders[] = {"one", "two", "three"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = dir(c.name);
    fs::path lib = base / "lib", aside = base / "lib-away", card = base / "card";
    std::optional<MountedDrive> drive;
    if (c.away == Away::Unmounted) {
      drive.emplace(base / "drive", lib);
      if (!drive->error().empty())
        GTEST_SKIP() << "Mounting a tmpfs is not permitted here (" << drive->error()
                     << "), so the case of a source unmounted during the scan was not run; the others passed.";
    }
    fs::create_directories(lib);
    for (const char* sub : subfolders) photos(lib / sub, 20);
    fs::create_directories(card);
    photos(card, 3);
    int64_t lib_id = add_folder(lib);
    int64_t card_id = add_folder(card);
    scan();
    ASSERT_EQ(all("SELECT COUNT(*) FROM photos WHERE status='complete'"), (Rows{{"63"}}));
    // Without their previews every photo goes to the workers again.
    for (auto& e : fs::directory_iterator(state().thumbnails_dir)) fs::remove(e.path());

    std::function<void()> away, back;
    switch (c.away) {
      case Away::Renamed:
        away = [&] { fs::rename(lib, aside); };
        back = [&] { fs::rename(aside, lib); };
        break;
      case Away::MadeAnew:
      case Away::MadeAnewWithItsFolders:
        away = [&] {
          fs::rename(lib, aside);
          fs::create_directory(lib);
          if (c.away == Away::MadeAnewWithItsFolders)
            for (const char* sub : subfolders) fs::create_directory(lib / sub);
        };
        back = [&] {
          fs::remove_all(lib);
          fs::rename(aside, lib);
        };
        break;
      case Away::Unmounted:
        away = [&] { EXPECT_TRUE(drive->unmount()) << std::strerror(errno); };
        back = [&] { ASSERT_TRUE(drive->mount_again()) << std::strerror(errno); };
        break;
    }
    app().manage<util::env::Env>(std::make_shared<VanishingSource>(lib, 10, away));

    scan();
    core::Json s = scan_state();
    EXPECT_EQ(s.at("status"), "complete") << s.dump();
    EXPECT_EQ(s.at("message"), std::string("\u201Clib\u201D could not be opened because ") + c.because +
                                   "; its cached photos were kept.");
    EXPECT_EQ(s.at("failed"), 0);
    EXPECT_EQ(s.at("completed"), s.at("total"));
    EXPECT_EQ(all("SELECT status, COUNT(*) FROM photos GROUP BY status"), (Rows{{"complete", "63"}}));
    EXPECT_EQ(all("SELECT path, availability FROM folders ORDER BY id"),
              (Rows{{lib.string(), std::string(c.word)}, {card.string(), "available"}}));
    EXPECT_EQ(all("SELECT path, stage, reason FROM scan_issues"), (Rows{{lib.string(), "Source access", c.reason}}));
    auto folders = events().named("library-folders");
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.back().payload.at(0).at("availability"), std::string(c.word));

    // Back in place, the next scan brings everything up to date.
    back();
    app().manage<util::env::Env>(util::env::default_env());
    scan();
    s = scan_state();
    EXPECT_EQ(s.at("status"), "complete") << s.dump();
    EXPECT_TRUE(s.at("message").is_null()) << s.dump();
    EXPECT_EQ(s.at("failed"), 0);
    EXPECT_EQ(all("SELECT COUNT(*) FROM photos WHERE status='complete'"), (Rows{{"63"}}));
    EXPECT_EQ(all("SELECT availability FROM folders ORDER BY id"), (Rows{{"available"}, {"available"}}));
    EXPECT_TRUE(all("SELECT path FROM scan_issues").empty());
    for (const auto& p : all("SELECT thumbnail_path FROM photos")) EXPECT_TRUE(fs::exists(p[0])) << p[0];

    // The next case begins with an empty library.
    for (int64_t id : {lib_id, card_id}) ASSERT_TRUE(call("remove_library_folder", {{"folderId", id}}).ok());
  }
}

// A source deleted while it is walked, as a recursive delete does it: its
// files go first while the folder still answers, the folder itself last
// (here: every file once 10 were seen, the folder once the walk reached the
// last file of the sub-folder it was in; the sub-folders walked later are
// listed empty by then).
// That is a missing source like a renamed one, not a failure of each photo
// whose file went before the folder did.
class DeletedDuringWalk : public util::env::Env {
 public:
  DeletedDuringWalk(fs::path root, int photos) : root_(std::move(root)), photos_(photos) {}
  std::error_code status_at(const util::env::Directory& dir, const std::string& name, const std::string& path,
                            util::env::FileStatus& out) override {
    std::error_code ec = Env::status_at(dir, name, path, out);
    if (!util::text::starts_with(path, root_.native() + "/")) return ec;
    const int seen = ++seen_;
    if (seen == 10) {
      for (auto& e : fs::recursive_directory_iterator(root_))
        if (e.is_regular_file()) fs::remove(e.path());
    } else if (seen == photos_) {
      fs::remove_all(root_);
    }
    return ec;
  }

 private:
  fs::path root_;
  int photos_;
  std::atomic<int> seen_{0};
};

TEST_F(Scan, ASourceDeletedDuringItsScanIsAMissingSource) {
  fs::path lib = dir("deleted") / "lib", card = dir("deleted") / "card";
  for (const char* sub : {"one", "two", "three"}) photos(lib / sub, 20);
  photos(card, 3);
  add_folder(lib);
  add_folder(card);
  scan();
  ASSERT_EQ(all("SELECT COUNT(*) FROM photos WHERE status='complete'"), (Rows{{"63"}}));
  for (auto& e : fs::directory_iterator(state().thumbnails_dir)) fs::remove(e.path());

  app().manage<util::env::Env>(std::make_shared<DeletedDuringWalk>(lib, 20));
  scan();
  core::Json s = scan_state();
  EXPECT_EQ(s.at("status"), "complete") << s.dump();
  EXPECT_EQ(s.at("message"), "\u201Clib\u201D could not be opened because the folder is missing; its cached photos were kept.");
  EXPECT_EQ(s.at("failed"), 0) << s.dump();
  EXPECT_EQ(s.at("completed"), s.at("total"));
  EXPECT_EQ(all("SELECT status, COUNT(*) FROM photos GROUP BY status"), (Rows{{"complete", "63"}}));
  EXPECT_EQ(all("SELECT path, availability FROM folders ORDER BY id"),
            (Rows{{lib.string(), "missing"}, {card.string(), "available"}}));
  EXPECT_EQ(all("SELECT path, stage, reason FROM scan_issues"),
            (Rows{{lib.string(), "Source access", "The source folder is missing or is not a folder"}}));
  EXPECT_TRUE(all("SELECT path FROM photos WHERE failure_reason IS NOT NULL").empty());
}

TEST_F(Scan, StagingFilesOfAnInterruptedScanAreCleared) {
  photos(lib_, 1);
  add_folder(lib_);
  fs::path thumbs = state().thumbnails_dir;
  write_file(thumbs / "0123456789abcdef.tmp.jpg", "half");
  write_file(thumbs / "0123456789abcdef.jpg", "whole");
  write_file(thumbs / "notes.tmp.JPG", "not ours");
  scan();
  EXPECT_FALSE(fs::exists(thumbs / "0123456789abcdef.tmp.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / "0123456789abcdef.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / "notes.tmp.JPG"));
}

TEST(ScanWorkers, OneCoreStaysFree) {
  struct Case {
    unsigned processors;
    int workers;
  } cases[] = {{0, 2}, {1, 1}, {2, 1}, {3, 2}, {8, 2}, {64, 2}};
  for (const auto& c : cases) EXPECT_EQ(scan_worker_count(c.processors), c.workers) << c.processors;
  int n = scan_worker_count();
  EXPECT_TRUE(n == 1 || n == 2);
}

class ProcessPhoto : public ::testing::Test {
 protected:
  PhotoTask task_for(const fs::path& p) {
    auto m = photo_metadata(p, temp_.path() / "thumbs", 7);
    EXPECT_TRUE(m.ok());
    return PhotoTask{p.string(), p.filename().string(), *m, std::nullopt, 7, false};
  }
  testing::TempDir temp_;
  std::atomic<bool> cancel_{false};
};

TEST_F(ProcessPhoto, EachRoadThroughTheWorker) {
  fs::create_directories(temp_.path() / "thumbs");
  fs::path p = temp_.path() / "a.jpg";
  testing::save_image(testing::pattern_image(30, 20, 3).get(), p);

  PhotoTask bare{"/x/y.jpg", "y.jpg", std::nullopt, std::nullopt, 7, false};
  auto o = process_photo(bare, cancel_);
  ASSERT_TRUE(o);
  auto* f = std::get_if<outcome::Failed>(&*o);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, "Could not prepare photo metadata");
  EXPECT_EQ(f->path, "/x/y.jpg");
  EXPECT_EQ(f->folder_id, 7);

  PhotoTask unchanged = task_for(p);
  unchanged.unchanged = true;
  EXPECT_TRUE(std::holds_alternative<outcome::Unchanged>(*process_photo(unchanged, cancel_)));

  PhotoTask t = task_for(p);
  o = process_photo(t, cancel_);
  ASSERT_TRUE(std::holds_alternative<outcome::Complete>(*o));
  EXPECT_TRUE(fs::exists(t.metadata->preview_path));

  // The file changed after discovery looked at it.
  PhotoTask stale = task_for(p);
  stale.metadata->size_bytes += 1;
  fs::remove(stale.metadata->preview_path);
  o = process_photo(stale, cancel_);
  f = std::get_if<outcome::Failed>(&*o);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, "Photo changed while it was being scanned");
  ASSERT_TRUE(f->metadata);
  EXPECT_FALSE(fs::exists(stale.metadata->preview_path));
  EXPECT_TRUE(fs::is_empty(temp_.path() / "thumbs"));  // no staging file left

  // A photo that vanished.
  PhotoTask vanished = task_for(p);
  fs::remove(p);
  o = process_photo(vanished, cancel_);
  f = std::get_if<outcome::Failed>(&*o);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error.rfind("Could not read image: ", 0), 0u) << f->error;

  cancel_ = true;
  EXPECT_FALSE(process_photo(t, cancel_));
}

}  // namespace
}  // namespace kavro::scan
