// The embedded interface: a map from absolute path ("/index.html",
// "/assets/index-<hash>.js", ...) to the file's brotli-compressed bytes, read
// from the asset pack that the interface build writes and the program embeds,
// and the application scheme's answer to one request from that map.
//
// Pack layout (little-endian): the 8 bytes "KAVROUI1", a u32 entry count, then
// per entry a u16 path length and the path, a u16 content-type length and the
// type, a u32 plain size, a u32 compressed size and the compressed bytes.
//
// Thread-safety: an AssetMap is immutable after it is read; serve() may run on
// any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "shell/scheme.h"
#include "util/result.h"

namespace kavro::shell {

// The scheme the interface is served from, and its one origin.
inline constexpr std::string_view kAppScheme = "kavro";
inline constexpr std::string_view kAppOrigin = "kavro://localhost";

struct Asset {
  std::string content_type;
  uint32_t plain_size = 0;
  std::span<const uint8_t> compressed;  // points into the pack
};

class AssetMap {
 public:
  // Reads the pack; the map refers to `pack`, which must outlive it (the pack
  // is embedded in the program). A truncated or malformed pack fails.
  static Result<AssetMap> read(std::span<const uint8_t> pack);

  const Asset* find(std::string_view path) const;
  const std::map<std::string, Asset, std::less<>>& entries() const { return entries_; }

  // The plain bytes of an asset; fails when they do not decompress to the
  // recorded size.
  static Result<std::string> plain(const Asset& asset);

 private:
  std::map<std::string, Asset, std::less<>> entries_;
};

// The path part of an application-origin URI ("/" gives "/index.html"), or
// empty when the URI is not of the application origin.
std::string app_path(std::string_view uri);

// The answer to one request of the application scheme: the asset's plain
// bytes with its content type and the page's content security policy; 404
// with an empty body for a path the map does not hold (there is no fallback
// to the entry page: the interface has no path routes) and for other origins;
// 405 for a method other than GET or HEAD.
SchemeResponse serve_asset(const AssetMap& assets, const SchemeRequest& request, std::string_view csp);

}  // namespace kavro::shell
