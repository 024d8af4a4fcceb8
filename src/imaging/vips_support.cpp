#include "imaging/vips_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "util/text.h"

namespace kavro::imaging::detail {

namespace {

VipsBandFormat vips_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return VIPS_FORMAT_UCHAR;
    case SampleFormat::U16: return VIPS_FORMAT_USHORT;
    case SampleFormat::F32: return VIPS_FORMAT_FLOAT;
  }
  return VIPS_FORMAT_UCHAR;
}

Error vips_failure(std::string_view templ) { return fail(util::text::with_detail(templ, take_vips_error())); }

// Shared uses run side by side; an alone use waits for them to end, and new
// shared uses wait while one is waiting, so that it cannot starve.
struct UseGate {
  std::mutex mutex;
  std::condition_variable cv;
  int shared = 0;
  int waiting_alone = 0;
  bool alone = false;
};

UseGate& gate() {
  static UseGate* g = new UseGate();  // never destroyed: used until the process ends
  return *g;
}

thread_local int t_uses = 0;
thread_local bool t_read_buffer = false;

}  // namespace

VipsUse::VipsUse(Mode mode) : mode_(mode) {
  UseGate& g = gate();
  std::unique_lock lock(g.mutex);
  if (mode_ == Mode::Shared) {
    g.cv.wait(lock, [&] { return !g.alone && g.waiting_alone == 0; });
    ++g.shared;
  } else {
    ++g.waiting_alone;
    g.cv.wait(lock, [&] { return !g.alone && g.shared == 0; });
    --g.waiting_alone;
    g.alone = true;
    vips_error_clear();
  }
  ++t_uses;
  t_read_buffer = false;
}

VipsUse::~VipsUse() {
  --t_uses;
  UseGate& g = gate();
  std::lock_guard lock(g.mutex);
  if (mode_ == Mode::Shared) {
    if (--g.shared == 0) g.cv.notify_all();
  } else {
    vips_error_clear();
    g.alone = false;
    g.cv.notify_all();
  }
}

bool VipsUse::active() { return t_uses > 0; }

bool VipsUse::read_the_buffer() const { return t_read_buffer; }

void decode_on_one_thread(VipsImage* image) { vips_image_set_int(image, VIPS_META_CONCURRENCY, 1); }

void return_large_blocks() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void reuse_large_blocks() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

bool start_vips() {
  static bool started = [] {
    // Fixed thresholds for the allocator rather than glibc's sliding ones. A
    // block of 1 MiB or more (a decoded photo, a decoder's frame) gets pages of
    // its own and gives them back the moment it is freed, instead of staying
    // resident once the sliding threshold has risen past it; smaller blocks
    // (libvips' strip buffers, made and dropped for every strip of every
    // photo) are served from the heap, whose top is returned only past 4 MiB,
    // instead of each costing fresh pages and their faults.
    return_large_blocks();
    if (VIPS_INIT("kavro") != 0) return false;
    vips_cache_set_max(0);
    return true;
  }();
  return started;
}

std::string take_vips_error() {
  t_read_buffer = true;
  char* raw = vips_error_buffer_copy();
  std::string all = raw ? raw : "";
  g_free(raw);
  std::string out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && out.find(line) == std::string::npos) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out.empty() ? std::string("unknown image library error") : out;
}

uint64_t image_bytes(const VipsImage* image) {
  return uint64_t(image->Xsize) * uint64_t(image->Ysize) * uint64_t(image->Bands) *
         uint64_t(vips_format_sizeof(image->BandFmt));
}

Result<ImagePtr> wrap(const DecodedImage& image) {
  if (image.width == 0 || image.height == 0 || image.bands < 1 || image.bands > 4 ||
      image.width > uint32_t(VIPS_MAX_COORD) || image.height > uint32_t(VIPS_MAX_COORD))
    return fail(util::text::with_detail(kSaveError, "the image has no valid size or layout"));
  uint64_t need = uint64_t(image.width) * image.height * image.bands * sample_size(image.format);
  if (image.data.size() < need)
    return fail(util::text::with_detail(kSaveError, "the pixel buffer is shorter than the image size"));
  VipsImage* out = vips_image_new_from_memory(image.data.data(), need, int(image.width),
                                              int(image.height), int(image.bands),
                                              vips_format(image.format));
  if (!out) return vips_failure(kSaveError);
  return ImagePtr(out);
}

Result<ImagePtr> wrap(const RgbImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > uint32_t(VIPS_MAX_COORD) ||
      image.height > uint32_t(VIPS_MAX_COORD))
    return fail(util::text::with_detail(kSaveError, "the image has no valid size"));
  uint64_t need = uint64_t(image.width) * image.height * 3;
  if (image.pixels.size() < need)
    return fail(util::text::with_detail(kSaveError, "the pixel buffer is shorter than the image size"));
  VipsImage* out = vips_image_new_from_memory(image.pixels.data(), need, int(image.width),
                                              int(image.height), 3, VIPS_FORMAT_UCHAR);
  if (!out) return vips_failure(kSaveError);
  return ImagePtr(out);
}

Result<ImagePtr> orient(VipsImage* in, int orientation) {
  VipsImage* a = nullptr;
  VipsImage* b = nullptr;
  int rc = 0;
  switch (orientation) {
    case 2: rc = vips_flip(in, &a, VIPS_DIRECTION_HORIZONTAL, nullptr); break;
    case 3: rc = vips_rot(in, &a, VIPS_ANGLE_D180, nullptr); break;
    case 4: rc = vips_flip(in, &a, VIPS_DIRECTION_VERTICAL, nullptr); break;
    case 5:
    case 7:
      rc = vips_rot(in, &b, orientation == 5 ? VIPS_ANGLE_D90 : VIPS_ANGLE_D270, nullptr);
      if (rc == 0) rc = vips_flip(b, &a, VIPS_DIRECTION_HORIZONTAL, nullptr);
      break;
    case 6: rc = vips_rot(in, &a, VIPS_ANGLE_D90, nullptr); break;
    case 8: rc = vips_rot(in, &a, VIPS_ANGLE_D270, nullptr); break;
    default: rc = vips_copy(in, &a, nullptr); break;
  }
  ImagePtr keep_b(b);
  if (rc != 0) return vips_failure("{}");
  return ImagePtr(a);
}

namespace {

// Colour bands only: alpha is dropped, never blended.
Result<ImagePtr> colour_bands(VipsImage* in) {
  VipsImage* out = nullptr;
  int rc;
  if (in->Bands == 2) rc = vips_extract_band(in, &out, 0, nullptr);
  else if (in->Bands >= 4) rc = vips_extract_band(in, &out, 0, "n", 3, nullptr);
  else rc = vips_copy(in, &out, nullptr);
  if (rc != 0) return vips_failure("{}");
  return ImagePtr(out);
}

// Colour bands to 8-bit RGB; 16-bit samples are rounded from v / 257, floats
// (0..1) from v * 255.
Result<ImagePtr> colour_to_rgb8(VipsImage* in) {
  ImagePtr cur;
  VipsImage* src = in;
  if (in->BandFmt != VIPS_FORMAT_UCHAR) {
    double scale = in->BandFmt == VIPS_FORMAT_USHORT ? 1.0 / 257.0 : 255.0;
    double offset = 0.5;
    VipsImage* lin = nullptr;
    VipsImage* cast = nullptr;
    if (vips_linear(src, &lin, &scale, &offset, 1, nullptr) != 0) return vips_failure("{}");
    ImagePtr keep(lin);
    if (vips_cast(lin, &cast, VIPS_FORMAT_UCHAR, nullptr) != 0) return vips_failure("{}");
    cur.reset(cast);
    src = cur.get();
  }
  if (src->Bands == 1) {
    VipsImage* bands[3] = {src, src, src};
    VipsImage* joined = nullptr;
    if (vips_bandjoin(bands, &joined, 3, nullptr) != 0) return vips_failure("{}");
    cur.reset(joined);
    src = cur.get();
  }
  VipsImage* out = nullptr;
  if (vips_copy(src, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return vips_failure("{}");
  return ImagePtr(out);
}

}  // namespace

Result<ImagePtr> preview_pixels(VipsImage* in, int width, int height) {
  KAVRO_ASSIGN_OR_RETURN(ImagePtr colour, colour_bands(in));
  if (colour->Xsize != width || colour->Ysize != height) {
    VipsImage* resized = nullptr;
    double hscale = double(width) / colour->Xsize;
    double vscale = double(height) / colour->Ysize;
    // gap 0: Lanczos3 over the whole reduction, no box pre-shrink (which is also
    // the slower road in libvips for images held in memory).
    if (vips_resize(colour.get(), &resized, hscale, "vscale", vscale, "kernel",
                    VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr) != 0)
      return vips_failure("{}");
    colour.reset(resized);
    if (colour->Xsize != width || colour->Ysize != height) {
      // The scale factors round to the intended size; should they ever miss by
      // a pixel, take the exact size from the edge rather than ship it wrong.
      VipsImage* fixed = nullptr;
      if (vips_gravity(colour.get(), &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height,
                       "extend", VIPS_EXTEND_COPY, nullptr) != 0)
        return vips_failure("{}");
      colour.reset(fixed);
    }
  }
  return colour_to_rgb8(colour.get());
}

Result<ImagePtr> to_rgb8(VipsImage* in) {
  KAVRO_ASSIGN_OR_RETURN(ImagePtr colour, colour_bands(in));
  return colour_to_rgb8(colour.get());
}

Result<std::string> encode_jpeg(VipsImage* rgb8, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  if (vips_jpegsave_buffer(rgb8, &buf, &len, "Q", quality, "strip", TRUE, "interlace", FALSE,
                           "optimize_coding", FALSE, nullptr) != 0)
    return fail(take_vips_error());
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

Status write_jpeg_file(const std::string& path, const std::string& bytes) {
  auto io_error = [] { return fail(util::text::with_detail(kSaveError, std::error_code(errno, std::generic_category()).message())); };
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = io_error();
      ::close(fd);
      return e;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return io_error();
  return ok_status();
}

}  // namespace kavro::imaging::detail
