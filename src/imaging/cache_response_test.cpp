/*
 * Calls cache_response directly against a temporary data directory and checks status, headers and
 * body of what comes back. The fixture lays out thumbnails, faces and custom folders before each
 * test, and get() wraps a URI and optional headers into a request. The expected entity tags follow
 * from the file lengths and times that put() pins, so a change to either in SetUp changes the tags
 * the tests spell out. The tests cover the choice of caching header, the form of the tag, the 404
 * cases, links, conditional requests and unreadable files.
 */
#include "imaging/cache_response.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "support/temp_dir.h"

namespace kavro::imaging {
namespace {

using kavro::testing::TempDir;
using kavro::testing::write_file;

constexpr const char* kImmutable = "private, max-age=31536000, immutable";
constexpr const char* kRevalidate = "private, no-cache";

// A data directory with one file of each kind, its times pinned so that the
// entity tags are known.
class CacheResponseTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so one test may rewrite a file or remove its
  // permissions without disturbing another.
  void SetUp() override {
    put(thumbs() / "0123456789abcdef.jpg", std::string(1234, 'p'), 1, 0);
    // Differs from the name above only in case, so the fixture needs a case-sensitive file system;
    // elsewhere this write would replace the first file.
    put(thumbs() / "0123456789ABCDEF.jpg", "upper", 2, 500);
    put(faces() / "12-345-0.jpg", "face", 3, 0);
    put(custom() / "7-890.jpg", "cover", 4, 0);
    // Lies beside the three served folders: photo/../secret.jpg would reach it if the dots were
    // followed.
    put(dir_.path() / "secret.jpg", "outside", 5, 0);
    // The name has the same form as the served ones, so what sets it apart is being a folder.
    std::filesystem::create_directories(thumbs() / "fedcba9876543210.jpg");  // a folder
    std::filesystem::create_symlink(thumbs() / "gone.jpg", thumbs() / "2222222222222222.jpg");
    std::filesystem::create_symlink(thumbs() / "0123456789abcdef.jpg", thumbs() / "3333333333333333.jpg");
  }

  void put(const std::filesystem::path& p, const std::string& bytes, time_t sec, long nsec) {
    write_file(p, bytes);
    // Access time first, then modification time.
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  std::filesystem::path thumbs() const { return dir_.path() / "thumbnails"; }
  std::filesystem::path faces() const { return dir_.path() / "faces"; }
  std::filesystem::path custom() const { return dir_.path() / "custom"; }

  shell::SchemeResponse get(const std::string& uri, shell::Headers headers = {}) {
    shell::SchemeRequest req;
    req.uri = uri;
    req.headers = std::move(headers);
    return cache_response(req, thumbs(), faces(), custom());
  }

  TempDir dir_;
};

const std::string kBase = "kavro-cache://localhost/";
// Holds no dot itself, so a photo address with v set to this alone is expected to revalidate,
// while an added ".1f" makes it immutable.
const std::string kTag = "preview-1024-lanczos-jpeg85-v2";

// A photo is immutable only when its v parameter contains a dot; a dot in another parameter does
// not count. Face and custom files are immutable without one.
TEST_F(CacheResponseTest, ServesFilesWithCachingHeaders) {
  const struct {
    std::string uri;
    const char* cache_control;
    std::string body;
  } cases[] = {
      {kBase + "photo/0123456789abcdef.jpg?v=" + kTag + ".1f", kImmutable, std::string(1234, 'p')},
      {kBase + "photo/0123456789abcdef.jpg?v=" + kTag, kRevalidate, std::string(1234, 'p')},
      {kBase + "photo/0123456789abcdef.jpg", kRevalidate, std::string(1234, 'p')},
      {kBase + "photo/0123456789abcdef.jpg?x=a.b", kRevalidate, std::string(1234, 'p')},
      {kBase + "photo/0123456789abcdef.jpg?v", kRevalidate, std::string(1234, 'p')},
      {kBase + "/photo/0123456789abcdef.jpg?v=.", kImmutable, std::string(1234, 'p')},
      {kBase + "photo/0123456789ABCDEF.jpg?v=" + kTag + ".1", kImmutable, "upper"},
      {kBase + "face/12-345-0.jpg", kImmutable, "face"},
      {kBase + "custom/7-890.jpg?v=" + kTag, kImmutable, "cover"},
  };
  for (const auto& c : cases) {
    auto r = get(c.uri);
    ASSERT_EQ(r.status, 200) << c.uri;
    // Fatal, because the checks below index three headers.
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));
    EXPECT_EQ(r.headers[1].first, "Cache-Control");
    EXPECT_EQ(r.headers[1].second, c.cache_control) << c.uri;
    EXPECT_EQ(r.headers[2].first, "ETag");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(CacheResponseTest, EntityTagIsLengthAndNanosecondsInHex) {
  // 1234 bytes is 4d2, and 1 s is 1000000000 ns, 3b9aca00.
  EXPECT_EQ(get(kBase + "photo/0123456789abcdef.jpg").headers[2].second, "\"4d2-3b9aca00\"");
  // 5 bytes, and 2 s plus 500 ns is 2000000500 ns, 773595f4.
  EXPECT_EQ(get(kBase + "photo/0123456789ABCDEF.jpg").headers[2].second, "\"5-773595f4\"");
}

TEST_F(CacheResponseTest, EverythingElseIsAnEmpty404) {
  const std::string uris[] = {
      kBase + "photo/0123456789abcdef.JPG",
      kBase + "photo/0123456789abcdef.jpeg",
      kBase + "photo/x/0123456789abcdef.jpg",
      kBase + "thumbnails/0123456789abcdef.jpg",
      kBase + "photo/1111111111111111.jpg",      // absent
      kBase + "photo/fedcba9876543210.jpg",      // a folder
      kBase + "photo/2222222222222222.jpg",      // a dangling link
      kBase + "face/-1.jpg",
      kBase + "face/" + std::string(81, '1') + ".jpg",
      kBase + "custom/7.jpg",
      kBase + "custom/7-8-9.jpg",
      kBase + "custom/-8.jpg",
      kBase + "custom/" + std::string(25, '7') + "-8.jpg",
      kBase + "photo/../secret.jpg",
      kBase + "photo/..%2Fsecret.jpg",
      kBase + "photo/%2e%2e/secret.jpg",
      kBase + "face/../../secret.jpg",
      kBase + "photo",
      kBase,
      "kavro-cache://localhost",
      "",
  };
  for (const auto& uri : uris) {
    auto r = get(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_TRUE(r.headers.empty()) << uri;
    EXPECT_TRUE(r.body.empty()) << uri;
  }
}

TEST_F(CacheResponseTest, DoubleLeadingSlashAndLinksPass) {
  EXPECT_EQ(get("kavro-cache://localhost//photo/0123456789abcdef.jpg").status, 200);
  auto linked = get(kBase + "photo/3333333333333333.jpg");
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body, std::string(1234, 'p'));
}

// The header name is matched in both spellings used here, and the 304 carries no Content-Type.
TEST_F(CacheResponseTest, MatchingIfNoneMatchGets304WithoutReadingTheFile) {
  const std::string uri = kBase + "photo/0123456789abcdef.jpg?v=" + kTag + ".1f";
  auto r = get(uri, {{"if-none-match", "\"4d2-3b9aca00\""}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.headers, (shell::Headers{{"ETag", "\"4d2-3b9aca00\""}, {"Cache-Control", kImmutable}}));
  EXPECT_TRUE(r.body.empty());

  // Rewritten with the same length and time: the tag still matches.
  put(thumbs() / "0123456789abcdef.jpg", std::string(1234, 'q'), 1, 0);
  EXPECT_EQ(get(uri, {{"If-None-Match", "\"4d2-3b9aca00\""}}).status, 304);

  // Only the exact quoted tag matches: a weak tag, a star, a list, a missing quote or a time one
  // nanosecond off gets the full file.
  const std::string other_tags[] = {"W/\"4d2-3b9aca00\"", "*", "\"4d2-3b9aca00\", \"x\"",
                                    "4d2-3b9aca00", "\"4d2-3b9aca01\""};
  for (const auto& tag : other_tags) {
    auto full = get(uri, {{"If-None-Match", tag}});
    EXPECT_EQ(full.status, 200) << tag;
    EXPECT_EQ(full.body, std::string(1234, 'q'));
  }
}

TEST_F(CacheResponseTest, UnreadableFileIs404) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Mode 0 still lets the file's size and time be looked up, so the failure comes when it is
  // opened.
  chmod((thumbs() / "0123456789abcdef.jpg").c_str(), 0);
  EXPECT_EQ(get(kBase + "photo/0123456789abcdef.jpg").status, 404);
}

}  // namespace
}  // namespace kavro::imaging
