/*
 * Reads the embedded asset pack into a map keyed by path and answers application-scheme requests
 * from it. AssetMap::read walks the pack once through a bounds-checked Reader and gives up at the
 * first fault, keeping the compressed bytes as views into the pack. serve_asset turns the URI into
 * a key with app_path, looks it up and decompresses the entry anew for each request, so nothing is
 * cached between requests.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace kavro::shell {

namespace {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  // Compares n with what is left instead of adding it to pos_, so a huge n cannot wrap around. On
  // failure neither pos_ nor out changes.
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() - pos_ < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  template <class U>
  bool uint(U& out) {
    std::span<const uint8_t> b;
    if (!take(sizeof(U), b)) return false;
    out = 0;
    // Building the value lowest byte first makes it independent of the host's byte order: bytes 34
    // 12 give 0x1234.
    for (size_t i = 0; i < sizeof(U); ++i) out |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
    return true;
  }
  // When the text itself is cut off, its length has already been consumed, so a caller must give
  // up rather than retry.
  bool text(std::string& out) {
    uint16_t n = 0;
    std::span<const uint8_t> b;
    if (!uint(n) || !take(n, b)) return false;
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

constexpr std::string_view kMagic = "KAVROUI1";

}  // namespace

Result<AssetMap> AssetMap::read(std::span<const uint8_t> pack) {
  Reader r(pack);
  std::span<const uint8_t> magic;
  uint32_t count = 0;
  if (!r.take(kMagic.size(), magic) ||
      std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kMagic || !r.uint(count))
    return fail("The embedded interface is not an asset pack.");
  AssetMap map;
  // Nothing is reserved from count, so one that is too large simply runs out of bytes and fails as
  // truncated.
  for (uint32_t i = 0; i < count; ++i) {
    std::string path;
    Asset asset;
    uint32_t compressed_size = 0;
    // The order is the pack layout, and the short circuit ensures compressed_size is filled before
    // take uses it.
    if (!r.text(path) || !r.text(asset.content_type) || !r.uint(asset.plain_size) || !r.uint(compressed_size) ||
        !r.take(compressed_size, asset.compressed))
      return fail("The embedded interface is truncated.");
    if (!path.starts_with('/') || asset.content_type.empty())
      return fail("The embedded interface holds a malformed entry.");
    if (!map.entries_.emplace(std::move(path), asset).second)
      return fail("The embedded interface holds one path twice.");
  }
  if (!r.at_end()) return fail("The embedded interface has bytes after its last entry.");
  if (!map.find("/index.html")) return fail("The embedded interface has no entry page.");
  return map;
}

const Asset* AssetMap::find(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<std::string> AssetMap::plain(const Asset& asset) {
  // One byte more than recorded, so that a longer stream shows.
  std::string out(size_t{asset.plain_size} + 1, '\0');
  size_t size = out.size();
  // size goes in as the capacity and comes back as the bytes written. For a recorded 10 the buffer
  // holds 11: a stream of 11 decodes but fails the comparison, and a longer one does not succeed
  // at all.
  auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size)
    return fail("An embedded interface file does not decompress.");
  out.resize(size);
  return out;
}

std::string app_path(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return {};
  std::string_view rest = uri.substr(kAppOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return "/index.html";
  return std::string(rest);
}

SchemeResponse serve_asset(const AssetMap& assets, const SchemeRequest& request, std::string_view csp) {
  if (request.method != "GET" && request.method != "HEAD") return SchemeResponse{405, {}, {}};
  std::string path = app_path(request.uri);
  const Asset* asset = path.empty() ? nullptr : assets.find(path);
  if (!asset) return SchemeResponse{404, {}, {}};
  // HEAD decompresses too, so a damaged entry answers 500 for both methods.
  auto body = AssetMap::plain(*asset);
  if (!body.ok()) return SchemeResponse{500, {}, {}};
  SchemeResponse response{200,
                          {{"Content-Type", asset->content_type},
                           {"Content-Security-Policy", std::string(csp)},
                           {"X-Content-Type-Options", "nosniff"}},
                          {}};
  // Hashed asset names never change content; the entry page must be re-read.
  response.headers.emplace_back("Cache-Control", path == "/index.html" ? "no-cache" : "max-age=31536000, immutable");
  if (request.method == "GET") response.body = std::move(body).value();
  return response;
}

}  // namespace kavro::shell
