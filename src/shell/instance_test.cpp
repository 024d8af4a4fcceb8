/*
 * Exercises the folder lock, the bus names and the search for a session bus against real folders,
 * a forked process and a bound socket. Each test builds its files in a temporary folder of its
 * own, and environment lookups are passed in as lambdas, so the process's real environment plays
 * no part in the answers.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using Outcome = InstanceLock::Outcome;

TEST(InstanceLock, TheFirstStartOwnsTheFolderUntilItLetsGo) {
  testing::TempDir dir;
  fs::path data = dir.path() / "nested" / "com.kavro.virazirazovi";
  {
    InstanceLock first = InstanceLock::take(data);
    ASSERT_EQ(first.outcome(), Outcome::kOwned) << first.reason();
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_TRUE(fs::is_empty(data)) << "the folder gains nothing for the lock";
    // Another open of the lock file is another holder, as in another process.
    EXPECT_EQ(InstanceLock::take(data).outcome(), Outcome::kHeld);
    // The repeat shows that a failed attempt, which closes its own descriptor, leaves the owner's
    // lock in place. A flock belongs to one open of the folder, not to the process.
    EXPECT_EQ(InstanceLock::take(data).outcome(), Outcome::kHeld);
    // Another data folder is free.
    EXPECT_EQ(InstanceLock::take(dir.path() / "other").outcome(), Outcome::kOwned);
    // Holds the lock through the moved-to object; if the move had closed the descriptor, the next
    // attempt would own the folder.
    InstanceLock moved = std::move(first);
    EXPECT_EQ(InstanceLock::take(data).outcome(), Outcome::kHeld);
  }
  EXPECT_EQ(InstanceLock::take(data).outcome(), Outcome::kOwned);
}

TEST(InstanceLock, AProcessKilledWhileItHoldsTheFolderFreesIt) {
  testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // Built before the fork because the child must not allocate memory: another thread might have
  // held the allocator's lock at that moment.
  std::string folder = data.native();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe in the child of a threaded process.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // Keeps the descriptor open, and so the lock held, until the parent kills the child.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking forever.
  close(ready[1]);
  char ok = 0;
  // Waits for the child's byte, which is written after its flock attempt, so the check that
  // follows cannot run too early.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, '1');
  EXPECT_EQ(InstanceLock::take(data).outcome(), Outcome::kHeld);
  kill(child, SIGKILL);
  int status = 0;
  // kill() only sends the signal. Once waitpid() returns, the child has ended and its descriptors
  // are closed, so the lock is free.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(InstanceLock::take(data).outcome(), Outcome::kOwned);
}

TEST(InstanceLock, AFolderNobodyMayWriteIsLockedTooAndOneThatCannotBeMadeIsNot) {
  testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path parent = dir.path() / "closed";
  fs::create_directories(data);
  fs::create_directories(parent);
  // Read and search permission are enough, since the lock needs the folder opened only for
  // reading. The same bits on `closed` stop a new folder from being created inside it.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
  {
    testing::Unprivileged unprivileged;
    InstanceLock first = InstanceLock::take(data);
    EXPECT_EQ(first.outcome(), Outcome::kOwned) << first.reason();
    EXPECT_EQ(InstanceLock::take(data).outcome(), Outcome::kHeld);
    InstanceLock none = InstanceLock::take(parent / "data");
    EXPECT_EQ(none.outcome(), Outcome::kUnavailable);
    EXPECT_FALSE(none.reason().empty());
  }
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(parent, fs::perms::owner_all);
}

TEST(InstanceBusName, TheStandardFolderAnswersUnderTheIdentifierEveryOtherUnderItsOwnName) {
  testing::TempDir dir;
  fs::path home_share = dir.path() / "home" / ".local" / "share";
  fs::path standard = home_share / "com.kavro.virazirazovi";
  fs::create_directories(standard);
  fs::create_directories(dir.path() / "tests" / "a" / "com.kavro.virazirazovi");
  fs::create_directories(dir.path() / "tests" / "b" / "com.kavro.virazirazovi");
  // Gives the standard folder a second path, which matches only after symbolic links are resolved,
  // not by comparing text.
  fs::create_directory_symlink(home_share, dir.path() / "linked-share");
  const std::string id = "com.kavro.virazirazovi";
  struct Case {
    const char* name;
    fs::path folder;
    bool standard;
  };
  std::map<std::string, std::string> names;
  for (const Case& c : std::initializer_list<Case>{
           {"the standard folder", standard, true},
           {"the standard folder written another way", home_share / ".." / "share" / "com.kavro.virazirazovi/", true},
           {"the standard folder through a link", dir.path() / "linked-share" / "com.kavro.virazirazovi", true},
           {"a test's folder", dir.path() / "tests" / "a" / "com.kavro.virazirazovi", false},
           {"another test's folder", dir.path() / "tests" / "b" / "com.kavro.virazirazovi", false},
           {"a folder not made yet", dir.path() / "tests" / "c" / "com.kavro.virazirazovi", false},
       }) {
    std::string name = bus_name_for(c.folder, standard, id);
    if (c.standard) {
      EXPECT_EQ(name, id) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(com\.kavro\.virazirazovi\.Data[0-9a-f]{16})"))) << c.name << ": " << name;
      EXPECT_EQ(bus_name_for(c.folder, standard, id), name) << c.name << " is named the same every time";
      // Keyed by bus name, so two folders given the same name would share one entry and leave
      // fewer than the three expected below.
      names[name] = c.name;
    }
  }
  EXPECT_EQ(names.size(), 3u) << "every other folder has a name of its own";
  // Without a home there is no standard folder.
  EXPECT_NE(bus_name_for(standard, fs::path(), id), id);
}

TEST(InstanceBusName, TheStandardFolderFollowsHome) {
  std::map<std::string, const char*> env{{"HOME", "/home/someone"}};
  // Answers null for a variable that is not in the map, as getenv does, so clearing the map stands
  // for a process without HOME.
  auto get = [&](const char* n) -> const char* { return env.count(n) ? env[n] : nullptr; };
  EXPECT_EQ(standard_data_dir(get), fs::path("/home/someone/.local/share/com.kavro.virazirazovi"));
  env.clear();
  EXPECT_EQ(standard_data_dir(get), fs::path());
  EXPECT_EQ(application_object_path("com.kavro.virazirazovi"), "/com/kavro/virazirazovi");
  EXPECT_EQ(application_object_path("org.example.my-app"), "/org/example/my_app");
}

TEST(InstanceBus, ABusIsOnlyOneThatWasGiven) {
  testing::TempDir dir;
  fs::path with_bus = dir.path() / "with-bus";
  fs::path without = dir.path() / "without";
  fs::create_directories(with_bus);
  fs::create_directories(without / "bus");  // a folder, not a socket
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (with_bus / "bus").native();
  // sun_path is a fixed array, so a long temporary path must stop the test here, before the copy.
  // The strict comparison also leaves room for the final zero byte.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  // Binding creates the socket file. Nobody needs to listen, because the presence check looks at
  // the file's type and does not connect.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool present;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"nothing given", {}, false},
           {"an address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}}, true},
           {"an empty address", {{"DBUS_SESSION_BUS_ADDRESS", ""}}, false},
           {"the runtime folder's bus socket", {{"XDG_RUNTIME_DIR", with_bus.native()}}, true},
           {"a runtime folder without a socket", {{"XDG_RUNTIME_DIR", without.native()}}, false},
           {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "with-bus"}}, false},
       }) {
    // The returned pointer refers to a string in the case's own map, which outlives the call that
    // uses it.
    auto get = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(session_bus_present(get), c.present) << c.name;
  }
  close(sock);
}

}  // namespace
}  // namespace kavro::shell
