/*
 * Runs the report command through the app with a fake environment and host, and compares the
 * resulting lines with exact texts. Folder and photo rows are written straight into the catalog,
 * so a test can name folders that do not exist or have progress that no scan made. The clock
 * stands still unless a test moves it, which makes every elapsed time 0 ms and lets the deadline
 * pass without real waiting. The last test leaves the app aside and checks the choice of the
 * clipboard tool alone.
 */
#include "diagnostics/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "describe/model.h"
#include "indexing/state.h"
#include "support/describe_models.h"
#include "support/catalog_fixture.h"
#include "support/fake_env.h"
#include "support/photos.h"

namespace kavro::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Host with a fixed system, chosen variables, staged read failures and a
// clipboard tool that can be swapped.
class FakeHost : public Host {
 public:
  // No value removes the variable, which is different from setting it to an empty text.
  void set_var(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    if (value)
      vars_[name] = *value;
    else
      vars_.erase(name);
  }
  // The failure applies to exactly this path; other files are still read for real.
  void fail_read(const fs::path& p, int error) {
    std::lock_guard lock(mutex_);
    read_errors_[p.native()] = error;
  }
  void set_tool(std::optional<std::vector<std::string>> tool) {
    std::lock_guard lock(mutex_);
    tool_ = std::move(tool);
  }
  // Lets a test prove that the tool was not even looked for, which the "copied" flag alone cannot
  // show.
  int clipboard_asks() {
    std::lock_guard lock(mutex_);
    return clipboard_asks_;
  }

  std::optional<std::string> env_var(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = vars_.find(name);
    return it == vars_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> os_release() override {
    // Goes through the real os-release parsing and shows up as "Debian GNU/Linux 12" in the
    // report's second line.
    return "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
  }
  std::optional<std::string> kernel_release() override { return "6.1.0-test"; }
  std::error_code read_once(const fs::path& path, size_t limit, size_t& got) override {
    {
      // Held for the lookup only. The real read below runs without the lock, so one folder's read
      // does not hold up another test thread that uses this host.
      std::lock_guard lock(mutex_);
      auto it = read_errors_.find(path.native());
      if (it != read_errors_.end()) return {it->second, std::system_category()};
    }
    return Host::read_once(path, limit, got);
  }
  std::optional<std::vector<std::string>> clipboard_command() override {
    std::lock_guard lock(mutex_);
    // Counts the question, whatever the answer, so a host without a tool is counted too.
    ++clipboard_asks_;
    return tool_;
  }

 private:
  // Guards the members below, because the folder tests call the host from threads of their own
  // while the test may be changing it.
  std::mutex mutex_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, int> read_errors_;
  std::optional<std::vector<std::string>> tool_;
  int clipboard_asks_ = 0;
};

// The line feed at the end of the text adds no empty last element, while empty lines between
// sections are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The lines under a heading, up to the next empty line.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
  auto lines = lines_of(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The whole line must match, so a heading with a different count is not found.
    if (lines[i] != heading) continue;
    for (size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j) out.push_back(lines[j]);
    return out;
  }
  // Records the failure and returns an empty list, so the caller goes on; one that indexes into
  // the result has to check its size or use at().
  ADD_FAILURE() << "no section " << heading << " in\n" << text;
  return out;
}

// A line in the form of Linux's mountinfo: mount point and mount options stand before the lone
// dash, file system type and source after it.
constexpr const char* kRootMount = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";
// The options shown are those before the dash; the last "rw", which follows the source, is left
// out.
constexpr const char* kRootShown = "   Filesystem: ext4, rw, relatime, mounted at / from /dev/sda2";

// Puts the fake environment and host into the app and offers short ways to fill the catalog, call
// the command and cut the report into sections. The temporary folder serves as HOME, so paths
// under it are expected with "~".
class DiagnosticReportTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    env_ = std::make_shared<testing::FakeEnv>();
    // With the clock standing still, the expected lines can say "0 ms" exactly.
    env_->use_manual_clock();
    env_->set_mount_table(kRootMount);
    app().manage<util::env::Env>(env_);
    host_ = std::make_shared<FakeHost>();
    host_->set_var("HOME", temp_.path().string());
    // Registered under the Host type, because that is how the command looks it up; the test keeps
    // the FakeHost pointer to change it later.
    app().manage<Host>(std::static_pointer_cast<Host>(host_));
  }
  void TearDown() override {
    // The environment is released before the base fixture takes down what it set up. The folder
    // tests are never joined, so one may still be at work when a test ends.
    env_->release();
    AppFixture::TearDown();
  }

  // Calls the command by its name with JSON arguments, so reading the arguments is tested along
  // with the report.
  Result<core::Json> ask(const std::vector<std::string>& errors = {}, bool copy = false) {
    return call("get_diagnostic_report", {{"recentErrors", errors}, {"copy", copy}});
  }
  // For tests that expect success. A failed command is recorded and gives an empty text, and since
  // no copy is asked for, "copied" has to be false.
  std::string report(const std::vector<std::string>& errors = {}) {
    auto r = ask(errors);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return "";
    EXPECT_EQ(r->at("copied"), false);
    return r->at("text").get<std::string>();
  }
  // A folder row as the library stores it (the folder need not exist).
  int64_t folder(const fs::path& path, const std::string& label = "This computer",
                 const std::string& availability = "unknown") {
    // The values are put between single quotes as they are, so no path or label may contain one.
    exec(fmt::format(
        "INSERT INTO folders(path,volume_label,availability,created_at) VALUES('{}','{}','{}','t')",
        path.string(), label, availability));
    // The row just inserted has the highest id, as nothing else adds folders meanwhile.
    return std::stoll(q("SELECT max(id) FROM folders"));
  }
  // Adds rows only and writes no files. The number has three digits, so p002 sorts before p010 and
  // the order by name is the order of insertion.
  void photos(int64_t folder_id, int n, const std::string& status = "complete",
              const std::string& prefix = "p") {
    for (int i = 0; i < n; ++i)
      exec(
          fmt::format("INSERT INTO photos(folder_id,path,file_name,status,created_at,updated_at) "
                      "VALUES({},'{}/{}{:03}.jpg','{}{:03}.jpg','{}','t','t')",
                      folder_id, q(fmt::format("SELECT path FROM folders WHERE id={}", folder_id)), prefix, i,
                      prefix, i, status));
  }
  fs::path dir(const std::string& rel) {
    // Does nothing when the folder is already there, so a loop may ask for the same one again.
    fs::create_directories(temp_ / rel);
    return temp_ / rel;
  }
  // The four lines of folder `n` (1-based) after its first line.
  std::vector<std::string> source(const std::string& text, int n) {
    auto s = section(text, "Sources");
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size(); ++i) {
      // The dot and space end the number, so "1. " does not match the line of folder 11.
      if (!s[i].starts_with(std::to_string(n) + ". ")) continue;
      out.push_back(s[i]);
      for (size_t j = i + 1; j < s.size() && s[j].starts_with("   "); ++j) out.push_back(s[j]);
    }
    return out;
  }
  // Asked from the catalog, so a new model version does not change the expected texts.
  std::string model_version() {
    return with_db([](catalog::Database& db) { return indexing::active_model_version(db).value(); });
  }

  std::shared_ptr<testing::FakeEnv> env_;
  std::shared_ptr<FakeHost> host_;
};

TEST_F(DiagnosticReportTest, EmptyLibraryReportLineByLine) {
  std::string text = report();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 2u);
  // The creation time comes from the real clock, so this line is matched by its form only. It is
  // then replaced by a fixed word, which lets the remaining lines be compared in one go.
  EXPECT_TRUE(std::regex_match(lines[1],
                               std::regex("Created \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2} UTC · Kavro 0\\.13\\.1 "
                                          "\\(release\\) · Debian GNU/Linux 12 \\(6\\.1\\.0-test\\) · "
                                          "(x86_64|aarch64)")))
      << lines[1];
  lines[1] = "<created>";
  std::vector<std::string> expected = {
      "Kavro diagnostic report",
      "<created>",
      "Contains folder paths and file names. No photos, faces, or names of people.",
      "Catalog: ~/data/catalog.sqlite",
      "",
      "Sources",
      "  None chosen yet.",
      "",
      "Photo scan",
      "   idle · 0 of 0 processed · 0 failed",
      "",
      "Faces",
      "   idle · 0 of 0 photos · 0 faces · 0 recurring groups · 0 failed",
      "   Model " + model_version() + " · detector 640",
      "",
      "Photo details",
      "   idle · 0 of 0 · 0 failed",
      "   Dates and places: 0 read, 0 waiting, 0 failed · Single/Group: 0 analyzed, 0 waiting, 0 failed",
      "   Search by description: model not downloaded",
      "",
      "Failed files (0)",
      "   None recorded.",
      "",
      "Errors in this window (0, oldest first)",
      "   None since Kavro opened.",
  };
  EXPECT_EQ(lines, expected);
  // Nothing was probed and nothing copied.
  EXPECT_EQ(host_->clipboard_asks(), 0);
}

TEST_F(DiagnosticReportTest, EveryFolderIsTestedNow) {
  fs::path ok = dir("ok");
  // 500 bytes are less than one full KB and show as "read 0 KB". Three entries are looked at: the
  // folder, "2024" and the photo.
  testing::write_file(ok / "2024" / "a.jpg", std::string(500, 'x'));
  fs::path big = dir("big");
  // Far larger than the read test's limit of 64 * 1024 bytes, so the report must say 64 KB and not
  // the file's size.
  testing::write_file(big / "big.jpg", std::string(10 * 1000 * 1000, 'x'));
  fs::path sample = dir("sample");
  fs::copy_file(testing::sample_photo_path(1), sample / "sample1.jpg");
  // Never created, so the probe finds it missing.
  fs::path gone = temp_ / "gone";
  fs::path denied = dir("denied");
  // EACCES has an availability word of its own, while EIO below comes out as the general
  // "unreadable".
  env_->set_status_error(denied, EACCES);
  fs::path broken = dir("broken");
  env_->set_status_error(broken, EIO);
  // A drive's mount point with nothing mounted on it.
  fs::path drive = "/media/kavro-test-user/Drive";
  // The folder and its parent report the same device number, which is how a mount point without
  // its drive looks.
  env_->set_status(drive, {.directory = true, .device = 7});
  env_->set_status(drive.parent_path(), {.directory = true, .device = 7});

  // The stored word feeds "Last known" and the probe feeds "Now"; the rows without a word keep
  // "unknown" although their folders answer.
  int64_t ok_id = folder(ok, "This computer", "available");
  photos(ok_id, 2);
  folder(big);
  folder(sample);
  folder(gone, "This computer", "missing");
  folder(denied);
  folder(broken);
  folder(drive, "Drive", "disconnected");

  std::string text = report();
  using V = std::vector<std::string>;
  EXPECT_EQ(source(text, 1),
            (V{"1. This computer — ~/ok", "   Last known: available · 2 photos in the catalog", kRootShown,
               "   Now: available, answered in 0 ms · 3 entries looked at",
               "   Read test: read 0 KB of 2024/a.jpg in 0 ms"}));
  EXPECT_EQ(source(text, 2),
            (V{"2. This computer — ~/big", "   Last known: unknown · 0 photos in the catalog", kRootShown,
               "   Now: available, answered in 0 ms · 2 entries looked at",
               "   Read test: read 64 KB of big.jpg in 0 ms"}));
  EXPECT_EQ(source(text, 3).at(4), "   Read test: read 64 KB of sample1.jpg in 0 ms");
  // A folder that is not available is not walked: no entries are counted and the read test is
  // skipped.
  EXPECT_EQ(source(text, 4),
            (V{"4. This computer — ~/gone", "   Last known: missing · 0 photos in the catalog", kRootShown,
               "   Now: missing, answered in 0 ms · 0 entries looked at", "   Read test: skipped"}));
  EXPECT_EQ(source(text, 5).at(3), "   Now: permissionDenied, answered in 0 ms · 0 entries looked at");
  EXPECT_EQ(source(text, 5).at(4), "   Read test: skipped");
  EXPECT_EQ(source(text, 6).at(3), "   Now: unreadable, answered in 0 ms · 0 entries looked at");
  EXPECT_EQ(source(text, 7),
            (V{"7. Drive — /media/kavro-test-user/Drive",
               "   Last known: disconnected · 0 photos in the catalog", kRootShown,
               "   Now: disconnected, answered in 0 ms · 0 entries looked at", "   Read test: skipped"}));
}

TEST_F(DiagnosticReportTest, TheWalkLooksAtTheFirstEntriesOnly) {
  // The folder itself counts as an entry, so three files give 4 and an empty folder gives 1.
  // "deep3" holds the folder, a, b and the photo, whose upper-case ending is accepted. In "deep4"
  // the folder, a, b and c make 4, and d.jpg would be on level 4, past kWalkDepth.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* read_test;
    int entries;
  } cases[] = {
      {"three", {"a.txt", "b.txt", "c.raw"}, "no photo found in the first 4 entries", 4},
      {"deep3", {"a/b/p.JPEG"}, "read 0 KB of a/b/p.JPEG in 0 ms", 4},
      // d.jpg lies below the deepest level looked at.
      {"deep4", {"a/b/c/d.jpg"}, "no photo found in the first 4 entries", 4},
      {"empty", {}, "no photo found in the first 1 entries", 1},
  };
  for (const auto& c : cases) {
    fs::path root = dir(c.name);
    for (const auto& f : c.files) testing::write_file(root / f, "xyz");
    folder(root);
  }
  fs::path many = dir("many");
  // 450 notes and the folder itself make 451 entries, so the walk must stop at its limit of 400.
  for (int i = 0; i < 450; ++i) testing::write_file(many / fmt::format("note{}.txt", i), "");
  folder(many);
  // A link to a photo is not followed.
  fs::path linked = dir("linked");
  // The link's name ends in .jpg and its target exists, so only its being a link can rule it out.
  // It still counts as an entry, which makes 2 with the folder.
  fs::create_symlink(temp_ / "three" / "a.txt", linked / "photo.jpg");
  folder(linked);

  std::string text = report();
  // Sources are numbered in the order they were added: the four cases, then "many" as 5 and
  // "linked" as 6.
  int n = 1;
  for (const auto& c : cases) {
    auto s = source(text, n++);
    ASSERT_EQ(s.size(), 5u) << c.name;
    EXPECT_EQ(s[3], fmt::format("   Now: available, answered in 0 ms · {} entries looked at", c.entries))
        << c.name;
    EXPECT_EQ(s[4], std::string("   Read test: ") + c.read_test) << c.name;
  }
  EXPECT_EQ(source(text, n++).at(4), "   Read test: no photo found in the first 400 entries");
  EXPECT_EQ(source(text, n++).at(4), "   Read test: no photo found in the first 2 entries");
}

TEST_F(DiagnosticReportTest, FailedListingsAndReadsNameTheSystemsError) {
  fs::path listing = dir("listing");
  testing::write_file(listing / "notes.txt", "x");
  fs::create_directories(listing / "inner");
  // The folder above can still be listed, so the walk has counted entries by the time this listing
  // fails.
  env_->fail_directory(listing / "inner", EACCES);
  fs::path locked = dir("locked");
  testing::write_file(locked / "a.jpg", "photo");
  // The file is found by the walk as usual; only opening and reading it fails.
  host_->fail_read(locked / "a.jpg", EACCES);
  folder(listing);
  folder(locked);

  std::string text = report();
  const std::string denied = "Permission denied (os error 13) (PermissionDenied, OS error 13)";
  // The folder, its two entries and the failed listing of "inner".
  EXPECT_EQ(source(text, 1).at(3), "   Now: available, answered in 0 ms · 4 entries looked at");
  // The failed listing does not change the availability; it is added to the read test's text.
  EXPECT_EQ(source(text, 1).at(4),
            "   Read test: no photo found in the first 4 entries; listing failed: " + denied);
  EXPECT_EQ(source(text, 2).at(4), "   Read test: could not read a.jpg after 0 ms: " + denied);
}

TEST_F(DiagnosticReportTest, HungFoldersCostTheOneSharedDeadline) {
  fs::path a = dir("share-a");
  fs::path b = dir("share-b");
  fs::path c = dir("fine");
  // The two hanging folders are added first, so the report has to wait for both before it gets to
  // the one that answered.
  env_->hang_listing(a);
  env_->hang_listing(b);
  folder(a, "nas");
  folder(b, "nas");
  folder(c);

  // The command blocks until the deadline, so it runs on another thread while this one moves the
  // clock.
  auto pending = std::async(std::launch::async, [&] { return ask(); });
  // Both listings must be hanging before the clock moves; otherwise a test could start late and
  // the case would prove nothing.
  ASSERT_TRUE(env_->wait_hanging(2));
  // The fine folder's probe has been timed once its walk begins; only then
  // may the clock move.
  ASSERT_TRUE(env_->wait_directory_reads(c, 1));
  // The catalog is free while the folders are tested.
  auto locker = std::async(std::launch::async, [&] { return q("SELECT count(*) FROM folders"); });
  // The 60 s are real time and only keep a broken run from hanging; the deadline itself follows
  // the fake clock.
  ASSERT_EQ(locker.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(locker.get(), "3");

  // 7 of the 8 seconds have passed, so the report must still be waiting.
  env_->advance(7s);
  ASSERT_TRUE(env_->wait_deadlines_ahead());
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  // 7 s and 1 s reach the deadline exactly. This one step must release the wait for both hung
  // folders, which shows that they share it.
  env_->advance(1s);
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error();
  std::string text = r->at("text");
  const std::string hung = "   Now: no answer after 8 s. The share or drive is hung or very slow.";
  // The first line, last known, file system and "Now": a folder without an answer has no read test
  // line.
  EXPECT_EQ(source(text, 1).size(), 4u);
  EXPECT_EQ(source(text, 1).at(3), hung);
  EXPECT_EQ(source(text, 2).at(3), hung);
  // Its answer was ready long before, so it is still used although the report collects it after
  // the deadline has been reached.
  EXPECT_EQ(source(text, 3).at(3), "   Now: available, answered in 0 ms · 1 entries looked at");
}

TEST_F(DiagnosticReportTest, FileSystemComesFromTheMountTable) {
  fs::path lib = dir("lib");
  // The library lies below both mounts and must be given the deeper one, not "/". The user name in
  // the source is shown as "…", and the options behind the source, which repeat it, are not shown.
  env_->set_mount_table(fmt::format("{}40 22 0:40 / {} rw,nosuid - cifs //ann@nas/photos rw,username=ann\n",
                                    kRootMount, temp_.path().string()));
  folder(lib);
  // In C++ source each backslash is doubled, so the stored path is \\nas\photos. It is recognized
  // by its form, which is why it reads the same below without a mount table.
  folder("\\\\nas\\photos");
  // Does not exist on disk; the mount is found from the path's text alone and falls back to "/".
  folder("/srv/photos");
  std::string text = report();
  EXPECT_EQ(source(text, 1).at(2),
            fmt::format("   Filesystem: cifs, rw, nosuid, mounted at {} from //…@nas/photos",
                        temp_.path().string()));
  EXPECT_EQ(source(text, 2).at(2), "   Filesystem: network share (UNC path)");
  EXPECT_EQ(source(text, 3).at(2), kRootShown);

  env_->set_mount_table("");  // no mount table at all
  text = report();
  EXPECT_EQ(source(text, 1).at(2), "   Filesystem: not found in the mount table");
  EXPECT_EQ(source(text, 2).at(2), "   Filesystem: network share (UNC path)");
}

TEST_F(DiagnosticReportTest, HomeBecomesATildeOnlyWhenItIsLongEnough) {
  fs::path lib = dir("lib");
  int64_t id = folder(lib);
  // The stored reason holds the path as well, so the replacement has to work inside sentences and
  // not only on path columns.
  exec(
      fmt::format("INSERT INTO photos(folder_id,path,file_name,status,failure_reason,created_at,updated_at) "
                  "VALUES({},'{}/bad.jpg','bad.jpg','failed','Could not read {}/bad.jpg','t','t')",
                  id, lib.string(), lib.string()));
  const std::vector<std::string> errors = {
      fmt::format("12:00:01 · set_library_folder · No folder {}/x", lib.string())};

  std::string text = report(errors);
  EXPECT_NE(text.find("1. This computer — ~/lib\n"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("   Photo scan · ~/lib/bad.jpg · Could not read ~/lib/bad.jpg\n")),
            std::string::npos);
  EXPECT_NE(text.find("   12:00:01 · set_library_folder · No folder ~/lib/x\n"), std::string::npos);
  // Catches any place in the report that forgot to replace the home folder, including lines not
  // checked above.
  EXPECT_EQ(text.find(temp_.path().string()), std::string::npos);

  // A home of one byte, none at all, and one that is not valid UTF-8, since the byte 0xff never
  // occurs there. Each must leave all paths written out in full.
  for (std::optional<std::string> home : {std::optional<std::string>("/"), std::optional<std::string>(),
                                          std::optional<std::string>(temp_.path().string() + "\xff")}) {
    host_->set_var("HOME", home);
    text = report(errors);
    EXPECT_EQ(text.find('~'), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("Catalog: {}/data/catalog.sqlite", temp_.path().string())),
              std::string::npos);
  }
}

TEST_F(DiagnosticReportTest, FailedFilesAreCountedAndTheFirstTwentyListed) {
  // 250 and exactly 200 failures read the same, because the list ends at 200 and cannot tell them
  // apart. 21 is one more than is shown and adds ", first 20"; 5 are listed in full.
  struct Case {
    int failed;
    const char* heading;
    size_t listed;
  } cases[] = {{250, "Failed files (200 or more, first 20)", 20},
               {200, "Failed files (200 or more, first 20)", 20},
               {21, "Failed files (21, first 20)", 20},
               {5, "Failed files (5)", 5}};
  for (const auto& c : cases) {
    // Each case starts from an empty library; failures left from the case before would change the
    // count in the heading.
    exec("DELETE FROM folders");
    int64_t id = folder(dir("lib"));
    photos(id, c.failed, "failed");
    // The heading is part of the check: with another count the section is not found and the size
    // below does not match.
    auto lines = section(report(), c.heading);
    ASSERT_EQ(lines.size(), c.listed) << c.heading;
    EXPECT_EQ(lines[0], fmt::format("   Photo scan · ~/lib/p000.jpg · Could not read this photo"));
    // Numbering starts at 000, so the last of 20 listed files is p019 and the last of 5 is p004.
    EXPECT_EQ(lines.back(),
              fmt::format("   Photo scan · ~/lib/p{:03}.jpg · Could not read this photo", c.listed - 1));
  }
}

TEST_F(DiagnosticReportTest, ScanFacesAndDetailsShowTheirProgressAndErrors) {
  const std::string home = temp_.path().string();
  // The message is empty and not null, which must give no "Note" line. With total_known at 0 the
  // total is followed by "so far".
  exec(fmt::format(
      "UPDATE scan_state SET status='scanning',stage='discovering',total_known=0,total=12,completed=3,"
      "failed=1,current_file='{0}/lib/a.jpg',error='Could not read {0}/lib',message='',"
      "started_at='2026-12-16T01:00:00+00:00'",
      home));
  exec(
      fmt::format("UPDATE face_index_state SET status='failed',total=9,completed=4,failed=2,"
                  "error='No face model in {}/models'",
                  home));
  {
    // This progress lives in memory and not in the catalog, so it is set under its own mutex
    // instead of with SQL.
    std::lock_guard lock(state().analysis_progress->mutex);
    auto& p = state().analysis_progress->value;
    p.stage = "composition";
    p.status = "running";
    p.total = 7;
    p.completed = 2;
    p.failed = 1;
    p.error = "Analysis failed in " + home;
  }
  std::string text = report();
  EXPECT_EQ(section(text, "Photo scan"),
            (std::vector<std::string>{"   scanning (discovering) · 3 of 12 so far processed · 1 failed",
                                      "   Started 2026-12-16T01:00:00+00:00", "   Working on: ~/lib/a.jpg",
                                      "   Error: Could not read ~/lib"}));
  EXPECT_EQ(section(text, "Faces"),
            (std::vector<std::string>{"   failed · 4 of 9 photos · 0 faces · 0 recurring groups · 2 failed",
                                      "   Model " + model_version() + " · detector 640",
                                      "   Error: No face model in ~/models"}));
  auto details = section(text, "Photo details");
  ASSERT_EQ(details.size(), 4u);
  EXPECT_EQ(details[0], "   running (composition) · 2 of 7 · 1 failed");
  // The text ends with the home folder itself, so nothing follows the "~".
  EXPECT_EQ(details[3], "   Error: Analysis failed in ~");

  // The stage now equals the status and loses its brackets, the known total loses "so far", and
  // the null fields lose their lines. The start time is not touched and stays.
  exec(
      "UPDATE scan_state SET status='complete',stage='complete',total_known=1,current_file=NULL,error=NULL,"
      "message='Scanned 12 photos.'");
  EXPECT_EQ(
      section(report(), "Photo scan"),
      (std::vector<std::string>{"   complete · 3 of 12 processed · 1 failed",
                                "   Started 2026-12-16T01:00:00+00:00", "   Note: Scanned 12 photos."}));
}

TEST_F(DiagnosticReportTest, DescriptionCountsOnceTheModelIsThere) {
  // Puts the model's files in place, so the command takes the model as downloaded and prints the
  // counts instead of the note.
  testing::place_model_files(describe::DescribeModel::create(data_dir_));
  auto details = section(report(), "Photo details");
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[2], "   Search by description: 0 described, 0 waiting, 0 failed");
}

TEST_F(DiagnosticReportTest, RecentErrorsInTheirOrder) {
  auto lines = section(report({"10:00:00 · interface · first", "10:00:05 · get_people_page · second"}),
                       "Errors in this window (2, oldest first)");
  EXPECT_EQ(lines, (std::vector<std::string>{"   10:00:00 · interface · first",
                                             "   10:00:05 · get_people_page · second"}));
}

TEST_F(DiagnosticReportTest, CatalogFailureFailsTheCommandWithoutACopy) {
  // Breaks one of the catalog reads, so the snapshot fails before any folder is tested.
  exec("DROP TABLE scan_state");
  // A tool that would succeed is ready, so the zero count below can only mean that the command
  // ended before copying.
  host_->set_tool(std::vector<std::string>{"true"});
  auto r = ask({}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Could not read scan state: ")) << r.error();
  EXPECT_EQ(host_->clipboard_asks(), 0);
}

TEST_F(DiagnosticReportTest, ArgumentsAreRequired) {
  EXPECT_FALSE(call("get_diagnostic_report", {{"recentErrors", nlohmann::json::array()}}).ok());
  EXPECT_FALSE(call("get_diagnostic_report", {{"copy", false}}).ok());
  // Both arguments are present here, but the list holds a number where a text is needed.
  EXPECT_FALSE(call("get_diagnostic_report", {{"recentErrors", {1}}, {"copy", false}}).ok());
}

TEST_F(DiagnosticReportTest, CopyGoesToTheClipboardTool) {
  fs::path out = temp_ / "clipboard.txt";
  // Without an input file dd copies its standard input, so the file ends up with exactly what the
  // tool was given.
  host_->set_tool(std::vector<std::string>{"dd", "of=" + out.string(), "status=none"});
  // Letters outside ASCII show that the text arrives byte for byte.
  auto r = ask({"12:00:00 · interface · ünïcødé"}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("copied"), true);
  EXPECT_EQ(testing::read_file(out), r->at("text").get<std::string>());

  // A tool that fails, one that takes nothing, none at all: the report still comes back.
  for (std::optional<std::vector<std::string>> tool :
       {std::optional<std::vector<std::string>>({"false"}),
        std::optional<std::vector<std::string>>({"kavro-no-such-clipboard-tool"}),
        std::optional<std::vector<std::string>>()}) {
    host_->set_tool(tool);
    // 30 errors of 4000 bytes make 120,000 bytes, more than a Linux pipe holds by default
    // (65,536), so a tool that ends without reading cannot seem to have taken it all.
    r = ask(std::vector<std::string>(30, std::string(4000, 'e')), true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->at("copied"), false);
    EXPECT_FALSE(r->at("text").get<std::string>().empty());
  }

  // The count so far is kept, since the copies above have already asked for the tool.
  int asks = host_->clipboard_asks();
  r = ask({}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("copied"), false);
  EXPECT_EQ(host_->clipboard_asks(), asks);
}

// The desktop's clipboard through the shell comes first; a clipboard tool is
// asked only when the shell has none or the desktop refused.
TEST_F(DiagnosticReportTest, CopyGoesToTheDesktopsClipboardAndToAToolOnlyWhenItRefuses) {
  std::vector<std::string> pasted;
  // The clipboard function refers to this variable, so changing it later makes the same clipboard
  // refuse.
  bool takes = true;
  shell_->set_clipboard([&](std::string text, std::function<void(bool)> done) {
    pasted.push_back(std::move(text));
    done(takes);
  });
  fs::path out = temp_ / "clipboard.txt";
  host_->set_tool(std::vector<std::string>{"dd", "of=" + out.string(), "status=none"});

  auto r = ask({"12:00:00 · interface · ünïcødé"}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("copied"), true);
  EXPECT_EQ(pasted, std::vector<std::string>{r->at("text").get<std::string>()});
  // The tool is set and would work, so a count of zero shows that it is not asked once the desktop
  // has taken the text.
  EXPECT_EQ(host_->clipboard_asks(), 0);
  EXPECT_FALSE(fs::exists(out));

  // Refused by the desktop: the tool takes it; without a tool nothing does.
  takes = false;
  // The desktop is still offered the text first and refuses; "copied" is true because of the tool.
  r = ask({}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("copied"), true);
  EXPECT_EQ(testing::read_file(out), r->at("text").get<std::string>());
  host_->set_tool(std::nullopt);
  r = ask({}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("copied"), false);
  // One accepted copy and two refused ones: each request to copy reaches the desktop once.
  EXPECT_EQ(pasted.size(), 3u);

  // Not asked to copy: the clipboard is not touched.
  r = ask({}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("copied"), false);
  EXPECT_EQ(pasted.size(), 3u);
}

TEST(DiagnosticClipboard, ToolByDisplayServerAndPath) {
  testing::TempDir bin;
  // An empty file that may be executed is enough, as the tools are looked up here and never run.
  auto tool = [&](const std::string& name) {
    testing::write_file(bin / name, "");
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  auto program = [](const fs::path& p) { return fs::exists(p) && fs::is_regular_file(p); };
  auto vars = [&](std::optional<std::string> wayland) {
    // wayland is captured by value, because the returned function lives longer than the call that
    // made it; bin is captured by reference and outlives both.
    return [&, wayland](const std::string& name) -> std::optional<std::string> {
      // The first folder in PATH does not exist, so the search has to go on to the second.
      if (name == "PATH") return "/nonexistent:" + bin.path().string();
      if (name == "WAYLAND_DISPLAY") return wayland;
      return std::nullopt;
    };
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(choose_clipboard_tool(vars("wayland-0"), program), std::nullopt);
  tool("xclip");
  // Under Wayland xclip is still taken when wl-copy is not there.
  EXPECT_EQ(choose_clipboard_tool(vars("wayland-0"), program),
            (V{(bin / "xclip").string(), "-selection", "clipboard"}));
  tool("wl-copy");
  EXPECT_EQ(choose_clipboard_tool(vars("wayland-0"), program),
            (V{(bin / "wl-copy").string(), "--type", "text/plain;charset=utf-8"}));
  // Without a Wayland display wl-copy is passed over, although it is now installed.
  EXPECT_EQ(choose_clipboard_tool(vars(std::nullopt), program),
            (V{(bin / "xclip").string(), "-selection", "clipboard"}));
  // An empty WAYLAND_DISPLAY counts as not set.
  EXPECT_EQ(choose_clipboard_tool(vars(""), program),
            (V{(bin / "xclip").string(), "-selection", "clipboard"}));
}

}  // namespace
}  // namespace kavro::diagnostics
