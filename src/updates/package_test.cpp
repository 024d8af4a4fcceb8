/*
 * Checks that an install either swaps the new programs in or leaves the install folder as it was,
 * working on real files in a temporary folder. The fixture lays down old programs with known
 * contents, the tests pack new ones, and the installed() snapshot shows what the folder holds
 * afterwards. Where a fault has to strike one exact step, a FakeEnv is told which call to refuse
 * and can then be asked how often a call was made. The last test needs no fixture: it checks how
 * the running program's folder is found.
 */
#include "updates/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/update_fixtures.h"
#include "updates/updater.h"

namespace kavro::updates {
namespace {

namespace fs = std::filesystem;
using testing::make_package;
using testing::read_file;
using testing::run_ok;
using testing::TempDir;
using testing::write_file;

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_);
    write_file(app_ / "kavro", "old kavro");
    write_file(app_ / "kavro-describe", "old helper");
  }
  // Installs with every program taken for one that runs, and removes the
  // replaced programs as the new program does once it has started.
  Attempt<fs::path> install(std::string_view pkg) {
    auto r = install_package(pkg, app_, runs);
    if (!r.ok()) return r.failure();
    // Without this the staging folder would still hold the old programs and show up in installed()
    // as an extra entry.
    remove_replaced(r.value().replaced(), app_);
    return r.value().program();
  }
  // Lets plain text stand in for a program: the staged file is never executed, so contents such as
  // "new kavro" are enough.
  static Attempt<Done> runs(const fs::path&) { return Done{}; }
  // Everything in the install folder, name -> bytes.
  std::map<std::string, std::string> installed() {
    std::map<std::string, std::string> out;
    // A folder is recorded as "<dir>" instead of being skipped, so a staging folder left behind
    // makes any comparison of the whole map fail.
    for (auto& e : fs::directory_iterator(app_)) out[e.path().filename()] = fs::is_regular_file(e) ? read_file(e) : "<dir>";
    return out;
  }

  // Must stay declared before app_, whose initializer uses it; members are initialized in order of
  // declaration.
  TempDir t_;
  fs::path app_ = t_ / "app";
};

TEST_F(Package, InstallsBothProgramsAndKeepsTheReplacedOnesAsideUntilTheyAreRemoved) {
  // The helper is packed first on purpose: the order in the archive must not decide which program
  // is asked about or swapped first.
  auto pkg = make_package(t_ / "build", {{"kavro-describe", "new helper"}, {"kavro", "new kavro"}});
  std::vector<fs::path> asked;
  auto r = install_package(pkg, app_, [&](const fs::path& staged) -> Attempt<Done> {
    asked.push_back(staged);
    EXPECT_EQ(read_file(staged), "new kavro");
    EXPECT_EQ(read_file(app_ / "kavro"), "old kavro") << "asked before anything is swapped";
    return Done{};
  });
  ASSERT_TRUE(r.ok()) << r.failure().description;
  // One question for two programs: only kavro is asked whether it runs, the helper is not.
  ASSERT_EQ(asked.size(), 1u);
  // The same folder first stages the new programs and then keeps the old ones.
  EXPECT_EQ(asked[0].parent_path(), r.value().replaced());
  EXPECT_EQ(r.value().program(), app_ / "kavro");
  EXPECT_EQ(r.value().replaced().parent_path(), app_);
  // Contents are compared, not names, because the names depend on how the swap was made: an
  // exchange leaves the old program under the staged name "kavro", a rename aside leaves it as
  // "kavro.old". Two entries in all also show that no staged copy of a new program remains.
  std::multiset<std::string> kept;
  for (auto& e : fs::directory_iterator(r.value().replaced())) kept.insert(read_file(e));
  EXPECT_EQ(kept, (std::multiset<std::string>{"old kavro", "old helper"}));
  EXPECT_EQ(fs::status(app_ / "kavro").permissions() & fs::perms::all, fs::perms(0755));

  remove_replaced(r.value().replaced(), app_);
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "new kavro"}, {"kavro-describe", "new helper"}}));
}

TEST_F(Package, AProgramThatDoesNotRunChangesNothingAndOneThatDoesNotStartIsPutBack) {
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}, {"kavro-describe", "new helper"}});
  // Taken before either attempt, so both the refusal and the put-back are measured against the
  // same state.
  const std::map<std::string, std::string> before = installed();
  auto refused = install_package(pkg, app_, [](const fs::path&) -> Attempt<Done> {
    return updater_failure(FailureKind::kOther, "the new version could not be started: Exec format error");
  });
  ASSERT_FALSE(refused.ok());
  // The callback's own failure comes back word for word, with nothing put in front of it.
  EXPECT_EQ(refused.failure().description, "the new version could not be started: Exec format error");
  EXPECT_EQ(installed(), before);

  auto r = install_package(pkg, app_, runs);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(read_file(app_ / "kavro"), "new kavro");
  r.value().put_back();
  // Equality here needs two things of put_back: both old programs are back, and the folder they
  // waited in is gone.
  EXPECT_EQ(installed(), before);
}

TEST_F(Package, WithoutAHelperTheInstalledHelperStays) {
  // With no helper installed, the first package must not create one; the second then has nothing
  // to replace at the helper's place.
  fs::remove(app_ / "kavro-describe");
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}});
  ASSERT_TRUE(install(pkg).ok());
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "new kavro"}}));
  // A helper the package brings is installed even where none was.
  pkg = make_package(t_ / "build", {{"kavro", "newer kavro"}, {"kavro-describe", "new helper"}});
  ASSERT_TRUE(install(pkg).ok());
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "newer kavro"}, {"kavro-describe", "new helper"}}));
}

TEST_F(Package, ReadsArchivesOfEitherTarFormatAndIgnoresOtherEntries) {
  auto content = t_ / "c";
  write_file(content / "kavro", "k");
  write_file(content / "README", "r");
  write_file(content / "sub/kavro", "nested, not the program");
  for (const char* format : {"gnu", "ustar", "pax"}) {
    // Packing "." gives entry names such as "./kavro" and "./sub/kavro". The nested one ends in
    // the same file name, so the single result below shows that the position in the archive counts
    // as well as the name.
    run_ok({"tar", std::string("--format=") + format, "-czf", (t_ / "p.tgz").native(), "-C", content.native(), "."});
    auto r = read_package(read_file(t_ / "p.tgz"));
    ASSERT_TRUE(r.ok()) << format << ": " << r.failure().description;
    ASSERT_EQ(r.value().size(), 1u) << format;
    EXPECT_EQ(r.value()[0].name, "kavro");
    EXPECT_EQ(r.value()[0].bytes, "k");
  }
}

TEST_F(Package, RefusesWhatIsNotAPackage) {
  auto content = t_ / "c";
  write_file(content / "other", "x");
  run_ok({"tar", "-czf", (t_ / "no-kavro.tgz").native(), "-C", content.native(), "other"});
  // The link points at a file packed beside it, so it is refused for being a link and not for
  // leading nowhere.
  fs::create_symlink("other", content / "kavro");
  run_ok({"tar", "-czf", (t_ / "link.tgz").native(), "-C", content.native(), "kavro", "other"});
  write_file(t_ / "plain", "plain text, not an archive");
  // Makes plain.gz, which passes as gzip and so has to be refused at the tar layer.
  run_ok({"gzip", "-k", (t_ / "plain").native()});
  // A valid package, so that halving its bytes below leaves an intact beginning and a gzip stream
  // that ends too early.
  std::string good = make_package(t_ / "build", {{"kavro", std::string(100000, 'k')}});

  const std::pair<std::string, std::string> cases[] = {
      {"not gzip", "plain text"},
      {"empty", ""},
      {"gzip of text", read_file(t_ / "plain.gz")},
      {"no kavro", read_file(t_ / "no-kavro.tgz")},
      {"kavro a link", read_file(t_ / "link.tgz")},
      {"cut short", good.substr(0, good.size() / 2)},
  };
  for (const auto& [what, bytes] : cases) {
    auto r = install(bytes);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.failure().kind, FailureKind::kOther) << what;
    EXPECT_TRUE(r.failure().description.starts_with("the package is not an update package: ")) << r.failure().description;
  }
  // One look after all the cases is enough: anything a refused package wrote would still be there.
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "old kavro"}, {"kavro-describe", "old helper"}}));
}

TEST_F(Package, AFailedSecondSwapPutsTheFirstBack) {
  // The helper's place holds a folder: kavro is swapped first, then the
  // helper fails, and kavro must be the old one again.
  fs::remove(app_ / "kavro-describe");
  fs::create_directories(app_ / "kavro-describe" / "inside");
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}, {"kavro-describe", "new helper"}});
  auto r = install(pkg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::kOther);
  EXPECT_NE(r.failure().description.find("it is not a file"), std::string::npos) << r.failure().description;
  // The folder at the helper's place is untouched, and the map has no third entry, so the staging
  // folder was removed after the rollback too.
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "old kavro"}, {"kavro-describe", "<dir>"}}));
}

TEST_F(Package, AFolderThatCannotBeWrittenIsAPermissionFailure) {
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}});
  fs::permissions(app_, fs::perms(0555));
  // Lives outside the block so that it can be examined once the privileges are back. It starts as
  // a success, so only the install's own result can satisfy the check for failure.
  Attempt<fs::path> r = fs::path();
  {
    // Permission bits do not hold back root, so the install has to run as an ordinary user for
    // mode 0555 to refuse it.
    testing::Unprivileged as_user;
    r = install(pkg);
  }
  // Restored before the first ASSERT, which returns from the test when it fails and would leave a
  // read-only folder to clean up.
  fs::permissions(app_, fs::perms(0755));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::kPermission) << r.failure().description;
  EXPECT_NE(r.failure().description.find("Permission denied"), std::string::npos) << r.failure().description;
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "old kavro"}, {"kavro-describe", "old helper"}}));
}

// Every file operation of an install goes through the Env it is given: one
// that the system refuses at any step leaves both installed programs as they
// were and no staging folder behind, and says which step failed.
TEST_F(Package, ARefusedStepOfTheInstallLeavesTheInstalledProgramsUntouched) {
  using Call = testing::FakeEnv::Call;
  // A call to refuse, picked by the end of its path, and the errno it reports. `skip` lets that
  // many matching calls pass first: with times 1 and skip 1 on renames of "/kavro", the move aside
  // succeeds and the move into place is refused.
  struct Fault {
    Call call;
    std::string suffix;
    int error;
    int times = 1;
    int skip = 0;
  };
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    FailureKind kind;
    // Only the beginning, because the staging folder's name goes on after ".kavro-update-" and is
    // not known here.
    std::string description;  // how the failure's description begins
  };
  // The full path tells the installed program from the staged one, since both end in "/kavro".
  const std::string app = app_.native();
  // EACCES, EPERM and EROFS must come out as kPermission, ENOSPC and EIO as kOther. ENOSYS,
  // ENOTSUP and EINVAL from the exchange are not failures in themselves: they send the install to
  // plain renames, and the later refused rename decides the kind.
  const std::vector<Case> cases = {
      {"the staging folder cannot be made", {{Call::MakeDirectory, "/.kavro-update-", EACCES}},
       FailureKind::kPermission, "could not make a folder in " + app + ": Permission denied"},
      {"the new program cannot be created", {{Call::OpenForWriting, "/kavro", EROFS}}, FailureKind::kPermission,
       "could not write " + app + "/.kavro-update-"},
      {"the disk fills up writing the helper", {{Call::Write, "/kavro-describe", ENOSPC}}, FailureKind::kOther,
       "could not write " + app + "/.kavro-update-"},
      {"the execute bits cannot be set", {{Call::SetMode, "/kavro", EPERM}}, FailureKind::kPermission,
       "could not write " + app + "/.kavro-update-"},
      {"the new program cannot be synced", {{Call::Sync, "/kavro", EIO}}, FailureKind::kOther,
       "could not write " + app + "/.kavro-update-"},
      {"the close reports a lost write", {{Call::Close, "/kavro-describe", EIO}}, FailureKind::kOther,
       "could not write " + app + "/.kavro-update-"},
      {"the exchange with the program is refused", {{Call::Exchange, app + "/kavro", EACCES}},
       FailureKind::kPermission, "could not replace " + app + "/kavro: Permission denied"},
      {"the helper's exchange fails after the program's was made", {{Call::Exchange, app + "/kavro-describe", EIO}},
       FailureKind::kOther, "could not replace " + app + "/kavro-describe: Input/output error"},
      // Without the exchange: kavro is renamed aside, its rename in is refused,
      // and it is renamed back.
      {"the rename into place is refused",
       {{Call::Exchange, "", ENOSYS}, {Call::Rename, "/kavro", EACCES, 1, 1}},
       FailureKind::kPermission, "could not replace " + app + "/kavro: Permission denied"},
      {"the rename aside is refused", {{Call::Exchange, "", ENOTSUP}, {Call::Rename, app + "/kavro", EROFS}},
       FailureKind::kPermission, "could not replace " + app + "/kavro: Read-only file system"},
      {"the helper's rename in is refused after kavro was swapped",
       {{Call::Exchange, "", EINVAL, -1}, {Call::Rename, "/kavro-describe", EIO, 1, 1}},
       FailureKind::kOther, "could not replace " + app + "/kavro-describe: Input/output error"},
  };
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}, {"kavro-describe", "new helper"}});
  const std::map<std::string, std::string> before{{"kavro", "old kavro"}, {"kavro-describe", "old helper"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Env for each case, so no unused fault carries over; the folder needs no reset, because
    // each case must leave it as it found it.
    auto env = std::make_shared<testing::FakeEnv>();
    for (const auto& f : c.faults) env->fail_call(f.call, f.suffix, f.error, f.times, f.skip);
    auto r = install_package(pkg, app_, runs, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().kind, c.kind) << r.failure().description;
    EXPECT_TRUE(r.failure().description.starts_with(c.description)) << r.failure().description;
    EXPECT_EQ(installed(), before);
    // installed() reads through links, so a link to the old program would pass the comparison
    // above.
    EXPECT_TRUE(fs::is_regular_file(app_ / "kavro") && !fs::is_symlink(app_ / "kavro"));
  }

  // With nothing refused, the same Env installs both.
  auto env = std::make_shared<testing::FakeEnv>();
  env->fail_call(Call::Exchange, "", ENOSYS);  // renames instead, as on a file system without the exchange
  auto r = install_package(pkg, app_, runs, env);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(read_file(app_ / "kavro"), "new kavro");
  EXPECT_EQ(read_file(app_ / "kavro-describe"), "new helper");
  EXPECT_EQ(read_file(r.value().replaced() / "kavro.old"), "old kavro");
  EXPECT_EQ(fs::status(app_ / "kavro").permissions() & fs::perms::all, fs::perms(0755));
  // The install folder is synced once for the whole install, not once for each program.
  EXPECT_EQ(env->count(Call::SyncDirectory, app), 1);
  // The put-back after a restart that did not happen renames through it too.
  r.value().put_back();
  EXPECT_EQ(installed(), before);
  // A rename counts under the path it moves from, so the earlier move to "kavro.old" is not
  // included.
  EXPECT_EQ(env->count(Call::Rename, "/kavro.old"), 1);  // back from where it was put aside
  EXPECT_EQ(env->count(Call::Rename), 6);                 // aside, in and back, for each program
}

// The replaced programs are removed through the Env given; a folder that is
// not an installation's stays whatever the Env would do.
TEST_F(Package, RemovingTheReplacedProgramsGoesThroughTheEnv) {
  using Call = testing::FakeEnv::Call;
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}});
  auto r = install_package(pkg, app_, runs);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  const fs::path replaced = r.value().replaced();
  testing::FakeEnv env;
  // Refuses just the first removal; the last call below then succeeds with the same Env.
  env.fail_call(Call::RemoveTree, replaced.filename().native(), EBUSY, 1);
  remove_replaced(replaced, app_, env);
  EXPECT_EQ(read_file(replaced / "kavro"), "old kavro");  // exchanged with the new one
  // Directly inside the install folder but not named like a staging folder; the next call has the
  // right name in the wrong parent. The count stays at 1 because neither gets as far as
  // RemoveTree.
  remove_replaced(app_ / "elsewhere", app_, env);
  remove_replaced(t_ / replaced.filename(), app_, env);
  EXPECT_EQ(env.count(Call::RemoveTree), 1);
  remove_replaced(replaced, app_, env);
  EXPECT_FALSE(fs::exists(replaced));
}

// The install folder is the one the Env's /proc/self/exe names.
TEST(RunningProgram, TheFolderIsTheOneTheEnvNames) {
  struct LinkEnv : testing::FakeEnv {
    std::error_code read_symlink(const fs::path& path, fs::path& out) override {
      EXPECT_EQ(path, "/proc/self/exe");
      if (error) return {error, std::system_category()};
      out = "/opt/kavro-test/bin/kavro";
      return {};
    }
    // Zero means the link can be read; any other value is the errno that read_symlink reports,
    // which lets one Env serve both halves of the test.
    int error = 0;
  } env;
  auto dir = running_program_dir(env);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir.value(), "/opt/kavro-test/bin");
  env.error = ENOENT;
  dir = running_program_dir(env);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.failure().description, "could not find the running program: No such file or directory");
}

}  // namespace
}  // namespace kavro::updates
