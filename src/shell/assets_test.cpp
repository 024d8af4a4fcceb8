/*
 * Builds small asset packs in memory and checks how they are read and served. The pack helper
 * writes the layout that AssetMap::read expects, from Entry values whose fields a test may alter
 * first to make the pack contradict itself. The byte vector has to stay alive as long as the map,
 * because the assets point into it. The last test reads the real built pack from disk and is
 * skipped when there is none.
 */
#include "shell/assets.h"
#include "support/paths.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace kavro::shell {
namespace {

std::string compress(const std::string& plain) {
  // An upper bound used as the buffer size; the encoder then overwrites size with the real length,
  // to which the string is cut.
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

struct Entry {
  std::string path, type, plain;
  // Members are initialized in declaration order, so plain must stay declared before packed and
  // plain_size, which are computed from it.
  std::string packed = compress(plain);
  uint32_t plain_size = static_cast<uint32_t>(plain.size());
};

// Writes the low byte first, as Reader::uint reads it: 0x1234 becomes 34 12. Higher bits of v are
// dropped.
void put16(std::vector<uint8_t>& out, size_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put32(std::vector<uint8_t>& out, size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

std::vector<uint8_t> pack(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out;
  put(out, "KAVROUI1");
  put32(out, entries.size());
  for (const auto& e : entries) {
    put16(out, e.path.size());
    put(out, e.path);
    put16(out, e.type.size());
    put(out, e.type);
    put32(out, e.plain_size);
    put32(out, e.packed.size());
    put(out, e.packed);
  }
  return out;
}

const std::string kPage = "<!doctype html><title>Kavro</title>";
// Long and repetitive, so its compressed size is far from its plain size and mixing up the two
// would show.
const std::string kScript(5000, 'x');

std::vector<Entry> sample() {
  return {{"/index.html", "text/html; charset=utf-8", kPage},
          {"/assets/index-AB12CD34.js", "text/javascript; charset=utf-8", kScript}};
}

SchemeRequest get(std::string uri, std::string method = "GET") { return SchemeRequest{method, std::move(uri), {}, {}}; }

TEST(AssetMap, ServesEntriesPlainWithTypeAndPolicy) {
  auto bytes = pack(sample());
  auto map = AssetMap::read(bytes);
  ASSERT_TRUE(map.ok()) << map.error();
  struct Case {
    std::string uri;
    int status;
    std::string body;
    std::string type;
  };
  // Four spellings reach the entry page. The 404 rows cover a missing file, a route without
  // fallback, a host that only begins like the origin, another host and another scheme.
  const Case cases[] = {
      {"kavro://localhost/index.html", 200, kPage, "text/html; charset=utf-8"},
      {"kavro://localhost/", 200, kPage, "text/html; charset=utf-8"},
      {"kavro://localhost", 200, kPage, "text/html; charset=utf-8"},
      {"kavro://localhost/?lang=ar#top", 200, kPage, "text/html; charset=utf-8"},
      {"kavro://localhost/assets/index-AB12CD34.js?v=1", 200, kScript, "text/javascript; charset=utf-8"},
      {"kavro://localhost/assets/missing.js", 404, "", ""},
      {"kavro://localhost/settings", 404, "", ""},
      {"kavro://localhost.evil/index.html", 404, "", ""},
      {"kavro://other/index.html", 404, "", ""},
      {"kavro-cache://localhost/index.html", 404, "", ""},
  };
  for (const auto& c : cases) {
    SchemeResponse r = serve_asset(*map, get(c.uri), "default-src 'self'");
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    if (c.status != 200) {
      // Refusals carry no headers at all, not even the policy.
      EXPECT_TRUE(r.headers.empty()) << c.uri;
      continue;
    }
    SchemeRequest view{"GET", "", r.headers, ""};  // header() lookup over the response headers
    // The lowercase name also checks that the lookup ignores case, as the response spells it
    // "Content-Type".
    ASSERT_NE(view.header("content-type"), nullptr);
    EXPECT_EQ(*view.header("content-type"), c.type);
    ASSERT_NE(view.header("Content-Security-Policy"), nullptr);
    EXPECT_EQ(*view.header("Content-Security-Policy"), "default-src 'self'");
  }
  // The path exists, so the status can only come from the method check, which runs before the
  // lookup.
  EXPECT_EQ(serve_asset(*map, get("kavro://localhost/index.html", "POST"), "").status, 405);
  SchemeResponse head = serve_asset(*map, get("kavro://localhost/index.html", "HEAD"), "");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(AssetMap, RefusesMalformedPacks) {
  auto good = pack(sample());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  bad.emplace_back("empty", std::vector<uint8_t>{});
  bad.emplace_back("wrong magic", [&] { auto b = good; b[0] = 'X'; return b; }());
  // The last entry now promises more compressed bytes than are left, so taking them fails.
  bad.emplace_back("truncated", std::vector<uint8_t>(good.begin(), good.end() - 3));
  bad.emplace_back("trailing bytes", [&] { auto b = good; b.push_back(0); return b; }());
  bad.emplace_back("no entry page", pack({{"/app.js", "text/javascript", "1"}}));
  // This pack lacks "/index.html" as well, but read rejects the relative path before it looks for
  // the entry page.
  bad.emplace_back("relative path", pack({{"index.html", "text/html", kPage}}));
  bad.emplace_back("one path twice", pack({{"/index.html", "text/html", kPage}, {"/index.html", "text/html", kPage}}));
  for (const auto& [what, bytes] : bad) EXPECT_FALSE(AssetMap::read(bytes).ok()) << what;
}

TEST(AssetMap, AnEntryThatDoesNotDecompressToItsSizeIsAServerError) {
  std::vector<Entry> entries = sample();
  // With 4999 recorded, plain() offers 5000 bytes, which the stream fills exactly. Decoding
  // succeeds, and only the comparison of sizes catches the difference.
  entries[1].plain_size -= 1;  // recorded shorter than the stream
  auto bytes = pack(entries);
  auto map = AssetMap::read(bytes);
  // Reading does not decompress anything, so the wrong size surfaces only when the entry is
  // served.
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(serve_asset(*map, get("kavro://localhost/assets/index-AB12CD34.js"), "").status, 500);
  // The fault stays with its own entry; the others are still served.
  EXPECT_EQ(serve_asset(*map, get("kavro://localhost/index.html"), "").status, 200);
}

TEST(AssetMap, TheBuiltInterfaceWhenPresent) {
  std::filesystem::path built = testing::build_dir() / "ui" / "assets.pack";
  if (!std::filesystem::exists(built)) GTEST_SKIP() << "the interface is built only by the full build";
  std::ifstream in(built, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto map = AssetMap::read(bytes);
  ASSERT_TRUE(map.ok()) << map.error();
  int scripts = 0, styles = 0, logos = 0;
  for (const auto& [path, asset] : map->entries()) {
    // Each condition adds 0 or 1, so the totals count the matching paths.
    scripts += path.starts_with("/assets/index-") && path.ends_with(".js");
    styles += path.starts_with("/assets/index-") && path.ends_with(".css");
    logos += path.starts_with("/assets/kavro-logo-") && path.ends_with(".png");
    EXPECT_TRUE(AssetMap::plain(asset).ok()) << path;
  }
  // Exactly one of each is expected; a second script left in the pack would make the count 2 and
  // fail.
  EXPECT_EQ(std::make_tuple(scripts, styles, logos), std::make_tuple(1, 1, 1));
  // read() refuses a pack without this entry, so find() does not return null here.
  auto page = AssetMap::plain(*map->find("/index.html"));
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
}

}  // namespace
}  // namespace kavro::shell
