// Previews per second per worker for 12-megapixel JPEGs and HEIC photos,
// against `vipsthumbnail --size 1024` on the same files in the same run.
//
// Run by hand from the source folder:  build/bench/previews_bench [rounds] [photos folder]
// libvips' own thread count is the same for both sides; set VIPS_CONCURRENCY
// (e.g. 1) to compare single-threaded pipelines. The sample photos must be in
// tests/data/downloads/photos (scripts/fetch-assets); heif-enc and
// vipsthumbnail must be installed.
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/preview.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "previews_bench: %s failed: %s\n", what.c_str(), vips_error_buffer());
    std::exit(1);
  }
}

// A camera-sized (4240 x 2832, 12.0 MP) JPEG made from a sample photo.
void make_12mp_jpeg(const fs::path& sample, const fs::path& out) {
  VipsImage* in = vips_image_new_from_file(sample.c_str(), nullptr);
  must(in != nullptr, "loading " + sample.string());
  VipsImage* big = nullptr;
  must(vips_resize(in, &big, 4240.0 / in->Xsize, "vscale", 2832.0 / in->Ysize, nullptr) == 0,
       "resize");
  must(vips_jpegsave(big, out.c_str(), "Q", 92, nullptr) == 0, "jpegsave");
  g_object_unref(big);
  g_object_unref(in);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Rates {
  double ours_fast = 0, ours_full = 0, vipsthumbnail = 0;
};

// Seconds one vipsthumbnail process takes to start and stop (it loads all of
// libvips' modules), taken off its side so that only the previews count.
double startup = 0;

// Rounds alternate between the two sides, so that a change in the machine's
// load during the run falls on both alike.
Rates measure(const std::vector<fs::path>& files, int rounds, const fs::path& out_dir) {
  Rates r;
  const double n = double(files.size()) * rounds;
  // Warm the page cache and libvips once.
  for (const auto& f : files) (void)kavro::imaging::write_photo_preview_from_file(f, out_dir / "warm.jpg");

  // One vipsthumbnail process per round over all files, so its start-up is
  // shared across them as ours is across the run.
  std::string cmd = "vipsthumbnail --size 1024 -o '" + (out_dir / "%s.vt.jpg[Q=85]").string() + "'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";

  double ours = 0, full = 0, theirs = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    for (const auto& f : files) {
      auto s = kavro::imaging::write_photo_preview_from_file(f, out_dir / (f.stem().string() + ".fast.jpg"));
      if (!s.ok()) std::fprintf(stderr, "%s: %s\n", f.c_str(), s.error().c_str());
    }
    ours += seconds_since(t0);

    t0 = Clock::now();
    must(std::system(cmd.c_str()) == 0, "vipsthumbnail");
    theirs += seconds_since(t0);

    t0 = Clock::now();
    for (const auto& f : files) {
      auto d = kavro::imaging::decode_photo(f);
      if (d.ok()) (void)kavro::imaging::write_photo_preview(*d, out_dir / (f.stem().string() + ".full.jpg"));
    }
    full += seconds_since(t0);
  }
  r.ours_fast = n / ours;
  r.ours_full = n / full;
  r.vipsthumbnail = n / std::max(1e-9, theirs - rounds * startup);
  return r;
}

void report(const char* what, const Rates& r) {
  std::printf("%-28s ours (file road) %6.2f/s   ours (decode_photo + write_photo_preview) %6.2f/s   "
              "vipsthumbnail %6.2f/s   ratio %.2f\n",
              what, r.ours_fast, r.ours_full, r.vipsthumbnail, r.ours_fast / r.vipsthumbnail);
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  fs::path samples = argc > 2 ? fs::path(argv[2]) : fs::path("tests/data/downloads/photos");
  fs::path dir = fs::temp_directory_path() / "kavro-previews-bench";
  fs::create_directories(dir / "out");

  std::vector<fs::path> jpegs, heics;
  for (int i = 1; i <= 6; ++i) {
    fs::path jpeg = dir / ("photo" + std::to_string(i) + ".jpg");
    fs::path heic = dir / ("photo" + std::to_string(i) + ".heic");
    if (!fs::exists(jpeg)) make_12mp_jpeg(samples / ("sample" + std::to_string(i) + ".jpg"), jpeg);
    if (!fs::exists(heic)) {
      std::string cmd = "heif-enc -q 80 -o '" + heic.string() + "' '" + jpeg.string() + "' > /dev/null";
      must(std::system(cmd.c_str()) == 0, "heif-enc");
    }
    jpegs.push_back(jpeg);
    heics.push_back(heic);
  }
  const char* conc = std::getenv("VIPS_CONCURRENCY");
  std::printf("files: 6 x 4240x2832 (12.0 MP), rounds: %d, VIPS_CONCURRENCY=%s (libvips threads: %d)\n",
              rounds, conc ? conc : "unset", vips_concurrency_get());
  {
    // What one vipsthumbnail start-up costs, for judging the per-round process.
    fs::path tiny = dir / "tiny.jpg";
    VipsImage* black = nullptr;
    must(vips_black(&black, 8, 8, nullptr) == 0 && vips_jpegsave(black, tiny.c_str(), nullptr) == 0, "tiny");
    g_object_unref(black);
    std::string cmd = "vipsthumbnail --size 1024 -o '" + (dir / "out" / "%s.vt.jpg").string() + "' '" + tiny.string() + "'";
    auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) must(std::system(cmd.c_str()) == 0, "vipsthumbnail");
    startup = seconds_since(t0) / 5;
    std::printf("vipsthumbnail start-up: %.0f ms a process (taken off its times below)\n", startup * 1000);
  }
  report("12 MP JPEG, previews/s", measure(jpegs, rounds, dir / "out"));
  report("12 MP HEIC, previews/s", measure(heics, rounds, dir / "out"));
  return 0;
}
