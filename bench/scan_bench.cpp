// The library scan as a whole, run by hand from the source folder:
//
//   build/bench/scan_bench first [photos=2000]
//     A first scan of 12-megapixel JPEGs (six camera-sized photos made from the
//     sample photos, hard-linked to make up the count) with the scan's own
//     worker count, as photos per second, against the preview road alone on
//     the same files, one photo after another on one thread (the preview
//     benchmark's per-worker figure) and on as many threads at once as the
//     scan has workers, measured in the same run.
//
//   build/bench/scan_bench rescan [files=100000] [rescans=3]
//     A rescan of that many unchanged tiny photos in folders of 100, timed
//     against `find DIR -type f -printf '%s %T@ %p\n'` on the same tree; the
//     goal is at most 3 x find's time. The first scan that builds the catalog
//     is timed too, for information; with KAVRO_BENCH_REUSE=1 the catalog of
//     the previous run is scanned again instead.
//
// Everything lives under $TMPDIR/kavro-scan-bench (kept between runs, so the
// photos are made once). Both sides of each comparison run with a warm page
// cache; the best of three runs counts.
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/setup.h"
#include "core/state.h"
#include "imaging/preview.h"
#include "scan/scan.h"
#include "shell/headless.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scan_bench: %s %s\n", what.c_str(), vips_error_buffer());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void make_12mp_jpeg(const fs::path& sample, const fs::path& out) {
  VipsImage* in = vips_image_new_from_file(sample.c_str(), nullptr);
  if (!in) die("loading " + sample.string());
  VipsImage* big = nullptr;
  if (vips_resize(in, &big, 4240.0 / in->Xsize, "vscale", 2832.0 / in->Ysize, nullptr) != 0) die("resize");
  if (vips_jpegsave(big, out.c_str(), "Q", 92, nullptr) != 0) die("jpegsave");
  g_object_unref(big);
  g_object_unref(in);
}

void make_tiny_jpeg(const fs::path& out) {
  VipsImage* black = nullptr;
  if (vips_black(&black, 16, 12, "bands", 3, nullptr) != 0 || vips_jpegsave(black, out.c_str(), nullptr) != 0)
    die("tiny jpeg");
  g_object_unref(black);
}

// A fresh program with its own data folder, the library folder added.
struct Program {
  // `reuse` keeps a data folder that already catalogues `library`.
  Program(const fs::path& data, const fs::path& library, bool reuse = false) {
    if (!reuse) fs::remove_all(data);
    shell = std::make_unique<kavro::shell::HeadlessShell>(data);
    auto st = kavro::app::setup(shell->handle());
    if (!st.ok()) die("setup: " + st.error());
    if (reuse) return;
    auto r = kavro::app::call_command(shell->handle(), "set_library_folder", {{"folder", library.string()}});
    if (!r || !r->ok()) die("adding the folder");
  }
  // Seconds from the command to the end of the scan thread.
  double scan() {
    auto state = shell->handle().state<kavro::core::AppState>();
    auto t0 = Clock::now();
    // The scan alone: the analysis that follows a scan is not what is measured.
    auto r = kavro::scan::begin_library_index(shell->handle(), kavro::scan::AfterScan::Nothing);
    if (!r.ok()) die("starting the scan: " + r.error());
    while (state->busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double s = seconds_since(t0);
    auto lib = kavro::app::call_command(shell->handle(), "get_library_state", nlohmann::json::object());
    auto scan = (*lib)->at("scan");
    if (scan.at("status") != "complete") die("the scan ended " + scan.dump());
    return s;
  }
  std::unique_ptr<kavro::shell::HeadlessShell> shell;
};

void first_scan(const fs::path& root, int count) {
  fs::path originals = root / "originals", library = root / "library-12mp";
  fs::create_directories(originals);
  std::vector<fs::path> sources;
  for (int i = 1; i <= 6; ++i) {
    fs::path jpeg = originals / ("photo" + std::to_string(i) + ".jpg");
    if (!fs::exists(jpeg))
      make_12mp_jpeg(fs::path("tests/data/downloads/photos") / ("sample" + std::to_string(i) + ".jpg"), jpeg);
    sources.push_back(jpeg);
  }
  fs::remove_all(library);
  fs::create_directories(library);
  for (int i = 0; i < count; ++i)
    fs::create_hard_link(sources[size_t(i) % sources.size()], library / ("IMG_" + std::to_string(10000 + i) + ".jpg"));

  // One worker's rate on the preview road alone, warm.
  fs::path out = root / "preview-out.jpg";
  for (const auto& f : sources) (void)kavro::imaging::write_photo_preview_from_file(f, out);
  double best_one = 1e9;
  const int rounds = 5;
  for (int r = 0; r < 3; ++r) {
    auto t0 = Clock::now();
    for (int k = 0; k < rounds; ++k)
      for (const auto& f : sources)
        if (auto s = kavro::imaging::write_photo_preview_from_file(f, out); !s.ok()) die(s.error());
    best_one = std::min(best_one, seconds_since(t0) / (rounds * sources.size()));
  }
  const double per_worker = 1.0 / best_one;

  // The same road on as many threads as the scan has workers, all at once:
  // what the machine gives that many previews in parallel, without the scan.
  const int workers = kavro::scan::scan_worker_count();
  double best_parallel = 1e9;
  for (int r = 0; r < 3; ++r) {
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&, w] {
        fs::path mine = root / ("preview-out-" + std::to_string(w) + ".jpg");
        for (int k = 0; k < rounds; ++k)
          for (const auto& f : sources)
            if (auto s = kavro::imaging::write_photo_preview_from_file(f, mine); !s.ok()) die(s.error());
      });
    for (auto& t : threads) t.join();
    best_parallel = std::min(best_parallel, seconds_since(t0));
  }
  const double parallel_rate = workers * rounds * sources.size() / best_parallel;

  double best_scan = 1e9;
  for (int r = 0; r < 3; ++r) {
    Program p(root / "data-first", library);
    best_scan = std::min(best_scan, p.scan());
  }
  const double scan_rate = count / best_scan;
  std::printf("first scan of %d x 12 MP JPEG (4240x2832), %d workers, VIPS_CONCURRENCY=%s (libvips threads %d)\n",
              count, workers, std::getenv("VIPS_CONCURRENCY") ? std::getenv("VIPS_CONCURRENCY") : "unset",
              vips_concurrency_get());
  std::printf("  preview road, one worker:  %7.2f photos/s\n", per_worker);
  std::printf("  scan:                      %7.2f photos/s (%.1f s)\n", scan_rate, best_scan);
  std::printf("  preview road, %d at once:    %7.2f photos/s\n", workers, parallel_rate);
  std::printf("  scan / (%d x one worker):   %7.2f\n", workers, scan_rate / (workers * per_worker));
  std::printf("  scan / (%d at once):         %7.2f\n", workers, scan_rate / parallel_rate);
}

double time_find(const fs::path& library) {
  std::string cmd = "find '" + library.string() + "' -type f -printf '%s %T@ %p\\n' > /dev/null";
  double best = 1e9;
  for (int r = 0; r < 3; ++r) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) die("find");
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void rescan(const fs::path& root, int count, int repeats) {
  fs::path library = root / ("library-tiny-" + std::to_string(count));
  if (!fs::exists(library / "done")) {
    fs::remove_all(library);
    fs::path tiny = root / "tiny.jpg";
    make_tiny_jpeg(tiny);
    std::ifstream in(tiny, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (int i = 0; i < count; ++i) {
      fs::path folder = library / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(folder);
      std::ofstream(folder / ("p" + std::to_string(i) + ".jpg"), std::ios::binary) << bytes;
    }
    std::ofstream(library / "done") << "";
  }
  // The catalog of the last run is kept when KAVRO_BENCH_REUSE is set, which
  // saves the first scan while measuring again.
  fs::path data = root / ("data-rescan-" + std::to_string(count)), ready = data / "bench-ready";
  bool reuse = std::getenv("KAVRO_BENCH_REUSE") && fs::exists(ready);
  Program p(data, library, reuse);
  double first = reuse ? 0.0 : p.scan();
  if (!reuse) std::ofstream(ready) << "";
  double find = time_find(library);
  double best = 1e9;
  std::fprintf(stderr, "rescanning\n");
  for (int r = 0; r < repeats; ++r) best = std::min(best, p.scan());
  std::printf("rescan of %d unchanged tiny photos (folders of 100), %d workers\n", count,
              kavro::scan::scan_worker_count());
  if (reuse) std::printf("  first scan (builds the catalog): kept from the last run\n");
  else std::printf("  first scan (builds the catalog): %7.2f s (%.0f photos/s)\n", first, count / first);
  std::printf("  find -printf '%%s %%T@ %%p':       %7.3f s\n", find);
  std::printf("  rescan:                          %7.3f s\n", best);
  std::printf("  rescan / find:                   %7.2f (goal <= 3)\n", best / find);
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  std::string mode = argc > 1 ? argv[1] : "first";
  fs::path root = fs::temp_directory_path() / "kavro-scan-bench";
  fs::create_directories(root);
  if (mode == "first") first_scan(root, argc > 2 ? std::atoi(argv[2]) : 2000);
  else if (mode == "rescan") rescan(root, argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 3);
  else die("usage: scan_bench first [photos] | rescan [files]");
  return 0;
}
