#include "updates/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/update_fixtures.h"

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
    remove_replaced(r.value().replaced(), app_);
    return r.value().program();
  }
  static Attempt<Done> runs(const fs::path&) { return Done{}; }
  // Everything in the install folder, name -> bytes.
  std::map<std::string, std::string> installed() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(app_)) out[e.path().filename()] = fs::is_regular_file(e) ? read_file(e) : "<dir>";
    return out;
  }

  TempDir t_;
  fs::path app_ = t_ / "app";
};

TEST_F(Package, InstallsBothProgramsAndKeepsTheReplacedOnesAsideUntilTheyAreRemoved) {
  auto pkg = make_package(t_ / "build", {{"kavro-describe", "new helper"}, {"kavro", "new kavro"}});
  std::vector<fs::path> asked;
  auto r = install_package(pkg, app_, [&](const fs::path& staged) -> Attempt<Done> {
    asked.push_back(staged);
    EXPECT_EQ(read_file(staged), "new kavro");
    EXPECT_EQ(read_file(app_ / "kavro"), "old kavro") << "asked before anything is swapped";
    return Done{};
  });
  ASSERT_TRUE(r.ok()) << r.failure().description;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].parent_path(), r.value().replaced());
  EXPECT_EQ(r.value().program(), app_ / "kavro");
  EXPECT_EQ(r.value().replaced().parent_path(), app_);
  std::multiset<std::string> kept;
  for (auto& e : fs::directory_iterator(r.value().replaced())) kept.insert(read_file(e));
  EXPECT_EQ(kept, (std::multiset<std::string>{"old kavro", "old helper"}));
  EXPECT_EQ(fs::status(app_ / "kavro").permissions() & fs::perms::all, fs::perms(0755));

  remove_replaced(r.value().replaced(), app_);
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "new kavro"}, {"kavro-describe", "new helper"}}));
}

TEST_F(Package, AProgramThatDoesNotRunChangesNothingAndOneThatDoesNotStartIsPutBack) {
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}, {"kavro-describe", "new helper"}});
  const std::map<std::string, std::string> before = installed();
  auto refused = install_package(pkg, app_, [](const fs::path&) -> Attempt<Done> {
    return updater_failure(FailureKind::kOther, "the new version could not be started: Exec format error");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().description, "the new version could not be started: Exec format error");
  EXPECT_EQ(installed(), before);

  auto r = install_package(pkg, app_, runs);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(read_file(app_ / "kavro"), "new kavro");
  r.value().put_back();
  EXPECT_EQ(installed(), before);
}

TEST_F(Package, WithoutAHelperTheInstalledHelperStays) {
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
  fs::create_symlink("other", content / "kavro");
  run_ok({"tar", "-czf", (t_ / "link.tgz").native(), "-C", content.native(), "kavro", "other"});
  write_file(t_ / "plain", "plain text, not an archive");
  run_ok({"gzip", "-k", (t_ / "plain").native()});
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
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "old kavro"}, {"kavro-describe", "<dir>"}}));
}

TEST_F(Package, AFolderThatCannotBeWrittenIsAPermissionFailure) {
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}});
  fs::permissions(app_, fs::perms(0555));
  Attempt<fs::path> r = fs::path();
  {
    testing::Unprivileged as_user;
    r = install(pkg);
  }
  fs::permissions(app_, fs::perms(0755));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::kPermission) << r.failure().description;
  EXPECT_NE(r.failure().description.find("Permission denied"), std::string::npos) << r.failure().description;
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "old kavro"}, {"kavro-describe", "old helper"}}));
}

}  // namespace
}  // namespace kavro::updates
