#include "library/originals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "support/catalog_fixture.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Fake gio and gdbus on PATH: each call appends its arguments, one per line,
// and a "--" line to a log, and exits with the status held in a file named
// after the program (0 when there is none).
class Originals : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bin_ = temp_.path() / "bin";
    for (const char* name : {"gio", "gdbus"}) {
      fs::path script = bin_ / name;
      write_file(script, "#!/bin/sh\nfor a in \"$(basename \"$0\")\" \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log().string() +
                             "'\necho -- >> '" + log().string() + "'\nexit $(cat '" + (bin_ / name).string() +
                             ".status' 2>/dev/null || echo 0)\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);

    lib_ = dir("lib with space");
    write_file(lib_ / "it's ü.jpg", "photo");
    auto r = call("set_library_folder", {{"folder", lib_.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    folder_id_ = r->at("folders")[0].at("id").get<int64_t>();
    face_ = add_face(lib_ / "it's ü.jpg");
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    AppFixture::TearDown();
  }

  fs::path log() const { return temp_.path() / "calls.log"; }
  fs::path dir(const std::string& rel) {
    fs::create_directories(temp_ / rel);
    return fs::canonical(temp_ / rel);
  }
  void exit_status(const char* program, int status) { write_file(bin_ / (std::string(program) + ".status"), std::to_string(status)); }
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  int64_t add_face(const fs::path& photo) {
    auto lock = state().lock_catalog();
    auto st = lock->prepare(
        "INSERT INTO photos(folder_id,path,file_name,status,created_at,updated_at) VALUES(?1,?2,'x','complete','t','t')");
    EXPECT_TRUE(st.ok() && st->bind(1, folder_id_).bind(2, photo.string()).run().ok());
    int64_t photo_id = lock->last_insert_rowid();
    EXPECT_TRUE(lock->exec("INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,created_at) VALUES(" +
                           std::to_string(photo_id) + ",0,0,1,1,'t')")
                    .ok());
    return lock->last_insert_rowid();
  }

  fs::path bin_, lib_;
  std::string saved_path_;
  int64_t folder_id_ = 0, face_ = 0;
};

TEST_F(Originals, OpenAndRevealRunTheDesktopWithArguments) {
  auto opened = call("open_original", {{"faceId", face_}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  auto shown = call("reveal_in_folder", {{"faceId", face_}});
  ASSERT_TRUE(shown.ok()) << shown.error();

  std::string uri = "file://" + lib_.string() + "/it%27s%20%C3%BC.jpg";
  for (size_t at = uri.find(' '); at != std::string::npos; at = uri.find(' ')) uri.replace(at, 1, "%20");
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                         {"gio", "open", uri},
                         {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                          "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                          "['" + uri + "']", ""}}));
}

TEST_F(Originals, RevealFallsBackToTheFolderAndReportsFailures) {
  exit_status("gdbus", 1);
  ASSERT_TRUE(call("reveal_in_folder", {{"faceId", face_}}).ok());
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], (std::vector<std::string>{"gio", "open", file_uri(lib_)}));

  exit_status("gio", 2);
  auto shown = call("reveal_in_folder", {{"faceId", face_}});
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "The file manager could not show that file");
  auto opened = call("open_original", {{"faceId", face_}});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Could not open that original photo");

  setenv("PATH", (temp_.path() / "empty").c_str(), 1);
  opened = call("open_original", {{"faceId", face_}});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Could not open the original photo: No such file or directory");
  shown = call("reveal_in_folder", {{"faceId", face_}});
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "Could not open the file manager: No such file or directory");
}

// The real launcher with a desktop of the test's own: a viewer application,
// the default for JPEG photos and for folders, that records how it was
// started and then stays open until the test closes it: it reads a FIFO that
// the test holds open, so it ends when the test closes its end (or ends).
// Only the system's MIME database is seen, no application of the machine.
class RealLauncher : public Originals {
 protected:
  void SetUp() override {
    Originals::SetUp();
    if (HasFatalFailure()) return;
    fs::remove(bin_ / "gio");  // the real one, from here on
    write_file(lib_ / "it's ü.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
    desk_ = dir("desk");
    fs::create_directories(desk_ / "data/applications");
    fs::create_directories(desk_ / "config");
    fs::create_directories(desk_ / "system");
    fs::create_directory_symlink("/usr/share/mime", desk_ / "system/mime");
    write_file(desk_ / "config/mimeapps.list",
               "[Default Applications]\nimage/jpeg=kavro-test-viewer.desktop\n"
               "inode/directory=kavro-test-viewer.desktop\n");
    ASSERT_EQ(mkfifo((desk_ / "open").c_str(), 0600), 0);
    // Read and write: opening does not wait for a reader, and the viewers'
    // reads see their end only when this one is closed.
    open_end_ = ::open((desk_ / "open").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(open_end_, 0);
    fs::path viewer = desk_ / "viewer";
    write_file(viewer, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$$\" \"$1\" > '" + (desk_ / "started.part").string() +
                           "'\nmv '" + (desk_ / "started.part").string() + "' '" + started().string() +
                           "'\nexec cat '" + (desk_ / "open").string() + "'\n");
    fs::permissions(viewer, fs::perms::owner_all);
    use_viewer(viewer);
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"XDG_DATA_HOME", (desk_ / "data").string()},
             {"XDG_DATA_DIRS", (desk_ / "system").string()},
             {"XDG_CONFIG_HOME", (desk_ / "config").string()},
             {"XDG_CONFIG_DIRS", (desk_ / "none").string()},
             {"XDG_CURRENT_DESKTOP", ""},
             // A display, as the window has: only there does xdg-open hand a
             // file to the desktop's application (and wait for it).
             {"DISPLAY", ":kavro-test"},
             // No session bus: the launcher's notice of a launch goes nowhere.
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desk_ / "no-bus").string()}}) {
      const char* before = std::getenv(name);
      saved_env_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      if (value.empty()) unsetenv(name);
      else setenv(name, value.c_str(), 1);
    }
  }
  void TearDown() override {
    close_viewers();
    for (const auto& [name, value] : saved_env_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    Originals::TearDown();
  }

  // The viewer's desktop file names `program`.
  void use_viewer(const fs::path& program) {
    write_file(desk_ / "data/applications/kavro-test-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + program.string() +
                   " %f\nMimeType=image/jpeg;inode/directory;\n");
  }
  fs::path started() const { return desk_ / "started"; }
  // The viewer's process id and argument, once it has recorded them.
  std::optional<std::pair<pid_t, std::string>> viewer_started() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started())) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream in(read_file(started()));
    std::pair<pid_t, std::string> got;
    in >> got.first;
    in.ignore();
    std::getline(in, got.second);
    fs::remove(started());
    return got;
  }
  void close_viewers() {
    if (open_end_ >= 0) ::close(open_end_);
    open_end_ = -1;
  }

  fs::path desk_;
  int open_end_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Opening an original, and showing it where no file manager answers on the
// bus, answer once the viewer was started, while it is still open; a viewer
// that cannot be started gives the sentence.
TEST_F(RealLauncher, AnswersOnceTheViewerStartedNeverOnItsExit) {
  exit_status("gdbus", 1);
  struct Case {
    const char* command;
    bool viewer_runs;
    std::string shown;     // what the viewer was given
    std::string expected;  // the failure; empty: none
  } cases[] = {
      {"open_original", true, (lib_ / "it's ü.jpg").string(), ""},
      {"reveal_in_folder", true, lib_.string(), ""},
      {"open_original", false, "", "Could not open that original photo"},
      {"reveal_in_folder", false, "", "The file manager could not show that file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.viewer_runs ? "" : ", no viewer program"));
    use_viewer(c.viewer_runs ? desk_ / "viewer" : desk_ / "no-such-viewer");
    auto answer = std::async(std::launch::async, [&] { return call(c.command, {{"faceId", face_}}); });
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      close_viewers();  // lets a command that waits for the viewer end
      FAIL() << "no answer while the viewer is open";
    }
    auto r = answer.get();
    if (!c.viewer_runs) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    auto viewer = viewer_started();
    ASSERT_TRUE(viewer) << "the viewer did not start";
    EXPECT_EQ(viewer->second, c.shown);
    EXPECT_EQ(kill(viewer->first, 0), 0) << "the viewer is still open";
  }
  EXPECT_FALSE(fs::exists(started()));
}

TEST_F(Originals, PhotosOutsideTheLibraryAreRefusedBeforeAnythingRuns) {
  fs::path outside = dir("outside");
  write_file(outside / "secret.jpg", "x");
  fs::create_symlink(outside / "secret.jpg", lib_ / "link.jpg");
  int64_t linked = add_face(lib_ / "link.jpg");
  int64_t stray = add_face(outside / "secret.jpg");  // a row that claims a path outside its source
  for (int64_t face : {linked, stray}) {
    for (const char* cmd : {"open_original", "reveal_in_folder"}) {
      auto r = call(cmd, {{"faceId", face}});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "That file is not in the indexed folders");
    }
  }
  auto r = call("open_original", {{"faceId", 9999}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "That photo is no longer in the catalog");
  ASSERT_TRUE(call("remove_library_folder", {{"folderId", folder_id_}}).ok());
  r = call("reveal_in_folder", {{"faceId", face_}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "That photo is no longer in the catalog");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Originals, WhyAnOriginalCannotBeReached) {
  auto shared_env = std::make_shared<testing::FakeEnv>();
  testing::FakeEnv& env = *shared_env;
  fs::path second = dir("second");
  fs::path gone = temp_.path() / "gone";
  auto folder = [](int64_t id, const fs::path& p, const char* label, const char* word) {
    return LibraryFolder{id, p.string(), label, word, 0};
  };
  write_file(lib_ / "locked.jpg", "x");
  env.set_status_error(lib_ / "locked.jpg", EACCES);
  fs::create_directories(lib_ / "a-folder.jpg");

  struct Case {
    std::vector<LibraryFolder> folders;
    fs::path photo;
    std::string expected;  // empty: resolved
  };
  std::vector<Case> cases = {
      {{}, lib_ / "it's ü.jpg", "Choose a photo folder first"},
      {{folder(1, second, "This computer", "available")}, lib_ / "it's ü.jpg", "That file is not in the indexed folders"},
      {{folder(1, lib_, "This computer", "available")}, lib_ / "it's ü.jpg", ""},
      {{folder(1, lib_, "This computer", "available")}, lib_ / "nope.jpg",
       "This photo is missing from " + (lib_ / "nope.jpg").string() + ". It was on the drive \u201CThis computer\u201D."},
      {{folder(1, lib_, "CARD", "disconnected")}, lib_ / "nope.jpg",
       "This photo is missing. Reconnect the drive \u201CCARD\u201D to open it. It was at " + (lib_ / "nope.jpg").string() +
           "."},
      {{folder(1, lib_, "This computer", "available")}, lib_ / "a-folder.jpg",
       "This photo is missing from " + (lib_ / "a-folder.jpg").string() + ". It was on the drive \u201CThis computer\u201D."},
      {{folder(1, lib_, "This computer", "available")}, lib_ / "locked.jpg",
       "Permission denied while opening " + (lib_ / "locked.jpg").string() +
           ". Check access to the source and this file."},
      // "unknown" is probed on the spot: a folder that is there is reachable, one that is gone is not.
      {{folder(1, lib_, "This computer", "unknown")}, lib_ / "nope.jpg",
       "This photo is missing from " + (lib_ / "nope.jpg").string() + ". It was on the drive \u201CThis computer\u201D."},
      {{folder(1, gone, "DISK", "unknown")}, gone / "x.jpg",
       "This photo is missing. Reconnect the drive \u201CDISK\u201D to open it. It was at " + (gone / "x.jpg").string() +
           "."},
      // The first folder that holds the path decides the sentence.
      {{folder(1, lib_, "FIRST", "missing"), folder(2, lib_, "SECOND", "available")}, lib_ / "nope.jpg",
       "This photo is missing. Reconnect the drive \u201CFIRST\u201D to open it. It was at " + (lib_ / "nope.jpg").string() +
           "."},
  };
  for (const auto& c : cases) {
    auto r = library_original_in_folders(c.folders, c.photo.string(), shared_env);
    if (c.expected.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.photo);
    } else {
      ASSERT_FALSE(r.ok()) << c.photo;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// A share that does not answer holds a command no longer than the
// availability probe waits, however many such commands run at once.
TEST_F(Originals, AHungShareAnswersWhenTheProbeDeadlineRunsOut) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->use_manual_clock();
  app().manage<util::env::Env>(env);
  exec("UPDATE folders SET availability='unknown', volume_label='NAS'");
  env->hang_listing(lib_);

  auto open = std::async(std::launch::async, [&] { return call("open_original", {{"faceId", face_}}); });
  auto reveal = std::async(std::launch::async, [&] { return call("reveal_in_folder", {{"faceId", face_}}); });
  ASSERT_TRUE(env->wait_hanging(2));
  env->advance(std::chrono::seconds(7));
  ASSERT_TRUE(env->wait_deadlines_ahead());
  EXPECT_EQ(open.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(reveal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  env->advance(std::chrono::seconds(1));
  const std::string expected = "The drive \u201CNAS\u201D is not responding. Wait for it or reconnect it to open this "
                               "original. It was at " + (lib_ / "it's ü.jpg").string() + ".";
  for (auto* answer : {&open, &reveal}) {
    ASSERT_EQ(answer->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = answer->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
  }
  EXPECT_TRUE(calls().empty());  // nothing was opened

  // Once the share answers again, so do the commands.
  env->release();
  exec("UPDATE folders SET availability='available'");
  EXPECT_TRUE(call("open_original", {{"faceId", face_}}).ok());
}

TEST(OriginalAvailable, OnlyAvailableAndUnknown) {
  for (const char* w : {"available", "unknown"}) EXPECT_TRUE(original_available(w)) << w;
  for (const char* w : {"missing", "disconnected", "unreadable", "permissionDenied", "unresponsive", ""})
    EXPECT_FALSE(original_available(w)) << w;
}

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
  EXPECT_EQ(file_uri("/tmp/a b/it's ü~_-.jpg"), "file:///tmp/a%20b/it%27s%20%C3%BC~_-.jpg");
  EXPECT_EQ(file_uri("/x/[1],\"q\"\\"), "file:///x/%5B1%5D%2C%22q%22%5C");
}

}  // namespace
}  // namespace kavro::library
