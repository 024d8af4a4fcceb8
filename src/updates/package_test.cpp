#include "updates/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // Everything in the install folder, name -> bytes.
  std::map<std::string, std::string> installed() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(app_)) out[e.path().filename()] = fs::is_regular_file(e) ? read_file(e) : "<dir>";
    return out;
  }

  TempDir t_;
  fs::path app_ = t_ / "app";
};

TEST_F(Package, InstallsBothProgramsAndLeavesNoStagingBehind) {
  auto pkg = make_package(t_ / "build", {{"kavro-describe", "new helper"}, {"kavro", "new kavro"}});
  auto r = install_package(pkg, app_);
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(r.value(), app_ / "kavro");
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "new kavro"}, {"kavro-describe", "new helper"}}));
  EXPECT_EQ(fs::status(app_ / "kavro").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(Package, WithoutAHelperTheInstalledHelperStays) {
  fs::remove(app_ / "kavro-describe");
  auto pkg = make_package(t_ / "build", {{"kavro", "new kavro"}});
  ASSERT_TRUE(install_package(pkg, app_).ok());
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "new kavro"}}));
  // A helper the package brings is installed even where none was.
  pkg = make_package(t_ / "build", {{"kavro", "newer kavro"}, {"kavro-describe", "new helper"}});
  ASSERT_TRUE(install_package(pkg, app_).ok());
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
    auto r = install_package(bytes, app_);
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
  auto r = install_package(pkg, app_);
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
    r = install_package(pkg, app_);
  }
  fs::permissions(app_, fs::perms(0755));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::kPermission) << r.failure().description;
  EXPECT_NE(r.failure().description.find("Permission denied"), std::string::npos) << r.failure().description;
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"kavro", "old kavro"}, {"kavro-describe", "old helper"}}));
}

}  // namespace
}  // namespace kavro::updates
