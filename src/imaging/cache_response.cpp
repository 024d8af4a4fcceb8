/*
 * Answers a request for a cached JPEG from one of three folders. The URI is split, its kind and
 * name are checked, and the kind picks the folder and the caching rule. A stat then gives the
 * ETag, which either matches the client's copy (304, no body) or goes out with the whole file
 * (200). Every failure on the way ends as the same bare 404.
 */
#include "imaging/cache_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "imaging/derivatives.h"
#include "util/files.h"

namespace kavro::imaging {

namespace {

// The client may reuse the answer for a year (31536000 seconds) without asking again.
constexpr std::string_view kImmutable = "private, max-age=31536000, immutable";
// The client may keep a copy but must check its ETag before each use.
constexpr std::string_view kRevalidate = "private, no-cache";

shell::SchemeResponse not_found() { return shell::SchemeResponse{404, {}, {}}; }

// Both views point into the URI given to split_uri, or to a literal, so that string must outlive
// them. `query` is empty without a "?" and an empty view when nothing follows it.
struct UriParts {
  std::string_view path;
  std::optional<std::string_view> query;
};

// Splits a URI into its path and query, as sent (no percent-decoding).
UriParts split_uri(std::string_view uri) {
  // The fragment goes first, as a "?" after "#" is no query. The query goes next, so a "://"
  // inside it is not taken for the scheme's.
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  UriParts parts;
  if (auto q = uri.find('?'); q != std::string_view::npos) {
    parts.query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    auto rest = uri.substr(scheme + 3);
    auto slash = rest.find('/');
    parts.path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else {
    parts.path = uri.empty() ? std::string_view("/") : uri;
  }
  return parts;
}

// A header value that is plain visible ASCII (spaces and tabs allowed); others
// are never compared.
bool is_plain_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

uint64_t mtime_ns(const struct stat& st) {
  // A negative time would wrap to a huge number in the unsigned cast.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
         static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

std::optional<std::string> read_whole(const std::string& path, size_t expected) {
  std::error_code ec;
  int fd = util::files::open_regular_file(path, ec);
  if (fd < 0) return std::nullopt;
  std::string out;
  // `expected` only saves reallocations; reading goes on to the end of the file, whatever its size
  // is by then.
  out.reserve(expected);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

shell::SchemeResponse cache_response(const shell::SchemeRequest& request,
                                     const std::filesystem::path& thumbnails_dir,
                                     const std::filesystem::path& faces_dir,
                                     const std::filesystem::path& custom_dir) {
  auto [path, query] = split_uri(request.uri);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return not_found();
  auto kind = path.substr(0, slash);
  auto name = path.substr(slash + 1);
  // The naming rules admit no "/", "." runs or other characters, so the joined
  // path cannot leave its folder.
  if (!valid_derivative_name(kind, name)) return not_found();

  // Any kind besides photo and face that passed the name check belongs to the custom folder.
  const std::filesystem::path* folder = kind == "photo" ? &thumbnails_dir
                                        : kind == "face" ? &faces_dir
                                                         : &custom_dir;
  std::string file = (*folder / std::string(name)).string();

  std::string_view cache_control = kImmutable;
  if (kind == "photo") {
    // Only a URL with a cache-key hash ("v=<tag>.<hash>") names one preview for good.
    bool keyed = query && query->size() >= 2 && query->substr(0, 2) == "v=" &&
                 query->substr(2).find('.') != std::string_view::npos;
    // "v=12.ab" counts as keyed; "v=12", "x=1&v=12.ab" and a missing query do not.
    if (!keyed) cache_control = kRevalidate;
  }

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  // Size and mtime in hex: 4096 bytes changed one second after 1970 give "1000-3b9aca00", quotes
  // included.
  std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<uint64_t>(st.st_size), mtime_ns(st));

  if (const std::string* inm = request.header("If-None-Match");
      inm && is_plain_header_value(*inm) && *inm == etag) {
    return shell::SchemeResponse{
        304, {{"ETag", etag}, {"Cache-Control", std::string(cache_control)}}, {}};
  }

  auto body = read_whole(file, static_cast<size_t>(st.st_size));
  // The file can vanish between the stat and the open.
  if (!body) return not_found();
  return shell::SchemeResponse{200,
                               {{"Content-Type", "image/jpeg"},
                                {"Cache-Control", std::string(cache_control)},
                                {"ETag", etag}},
                               std::move(*body)};
}

}  // namespace kavro::imaging
