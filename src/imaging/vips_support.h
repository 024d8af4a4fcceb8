// The imaging module's own small layer over libvips: one-time start-up,
// owning pointers, the error text of a failed call, and the steps that the
// full decode and the preview road share. Not for other modules.
//
// Thread-safety: every function may run on many threads at once. libvips
// keeps one error buffer for the whole process; run_vips (below) keeps each
// failure's text its own.
#pragma once

#include <glib-object.h>
#include <vips/vips.h>

#include <memory>
#include <optional>
#include <string>

#include "imaging/image.h"
#include "util/result.h"

namespace kavro::imaging::detail {

// The sentence of a JPEG that could not be written.
inline constexpr const char* kSaveError = "Could not save JPEG: {}";

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

// Starts libvips once per process. Its operation cache stays off: photos change
// on disk under the same name, and a long-running program must not see stale
// pixels or keep files open.
bool start_vips();

// The allocator's two treatments of large blocks (see PreviewRun): blocks of
// 1 MiB or more on pages of their own, the heap's top returned past 4 MiB (the
// default from start_vips on); or blocks up to 32 MiB from the heap, its top
// kept up to 64 MiB.
void return_large_blocks();
void reuse_large_blocks();

// The text of the last libvips failure on this call's road, lines joined by
// "; ", without the trailing newline; the buffer is cleared.
std::string take_vips_error();

// libvips keeps one error buffer for the whole process: a call that fails
// while another does would read the other's lines as well, or find the buffer
// already emptied by it. So every public operation of this module runs its
// libvips work through run_vips: operations run side by side as usual, and
// one that failed with a text from that buffer runs once more on its own,
// while no other libvips work of this module runs and with the buffer emptied
// first; that run's result is returned, so a failure's reason comes from its
// own work alone. Failures are rare, and so are the pauses they cost the
// others. A run_vips inside another one just runs: the outer one decides.
class VipsUse {
 public:
  enum class Mode { Shared, Alone };
  explicit VipsUse(Mode mode);
  ~VipsUse();
  VipsUse(const VipsUse&) = delete;
  VipsUse& operator=(const VipsUse&) = delete;
  // Whether this thread is inside a run_vips already.
  static bool active();
  // Whether take_vips_error ran on this thread since the use began.
  bool read_the_buffer() const;

 private:
  Mode mode_;
};

template <class F>
auto run_vips(F&& work) -> decltype(work()) {
  if (VipsUse::active()) return work();
  std::optional<decltype(work())> first;
  {
    VipsUse use(VipsUse::Mode::Shared);
    first.emplace(work());
    if (first->ok() || !use.read_the_buffer()) return std::move(*first);
  }
  VipsUse alone(VipsUse::Mode::Alone);
  return work();
}

// Makes the pipeline that reads a photo decode on one thread. Several threads
// pulling one sequential decoder can lose its error (a file cut short then
// passes on one run and fails on the next); on one thread a photo's outcome
// depends on its bytes alone.
void decode_on_one_thread(VipsImage* image);

// The bytes one image of that size and layout needs in memory.
uint64_t image_bytes(const VipsImage* image);

// A VipsImage over the pixels of `image`, which must outlive it. Fails when the
// buffer is shorter than its size says.
Result<ImagePtr> wrap(const DecodedImage& image);
Result<ImagePtr> wrap(const RgbImage& image);

// Applies EXIF orientation 2..8 to an image held in memory.
Result<ImagePtr> orient(VipsImage* in, int orientation);

// The colour bands (alpha dropped), resized to `width` x `height` with
// Lanczos3 when that differs from the image's size, and as 8-bit RGB.
Result<ImagePtr> preview_pixels(VipsImage* in, int width, int height);

// The image as 8-bit RGB: alpha dropped, grey expanded, deeper samples scaled.
Result<ImagePtr> to_rgb8(VipsImage* in);

// Baseline JPEG bytes of an 8-bit RGB image; pulls the whole pipeline behind it.
Result<std::string> encode_jpeg(VipsImage* rgb8, int quality);

// Creates or truncates `path` (0666 less the umask) and writes `bytes`;
// failures are "Could not save JPEG: {}".
Status write_jpeg_file(const std::string& path, const std::string& bytes);

}  // namespace kavro::imaging::detail
