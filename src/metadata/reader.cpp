/*
 * Sniffs a photo by its first 12 bytes, gathers its metadata blocks and pixel size, and merges
 * them with an optional sidecar. The JPEG and PNG scanners pull bytes through BufferedFile, while
 * HEIF goes to libheif over the same descriptor; both paths merely fill Segments with raw bytes.
 * Parsing into Fields comes afterwards, and merge then picks a source for each part. An I/O
 * failure travels as a false return with an IoError set, apart from a file that just holds no
 * metadata, so the caller can tell Unreadable from an empty record.
 */
#include "metadata/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "metadata/big_endian.h"
#include "metadata/iptc.h"
#include "metadata/xmp.h"
#include "util/files.h"
#include "util/io_retry.h"
#include "util/text.h"

namespace kavro::metadata {

namespace {

constexpr const char* kUnreadable = "Could not read photo details: {}";
constexpr size_t kBufferSize = 8192;
constexpr uint32_t kMaxPngChunk = 4 * 1024 * 1024;
// The explicit length keeps the closing NUL, the 29th byte, which belongs to the identifier; built
// from the bare literal, the view would end before it.
constexpr std::string_view kXmpApp1Id("http://ns.adobe.com/xap/1.0/\0", 29);

struct IoError {
  std::string text;
};

std::string errno_text(int e) { return std::strerror(e); }

// Opens a regular file read-only (never waiting on a named pipe or a device
// posing as a photo or sidecar), trying again after 100 ms and 200 ms while
// the error is one that a flaky network share gives and then gets over.
int open_retrying(const std::filesystem::path& p, std::error_code& err) {
  int fd = -1;
  err = util::io::retry_transient_io([&]() -> std::error_code {
    std::error_code ec;
    fd = util::files::open_regular_file(p, ec);
    return ec;
  });
  return fd;
}

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, the second time perhaps hitting a file opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// All reads of a photo go through one 8 KiB buffer; skips become seeks.
class BufferedFile {
 public:
  // Borrows the descriptor, which must outlive this object and stand at offset 0, since
  // `file_pos_` starts there.
  explicit BufferedFile(int fd) : fd_(fd) {}

  // One byte; -1 at end of file.
  int byte(IoError*& err) {
    if (pos_ == len_ && !fill(err)) return -1;
    // The cast keeps 0xFF as 255; as a signed char it would become -1 and read as end of file.
    return static_cast<uint8_t>(buf_[pos_++]);
  }

  // Up to `n` bytes into out; fewer only at end of file.
  bool read_up_to(size_t n, std::string& out, IoError*& err) {
    out.clear();
    while (out.size() < n) {
      if (pos_ == len_) {
        // `err` must be null on entry: a null here means plain end of file, so the short `out` is
        // a success.
        if (!fill(err)) return err == nullptr;
      }
      size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_.data() + pos_, take);
      pos_ += take;
    }
    return true;
  }

  // Exactly `n` bytes; end of file before them is an error.
  bool read_exact(size_t n, std::string& out, IoError*& err) {
    if (!read_up_to(n, out, err)) return false;
    if (out.size() < n) return set(err, "unexpected end of file");
    return true;
  }

  bool seek_to(int64_t offset, IoError*& err) {
    // Seeking past the end of a regular file succeeds, so a block length that runs over the end
    // surfaces at the next read, as end of file.
    if (::lseek(fd_, offset, SEEK_SET) < 0) return set(err, errno_text(errno));
    file_pos_ = offset;
    pos_ = len_ = 0;
    return true;
  }

  bool skip(int64_t n, IoError*& err) {
    if (n <= static_cast<int64_t>(len_ - pos_)) {
      pos_ += static_cast<size_t>(n);
      return true;
    }
    // The descriptor stands ahead of the caller by the unread bytes. After a first fill of 8192
    // with 100 consumed, the logical place is 8192 - 8092 = 100, and a skip of 10000 seeks to
    // 10100.
    int64_t logical = file_pos_ - static_cast<int64_t>(len_ - pos_);
    if (n > INT64_MAX - logical) return set(err, "seek out of range");
    return seek_to(logical + n, err);
  }

 private:
  bool set(IoError*& err, std::string text) {
    // The error lives in this object, so `err` is valid no longer than the BufferedFile, and a
    // later failure replaces its text.
    own_.text = std::move(text);
    err = &own_;
    return false;
  }
  // False at end of file (err untouched) or on an error (err set).
  bool fill(IoError*& err) {
    for (;;) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return set(err, errno_text(errno));
      // Callers refill just when `pos_ == len_`, so no unread byte is overwritten. At end of file
      // both indexes become 0, which leaves the buffer empty.
      file_pos_ += r;
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      return r > 0;
    }
  }

  int fd_;
  std::array<char, kBufferSize> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  int64_t file_pos_ = 0;
  IoError own_;
};

// Raw blocks as the scanners found them, stripped of their identifiers and not yet parsed. Unset
// means not seen; `photoshop` comes from JPEG alone, and `size` stays unset for HEIF.
struct Segments {
  std::optional<std::string> exif;
  std::optional<std::string> xmp;
  std::optional<std::string> photoshop;
  std::optional<PixelSize> size;
};

bool is_frame_header(int m) {
  // Three codes inside the range are no frame headers: C4 defines Huffman tables, C8 is reserved,
  // and CC sets arithmetic coding conditions.
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// False with err set on an I/O error or a file cut short inside a segment.
bool scan_jpeg(BufferedFile& f, Segments& seg, IoError*& err) {
  std::string tmp;
  if (!f.read_exact(2, tmp, err)) return false;  // SOI
  std::string payload;
  for (;;) {
    int b;
    // Bytes other than 0xFF between segments are passed over. End of file here counts as success,
    // so what was collected before it is kept.
    do {
      b = f.byte(err);
      if (b < 0) return err == nullptr;
    } while (b != 0xFF);
    do {
      b = f.byte(err);
      if (b < 0) return err == nullptr;
    } while (b == 0xFF);
    int marker = b;
    if (marker == 0xD9 || marker == 0xDA) return true;
    // These markers stand alone; reading a length after them would swallow the next marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (!f.read_exact(2, tmp, err)) return false;
    // The length counts its own two bytes, so 16 means 14 of payload. Below 2 the subtraction
    // would wrap to a huge size; the scan ends there and keeps its finds.
    uint32_t len = be16(tmp, 0);
    if (len < 2) return true;
    size_t n = len - 2;
    if (marker != 0xE1 && marker != 0xED && !is_frame_header(marker)) {
      if (!f.skip(static_cast<int64_t>(n), err)) return false;
      continue;
    }
    if (!f.read_exact(n, payload, err)) return false;
    std::string_view p(payload);
    if (marker == 0xE1) {
      // The first block of a kind wins. A second Exif block fails this test and then the XMP
      // identifier, and is dropped.
      if (p.size() >= 6 && p.substr(0, 6) == std::string_view("Exif\0\0", 6) && !seg.exif) {
        seg.exif = std::string(p.substr(6));
      } else if (p.size() >= 29 && p.substr(0, 29) == kXmpApp1Id && !seg.xmp) {
        seg.xmp = util::text::lossy_utf8(p.substr(29));
      }
    } else if (marker == 0xED) {
      if (p.size() >= 14 && p.substr(0, 14) == std::string_view("Photoshop 3.0\0", 14) && !seg.photoshop)
        seg.photoshop = std::string(p.substr(14));
    } else if (p.size() >= 5 && !seg.size) {
      // Byte 0 is the sample precision, then come height and width, in that order. A zero in
      // either leaves `size` unset, so a later frame header may still supply it.
      uint32_t h = be16(p, 1), w = be16(p, 3);
      if (w != 0 && h != 0) seg.size = PixelSize{w, h};
    }
  }
}

bool scan_png(BufferedFile& f, Segments& seg, IoError*& err) {
  if (!f.seek_to(8, err)) return false;
  std::string head, data;
  for (;;) {
    if (!f.read_up_to(8, head, err)) return false;
    if (head.size() < 8) return true;
    uint32_t len = be32(head, 0);
    std::string_view type = std::string_view(head).substr(4, 4);
    if (type == "IEND") return true;
    bool wanted = type == "IHDR" || type == "eXIf" || type == "iTXt";
    if (!wanted || len > kMaxPngChunk) {
      // The four extra bytes are the CRC. Widening to 64 bits first keeps a length near 4 GiB from
      // wrapping to a small skip.
      if (!f.skip(static_cast<int64_t>(len) + 4, err)) return false;
      continue;
    }
    if (!f.read_exact(len, data, err)) return false;
    if (!f.skip(4, err)) return false;  // CRC, not verified
    std::string_view d(data);
    if (type == "IHDR") {
      if (d.size() >= 8) {
        uint32_t w = be32(d, 0), h = be32(d, 4);
        if (w != 0 && h != 0) seg.size = PixelSize{w, h};
      }
    } else if (type == "eXIf") {
      if (!seg.exif) seg.exif = data;
    } else if (!seg.xmp) {
      // Layout: keyword, NUL, compression flag, method, language, NUL, translated keyword, NUL,
      // text. The keyword is 17 bytes, so the flag sits at 18 and the language starts at 20, hence
      // the demand for at least 20 bytes.
      size_t kw_end = d.find('\0');
      if (kw_end == std::string_view::npos || d.substr(0, kw_end) != "XML:com.adobe.xmp") continue;
      // A compressed packet is passed over without setting `seg.xmp`, so a later plain one can
      // still be used.
      if (d.size() <= 19 || d[kw_end + 1] != 0) continue;
      std::string_view rest = d.substr(kw_end + 3);  // flag and method bytes
      size_t lang_end = rest.find('\0');
      size_t tr_end = lang_end == std::string_view::npos ? lang_end : rest.find('\0', lang_end + 1);
      seg.xmp = tr_end == std::string_view::npos ? std::string() : util::text::lossy_utf8(rest.substr(tr_end + 1));
    }
  }
}

// libheif reads through these callbacks so that a read error of the file is
// told apart from a file that merely has no Exif item.
struct HeifSource {
  // `pos` is kept here because pread leaves the descriptor's own offset alone. `io_errno` stays 0
  // unless a read itself failed.
  int fd;
  int64_t size;
  int64_t pos = 0;
  int io_errno = 0;
};

int64_t heif_position(void* u) { return static_cast<HeifSource*>(u)->pos; }
int heif_read(void* data, size_t size, void* u) {
  auto* s = static_cast<HeifSource*>(u);
  auto* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::pread(s->fd, out + done, size - done, s->pos + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      s->io_errno = errno;
      return 1;
    }
    // Running out of file fails the request but leaves `io_errno` at 0, so heif_exif takes it for
    // a malformed file and not for an I/O error.
    if (r == 0) return 1;
    done += static_cast<size_t>(r);
  }
  s->pos += static_cast<int64_t>(size);
  return 0;
}
int heif_seek(int64_t position, void* u) {
  auto* s = static_cast<HeifSource*>(u);
  if (position < 0 || position > s->size) return 1;
  s->pos = position;
  return 0;
}
heif_reader_grow_status heif_wait(int64_t target, void* u) {
  // The file is complete from the start, so there is nothing to wait for: a target past `size`
  // will not be reached.
  return target <= static_cast<HeifSource*>(u)->size ? heif_reader_grow_status_size_reached
                                                     : heif_reader_grow_status_size_beyond_eof;
}

// The TIFF bytes of the primary image's Exif item; nothing when there is none
// or the file is not a HEIF libheif accepts. False with err on an I/O error.
bool heif_exif(int fd, std::optional<std::string>& tiff, IoError& err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err.text = errno_text(errno);
    return false;
  }
  HeifSource src{fd, static_cast<int64_t>(st.st_size)};
  static const heif_reader reader{1, heif_position, heif_read, heif_seek, heif_wait};
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return true;
  // Releases the image handle before its context on every return below. `src` is declared earlier
  // and so outlives the context that reads through it.
  struct Ctx {
    heif_context* c;
    heif_image_handle* h = nullptr;
    ~Ctx() {
      if (h) heif_image_handle_release(h);
      heif_context_free(c);
    }
  } guard{ctx};
  heif_error e = heif_context_read_from_reader(ctx, &reader, &src, nullptr);
  if (e.code != heif_error_Ok) {
    if (src.io_errno != 0) {
      err.text = errno_text(src.io_errno);
      return false;
    }
    return true;
  }
  if (heif_context_get_primary_image_handle(ctx, &guard.h).code != heif_error_Ok) return true;
  heif_item_id id;
  if (heif_image_handle_get_list_of_metadata_block_IDs(guard.h, "Exif", &id, 1) < 1) return true;
  size_t n = heif_image_handle_get_metadata_size(guard.h, id);
  if (n < 4 || n > 64 * 1024 * 1024) return true;
  std::string block(n, '\0');
  e = heif_image_handle_get_metadata(guard.h, id, block.data());
  if (e.code != heif_error_Ok) {
    if (src.io_errno != 0) {
      err.text = errno_text(src.io_errno);
      return false;
    }
    return true;
  }
  // The item starts with the offset of the TIFF header after these four bytes.
  uint64_t off = be32(block, 0);
  // `n - 4` cannot wrap, as `n` is at least 4. With an offset of 6, for a block that opens with
  // `Exif` and two NULs, the TIFF data starts at byte 10. An offset equal to `n - 4` gives an
  // empty string, which exif_fields turns away.
  if (off > n - 4) return true;
  tiff = block.substr(4 + static_cast<size_t>(off));
  return true;
}

// --- EXIF through exiv2 ---

const Exiv2::Exifdatum* find_tag(const Exiv2::ExifData& data, const char* group, uint16_t tag) {
  for (const auto& d : data)
    if (d.tag() == tag && d.groupName() == group) return &d;
  return nullptr;
}

std::vector<uint8_t> raw_bytes(const Exiv2::Exifdatum& d) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::max<long>(d.size(), 0)));
  // Numbers come out little-endian whatever the byte order of the block, and exif_coordinate
  // relies on that when it rebuilds them.
  if (!buf.empty()) d.copy(buf.data(), Exiv2::littleEndian);
  return buf;
}

// The first string of an ASCII field.
std::optional<std::string> first_ascii(const Exiv2::ExifData& data, const char* group, uint16_t tag) {
  const auto* d = find_tag(data, group, tag);
  if (!d || d->typeId() != Exiv2::asciiString) return std::nullopt;
  auto raw = raw_bytes(*d);
  if (raw.empty()) return std::nullopt;
  std::string s(raw.begin(), raw.end());
  return s.substr(0, s.find('\0'));
}

std::optional<uint32_t> first_uint(const Exiv2::ExifData& data, const char* group, uint16_t tag) {
  const auto* d = find_tag(data, group, tag);
  if (!d || d->count() < 1) return std::nullopt;
  auto t = d->typeId();
  if (t != Exiv2::unsignedLong && t != Exiv2::unsignedShort && t != Exiv2::unsignedByte) return std::nullopt;
  return static_cast<uint32_t>(d->toLong(0));
}

std::optional<LocalTime> exif_local_time(const Exiv2::ExifData& data, uint16_t date_tag, uint16_t offset_tag) {
  auto s = first_ascii(data, "Photo", date_tag);
  if (!s || !util::text::is_valid_utf8(*s)) return std::nullopt;
  std::string_view t = trim_unicode(*s);
  // Positions are fixed, as in `2021:07:04 18:30:05`, which has 19 characters. Text after them,
  // such as `.123`, is ignored.
  if (t.size() < 19 || t[4] != ':' || t[7] != ':' || (t[10] != 'T' && t[10] != ' ')) return std::nullopt;
  auto num = [&](size_t at, size_t n) -> std::optional<uint32_t> {
    uint32_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Second 60 is let through for leap seconds; the day is checked against its month, so 2021-02-29
  // is refused.
  if (*y < 1800 || !is_real_date(*y, *mo, *d) || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", *y, *mo, *d, *h, *mi, *se);
  LocalTime lt{buf, std::nullopt};
  if (auto off = first_ascii(data, "Photo", offset_tag)) lt.offset_minutes = parse_offset(*off);
  return lt;
}

std::optional<double> exif_coordinate(const Exiv2::ExifData& data, uint16_t value_tag, uint16_t ref_tag,
                                      char negative) {
  const auto* d = find_tag(data, "GPSInfo", value_tag);
  if (!d || d->typeId() != Exiv2::unsignedRational || d->count() < 1) return std::nullopt;
  auto ref = first_ascii(data, "GPSInfo", ref_tag);
  if (!ref) return std::nullopt;
  auto raw = raw_bytes(*d);
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(raw[at]) | (static_cast<uint32_t>(raw[at + 1]) << 8) |
           (static_cast<uint32_t>(raw[at + 2]) << 16) | (static_cast<uint32_t>(raw[at + 3]) << 24);
  };
  double value = 0, scale = 1;
  size_t count = std::min<size_t>(3, raw.size() / 8);
  if (count == 0) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    // 48/1 51/1 30/1 gives 48 + 51/60 + 30/3600 = 48.858333. A zero denominator yields infinity or
    // NaN, which the isfinite test below rejects.
    value += static_cast<double>(u32(i * 8)) / static_cast<double>(u32(i * 8 + 4)) / scale;
    scale *= 60;
  }
  if (!ref->empty() && (*ref)[0] == negative) value = -value;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

void quiet_exiv2() {
  // The level is process-wide and readers may run at once, so it is set a single time.
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

std::string read_error(std::string_view detail) { return util::text::with_detail(kUnreadable, detail); }

// The kind of a picture the details are not read from, by its first bytes
// (at most 12); empty when the bytes are of no picture known here.
std::string_view other_image_kind(std::string_view h) {
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return "WebP";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "GIF";
  if (h.starts_with(std::string_view("II*\0", 4)) || h.starts_with(std::string_view("MM\0*", 4))) return "TIFF";
  if (h.starts_with("BM")) return "BMP";
  return {};
}

}  // namespace

std::optional<Fields> exif_fields(std::string_view tiff) {
  quiet_exiv2();
  if (tiff.empty() || tiff.size() > UINT32_MAX) return std::nullopt;
  Exiv2::ExifData data;
  try {
    Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                              static_cast<uint32_t>(tiff.size()));
  } catch (const Exiv2::AnyError&) {
    // exiv2 reports a block it cannot parse by throwing; that only means no EXIF source.
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Fields f;
  // Each date tag is paired with its own offset tag, so the digitized date never borrows the
  // original's offset.
  f.captured = exif_local_time(data, 0x9003, 0x9011);
  if (!f.captured) f.captured = exif_local_time(data, 0x9004, 0x9012);
  auto lat = exif_coordinate(data, 2, 1, 'S');
  auto lon = exif_coordinate(data, 4, 3, 'W');
  if (lat && lon && plausible_position(*lat, *lon)) f.gps = GeoPoint{*lat, *lon};
  auto w = first_uint(data, "Photo", 0xA002);
  auto h = first_uint(data, "Photo", 0xA003);
  if (w && h && *w != 0 && *h != 0) f.dimensions = PixelSize{*w, *h};
  f.orientation = first_uint(data, "Image", 0x0112);
  return f;
}

PhotoDetails merge(const Fields* sidecar, const Fields* exif, const Fields* xmp, const Fields* iptc,
                   const std::optional<PixelSize>& container) {
  // The order of this array is the ranking: the loop fills a part once, and later sources find it
  // taken.
  const std::pair<const char*, const Fields*> sources[] = {
      {kSourceSidecar, sidecar}, {kSourceExif, exif}, {kSourceXmp, xmp}, {kSourceIptc, iptc}};
  PhotoDetails out;
  for (const auto& [name, f] : sources) {
    if (!f) continue;
    if (!out.captured && f->captured) out.captured = PhotoDetails::Captured{f->captured->local, f->captured->offset_minutes, name};
    if (!out.gps && f->gps) out.gps = PhotoDetails::Gps{f->gps->latitude, f->gps->longitude, name};
    if (!out.event && f->event && !f->event->empty()) out.event = PhotoDetails::Text{*f->event, name};
    if (!out.place && f->place) out.place = PhotoDetails::Text{*f->place, name};
    if (!out.keywords && !f->keywords.empty()) out.keywords = PhotoDetails::Keywords{f->keywords, name};
    if (!container && !out.dimensions && f->dimensions)
      out.dimensions = PhotoDetails::Dimensions{f->dimensions->width, f->dimensions->height, name};
  }
  if (container) out.dimensions = PhotoDetails::Dimensions{container->width, container->height, kSourceFile};
  // Orientations 5 to 8 turn the image by a quarter, so a stored 4000 x 3000 is shown as 3000 x
  // 4000. The swap comes after the choice of size and so applies whichever source won.
  if (out.dimensions && exif && exif->orientation && *exif->orientation >= 5 && *exif->orientation <= 8)
    std::swap(out.dimensions->width, out.dimensions->height);
  return out;
}

ReadOutcome read_photo_details(const std::filesystem::path& path,
                               const std::optional<std::filesystem::path>& sidecar_path) {
  ReadOutcome out;
  // Clears the details, so a failure never hands back half a record.
  auto unreadable = [&](std::string_view detail) {
    out.kind = ReadOutcome::Kind::Unreadable;
    out.message = read_error(detail);
    out.details = {};
    return out;
  };

  std::optional<Fields> exif, xmp, iptc, sidecar;
  std::optional<PixelSize> container;
  {
    std::error_code err;
    int raw_fd = open_retrying(path, err);
    if (raw_fd < 0) return unreadable(err.message());
    Fd fd(raw_fd);
    BufferedFile f(fd.get());
    IoError* ioerr = nullptr;
    std::string head;
    // The scanners expect to start at byte 0, so the sniffed bytes are given back. `ioerr` is set
    // whenever one of these calls returns false.
    if (!f.read_up_to(12, head, ioerr) || !f.seek_to(0, ioerr)) return unreadable(ioerr->text);
    std::string_view h(head);
    Segments seg;
    if (h.size() >= 2 && static_cast<uint8_t>(h[0]) == 0xFF && static_cast<uint8_t>(h[1]) == 0xD8) {
      if (!scan_jpeg(f, seg, ioerr)) return unreadable(ioerr->text);
    } else if (h.size() >= 8 && h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
      if (!scan_png(f, seg, ioerr)) return unreadable(ioerr->text);
    } else if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
      IoError heif_err;
      if (!heif_exif(fd.get(), seg.exif, heif_err)) return unreadable(heif_err.text);
    } else {
      out.kind = ReadOutcome::Kind::Unsupported;
      // An image of another kind (a WebP named .jpg, which the scan reads and
      // shows) is named, so that the user learns why it has no details.
      std::string_view kind = other_image_kind(h);
      out.message = util::text::lossy_utf8(path.native()) +
                    (kind.empty() ? std::string(" is not a JPEG, PNG, or HEIF file")
                                  : " is a " + std::string(kind) + " image, not a JPEG, PNG, or HEIF file");
      return out;
    }
    if (seg.exif) exif = exif_fields(*seg.exif);
    if (seg.xmp) xmp = parse_xmp(*seg.xmp);
    if (seg.photoshop) iptc = parse_iim(*seg.photoshop);
    container = seg.size;
  }

  if (sidecar_path) {
    std::error_code err;
    int raw_fd = open_retrying(*sidecar_path, err);
    // A sidecar that cannot be opened fails the whole read, even though the photo itself was read.
    if (raw_fd < 0) return unreadable(err.message());
    Fd fd(raw_fd);
    std::string bytes;
    // Reads double from 64 KiB up to 2 MiB: full reads add up to 4032 KiB, and `want` trims the
    // last to 64 KiB. A small sidecar thus costs a small buffer.
    size_t block = 64 * 1024;
    while (bytes.size() < kMaxSidecarBytes) {
      size_t want = std::min(block, kMaxSidecarBytes - bytes.size());
      size_t at = bytes.size();
      bytes.resize(at + want);
      ssize_t r = ::read(fd.get(), bytes.data() + at, want);
      if (r < 0 && errno == EINTR) {
        // The buffer was grown before the read, so the growth is undone, or zeros would stay in
        // the text.
        bytes.resize(at);
        continue;
      }
      if (r < 0) return unreadable(errno_text(errno));
      bytes.resize(at + static_cast<size_t>(r));
      if (r == 0) break;
      block = std::min(block * 2, kMaxSidecarBytes);
    }
    sidecar = parse_xmp(util::text::lossy_utf8(bytes));
  }

  out.details = metadata::merge(sidecar ? &*sidecar : nullptr, exif ? &*exif : nullptr, xmp ? &*xmp : nullptr,
                      iptc ? &*iptc : nullptr, container);
  return out;
}

}  // namespace kavro::metadata
