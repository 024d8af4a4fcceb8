// Photos the benchmarks make for their runs: camera-sized JPEGs (4032 × 3024,
// a phone's 12 megapixels) whose every pixel is real photographic detail. A
// photo enlarged from a smaller one is smooth between its source pixels and
// so decodes, shrinks and encodes unlike a camera's; a mosaic of real photos,
// each cropped and shrunk into its tile and never enlarged, keeps the texture
// of the originals. The sources are the test photos of
// tests/data/downloads/photos (scripts/setup) or any folder of JPEGs given to
// the benchmark, such as a set of face photos; each made photo takes other
// tiles and other crops, so no two are the same file.
#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace kavro::bench {

inline constexpr int kCameraWidth = 4032;
inline constexpr int kCameraHeight = 3024;

// The JPEG files of `folder`, sorted by name (the order, and so the photos
// made from them, is the same on every run).
inline std::vector<std::filesystem::path> photo_sources(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace detail {

// The fewest tiles across `side` whose size is a whole number of pixels no
// larger than `fits`: the tiles are as large as the sources allow.
inline int tiles_across(int side, int fits) {
  for (int n = 1; n <= side; ++n)
    if (side % n == 0 && side / n <= fits) return n;
  return side;
}

struct Unref {
  std::vector<VipsImage*> held;
  ~Unref() {
    for (VipsImage* i : held)
      if (i) g_object_unref(i);
  }
  VipsImage* keep(VipsImage* i) {
    held.push_back(i);
    return i;
  }
};

}  // namespace detail

// A set of camera-sized photos made from `sources`. The smallest source
// decides the tile size, so that no tile is enlarged.
class CameraPhotos {
 public:
  explicit CameraPhotos(std::vector<std::filesystem::path> sources, int width = kCameraWidth,
                        int height = kCameraHeight)
      : sources_(std::move(sources)), width_(width), height_(height) {
    int min_w = 1 << 30, min_h = 1 << 30;
    for (const auto& s : sources_) {
      VipsImage* im = vips_image_new_from_file(s.c_str(), nullptr);  // the header only
      if (!im) {
        failure_ = "loading " + s.string();
        return;
      }
      min_w = std::min(min_w, im->Xsize);
      min_h = std::min(min_h, im->Ysize);
      g_object_unref(im);
    }
    if (sources_.empty()) failure_ = "no source photos";
    cols_ = detail::tiles_across(width_, min_w);
    rows_ = detail::tiles_across(height_, min_h);
  }

  // What went wrong reading the sources, or nothing.
  const std::string& failure() const { return failure_; }
  std::string shape() const {
    return std::to_string(width_) + " x " + std::to_string(height_) + ", a mosaic of " + std::to_string(cols_) +
           " x " + std::to_string(rows_) + " tiles from " + std::to_string(sources_.size()) + " photos";
  }

  // Writes photo number `index` at `out` as a JPEG of `quality`: tile t is a
  // crop of source (index × tiles + 7t) mod n at an offset of its own, shrunk
  // to the tile. Answers what went wrong, or nothing.
  std::string make(size_t index, const std::filesystem::path& out, int quality = 92) const {
    if (!failure_.empty()) return failure_;
    detail::Unref refs;
    const int tw = width_ / cols_, th = height_ / rows_;
    const size_t tiles = size_t(cols_) * size_t(rows_);
    std::vector<VipsImage*> cells;
    for (size_t t = 0; t < tiles; ++t) {
      const auto& file = sources_[(index * tiles + t * 7) % sources_.size()];
      VipsImage* src = vips_image_new_from_file(file.c_str(), nullptr);
      if (!src) return "loading " + file.string();
      refs.keep(src);
      // The largest region of the tile's shape inside the source, nine tenths
      // of it taken at an offset that moves with the photo and the tile; when
      // nine tenths would be smaller than the tile, all of it.
      double fit = std::min(double(src->Xsize) / tw, double(src->Ysize) / th);
      double take = fit * 0.9 >= 1.0 ? fit * 0.9 : fit;
      int cw = std::max(1, std::min(src->Xsize, int(tw * take)));
      int ch = std::max(1, std::min(src->Ysize, int(th * take)));
      int slack_x = src->Xsize - cw, slack_y = src->Ysize - ch;
      int x = slack_x > 0 ? int((index * 37 + t * 11) % size_t(slack_x + 1)) : 0;
      int y = slack_y > 0 ? int((index * 53 + t * 17) % size_t(slack_y + 1)) : 0;
      VipsImage* crop = nullptr;
      VipsImage* cell = nullptr;
      if (vips_crop(src, &crop, x, y, cw, ch, nullptr) != 0) return "crop";
      refs.keep(crop);
      if (vips_resize(crop, &cell, double(tw) / cw, "vscale", double(th) / ch, nullptr) != 0) return "resize";
      refs.keep(cell);
      cells.push_back(cell);
    }
    VipsImage* grid = nullptr;
    if (vips_arrayjoin(cells.data(), &grid, int(cells.size()), "across", cols_, nullptr) != 0) return "arrayjoin";
    refs.keep(grid);
    // Resize rounds each tile to whole pixels; the grid is cut to the exact size.
    VipsImage* exact = nullptr;
    if (vips_gravity(grid, &exact, VIPS_COMPASS_DIRECTION_NORTH_WEST, width_, height_, "extend",
                     VIPS_EXTEND_COPY, nullptr) != 0)
      return "gravity";
    refs.keep(exact);
    if (vips_jpegsave(exact, out.c_str(), "Q", quality, nullptr) != 0) return "jpegsave";
    return {};
  }

  // Photos 0 .. count-1 under `folder` as `{prefix}{n}.jpg`, made where
  // missing (a file is written under another name and renamed, so that a run
  // cut short leaves no half photo); answers their paths, or none with
  // `failure` set.
  std::vector<std::filesystem::path> make_all(const std::filesystem::path& folder, size_t count,
                                              std::string& failure, const std::string& prefix = "photo") const {
    std::vector<std::filesystem::path> out;
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < count; ++i) {
      auto path = folder / (prefix + std::to_string(i + 1) + ".jpg");
      if (!std::filesystem::exists(path)) {
        auto staging = folder / (prefix + std::to_string(i + 1) + ".part.jpg");
        if (std::string f = make(i, staging); !f.empty()) {
          failure = f + ": " + vips_error_buffer();
          return {};
        }
        std::filesystem::rename(staging, path);
      }
      out.push_back(path);
    }
    return out;
  }

 private:
  std::vector<std::filesystem::path> sources_;
  int width_, height_;
  int cols_ = 1, rows_ = 1;
  std::string failure_;
};

}  // namespace kavro::bench
