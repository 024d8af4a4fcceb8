/*
 * Checks how photo folders are walked by building small trees in a temporary directory and
 * examining what the walk reports. In most of the tests a fixture opens a fresh catalog and
 * thumbnails folder, runs discovery to its end on the calling thread, and gathers what went into
 * the two channels: events about folders and photos, and tasks for workers. Tests about unchanged
 * photos first insert catalog rows and preview files, so that row, file facts and preview can be
 * made to agree or differ one at a time. File system errors come from an environment object passed
 * into the walk. The order of steps matters: files, times and rows must be in place before the
 * run, and both channels are closed before they are emptied.
 */
#include "scan/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "catalog/open.h"
#include "imaging/derivatives.h"
#include "support/catalog_file.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace kavro::scan {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Sets access and modification time alike, so tests can predict the exact text or signature made
// from it. The assertion sits in a helper returning void: a failure is recorded and leaves this
// function, but the calling test goes on.
void set_mtime(const fs::path& p, int64_t sec, long nsec = 0) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Everything one discovery run sent, in order.
struct Walked {
  // Events and tasks travel in separate channels, so each vector keeps its own order, but nothing
  // here tells whether an event was sent before or after a given task.
  std::vector<ScanEvent> events;
  std::vector<PhotoTask> tasks;

  // Picks the events of one kind by asking the variant for that alternative, keeping the order in
  // which they were sent. It returns copies, and an empty vector when there were none, so tests
  // assert the size before they index.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  // Finds the first task whose path text equals p exactly. The pointer leads into the tasks vector
  // and holds only while this object lives and the vector is unchanged; a photo without a task
  // gives null.
  const PhotoTask* task(const fs::path& p) const {
    for (const auto& t : tasks)
      if (t.path == p.string()) return &t;
    return nullptr;
  }
};

// Each test gets a new instance, and with it its own directory, catalog and thumbnails folder. The
// directory member is declared before the database, so it is destroyed after it and outlives the
// catalog file opened inside it.
class Discovery : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can take an open
  // database and an existing thumbnails folder for granted.
  void SetUp() override {
    auto db = testing::open_catalog(temp_ / "catalog.sqlite", temp_ / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(*db);
    thumbs_ = temp_ / "thumbnails";
    fs::create_directories(thumbs_);
  }

  // Creates the folder first because canonical fails on a path that does not exist. The result has
  // no links in it, so paths built from it can be compared as text and used as keys for faked
  // errors even if the temporary directory itself is reached through a link.
  fs::path dir(const std::string& rel) {
    fs::create_directories(temp_ / rel);
    return fs::canonical(temp_ / rel);
  }
  library::LibraryFolder source(int64_t id, const fs::path& p) {
    return library::LibraryFolder{id, p.string(), "This computer", "unknown", 0};
  }
  // Tests that insert photo rows call this first, so that the folder_id in those rows names a row
  // that exists. The path goes into the statement as a quoted literal, so it must not contain a
  // single quote.
  void add_folder_row(int64_t id, const fs::path& p) {
    ASSERT_TRUE(db_.exec("INSERT INTO folders(id,path,created_at) VALUES(" + std::to_string(id) + ",'" + p.string() +
                         "','2026-01-01T00:00:00+00:00')")
                    .ok());
  }

  // The plain form: the fixture's own catalog, with each preview looked up. Tests that need
  // another database or another way of finding previews call discover_with themselves.
  Walked discover(const std::vector<library::LibraryFolder>& folders, util::env::Env& env, bool cancel = false) {
    return discover_with(db_, folders, env, cancel);
  }
  // How discovery learns which preview files exist: each looked up, from one
  // listing of the thumbnails folder made before, or from a listing that is
  // made while the walk runs, which here is ready only when discovery waits
  // for it (as a scan gives them, the listing is ready at some point between).
  enum class Previews { LookedUp, Listed, ListedMeanwhile };
  static constexpr Previews kEveryWay[] = {Previews::LookedUp, Previews::Listed, Previews::ListedMeanwhile};
  static std::string way(Previews p) {
    return p == Previews::LookedUp ? "previews looked up"
           : p == Previews::Listed ? "previews listed"
                                   : "previews listed meanwhile";
  }
  // Runs one discovery with real channels and returns what it sent. Whichever way previews are
  // found, at most one of the two optional objects below is filled, and discovery gets null for
  // the other; for LookedUp both are null.
  Walked discover_with(catalog::Database& db, const std::vector<library::LibraryFolder>& folders, util::env::Env& env,
                       bool cancel = false, Previews how = Previews::LookedUp) {
    // Nothing is received until the walk has returned, because both happen on this thread. The
    // capacities therefore have to exceed everything a run sends; the largest tree in these tests
    // has 3,000 photos.
    util::Channel<PhotoTask> tasks(100000);
    util::Channel<ScanEvent> events(100000);
    // The flag is set before the walk starts and not changed during it, so cancel tests a stop
    // that is already there, not one arriving midway.
    std::atomic<bool> stop{cancel};
    // Discovery is given plain pointers to these two objects, so they are declared outside the
    // branches that fill them and live until the call is over.
    std::optional<PreviewFiles> previews;
    if (how == Previews::Listed) {
      auto l = prepare_thumbnails(thumbs_);
      EXPECT_TRUE(l.ok()) << l.error();
      if (l.ok()) previews = std::move(*l);
    }
    std::optional<PreviewListing> meanwhile;
    if (how == Previews::ListedMeanwhile) meanwhile.emplace(thumbs_, PreviewListing::Start::OnWait);
    discover_scan_work(tasks, events, stop, thumbs_, folders, db, env, previews ? &*previews : nullptr,
                       meanwhile ? &*meanwhile : nullptr);
    // Closing marks the end of each stream. Without it the receive loops below would wait for more
    // once the channels are empty.
    tasks.close();
    events.close();
    Walked r;
    while (auto e = events.receive()) r.events.push_back(std::move(*e));
    while (auto t = tasks.receive()) r.tasks.push_back(std::move(*t));
    return r;
  }

  testing::TempDir temp_;
  catalog::Database db_;
  fs::path thumbs_;
  testing::FakeEnv env_;
};

// The cases near the end follow the file system library's idea of an extension: a name that merely
// begins with a dot, such as ".jpg", is all stem and has none, while "..jpg" has the stem "." and
// the extension ".jpg". Only the last extension counts, so "x.jpg.xmp" is no photo, and a byte
// that is not UTF-8 must lead to a plain no.
TEST(SupportedPhotos, ByExtensionOnly) {
  struct Case {
    const char* name;
    bool supported;
  } cases[] = {{"IMG_0001.JPG", true}, {"a.Jpeg", true}, {"b.png", true},  {"c.HEIC", true},  {"d.heif", true},
               {"e.tif", false},       {"f.dng", false}, {"g.webp", false}, {"noext", false}, {".jpg", false},
               {"x.jpg.xmp", false},   {"dir/y.jpeg", true}, {"bad\xff.jp\xffg", false},
               {"trail.", false},      {"..jpg", true},  {"..", false}};
  for (const auto& c : cases) EXPECT_EQ(is_supported_photo(c.name), c.supported) << c.name;
}

// Staging files are told by the ending ".tmp.jpg", even when the name is nothing else, while
// "kept.tmp" stays. The listing is about regular files, not about names that look like previews,
// so "kept.tmp" is in it as well.
TEST_F(Discovery, PreparingThumbnailsRemovesStagingFilesAndListsRegularFiles) {
  write_file(thumbs_ / "0123456789abcdef.jpg", "jpeg");
  write_file(thumbs_ / "0123456789abcdef.tmp.jpg", "half");
  write_file(thumbs_ / ".tmp.jpg", "half");
  write_file(thumbs_ / "kept.tmp", "x");
  // A link counts as what it leads to: this one reaches a regular file and is listed, the next one
  // dangles and is not. A folder is left out even though its name ends in .jpg.
  fs::create_symlink(thumbs_ / "0123456789abcdef.jpg", thumbs_ / "00000000000000aa.jpg");
  fs::create_symlink(thumbs_ / "gone.jpg", thumbs_ / "00000000000000bb.jpg");
  fs::create_directory(thumbs_ / "00000000000000cc.jpg");
  auto listed = prepare_thumbnails(thumbs_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_FALSE(fs::exists(thumbs_ / "0123456789abcdef.tmp.jpg"));
  EXPECT_FALSE(fs::exists(thumbs_ / ".tmp.jpg"));
  EXPECT_TRUE(fs::exists(thumbs_ / "kept.tmp"));
  for (auto [name, regular] : std::vector<std::pair<const char*, bool>>{{"0123456789abcdef.jpg", true},
                                                                          {"00000000000000aa.jpg", true},
                                                                          {"kept.tmp", true},
                                                                          {"00000000000000bb.jpg", false},
                                                                          {"00000000000000cc.jpg", false},
                                                                          {"0123456789abcdef.tmp.jpg", false}})
    EXPECT_EQ(listed->contains(name), regular) << name;

  // A thumbnails folder that does not exist is an error and not an empty listing, which would make
  // every preview look lost.
  auto missing = prepare_thumbnails(temp_ / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not inspect thumbnail cache: No such file or directory");
}

// The length is written in decimal and the time in hexadecimal nanoseconds since the epoch: one
// second is 1,000,000,000 ns, or 3b9aca00. A time before the epoch and a missing time both become
// 0, so the two cannot be told apart in a signature.
TEST(SidecarSignature, LengthColonHexNanoseconds) {
  using namespace std::chrono;
  EXPECT_EQ(sidecar_signature(2048, util::timefmt::SysTime(seconds(1))), "2048:3b9aca00");
  EXPECT_EQ(sidecar_signature(0, util::timefmt::SysTime(seconds(-5))), "0:0");
  EXPECT_EQ(sidecar_signature(7, std::nullopt), "7:0");
  EXPECT_EQ(sidecar_signature(1, util::timefmt::SysTime(nanoseconds(255))), "1:ff");
}

TEST_F(Discovery, CountsSkipsAndNeverFollowsLinks) {
  fs::path src = dir("lib");
  for (const char* n : {"IMG_0001.JPG", "a.Jpeg", "b.png", "c.HEIC", "d.heif", "e.tif", "f.dng", "g.webp", "noext",
                        "._IMG_0001.JPG", "sub/deeper/h.jpg"})
    write_file(src / n, "x");
  // Followed, this link would give a seventh photo, and the two folder links below would give
  // h.jpg again or never end. Instead the three links are only counted, and the pipe shows up in
  // none of the counts.
  fs::create_symlink(src / "a.Jpeg", src / "link.jpg");
  fs::create_symlink(src / "sub", src / "linked-folder");
  fs::create_symlink(src, src / "sub" / "loop");  // a loop back to the root
  ::mkfifo((src / "pipe.jpg").c_str(), 0644);     // neither file nor folder

  Walked r = discover({source(1, src)}, env_);

  auto statuses = r.all<event::FolderStatus>();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].availability, library::Availability::Available);
  // The six are the five photos at the top and h.jpg two folders down; the upper-case and
  // mixed-case extensions count too.
  EXPECT_EQ(r.all<event::PhotoFound>().size(), 6u);
  std::set<std::string> expected;
  for (const char* n : {"IMG_0001.JPG", "a.Jpeg", "b.png", "c.HEIC", "d.heif", "sub/deeper/h.jpg"})
    expected.insert((src / n).string());
  std::set<std::string> tasks;
  for (const auto& t : r.tasks) tasks.insert(t.path);
  EXPECT_EQ(tasks, expected);

  auto finished = r.all<event::FolderFinished>();
  ASSERT_EQ(finished.size(), 1u);
  // The catalog has no rows here, so each photo is reported as seen by its path. Photos that match
  // a row are reported by id instead, as the tests with catalogued photos show.
  EXPECT_EQ(std::set<std::string>(finished[0].seen.begin(), finished[0].seen.end()), expected);
  EXPECT_TRUE(finished[0].unreadable.empty());

  auto done = r.all<event::DiscoveryFinished>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].files, 10u);  // six photos and four unsupported files; "._" skipped
  EXPECT_EQ(done[0].unsupported, 4u);
  EXPECT_EQ(done[0].links, 3u);
  // The closing event has to be the last one, with no folder or photo event after it.
  EXPECT_TRUE(std::holds_alternative<event::DiscoveryFinished>(r.events.back()));

  // A new photo: file facts present, not unchanged, preview named by its path.
  const PhotoTask* t = r.task(src / "b.png");
  ASSERT_TRUE(t && t->metadata);
  EXPECT_FALSE(t->unchanged);
  EXPECT_EQ(t->file_name, "b.png");
  EXPECT_EQ(t->metadata->size_bytes, 1);
  EXPECT_EQ(t->metadata->preview_path, thumbs_ / imaging::preview_file_name(src / "b.png"));
  // Twenty characters are sixteen for the name and four for ".jpg", the same shape as
  // 0123456789abcdef.jpg.
  EXPECT_EQ(t->metadata->preview_path.filename().string().size(), 20u);
}

// The rule against following links holds for what lies inside a source, not for the source folder
// itself. That link is not counted either, and photos keep the path through the link rather than
// the resolved one.
TEST_F(Discovery, ASourceThatIsALinkIsWalked) {
  fs::path real = dir("real");
  write_file(real / "p.jpg", "x");
  // Built by hand because dir() would resolve the link and hand back the real folder.
  fs::path link = temp_.path() / "via-link";
  fs::create_symlink(real, link);
  Walked r = discover({source(1, link)}, env_);
  ASSERT_EQ(r.tasks.size(), 1u);
  EXPECT_EQ(r.tasks[0].path, (link / "p.jpg").string());
  EXPECT_EQ(r.all<event::DiscoveryFinished>()[0].links, 0u);
}

// One source that cannot be opened does not end the run. Each source gets a status, in the order
// given; the two unavailable ones add an issue but no FolderFinished, and the third is walked as
// usual.
TEST_F(Discovery, UnavailableSourcesAreReportedAndNotWalked) {
  fs::path ok = dir("ok");
  write_file(ok / "p.jpg", "x");
  // Only a path, never created; dir() would make the folder.
  fs::path gone = temp_.path() / "gone";
  fs::path locked = dir("locked");
  env_.set_status_error(locked, EACCES);
  Walked r = discover({source(1, gone), source(2, locked), source(3, ok)}, env_);

  auto statuses = r.all<event::FolderStatus>();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].availability, library::Availability::Missing);
  EXPECT_EQ(statuses[1].availability, library::Availability::PermissionDenied);
  auto issues = r.all<event::Issue>();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].folder_id, 1);
  EXPECT_EQ(issues[0].path, gone.string());
  EXPECT_EQ(issues[0].stage, "Source access");
  EXPECT_EQ(issues[0].reason, "The source folder is missing or is not a folder");
  EXPECT_EQ(issues[1].reason, "Permission denied while opening this source");
  auto finished = r.all<event::FolderFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].folder_id, 3);
  EXPECT_EQ(r.tasks.size(), 1u);
}

// The real file system, but once the first photo under `root` has been
// looked at, `root` is moved away and a folder of its name made in its place
// with the same (empty) sub-folders: a walk that goes on meets no error.
class ReplacedSource : public util::env::Env {
 public:
  ReplacedSource(fs::path root, fs::path aside, std::vector<std::string> subfolders)
      : root_(std::move(root)), aside_(std::move(aside)), subfolders_(std::move(subfolders)) {}
  // The real status is read before the swap, so the facts of the first entry are those of the
  // original file. The flag makes the swap happen once, and the added slash keeps the root itself
  // and neighbours such as "lib-away" from setting it off.
  std::error_code status_at(const util::env::Directory& dir, const std::string& name, const std::string& path,
                            util::env::FileStatus& out) override {
    std::error_code ec = Env::status_at(dir, name, path, out);
    if (util::text::starts_with(path, root_.native() + "/") && !replaced_) {
      replaced_ = true;
      // The rename comes first to free the name for the new folders. It throws on failure, so a
      // swap that did not happen cannot go unnoticed.
      fs::rename(root_, aside_);
      for (const auto& sub : subfolders_) fs::create_directories(root_ / sub);
    }
    return ec;
  }

 private:
  fs::path root_, aside_;
  std::vector<std::string> subfolders_;
  bool replaced_ = false;
};

// What a walk saw decides what is pruned: a source replaced while it was
// walked is reported gone and has no FolderFinished, even when the rest of
// the walk met no error; the next source is walked as usual.
TEST_F(Discovery, ASourceReplacedDuringItsWalkIsGoneWithoutFinishing) {
  fs::path src = dir("lib");
  write_file(src / "a" / "1.jpg", "x");
  write_file(src / "b" / "2.jpg", "x");
  fs::path other = dir("other");
  write_file(other / "3.jpg", "x");
  // Taken before the swap. A rename keeps device and inode, so this goes on describing the folder
  // that was moved away, while the new folder at the same path has an inode of its own.
  auto before = library::folder_identity(src, *util::env::default_env());
  ASSERT_TRUE(before.has_value());
  ReplacedSource env(src, temp_.path() / "lib-away", {"a", "b"});
  Walked r = discover({source(1, src), source(2, other)}, env);

  auto gone = r.all<event::SourceVanished>();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].folder_id, 1);
  EXPECT_EQ(gone[0].availability, library::Availability::Missing);
  auto finished = r.all<event::FolderFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].folder_id, 2);
  // The loss is told by SourceVanished alone; it is not reported a second time as an issue.
  EXPECT_TRUE(r.all<event::Issue>().empty());
  // The photo looked at before goes to a worker with the folder it lay in.
  ASSERT_FALSE(r.tasks.empty());
  EXPECT_EQ(r.tasks[0].folder_id, 1);
  ASSERT_TRUE(r.tasks[0].source_identity.has_value());
  EXPECT_EQ(r.tasks[0].source_identity->device, before->device);
  EXPECT_EQ(r.tasks[0].source_identity->inode, before->inode);
  EXPECT_EQ(r.all<event::DiscoveryFinished>().size(), 1u);
}

// Unlike a source that vanished, a source with one unreadable folder still finishes. The folder is
// handed on in the unreadable list because the photos below it were not seen, yet nothing shows
// that they are gone.
TEST_F(Discovery, AnUnreadableFolderIsAnIssueAndKeptAsUnreadable) {
  fs::path src = dir("lib");
  write_file(src / "a.jpg", "x");
  write_file(src / "locked" / "b.jpg", "x");
  // The error comes from the fake environment, so the result does not depend on who runs the test;
  // permission bits would not stop root.
  env_.fail_directory(src / "locked", EACCES);
  Walked r = discover({source(1, src)}, env_);
  auto issues = r.all<event::Issue>();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].stage, "Discovery");
  EXPECT_EQ(issues[0].path, (src / "locked").string());
  EXPECT_NE(issues[0].reason.find((src / "locked").string()), std::string::npos) << issues[0].reason;
  EXPECT_NE(issues[0].reason.find("Permission denied"), std::string::npos) << issues[0].reason;
  auto finished = r.all<event::FolderFinished>();
  ASSERT_EQ(finished.size(), 1u);
  ASSERT_EQ(finished[0].unreadable.size(), 1u);
  EXPECT_EQ(finished[0].unreadable[0], src / "locked");
  EXPECT_EQ(r.tasks.size(), 1u);
}

TEST_F(Discovery, SidecarsAreKeyedByThePathWithoutExtension) {
  fs::path src = dir("lib");
  write_file(src / "IMG_1.JPG", "x");
  write_file(src / "IMG_1.xmp", "one");
  // This is a second file beside IMG_1.xmp only where names are case-sensitive, and the count of
  // five files below relies on that. Both spellings give the same key, so the two share one entry.
  write_file(src / "IMG_1.XMP", "three");
  write_file(src / "IMG_2.JPG.xmp", std::string(2048, 'x'));
  write_file(src / "._IMG_3.xmp", "resource fork");
  write_file(src / "notes.xmpx", "x");
  // A time of exactly one second makes the expected signature predictable: 2048 bytes, then
  // 3b9aca00.
  set_mtime(src / "IMG_2.JPG.xmp", 1);
  Walked r = discover({source(1, src)}, env_);
  auto finished = r.all<event::FolderFinished>();
  ASSERT_EQ(finished.size(), 1u);
  const auto& sc = finished[0].sidecars;
  // Of the five candidates two entries remain: the two IMG_1 files share a key, the "._" file is
  // skipped altogether, and .xmpx is another extension. Only the last extension is cut, so
  // IMG_2.JPG.xmp is kept under IMG_2.JPG.
  ASSERT_EQ(sc.size(), 2u);
  auto one = sc.find((src / "IMG_1").string());
  ASSERT_NE(one, sc.end());
  // Either spelling, whichever the listing gave last, with its own signature.
  EXPECT_TRUE(one->second.first == (src / "IMG_1.xmp").string() || one->second.first == (src / "IMG_1.XMP").string());
  // The contents differ in length to show which file the entry describes: "one" has 3 bytes and
  // belongs to the lower-case name, "three" has 5 and belongs to the upper-case one. A path paired
  // with the other file's signature would fail here.
  EXPECT_EQ(one->second.second.substr(0, 2), one->second.first.back() == 'p' ? "3:" : "5:");
  auto two = sc.find((src / "IMG_2.JPG").string());
  ASSERT_NE(two, sc.end());
  EXPECT_EQ(two->second, (event::SidecarEntry{(src / "IMG_2.JPG.xmp").string(), "2048:3b9aca00"}));
  auto done = r.all<event::DiscoveryFinished>()[0];
  EXPECT_EQ(done.files, 5u);  // the photo, three sidecars, notes.xmpx
  EXPECT_EQ(done.unsupported, 4u);
}

// A photo is left alone only if its row is complete, its size, time text and preview version
// agree, and the preview is there. Each case but the first changes one fact or the place of the
// preview, and each runs in all three ways of finding previews, which must agree.
TEST_F(Discovery, UnchangedNeedsEveryFactToMatch) {
  fs::path src = dir("lib");
  fs::path photo = src / "p.jpg";
  write_file(photo, "12345");
  set_mtime(photo, 1700000000, 123000000);
  // The text for 1700000000 seconds and 123 ms. Times are compared with their fraction, so the
  // case that has the same second without ".123" counts as changed.
  const std::string mtime = "2023-11-14T22:13:20.123+00:00";
  fs::path preview = thumbs_ / imaging::preview_file_name(photo);
  add_folder_row(1, src);

  struct Case {
    const char* what;
    std::string status;
    std::string size;
    std::string modified;
    std::string version;
    std::string thumbnail;  // empty: the computed preview path
    bool preview_exists;
    bool unchanged;
    fs::path expected_preview;
  };
  // This file exists, but outside the current thumbnails folder, so the row's path is passed over
  // and the computed one decides: without a preview there the photo is redone, with one it is
  // unchanged.
  fs::path elsewhere = temp_.path() / "old-data" / "thumbnails" / "0000000000000001.jpg";
  write_file(elsewhere, "old");
  std::vector<Case> cases = {
      {"all current", "complete", "5", mtime, "preview-1024-lanczos-jpeg85-v2", "", true, true, preview},
      {"preview file gone", "complete", "5", mtime, "preview-1024-lanczos-jpeg85-v2", "", false, false, preview},
      {"older preview version", "complete", "5", mtime, "preview-1024-v1", "", true, false, preview},
      {"failed last time", "failed", "5", mtime, "preview-1024-lanczos-jpeg85-v2", "", true, false, preview},
      {"size differs", "complete", "6", mtime, "preview-1024-lanczos-jpeg85-v2", "", true, false, preview},
      {"time differs", "complete", "5", "2023-11-14T22:13:20+00:00", "preview-1024-lanczos-jpeg85-v2", "", true,
       false, preview},
      {"preview in another folder", "complete", "5", mtime, "preview-1024-lanczos-jpeg85-v2", elsewhere.string(),
       false, false, preview},
      {"preview in another folder, fresh one present", "complete", "5", mtime, "preview-1024-lanczos-jpeg85-v2",
       elsewhere.string(), true, true, preview},
  };
  for (Previews how : kEveryWay)
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + way(how));
    // Leaves exactly one row for the case at hand. The preview is removed below for the same
    // reason, since an earlier case may have written it.
    ASSERT_TRUE(db_.exec("DELETE FROM photos").ok());
    auto st = db_.prepare(
        "INSERT INTO photos(folder_id,path,file_name,size_bytes,modified_at,status,thumbnail_path,"
        "thumbnail_version,created_at,updated_at) VALUES(1,?1,'p.jpg',?2,?3,?4,?5,?6,'t','t')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, photo.string())
                    .bind(2, int64_t{std::stoll(c.size)})
                    .bind(3, c.modified)
                    .bind(4, c.status)
                    .bind(5, c.thumbnail.empty() ? preview.string() : c.thumbnail)
                    .bind(6, c.version)
                    .run()
                    .ok());
    std::error_code ec;
    fs::remove(preview, ec);
    if (c.preview_exists) write_file(preview, "jpeg");
    Walked r = discover_with(db_, {source(1, src)}, env_, false, how);
    // An unchanged photo is answered at once, without a task for a worker:
    // it is counted in a bunch of unchanged photos, not found one by one.
    auto answers = r.all<event::Photo>();
    auto bunches = r.all<event::UnchangedPhotos>();
    uint64_t unchanged = 0;
    for (const auto& b : bunches) unchanged += b.count;
    EXPECT_TRUE(answers.empty());
    if (c.unchanged) {
      EXPECT_TRUE(r.tasks.empty());
      EXPECT_EQ(unchanged, 1u);
      EXPECT_TRUE(r.all<event::PhotoFound>().empty());
      continue;
    }
    EXPECT_EQ(unchanged, 0u);
    EXPECT_EQ(r.all<event::PhotoFound>().size(), 1u);
    ASSERT_EQ(r.tasks.size(), 1u);
    ASSERT_TRUE(r.tasks[0].metadata);
    EXPECT_EQ(r.tasks[0].metadata->modified_at, mtime);
    EXPECT_EQ(r.tasks[0].metadata->preview_path, c.expected_preview);
    EXPECT_FALSE(r.tasks[0].unchanged);
  }

  // A catalogued preview under the current thumbnails folder but another name
  // is kept: the photo stays on the file the catalog names.
  ASSERT_TRUE(db_.exec("UPDATE photos SET thumbnail_path='" + (thumbs_ / "00000000000000ab.jpg").string() + "'").ok());
  // The update above needs no WHERE, as the last case left a single row whose other facts are all
  // current.
  write_file(thumbs_ / "00000000000000ab.jpg", "jpeg");
  // With the computed preview gone, only the name in the catalog can make the photo count as
  // unchanged.
  fs::remove(preview);
  Walked r = discover({source(1, src)}, env_);
  EXPECT_TRUE(r.tasks.empty());
  ASSERT_EQ(r.all<event::UnchangedPhotos>().size(), 1u);
  EXPECT_EQ(r.all<event::UnchangedPhotos>()[0].count, 1u);
  // With that file gone too, the photo is redone onto the same file.
  fs::remove(thumbs_ / "00000000000000ab.jpg");
  r = discover({source(1, src)}, env_);
  ASSERT_EQ(r.tasks.size(), 1u);
  EXPECT_EQ(r.tasks[0].metadata->preview_path, thumbs_ / "00000000000000ab.jpg");
  EXPECT_FALSE(r.tasks[0].unchanged);
}

// The catalogued photos of a source are matched in every folder of its tree:
// beside sub-folders and in them, under names that are not UTF-8, and never
// by the row of another source or of a folder whose name merely begins the
// same way.
TEST_F(Discovery, CataloguedPhotosAreMatchedInEveryFolderOfTheTree) {
  fs::path src = dir("lib");
  dir("lib/sub/deeper");
  // Neither 0xfe nor 0xff can occur in UTF-8. Rows and expected paths both go through path_text,
  // so that such names are compared in the same form.
  const std::string odd_dir = std::string("\xfe") + "-dir", odd_name = std::string("d\xff") + ".jpg";
  fs::create_directories(src / odd_dir);
  const std::vector<fs::path> catalogued = {src / "a.jpg", src / "sub" / "b.jpg", src / "sub" / "deeper" / "c.jpg",
                                            src / "sub" / odd_name, src / odd_dir / "e.jpg",
                                            src / "sub" / "a-b.jpg"};
  // z.jpg lies in the walked tree, but its row belongs to folder 2. It must therefore come out
  // like the new photo, as a task and by its path.
  const fs::path fresh = src / "new.jpg", other_source = src / "sub" / "z.jpg";
  // In byte order "-" comes just before "/" with only "." between them, and "0" comes right after
  // it, so these paths lie on either side of everything that begins with "lib/". A match by a
  // loose prefix or range would take one of them in.
  const fs::path sibling = temp_.path() / "lib-old" / "a.jpg", next_door = temp_.path() / "lib0" / "a.jpg";
  add_folder_row(1, src);
  add_folder_row(2, temp_.path() / "elsewhere");
  const std::string mtime = "2023-11-14T22:13:20.123+00:00";
  auto add_row = [&](int64_t folder, const fs::path& photo) {
    auto st = db_.prepare(
        "INSERT INTO photos(folder_id,path,file_name,size_bytes,modified_at,status,thumbnail_path,"
        "thumbnail_version,created_at,updated_at) VALUES(?1,?2,'p.jpg',5,?3,'complete',?4,?5,'t','t')");
    ASSERT_TRUE(st.ok());
    fs::path preview = thumbs_ / imaging::preview_file_name(photo);
    write_file(preview, "jpeg");
    ASSERT_TRUE(st->bind(1, folder)
                    .bind(2, util::text::path_text(photo))
                    .bind(3, mtime)
                    .bind(4, util::text::path_text(preview))
                    .bind(5, imaging::kPreviewVersion)
                    .run()
                    .ok());
  };
  // The table starts empty, so these six rows get the ids 1 to 6 that are expected below. The
  // three rows added after them get 7 to 9 and must not be reported as seen.
  for (const auto& p : catalogued) add_row(1, p);
  add_row(2, other_source);
  add_row(1, sibling);
  add_row(1, next_door);
  for (const auto& p : std::vector<fs::path>(catalogued)) {
    write_file(p, "12345");
    set_mtime(p, 1700000000, 123000000);
  }
  for (const auto& p : {fresh, other_source, sibling, next_door}) {
    write_file(p, "12345");
    set_mtime(p, 1700000000, 123000000);
  }

  for (Previews how : kEveryWay) {
    SCOPED_TRACE(way(how));
    Walked r = discover_with(db_, {source(1, src)}, env_, false, how);
    uint64_t unchanged = 0;
    for (const auto& b : r.all<event::UnchangedPhotos>()) unchanged += b.count;
    EXPECT_EQ(unchanged, catalogued.size());
    std::set<std::string> tasks;
    for (const auto& t : r.tasks) tasks.insert(t.path);
    EXPECT_EQ(tasks, (std::set<std::string>{util::text::path_text(fresh), util::text::path_text(other_source)}));
    auto finished = r.all<event::FolderFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].seen_ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    // Photos matched to a row are reported through seen_ids, and only the others by path, so the
    // two paths here and the six ids above do not overlap.
    EXPECT_EQ(finished[0].seen.size(), 2u);
    EXPECT_EQ(finished[0].seen.count(util::text::path_text(fresh)), 1u);
    EXPECT_EQ(finished[0].seen.count(util::text::path_text(other_source)), 1u);
  }
}

// Discovery reads the catalogued rows of a source in the order of their ids
// and keeps only some of them at a time; a photo is matched to its row (and
// a new one to none) whatever order the rows were added in and however many
// rows name photos that are gone.
TEST_F(Discovery, CataloguedPhotosAreMatchedWhateverTheOrderOfTheirRows) {
  fs::path src = dir("lib");
  // Two folders of 1,500 photos, more than discovery keeps rows of at once.
  for (const char* folder : {"a", "b"})
    for (int i = 0; i < 1500; ++i) {
      fs::path p = dir(std::string("lib/") + folder) / ("p" + std::to_string(i) + ".jpg");
      write_file(p, "12345");
      set_mtime(p, 1700000000, 123000000);
      write_file(thumbs_ / imaging::preview_file_name(p), "jpeg");
    }
  // The photos in walking order: depth first, each folder in listing order.
  std::vector<fs::path> walked;
  // A std::function, because the lambda has to call itself by name. It relies on an unchanged
  // folder being listed in the same order each time, so the tree is complete before the list is
  // made.
  std::function<void(const fs::path&)> list = [&](const fs::path& d) {
    for (const auto& e : fs::directory_iterator(d))
      if (e.is_directory()) list(e.path());
      else walked.push_back(e.path());
  };
  list(src);
  ASSERT_EQ(walked.size(), 3000u);
  add_folder_row(1, src);
  const std::string mtime = "2023-11-14T22:13:20.123+00:00";

  struct Case {
    const char* what;
    std::function<std::vector<fs::path>()> rows;  // the paths catalogued, in the order of their ids
  };
  std::vector<fs::path> reversed(walked.rbegin(), walked.rend());
  std::vector<fs::path> shuffled = walked;
  // The fixed seed gives the same shuffle on each run with the same library, so a failure can be
  // repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const std::vector<Case> cases = {
      {"in walking order", [&] { return walked; }},
      {"in reverse", [&] { return reversed; }},
      {"shuffled", [&] { return shuffled; }},
      {"every tenth photo new",
       [&] {
         std::vector<fs::path> out;
         for (size_t i = 0; i < walked.size(); ++i)
           if (i % 10 != 3) out.push_back(walked[i]);
         return out;
       }},
      {"the first thousand photos new", [&] { return std::vector<fs::path>(walked.begin() + 1000, walked.end()); }},
      {"rows of photos that are gone between the others",
       [&] {
         std::vector<fs::path> out;
         for (size_t i = 0; i < walked.size(); ++i) {
           out.push_back(walked[i].parent_path() / ("gone" + std::to_string(i) + ".jpg"));
           // At the indices 0, 500 and so on up to 2500 a block of 3,000 rows for missing photos
           // comes in between. With one more missing photo before each real one, that makes 24,000
           // rows, of which 3,000 match.
           if (i % 500 == 0)
             for (int k = 0; k < 3000; ++k) out.push_back(src / "gone" / ("g" + std::to_string(i) + "-" + std::to_string(k) + ".jpg"));
           out.push_back(walked[i]);
         }
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db_.exec("DELETE FROM photos").ok());
    // One transaction for all the inserts; otherwise SQLite would commit each of up to 24,000 rows
    // separately.
    ASSERT_TRUE(db_.exec("BEGIN").ok());
    std::map<std::string, int64_t> ids;
    for (const auto& p : c.rows()) {
      auto st = db_.prepare(
          "INSERT INTO photos(folder_id,path,file_name,size_bytes,modified_at,status,thumbnail_path,"
          "thumbnail_version,created_at,updated_at) VALUES(1,?1,'p.jpg',5,?2,'complete',?3,?4,'t','t')");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind(1, util::text::path_text(p))
                      .bind(2, mtime)
                      .bind(3, util::text::path_text(thumbs_ / imaging::preview_file_name(p)))
                      .bind(4, imaging::kPreviewVersion)
                      .run()
                      .ok());
      // Read right after the insert on the same connection, since the next insert replaces the
      // value.
      ids[util::text::path_text(p)] = sqlite3_last_insert_rowid(db_.raw());
    }
    ASSERT_TRUE(db_.exec("COMMIT").ok());
    std::set<std::string> fresh;
    std::vector<int64_t> seen;
    // Works out the expected result from the walked photos alone: those with a row by id, the rest
    // by path. Rows of missing photos are in the map but are never asked for, so their ids are not
    // expected.
    for (const auto& p : walked) {
      auto it = ids.find(util::text::path_text(p));
      if (it == ids.end()) fresh.insert(util::text::path_text(p));
      else seen.push_back(it->second);
    }
    // The ids are reported in ascending order, not in the order of the walk, so the expected list
    // is sorted before it is compared.
    std::sort(seen.begin(), seen.end());

    Walked r = discover_with(db_, {source(1, src)}, env_, false, Previews::Listed);
    uint64_t unchanged = 0;
    for (const auto& b : r.all<event::UnchangedPhotos>()) unchanged += b.count;
    EXPECT_EQ(unchanged, seen.size());
    std::set<std::string> tasks;
    for (const auto& t : r.tasks) tasks.insert(t.path);
    EXPECT_EQ(tasks, fresh);
    auto finished = r.all<event::FolderFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].seen_ids, seen);
    EXPECT_EQ(std::set<std::string>(finished[0].seen.begin(), finished[0].seen.end()), fresh);
  }
}

// A photo whose facts cannot be read is not dropped: it still goes to a worker, carrying the
// reason in place of metadata. Its neighbour is not affected.
TEST_F(Discovery, UnreadableFileFactsGiveATaskWithTheReason) {
  fs::path src = dir("lib");
  write_file(src / "a.jpg", "x");
  write_file(src / "b.jpg", "x");
  env_.set_status_error(src / "a.jpg", EIO);
  Walked r = discover({source(1, src)}, env_);
  const PhotoTask* t = r.task(src / "a.jpg");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->metadata);
  EXPECT_FALSE(t->unchanged);
  EXPECT_EQ(t->error, "Could not read file metadata: Input/output error");
  EXPECT_TRUE(r.task(src / "b.jpg")->metadata);
  EXPECT_TRUE(env_.sleeps().empty());  // EIO is not retried
}

// The faked error never clears, so this shows the whole retry: a wait of 100 ms, one of 200 ms,
// then the last error is returned.
TEST_F(Discovery, TransientErrorsOnFileFactsAreRetried) {
  fs::path src = dir("lib");
  write_file(src / "a.jpg", "x");
  env_.set_status_error(src / "a.jpg", EINTR);
  auto m = photo_metadata(src / "a.jpg", thumbs_, 1, env_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "Could not read file metadata: Interrupted system call");
  using namespace std::chrono_literals;
  EXPECT_EQ(env_.sleeps(), (std::vector<util::env::Env::Clock::duration>{100ms, 200ms}));
}

TEST_F(Discovery, ACatalogErrorEndsDiscoveryWithFatal) {
  fs::path src = dir("lib");
  write_file(src / "a.jpg", "x");
  write_file(src / "b.jpg", "x");
  // Opened directly instead of through open_catalog, so the file has no tables and the first look
  // at photos fails with SQLite's own message.
  auto empty = catalog::Database::open((temp_.path() / "empty.sqlite").string(),
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(empty.ok());
  Walked r = discover_with(*empty, {source(1, src)}, env_);
  ASSERT_FALSE(r.events.empty());
  auto* fatal = std::get_if<event::Fatal>(&r.events.back());
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->message, "Could not read cached photo: no such table: photos");
  // Fatal takes the place of the usual ending: neither the folder nor the run is reported as
  // finished, so nobody can take this for a complete walk.
  EXPECT_TRUE(r.all<event::FolderFinished>().empty());
  EXPECT_TRUE(r.all<event::DiscoveryFinished>().empty());
  EXPECT_TRUE(r.tasks.empty());
}

// Discovery walks while the thumbnails folder is listed, but sends nothing
// before the listing is there: when it fails, the listing's error is all
// that leaves, and no worker is given a photo.
TEST_F(Discovery, AFailedPreviewListingIsAllThatLeaves) {
  fs::path src = dir("lib");
  write_file(src / "a.jpg", "x");
  write_file(src / "b.jpg", "x");
  // Taken away after SetUp made it, so the listing fails when discovery comes to wait for it.
  fs::remove_all(thumbs_);
  Walked r = discover_with(db_, {source(1, src)}, env_, false, Previews::ListedMeanwhile);
  // Not even the status of the source may come before the error, although the source itself is
  // fine.
  ASSERT_EQ(r.events.size(), 1u);
  auto* fatal = std::get_if<event::Fatal>(&r.events[0]);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->message, "Could not inspect thumbnail cache: No such file or directory");
  EXPECT_TRUE(r.tasks.empty());
}

// What leaves while the listing is made, once it is there, is what a listing
// made before gives, in the same order.
TEST_F(Discovery, AListingMadeMeanwhileGivesTheSameEventsAndTasks) {
  fs::path src = dir("lib");
  add_folder_row(1, src);
  fs::create_directories(src / "sub");
  std::vector<fs::path> photos;
  for (int i = 0; i < 40; ++i) {
    // Multiples of three go into sub, 14 of the 40; the others lie directly in the source. Joining
    // an empty name adds no level to the path.
    fs::path p = src / (i % 3 ? "" : "sub") / ("p" + std::to_string(i) + ".jpg");
    write_file(p, "12345");
    set_mtime(p, 1700000000, 0);
    photos.push_back(p);
  }
  write_file(src / "new.jpg", "new");
  write_file(src / "p1.xmp", "<x/>");
  // Catalogued and unchanged, but one photo in four lost its preview.
  for (size_t i = 0; i < photos.size(); ++i) {
    fs::path preview = thumbs_ / imaging::preview_file_name(photos[i]);
    auto st = db_.prepare(
        "INSERT INTO photos(folder_id,path,file_name,size_bytes,modified_at,status,thumbnail_path,"
        "thumbnail_version,created_at,updated_at) VALUES(1,?1,'p.jpg',5,'2023-11-14T22:13:20+00:00','complete',?2,"
        "'preview-1024-lanczos-jpeg85-v2','t','t')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, photos[i].string()).bind(2, preview.string()).run().ok());
    // The indices 1, 5 and so on up to 37 go without a preview, ten in all. That leaves 30
    // unchanged photos and, with new.jpg, 11 tasks.
    if (i % 4 != 1) write_file(preview, "jpeg");
  }
  write_file(thumbs_ / "0123456789abcdef.tmp.jpg", "left by a stopped scan");

  Walked before = discover_with(db_, {source(1, src)}, env_, false, Previews::Listed);
  // The first run has removed this staging file, so it is written again to show that the listing
  // made during the walk cleans up as well. Only the thumbnails folder changes between the runs,
  // which keeps the order of the walk the same.
  write_file(thumbs_ / "0123456789abcdef.tmp.jpg", "left by a stopped scan");
  Walked meanwhile = discover_with(db_, {source(1, src)}, env_, false, Previews::ListedMeanwhile);
  EXPECT_FALSE(fs::exists(thumbs_ / "0123456789abcdef.tmp.jpg"));

  // Compares only which kind of event came at each place; the contents are checked separately
  // below.
  auto kinds = [](const Walked& w) {
    std::vector<size_t> k;
    for (const auto& e : w.events) k.push_back(e.index());
    return k;
  };
  EXPECT_EQ(kinds(meanwhile), kinds(before));
  uint64_t unchanged = 0;
  for (const auto& b : meanwhile.all<event::UnchangedPhotos>()) unchanged += b.count;
  EXPECT_EQ(unchanged, 30u);
  ASSERT_EQ(meanwhile.tasks.size(), before.tasks.size());
  EXPECT_EQ(meanwhile.tasks.size(), 11u);  // ten previews to make again and the new photo
  for (size_t i = 0; i < before.tasks.size(); ++i) {
    EXPECT_EQ(meanwhile.tasks[i].path, before.tasks[i].path);
    ASSERT_TRUE(meanwhile.tasks[i].metadata && before.tasks[i].metadata);
    EXPECT_EQ(meanwhile.tasks[i].metadata->preview_path, before.tasks[i].metadata->preview_path);
  }
  auto finished = meanwhile.all<event::DiscoveryFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].files, before.all<event::DiscoveryFinished>()[0].files);
  auto folders = meanwhile.all<event::FolderFinished>();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].seen_ids, before.all<event::FolderFinished>()[0].seen_ids);
  EXPECT_EQ(folders[0].sidecars.size(), 1u);
}

// A stop that is already set lets no source begin, so not even a status is sent. The run still
// ends with DiscoveryFinished, which is why that event alone does not mean that the sources were
// walked.
TEST_F(Discovery, AStopSkipsEveryFolder) {
  fs::path src = dir("lib");
  write_file(src / "a.jpg", "x");
  Walked r = discover({source(1, src)}, env_, /*cancel=*/true);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::DiscoveryFinished>(r.events[0]));
  EXPECT_TRUE(r.tasks.empty());
}

TEST_F(Discovery, NoWorkerLeftStopsTheFolderWithoutFinishing) {
  fs::path src = dir("lib");
  write_file(src / "a.jpg", "x");
  util::Channel<PhotoTask> tasks(4);
  util::Channel<ScanEvent> events(100);
  // Closed before the walk, so the first attempt to send a task fails. This is why the test sets
  // up its own channels, since discover_with closes them only afterwards.
  tasks.close();  // nobody takes tasks
  std::atomic<bool> stop{false};
  discover_scan_work(tasks, events, stop, thumbs_, {source(1, src)}, db_, env_);
  events.close();
  bool finished = false, done = false;
  while (auto e = events.receive()) {
    finished |= std::holds_alternative<event::FolderFinished>(*e);
    done |= std::holds_alternative<event::DiscoveryFinished>(*e);
  }
  // The walk broke off early, so what it saw is incomplete and must not be passed on as a finished
  // folder. The run as a whole still reports its end, and whoever reads the events is not left
  // waiting.
  EXPECT_FALSE(finished);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace kavro::scan
