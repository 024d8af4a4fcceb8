/*
 * Runs the export commands end to end on real files in a temporary folder and judges the result by
 * the zip, the progress record, the events and what is left in the destination folder. A test adds
 * photos to the catalog, arms the environment env_ with faults, a manual clock or hooks, starts an
 * export and then waits for its end with finished(). Hooks and faults have to be in place before
 * the export begins, because the copying runs on its own thread. Hooks capture locals of the test
 * by reference, so the export must have ended before those locals go. The busy flag, the cancel
 * flag and the progress record live in the application state and carry over from one export to the
 * next within a test.
 */
#include "exporting/job.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include "exporting/working_files.h"
#include "support/export_fixture.h"
#include "support/library_rows.h"
#include "support/pipes.h"
#include "support/zip_readers.h"

namespace kavro::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Sorted because directory iteration has no defined order. The comparison is by bytes, so expected
// lists put upper case before lower case: "Trip.zip" comes before "failed.zip.partial". A folder
// that does not exist throws here and fails the test.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The destination rules without an application around them. "Backup.zip" is made as a folder to
// stand in the way of a zip of that name, and "file" is a regular file used where a parent folder
// is expected.
TEST(ExportDestination, Rules) {
  testing::TempDir temp;
  fs::create_directories(temp / "Backup.zip");
  std::ofstream(temp / "file") << "x";
  auto env = util::env::default_env();
  const std::string d = temp.path().string();
  struct Case {
    std::string in;
    std::string out;  // a path, or the failure sentence
  };
  // Some cases turn on one step of final_destination. "Trip/." loses its dot, then the slash this
  // uncovers. ".hidden" has its only dot in front, which does not count as an extension, and
  // "Trip." has an empty one, so both get ".zip" appended. "///" shrinks to "/", which leaves no
  // file name. "Backup" passes as a name and is refused only after it has become "Backup.zip", the
  // folder made above.
  const std::vector<Case> cases = {
      {"  " + d + "/Trip \t", d + "/Trip.zip"},
      {d + "/Trip.ZIP", d + "/Trip.ZIP"},
      {d + "/Trip.zip", d + "/Trip.zip"},
      {d + "/photo.jpg", d + "/photo.jpg.zip"},
      {d + "/archive.tar", d + "/archive.tar.zip"},
      {d + "/.hidden", d + "/.hidden.zip"},
      {d + "/Trip.", d + "/Trip..zip"},
      {d + "/Trip/", d + "/Trip.zip"},
      {d + "/Trip/.", d + "/Trip.zip"},
      {"", std::string(kChooseWhere)},
      {"   ", std::string(kChooseWhere)},
      {"Trip.zip", std::string(kChooseWhere)},
      {"./Trip.zip", std::string(kChooseWhere)},
      {"/", std::string(kChooseWhere)},
      {"///", std::string(kChooseWhere)},
      {d + "/..", std::string(kChooseWhere)},
      {d + "/gone/Trip.zip", std::string(kFolderGone)},
      {d + "/file/Trip.zip", std::string(kFolderGone)},
      {d + "/Backup.zip", std::string(kNotAFolder)},
      {d + "/Backup", std::string(kNotAFolder)},
  };
  for (const auto& c : cases) {
    // One column holds either the path or the failure sentence, so a case that succeeds where it
    // should fail shows up as a plain text difference. The brackets in the message make
    // surrounding white space visible.
    auto r = final_destination(c.in, *env);
    EXPECT_EQ(r.ok() ? r->string() : r.error(), c.out) << "[" << c.in << "]";
  }
}

// Adds short ways to start an export and to look inside the zip. A begin that succeeds only means
// that the export thread was launched; what became of the zip is known after finished().
class ExportJobTest : public testing::ExportFixture {
 protected:
  // Goes through the command by name with JSON arguments, so the argument names are tested along
  // with the job. The destination is passed on untouched, which lets a test send white space or a
  // relative path.
  Result<core::Json> begin_at(const json& scope, const std::string& destination, bool by_date = false) {
    return call("begin_export", {{"scope", scope}, {"destination", destination}, {"nameByDate", by_date}});
  }
  Result<core::Json> begin(std::vector<int64_t> ids, const std::string& name = "Trip.zip", bool by_date = false) {
    return begin_at(photos_scope(ids), (dest_ / name).string(), by_date);
  }
  // Two separate readers have to accept the archive. The first check does not stop the test, so
  // the entries are still returned and compared when unzip complains, with its output in the
  // message.
  json zip_view(const fs::path& zip) {
    std::string out;
    EXPECT_TRUE(testing::unzip_tests_ok(zip, &out)) << out;
    return testing::python_zip(zip, "--digests");
  }
  // Keeps the order in which the reader lists the entries, so comparisons with this also check the
  // order in which the photos went into the zip.
  std::vector<std::string> names(const json& z) {
    std::vector<std::string> out;
    for (const auto& e : z["entries"]) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(ExportJobTest, TheIdleRecord) {
  auto r = call("get_export_progress");
  ASSERT_TRUE(r.ok());
  // Compared as text rather than field by field, so a renamed, added or missing key fails too, as
  // does a null that turns into 0 or an empty string.
  EXPECT_EQ(r->dump(), R"({"status":"idle","name":"","destination":null,"total":0,"completed":0,"bytes":0,)"
                       R"("totalBytes":0,"size":null,"skipped":[],"error":null})");
}

TEST_F(ExportJobTest, WritesEveryPhotoIntoTheZip) {
  int64_t f = folder("photos");
  // Larger than two copy buffers of 1 MiB, so this photo takes several reads and its checksum has
  // to be carried across them.
  std::string big = testing::random_bytes(2 * 1024 * 1024 + 123, 1);
  int64_t a = photo(f, "IMG_0001.JPG", big, "2023-01-01");
  // The next photos collide on purpose: this name differs from the first only in case, and the
  // third repeats the first exactly, from another subfolder. The fourth carries a file name that
  // would climb out of the folder the zip is unpacked into, while its file lies at an ordinary
  // path.
  int64_t b = photo(f, "img_0001.jpg", "second", "2023-01-02", std::nullopt, std::nullopt, "complete", true, "sub/img_0001.jpg");
  int64_t c = photo(f, "IMG_0001.JPG", "third", "2023-01-03", std::nullopt, std::nullopt, "complete", true, "x/IMG_0001.JPG");
  int64_t d = photo(f, "../../evil.jpg", "evil", "2023-01-04", std::nullopt, std::nullopt, "complete", true, "evil.jpg");
  ::utimensat(AT_FDCWD, path_of(a).c_str(), std::array<timespec, 2>{{{1689358925, 0}, {1689358925, 0}}}.data(), 0);

  // The ids are handed over in reverse, yet the archive is expected in date order, a to d. The
  // white space around the destination and the missing extension are dealt with by
  // final_destination.
  auto r = begin_at(photos_scope({d, c, b, a}), "  " + (dest_ / "Trip").string() + " \t");
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path zip = dest_ / "Trip.zip";
  // The reply is the record as it stood at the start, with nothing completed, even if the thread
  // has moved on by now. The total is the big photo plus 6, 5 and 4 bytes for "second", "third"
  // and "evil". The expected text is parsed and dumped again so that both sides are formatted
  // alike.
  EXPECT_EQ(r->dump(), core::Json::parse(R"({"status":"running","name":"Trip.zip","destination":")" + zip.string() +
                                   R"(","total":4,"completed":0,"bytes":0,"totalBytes":)" +
                                   std::to_string(big.size() + 6 + 5 + 4) +
                                   R"(,"size":null,"skipped":[],"error":null})")
                           .dump());
  // The comparison above would still hold if the JSON type sorted its keys, since both sides would
  // be sorted the same way. Sorted keys would put "bytes" first, so finding "status" there shows
  // that the order of insertion is kept.
  EXPECT_EQ(r->dump().substr(0, 11), R"({"status":")");
  auto end = finished();
  EXPECT_EQ(end["status"], "complete") << end.dump();
  EXPECT_EQ(end["completed"], 4);
  EXPECT_EQ(end["bytes"], big.size() + 15);
  EXPECT_EQ(end["size"], fs::file_size(zip));
  EXPECT_TRUE(end["error"].is_null());
  EXPECT_EQ(listing(dest_), std::vector<std::string>{"Trip.zip"});
  auto progress = call("get_export_progress");
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress->dump(), end.dump());

  auto z = zip_view(zip);
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["testzip"].is_null());
  // Numbers are given without regard to case, so the names stay apart on a file system that
  // ignores it: the second photo becomes "img_0001 2.jpg" and the third goes on with 3. The
  // slashes of the fourth name become underscores, which leaves a single harmless file name
  // component.
  EXPECT_EQ(names(z), (std::vector<std::string>{"IMG_0001.JPG", "img_0001 2.jpg", "IMG_0001 3.JPG", ".._.._evil.jpg"}));
  EXPECT_EQ(z["entries"][0]["size"], big.size());
  // The first byte, 01, says that a modification time follows. The other four are the seconds with
  // the lowest byte first: 4d 92 b1 64 reads as 0x64b1924d, which is 1689358925.
  EXPECT_EQ(z["entries"][0]["local_extra"][0]["data"], "014d92b164");  // 1689358925
  // A regular file with permissions rw-r--r--, in the octal form of a Unix mode.
  EXPECT_EQ(z["entries"][0]["mode"], 0100644);

  // Unpacked, everything lands inside the folder it is unpacked into.
  fs::path out = temp_.path() / "unpacked";
  auto u = testing::run_command("unzip -q " + testing::quoted(zip) + " -d " + testing::quoted(out));
  ASSERT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(listing(out), (std::vector<std::string>{".._.._evil.jpg", "IMG_0001 3.JPG", "IMG_0001.JPG", "img_0001 2.jpg"}));
  EXPECT_EQ(testing::read_file(out / "IMG_0001.JPG"), big);
  EXPECT_EQ(testing::read_file(out / "IMG_0001 3.JPG"), "third");
  struct stat st {};
  ASSERT_EQ(::stat((out / "IMG_0001.JPG").c_str(), &st), 0);
  // The time is an odd number of seconds on purpose. The DOS time of a zip entry counts in steps
  // of two seconds and could not give it back exactly, so a match shows that unzip used the
  // extended timestamp.
  EXPECT_EQ(st.st_mtime, 1689358925);
  EXPECT_FALSE(state().busy->load());
}

TEST_F(ExportJobTest, EveryKindOfScope) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "beach.jpg", "a", "2023-01-01");
  int64_t b = photo(f, "city.jpg", "b", "2023-01-02");
  auto [anna, album] = with_db([&](catalog::Database& db) {
    int64_t p = testing::library::person(db);
    // Only the city photo gets the person's face, while the album holds both photos, so the person
    // scope and the album scope must give different lists.
    testing::library::face(db, b, p);
    int64_t al = testing::library::album(db, "Trip");
    testing::library::album_photo(db, al, a);
    testing::library::album_photo(db, al, b);
    return std::pair{p, al};
  });
  struct Case {
    json scope;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{{"type", "person"}, {"personId", anna}}, {"city.jpg"}},
      {{{"type", "album"}, {"albumId", album}}, {"beach.jpg", "city.jpg"}},
      {{{"type", "filter"}, {"filter", {{"text", "beach"}}}}, {"beach.jpg"}},
      {photos_scope({b, a}), {"beach.jpg", "city.jpg"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each scope writes to its own file, so a case cannot pass by looking at the zip of the one
    // before.
    fs::path zip = dest_ / ("scope" + std::to_string(n++) + ".zip");
    auto r = begin_at(c.scope, zip.string());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(finished()["status"], "complete");
    EXPECT_EQ(names(zip_view(zip)), c.names) << c.scope.dump();
  }
}

TEST_F(ExportJobTest, NamesByCaptureTime) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "IMG_0001.HEIC", "a", "2023-07-14T18:22:05", std::string("2023-07-14T18:22:05"));
  // The fraction of a second is dropped from the name, so 18:22:05.7 collides with the first
  // photo's 18:22:05 and gets the number 2. The third photo has a date without a time and is named
  // by the date alone; the fourth has no capture time and keeps its file name.
  int64_t b = photo(f, "IMG_0002.HEIC", "b", "2023-07-14T18:22:06", std::string("2023-07-14T18:22:05.7"));
  int64_t c = photo(f, "IMG_0003.HEIC", "c", "2023-07-15", std::string("2023-07-15"));
  int64_t d = photo(f, "IMG_0004.HEIC", "d");
  ASSERT_TRUE(begin({a, b, c, d}, "dates.zip", true).ok());
  ASSERT_EQ(finished()["status"], "complete");
  auto z = zip_view(dest_ / "dates.zip");
  EXPECT_EQ(names(z), (std::vector<std::string>{"2023-07-14 18.22.05.HEIC", "2023-07-14 18.22.05 2.HEIC",
                                                "2023-07-15.HEIC", "IMG_0004.HEIC"}));
}

TEST_F(ExportJobTest, OfflineAndUnreadablePhotosAreListedAndTheZipGoesOn) {
  int64_t local = folder("local");
  int64_t drive = folder("media/Drive", "Trip Drive", false);
  int64_t a = photo(local, "a.jpg", "aaaa", "1");
  int64_t b = photo(drive, "b.jpg", "bb", "2", std::nullopt, std::nullopt, "complete", false);
  int64_t c = photo(local, "c.jpg", "cc", "3");
  int64_t d = photo(local, "d.jpg", "dddd", "4");
  fs::remove(path_of(c));  // deleted after the scan

  auto r = begin({a, b, c, d});
  ASSERT_TRUE(r.ok()) << r.error();
  // The offline photo is left out of the total from the start. The deleted one still counts, since
  // nothing has tried to open it yet: three photos with catalogued sizes of 4 + 2 + 4 = 10 bytes.
  EXPECT_EQ(r->at("total"), 3);
  EXPECT_EQ(r->at("totalBytes"), 10);
  ASSERT_EQ(r->at("skipped").size(), 1u);
  EXPECT_EQ(r->at("skipped")[0].dump(),
            core::Json({{"fileName", "b.jpg"}, {"path", path_of(b)}, {"reason", "offline"}, {"volumeLabel", "Trip Drive"},
                  {"detail", nullptr}})
                .dump());
  auto end = finished();
  ASSERT_EQ(end["status"], "complete") << end.dump();
  // The order is fixed: offline photos enter the record before the thread starts, and report()
  // appends the unreadable ones when the export completes.
  ASSERT_EQ(end["skipped"].size(), 2u);
  EXPECT_EQ(end["skipped"][0]["reason"], "offline");
  EXPECT_EQ(end["skipped"][1].dump(),
            core::Json({{"fileName", "c.jpg"}, {"path", path_of(c)}, {"reason", "unreadable"}, {"volumeLabel", nullptr},
                  {"detail", "No such file or directory"}})
                .dump());
  // Counts the photos dealt with, not the photos written, so the unreadable one is included and
  // the count still reaches the total.
  EXPECT_EQ(end["completed"], 3);
  EXPECT_EQ(names(zip_view(dest_ / "Trip.zip")), (std::vector<std::string>{"a.jpg", "d.jpg"}));
}

TEST_F(ExportJobTest, APhotoReplacedByANamedPipeIsSkippedAtOnce) {
  int64_t local = folder("local");
  int64_t a = photo(local, "a.jpg", "aaaa", "1");
  int64_t c = photo(local, "c.jpg", "cc", "2");
  fs::remove(path_of(c));
  // Opening a named pipe for reading normally blocks until somebody opens it for writing. An
  // export that opened it that way would hang here with the busy flag held, instead of skipping
  // the photo.
  testing::make_pipe(path_of(c));

  ASSERT_TRUE(begin({a, c}).ok());
  auto end = testing::without_waiting_on(path_of(c), [&] { return finished(); });
  ASSERT_EQ(end["status"], "complete") << end.dump();
  ASSERT_EQ(end["skipped"].size(), 1u);
  EXPECT_EQ(end["skipped"][0].dump(),
            core::Json({{"fileName", "c.jpg"}, {"path", path_of(c)}, {"reason", "unreadable"}, {"volumeLabel", nullptr},
                        {"detail", "Not a regular file"}})
                .dump());
  EXPECT_EQ(names(zip_view(dest_ / "Trip.zip")), (std::vector<std::string>{"a.jpg"}));
}

TEST_F(ExportJobTest, AReadFailingHalfWayAbandonsThatEntryOnly) {
  int64_t f = folder("photos");
  std::string big = testing::random_bytes(3 * 1024 * 1024, 2);
  int64_t a = photo(f, "a.jpg", "first", "1");
  int64_t b = photo(f, "b.jpg", big, "2");
  int64_t c = photo(f, "c.jpg", "third", "3");
  // The fault sits in the middle of the second 1 MiB buffer, so part of the entry has already been
  // handed to the zip writer when the read fails and has to be taken back.
  env_->fail_read(path_of(b), 1536 * 1024, EIO);
  env_->interrupt_reads(path_of(c), 2);  // interrupted reads are repeated
  ASSERT_TRUE(begin({a, b, c}).ok());
  auto end = finished();
  ASSERT_EQ(end["status"], "complete") << end.dump();
  ASSERT_EQ(end["skipped"].size(), 1u);
  EXPECT_EQ(end["skipped"][0]["fileName"], "b.jpg");
  EXPECT_EQ(end["skipped"][0]["detail"], "Input/output error");
  EXPECT_EQ(end["bytes"], 5 + 1536 * 1024 + 5);  // the abandoned bytes count too
  auto z = zip_view(dest_ / "Trip.zip");
  EXPECT_EQ(names(z), (std::vector<std::string>{"a.jpg", "c.jpg"}));
  // The two remaining photos hold 5 bytes each. A file this small shows that the 1.5 MiB of the
  // abandoned entry were given back and did not stay as a gap in the archive.
  EXPECT_LT(fs::file_size(dest_ / "Trip.zip"), 1000u);
}

TEST_F(ExportJobTest, NothingReadableMakesNoZip) {
  int64_t local = folder("local");
  int64_t drive = folder("media/Drive", "Drive", false);
  int64_t a = photo(local, "a.jpg", "a", "1");
  int64_t b = photo(drive, "b.jpg", "b", "2", std::nullopt, std::nullopt, "complete", false);
  env_->set_status_error(path_of(a), EACCES);
  std::ofstream(dest_ / "Trip.zip") << "an older zip";
  ASSERT_TRUE(begin({a, b}).ok());
  auto end = finished();
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], "None of the photos could be read, so no zip was made");
  // Only the offline photo, known since the start, is listed. A failed outcome carries its
  // sentence but no skipped photos, so the one that could not be read does not appear.
  ASSERT_EQ(end["skipped"].size(), 1u);
  EXPECT_EQ(end["skipped"][0]["reason"], "offline");
  EXPECT_TRUE(end["size"].is_null());
  EXPECT_EQ(listing(dest_), std::vector<std::string>{"Trip.zip"});
  EXPECT_EQ(testing::read_file(dest_ / "Trip.zip"), "an older zip");
  auto reveal = call("reveal_export");
  ASSERT_FALSE(reveal.ok());
  EXPECT_EQ(reveal.error(), "There is no finished zip to show");
}

TEST_F(ExportJobTest, RefusalsLeaveTheRecordAndTheFlag) {
  int64_t local = folder("local");
  int64_t drive = folder("media/Drive", "Drive", false);
  int64_t a = photo(drive, "a.jpg", "a", "1", std::nullopt, std::nullopt, "complete", false);
  int64_t b = photo(local, "b.jpg", "b", "2");
  struct Case {
    json scope;
    std::string destination;
    std::string error;
  };
  // Each case is refused at a different check or for a different reason. An id that is not in the
  // catalog resolves to no photos and gets its own sentence, apart from photos that exist on a
  // source that is not connected.
  const std::vector<Case> cases = {
      {photos_scope({a}), (dest_ / "x.zip").string(), "None of these photos are on a connected source"},
      {photos_scope({}), (dest_ / "x.zip").string(), "Choose at least one photo"},
      {photos_scope({777}), (dest_ / "x.zip").string(), "There are no photos to export"},
      {photos_scope({b}), "", "Choose where to save the zip"},
      {photos_scope({b}), "relative/x.zip", "Choose where to save the zip"},
      {photos_scope({b}), (dest_ / "gone" / "x.zip").string(), "The folder chosen for the zip is not there anymore"},
  };
  for (const auto& c : cases) {
    auto r = call("begin_export", {{"scope", c.scope}, {"destination", c.destination}, {"nameByDate", false}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Begin_export claims the flag before it checks anything, so every refusal here has to give it
    // back on the way out; a flag left set would block the next case.
    EXPECT_FALSE(state().busy->load());
  }
  // The record is replaced and the first event sent only after the last check has passed, so
  // refused requests leave the record idle.
  EXPECT_TRUE(events().named("export-progress").empty());
  EXPECT_EQ(call("get_export_progress")->at("status"), "idle");
  EXPECT_TRUE(listing(dest_).empty());
}

TEST_F(ExportJobTest, NotEnoughFreeSpace) {
  int64_t f = folder("photos");
  // The catalogued size is 999,999 although the file holds one byte. The space check goes by the
  // catalog and does not look at the file.
  int64_t a = photo(f, "abcd.jpg", "x", "1", std::nullopt, 999999);
  env_->set_free_space(500);
  auto r = begin({a});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "There is not enough free space there. The zip needs 1.0 MB and 500 bytes is free.");
  EXPECT_FALSE(state().busy->load());
  // Exactly enough is enough: 999,999 + 2 x 8 + 158 + 128.
  env_->set_free_space(1000301);
  ASSERT_TRUE(begin({a}).ok());
  EXPECT_EQ(finished()["status"], "complete");
  // Statistics that cannot be read skip the check.
  env_->set_free_space(std::nullopt, EIO);
  ASSERT_TRUE(begin({a}, "again.zip").ok());
  EXPECT_EQ(finished()["status"], "complete");
}

TEST_F(ExportJobTest, ADiskThatFillsUpFailsWithoutLeavingAnything) {
  int64_t f = folder("photos");
  // The catalog still knows the small sizes of before, so the free-space check passes.
  int64_t a = photo(f, "a.jpg", testing::random_bytes(300000, 3), "1", std::nullopt, 10);
  int64_t b = photo(f, "b.jpg", testing::random_bytes(300000, 4), "2", std::nullopt, 10);
  // Room for the first photo but not for both: 300,000 of 400,000 bytes are used up before the
  // second begins. Random bytes do not compress, so the zip cannot slip under the limit.
  env_->limit_disk(400000);
  ASSERT_TRUE(begin({a, b}).ok());
  auto end = finished();
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], "Could not write the zip: No space left on device");
  EXPECT_TRUE(listing(dest_).empty());
}

// The same on a real, small file system, when this test may mount one.
TEST_F(ExportJobTest, ADiskThatFillsUpForReal) {
  fs::path small = temp_.path() / "small";
  fs::create_directories(small);
  // Mounting needs privileges that an ordinary test run lacks, hence the skip. The size gives
  // 262,144 bytes, enough for one photo of 200,000 but not for two.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // A destructor does the unmounting so that it also happens when an assertion returns early. The
  // detaching form works even while something still uses the mount, and it runs before the
  // fixture's temporary folder goes.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", testing::random_bytes(200000, 5), "1", std::nullopt, 1000);
  int64_t b = photo(f, "b.jpg", testing::random_bytes(200000, 6), "2", std::nullopt, 1000);
  ASSERT_TRUE(begin_at(photos_scope({a, b}), (small / "Trip.zip").string()).ok());
  auto end = finished();
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], "Could not write the zip: No space left on device");
  EXPECT_TRUE(listing(small).empty());
}

TEST_F(ExportJobTest, AFileOfTheUserWithTheWorkingNameIsLeftAlone) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "a", "1");
  std::ofstream(dest_ / "Trip.zip.partial") << "mine";
  ASSERT_TRUE(begin({a}).ok());
  EXPECT_EQ(finished()["status"], "complete");
  EXPECT_EQ(testing::read_file(dest_ / "Trip.zip.partial"), "mine");
  EXPECT_EQ(listing(dest_), (std::vector<std::string>{"Trip.zip", "Trip.zip.partial"}));
  // The first name was taken, so creating it failed with "file exists" and the job moved on to
  // number 2. A job that opened the existing file instead would have emptied it.
  EXPECT_EQ(env_->created().back(), (dest_ / "Trip.zip.2.partial").string());
  EXPECT_EQ(names(zip_view(dest_ / "Trip.zip")), std::vector<std::string>{"a.jpg"});
}

TEST_F(ExportJobTest, AnExistingZipIsReplacedOnlyWhenTheNewOneIsComplete) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", testing::random_bytes(100, 7), "1");
  std::ofstream(dest_ / "Trip.zip") << "old";
  std::promise<void> reading;
  std::promise<void> go_on;
  auto go = go_on.get_future().share();
  // The hook runs for every read, but a promise can be set only once; a second set_value would
  // throw on the reading thread.
  std::atomic<bool> once{false};
  env_->on_read([&](const std::string&, uint64_t) {
    if (!once.exchange(true)) {
      reading.set_value();
      // Holds the export in its first read until the test lets go, so the checks below see the
      // moment when the working file exists and the old zip is still in place.
      go.wait();
    }
  });
  ASSERT_TRUE(begin({a}).ok());
  reading.get_future().wait();
  EXPECT_EQ(testing::read_file(dest_ / "Trip.zip"), "old");
  EXPECT_TRUE(fs::exists(dest_ / "Trip.zip.partial"));
  go_on.set_value();
  EXPECT_EQ(finished()["status"], "complete");
  EXPECT_EQ(listing(dest_), std::vector<std::string>{"Trip.zip"});
  EXPECT_EQ(names(zip_view(dest_ / "Trip.zip")), std::vector<std::string>{"a.jpg"});
}

TEST_F(ExportJobTest, AFailedRenameLeavesNoWorkingFile) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "a", "1");
  // The rename is the last step, after the archive has been written, synced and closed. Its
  // failure has to remove a finished file just as an earlier failure removes a half-written one.
  env_->fail_rename(EXDEV);
  ASSERT_TRUE(begin({a}).ok());
  auto end = finished();
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], "Could not write the zip: Invalid cross-device link");
  EXPECT_TRUE(listing(dest_).empty());
}

// The catalog's record of the working file: there before the file is made,
// with the file's identity before the first byte of the zip is written, and
// gone once the file became the zip or was deleted.
TEST_F(ExportJobTest, TheWorkingFileIsRecordedBeforeItIsMadeAndForgottenWhenItEnds) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", testing::random_bytes(100, 12), "1");
  auto records = [&] {
    return with_db([](catalog::Database& db) {
      return testing::rows(db, "SELECT path, device, inode FROM export_working_files ORDER BY path");
    });
  };
  std::vector<std::vector<std::string>> at_create, at_read;
  util::env::FileStatus working;
  // At this point the name is recorded but the file's identity is not, which is why device and
  // inode are expected as NULL. By the first read both have been filled in.
  env_->on_create([&](const std::string&) { at_create = records(); });
  env_->on_read([&](const std::string&, uint64_t offset) {
    if (offset == 0) {
      at_read = records();
      // Status returns an error code, so false means success. The plain environment is asked, to
      // get the device and inode straight from the file system.
      EXPECT_FALSE(util::env::default_env()->status(dest_ / "Trip.zip.partial", working));
    }
  });
  ASSERT_TRUE(begin({a}).ok());
  EXPECT_EQ(finished()["status"], "complete");
  const std::string partial = (dest_ / "Trip.zip.partial").string();
  EXPECT_EQ(at_create, (std::vector<std::vector<std::string>>{{partial, "NULL", "NULL"}}));
  EXPECT_EQ(at_read, (std::vector<std::vector<std::string>>{
                         {partial, std::to_string(static_cast<int64_t>(working.device)),
                          std::to_string(static_cast<int64_t>(working.inode))}}));
  EXPECT_TRUE(records().empty());

  // Stopped, failed, or passed over for a file of the user's: no record stays.
  env_->on_create(nullptr);
  // The cancel flag is looked at after each read, so a stop asked for inside the only data read of
  // this small photo still ends the export before it completes.
  env_->on_read([&](const std::string&, uint64_t) { EXPECT_TRUE(call("stop_operation").ok()); });
  ASSERT_TRUE(begin({a}, "stopped.zip").ok());
  EXPECT_EQ(finished()["status"], "stopped");
  env_->on_read(nullptr);
  env_->fail_rename(EXDEV);
  // With this file in the way the job first records the plain name, gives it up and records the
  // numbered one, and then the rename fails. Both records have to be gone afterwards.
  std::ofstream(dest_ / "failed.zip.partial") << "mine";
  ASSERT_TRUE(begin({a}, "failed.zip").ok());
  EXPECT_EQ(finished()["status"], "failed");
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(listing(dest_), (std::vector<std::string>{"Trip.zip", "failed.zip.partial"}));
}

TEST_F(ExportJobTest, AWorkingFileOnADriveThatWentAwayIsDeletedByTheNextExportOnceItIsBack) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", testing::random_bytes(3 << 20, 13), "1");
  const fs::path away = dest_.native() + ".away";
  env_->on_read([&](const std::string&, uint64_t offset) {
    // The photo is read in 1 MiB steps, so this is its third read, well after the working file was
    // made. Renaming the folder stands in for the drive going away: the open file stays usable,
    // but its path no longer leads to it, so the deletion after the stop fails and the record
    // stays.
    if (offset == 2 << 20) {
      fs::rename(dest_, away);
      EXPECT_TRUE(call("stop_operation").ok());
    }
  });
  ASSERT_TRUE(begin({a}).ok());
  EXPECT_EQ(finished()["status"], "stopped");
  // Without this the hook would move the folder away again during the second export.
  env_->on_read(nullptr);
  EXPECT_EQ(listing(away), std::vector<std::string>{"Trip.zip.partial"});
  EXPECT_EQ(q("SELECT count(*) FROM export_working_files"), "1");

  // Back where it was: the next export deletes the leftover, whatever name
  // it takes for its own working file meanwhile.
  fs::rename(away, dest_);
  ASSERT_TRUE(begin({a}).ok());
  EXPECT_EQ(finished()["status"], "complete");
  // Leftovers are removed separately from the export, so a finished export does not mean that the
  // removal is done. Looking at the folder without waiting would make the test depend on timing.
  ASSERT_TRUE(app().state<LeftoverRemoval>()->wait_idle(30s));
  EXPECT_EQ(listing(dest_), std::vector<std::string>{"Trip.zip"});
  EXPECT_EQ(q("SELECT count(*) FROM export_working_files"), "0");
}

TEST_F(ExportJobTest, StopDuringTheCopy) {
  int64_t local = folder("local");
  int64_t drive = folder("media/Drive", "Drive", false);
  int64_t a = photo(local, "a.jpg", testing::random_bytes(1536 * 1024, 8), "1");
  int64_t b = photo(local, "b.jpg", testing::random_bytes(3 * 1024 * 1024, 9), "2");
  int64_t c = photo(drive, "c.jpg", "c", "3", std::nullopt, std::nullopt, "complete", false);
  const std::string stop_in = path_of(b);
  // The clock stands still, so no report comes in the middle of b however
  // slowly the machine runs: the last one is the one after a.
  env_->use_manual_clock();
  env_->on_read([&](const std::string& path, uint64_t offset) {
    // The reader may be several buffers ahead of the writer when this runs. The flag travels with
    // the read it was seen after, so the first photo is still finished and reported before the
    // stop takes effect in the second.
    if (path == stop_in && offset >= 1024 * 1024) {
      EXPECT_TRUE(call("stop_operation").ok());
    }
  });
  ASSERT_TRUE(begin({a, b, c}).ok());
  auto end = finished();
  EXPECT_EQ(end["status"], "stopped");
  EXPECT_EQ(end["completed"], 1);
  // Stopping changes only the status. The part of the second photo already copied was never
  // reported and so does not show up in the bytes.
  EXPECT_EQ(end["bytes"], 1536 * 1024);  // as last reported, after the first photo
  ASSERT_EQ(end["skipped"].size(), 1u);
  EXPECT_EQ(end["skipped"][0]["reason"], "offline");
  EXPECT_TRUE(end["error"].is_null());
  EXPECT_TRUE(listing(dest_).empty());
  EXPECT_FALSE(call("reveal_export").ok());
  // The cancel flag is reset by the next export.
  env_->on_read(nullptr);
  ASSERT_TRUE(begin({a}).ok());
  EXPECT_EQ(finished()["status"], "complete");
}

TEST_F(ExportJobTest, OneExportAtATime) {
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "a", "1");
  state().busy->store(true);  // a scan runs
  auto r = begin({a});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Wait for the current scan, face index, or export to finish");
  // The refused export must not clear a flag that it did not set, or a third job could start
  // beside the scan.
  EXPECT_TRUE(state().busy->load());
  state().busy->store(false);

  std::promise<void> reading;
  std::promise<void> go_on;
  auto go = go_on.get_future().share();
  std::atomic<bool> once{false};
  env_->on_read([&](const std::string&, uint64_t) {
    if (!once.exchange(true)) {
      reading.set_value();
      go.wait();
    }
  });
  ASSERT_TRUE(begin({a}).ok());
  reading.get_future().wait();
  r = begin({a}, "second.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Wait for the current scan, face index, or export to finish");
  // The second request fails at the claim, before the progress record is touched, so the record
  // still describes the running export.
  EXPECT_EQ(call("get_export_progress")->at("name"), "Trip.zip");
  go_on.set_value();
  EXPECT_EQ(finished()["status"], "complete");
  EXPECT_EQ(listing(dest_), std::vector<std::string>{"Trip.zip"});
}

// With a clock that moves 60 ms for every read, a photo read in six reads
// reports once half-way (after 180 ms) and once at its end; the next photo's
// first read comes 240 ms after that report and reports again.
TEST_F(ExportJobTest, ProgressAtMostEvery150Milliseconds) {
  env_->use_manual_clock();
  env_->advance_per_read(60ms);
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", testing::random_bytes(5 * 1024 * 1024, 10), "1");
  int64_t b = photo(f, "b.jpg", "b", "2");
  ASSERT_TRUE(begin({a, b}).ok());
  ASSERT_EQ(finished()["status"], "complete");
  std::vector<std::pair<int64_t, int64_t>> seen;
  for (const auto& e : events().named("export-progress"))
    seen.emplace_back(e.payload["completed"].get<int64_t>(), e.payload["bytes"].get<int64_t>());
  const int64_t mib = 1024 * 1024;
  // The first pair is the start. Reads at 60, 120 and 180 ms bring the first throttled report,
  // with 3 MiB. Those at 240 and 300 ms fall inside the interval, and the end of the file at 360
  // ms reports the photo as done. That report does not restart the interval, so the read at 420
  // ms, 240 ms after the throttled one, reports again. The last two pairs are equal: one for the
  // second photo, one for the end.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{
                      {0, 0}, {0, 3 * mib}, {1, 5 * mib}, {1, 5 * mib + 1}, {2, 5 * mib + 1}, {2, 5 * mib + 1}}));
}

// A zip larger than the write-behind step goes to the disk while it is
// written; a write error that only the disk's writing reports fails the export.
TEST_F(ExportJobTest, TheZipGoesToTheDiskWhileItIsWritten) {
  int64_t f = folder("photos");
  // Random bytes do not compress, so the zip stays far above the 8 MiB step. With a smaller
  // archive nothing would be sent to the disk early and the fault set below would not be met.
  const std::string big = testing::random_bytes(20 * 1024 * 1024, 13);
  int64_t a = photo(f, "a.jpg", big, "1");
  ASSERT_TRUE(begin({a}).ok());
  ASSERT_EQ(finished()["status"], "complete");
  EXPECT_EQ(env_->written_back(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, kWriteBehind}}));
  auto z = zip_view(dest_ / "Trip.zip");
  ASSERT_EQ(z["count"], 1);
  EXPECT_EQ(z["entries"][0]["size"], big.size());

  env_->fail_writeback(0, EIO);
  ASSERT_TRUE(begin({a}, "Again.zip").ok());
  auto end = finished();
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], "Could not write the zip: Input/output error");
  // The working file of the failed export is gone, and the zip of the first export, in the same
  // folder, is untouched.
  EXPECT_EQ(listing(dest_), std::vector<std::string>{"Trip.zip"});
}

TEST_F(ExportJobTest, RevealNeedsAFinishedZipWhereItWasSaved) {
  auto r = call("reveal_export");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "There is no finished zip to show");
  int64_t f = folder("photos");
  int64_t a = photo(f, "a.jpg", "a", "1");
  ASSERT_TRUE(begin({a}).ok());
  ASSERT_EQ(finished()["status"], "complete");
  // The record still says complete after this, so the refusal has to come from looking at the
  // disk.
  fs::rename(dest_ / "Trip.zip", dest_ / "Moved.zip");
  r = call("reveal_export");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The zip is no longer where it was saved");
  // A folder under the zip's name exists, so asking whether the path exists is not enough; only a
  // regular file counts as the zip.
  fs::create_directories(dest_ / "Trip.zip");
  r = call("reveal_export");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The zip is no longer where it was saved");
}

// A sparse original past 4 GiB goes in with the large-file option. It writes
// 4 GiB, so it runs only when asked for (KAVRO_LARGE_TESTS=1).
TEST_F(ExportJobTest, AnOriginalPast4GiB) {
  if (!std::getenv("KAVRO_LARGE_TESTS")) GTEST_SKIP() << "set KAVRO_LARGE_TESTS=1 to write a 4 GiB zip";
  int64_t f = folder("photos");
  int64_t small = photo(f, "a.jpg", "small one", "1");
  // The photo is made empty with a catalogued size of 4 GiB + 10, and the next line stretches the
  // file to match. The stretched part takes no disk space and reads as zeros.
  int64_t big = photo(f, "big.jpg", "", "2", std::nullopt, (int64_t{4} << 30) + 10);
  fs::resize_file(path_of(big), (uint64_t{4} << 30) + 10);
  int64_t after = photo(f, "z.jpg", "after the big one", "3");
  ASSERT_TRUE(begin({small, big, after}).ok());
  ASSERT_EQ(finished(std::chrono::seconds(600))["status"], "complete");
  const fs::path zip = dest_ / "Trip.zip";
  std::string out;
  EXPECT_TRUE(testing::unzip_tests_ok(zip, &out)) << out;
  auto z = testing::python_zip(zip);
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["testzip"].is_null());
  EXPECT_EQ(z["entries"][1]["size"], (uint64_t{4} << 30) + 10);
  // Id 1 is the Zip64 extra field, which holds sizes that do not fit the 32-bit fields of the
  // header. It is there because the size is not below 0xFFFFFFFF, the point from which the
  // large-file option is set.
  EXPECT_EQ(z["entries"][1]["local_extra"][0]["id"], 1);
  // This entry begins past 4 GiB in the archive, so a reader finds it only if its offset was
  // stored in 64 bits as well.
  EXPECT_EQ(z["entries"][2]["name"], "z.jpg");
  auto info = testing::zipinfo(zip);
  EXPECT_EQ(info.status, 0) << info.out;
  fs::remove(zip);
}

}  // namespace
}  // namespace kavro::exporting
