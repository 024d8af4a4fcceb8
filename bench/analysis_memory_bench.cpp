// Peak memory of the analysis job after a scan of 12-megapixel photos, run by
// hand from the source folder:
//
//   build/bench/analysis_memory_bench [photos=24] [jpeg|heic]
//
// Six camera-sized photos (4032 x 3024 mosaics of the sample photos,
// bench/photos.h) are made and hard-linked to make up the count. The program scans them (the
// scan alone), then sets the process's peak resident size back to what it
// holds now and runs the analysis job (details, faces, composition) on this
// thread, as a scan would. It prints the peak resident size of the analysis,
// what the process held before it, the face workers the job used and the faces
// it found (which must not change with a change that only saves memory).
//
// Pin it to the cores to compare on (taskset -c 0-3): the face pass takes its
// worker count from the cores the process may run on. Everything lives under
// $TMPDIR/kavro-analysis-bench (the photos are kept between runs).
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/job.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "catalog/sql.h"
#include "core/state.h"
#include "indexing/job.h"
#include "scan/commands.h"
#include "scan/scan.h"
#include "shell/headless.h"
#include "photos.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "analysis_memory_bench: %s %s\n", what.c_str(), vips_error_buffer());
  std::exit(1);
}

// Camera photo number `index` (4032 x 3024, a mosaic of the test photos) at `out`.
void make_camera_jpeg(size_t index, const fs::path& out) {
  static const kavro::bench::CameraPhotos set(kavro::bench::photo_sources("tests/data/downloads/photos"));
  if (std::string failure = set.make(index, out); !failure.empty()) die(failure);
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM).
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

// Sets the peak resident size (VmHWM) back to the current one.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  if (!out) die("resetting the peak through /proc/self/clear_refs");
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const int count = argc > 1 ? std::atoi(argv[1]) : 24;
  const std::string kind = argc > 2 ? argv[2] : "jpeg";
  if (kind != "jpeg" && kind != "heic") die("usage: analysis_memory_bench [photos] [jpeg|heic]");
  fs::path root = fs::temp_directory_path() / "kavro-analysis-bench";
  fs::path originals = root / "camera-photos", library = root / ("library-" + kind), data = root / "data";
  fs::create_directories(originals);
  std::vector<fs::path> sources;
  for (int i = 1; i <= 6; ++i) {
    fs::path jpeg = originals / ("photo" + std::to_string(i) + ".jpg");
    if (!fs::exists(jpeg))
      make_camera_jpeg(size_t(i - 1), jpeg);
    fs::path source = jpeg;
    if (kind == "heic") {
      source = originals / ("photo" + std::to_string(i) + ".heic");
      std::string cmd = "heif-enc -q 80 -o '" + source.string() + "' '" + jpeg.string() + "' > /dev/null";
      if (!fs::exists(source) && std::system(cmd.c_str()) != 0) die("heif-enc");
    }
    sources.push_back(source);
  }
  fs::remove_all(library);
  fs::create_directories(library);
  for (int i = 0; i < count; ++i)
    fs::create_hard_link(sources[size_t(i) % sources.size()],
                         library / ("IMG_" + std::to_string(10000 + i) + sources[0].extension().string()));

  fs::remove_all(data);
  kavro::shell::HeadlessShell shell(data);
  if (auto st = kavro::app::setup(shell.handle()); !st.ok()) die("setup: " + st.error());
  auto added = kavro::app::call_command(shell.handle(), "set_library_folder", {{"folder", library.string()}});
  if (!added || !added->ok()) die("adding the folder");
  auto state = shell.handle().state<kavro::core::AppState>();
  const double at_start = status_mib("VmRSS");
  if (auto r = kavro::scan::begin_library_index(shell.handle(), kavro::scan::AfterScan::Nothing); !r.ok())
    die("starting the scan: " + r.error());
  while (state->busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Let the allocator give back what the scan freed, then start counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = status_mib("VmRSS");
  reset_peak();
  auto t0 = Clock::now();
  kavro::analysis::AnalysisJob::from_state(shell.handle(), *state).run();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double peak = status_mib("VmHWM");

  int64_t faces = 0, analysed = 0;
  uint64_t digest = 1469598103934665603ull;
  {
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    faces = kavro::catalog::query_int(db, "SELECT COUNT(*) FROM faces").value().value_or(0);
    analysed = kavro::catalog::query_int(db, "SELECT COUNT(*) FROM photos WHERE face_status='complete'")
                   .value()
                   .value_or(0);
    // Every face's box and embedding, in photo order: the same digest before
    // and after a change means the same faces were found.
    auto st = db.prepare(
                    "SELECT p.path, f.box_x, f.box_y, f.box_width, f.box_height, f.embedding FROM faces f "
                    "JOIN photos p ON p.id=f.photo_id ORDER BY p.path, f.id")
                  .value();
    auto mix = [&](const void* data, size_t size) {
      for (size_t i = 0; i < size; ++i) digest = (digest ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
    };
    while (st.step().value()) {
      std::string path = st.text(0);
      mix(path.data(), path.size());
      for (int c = 1; c <= 4; ++c) {
        double v = st.real(c);
        mix(&v, sizeof v);
      }
      auto e = st.blob(5);
      mix(e.data(), e.size());
    }
  }
  std::printf("analysis after a scan of %d x 12 MP %s (4032x3024 mosaics), %zu face workers\n", count, kind.c_str(),
              kavro::indexing::worker_count());
  std::printf("  resident before the scan:     %7.1f MiB\n", at_start);
  std::printf("  resident before the analysis: %7.1f MiB\n", before);
  std::printf("  peak during the analysis:     %7.1f MiB (goal < 400 MB)\n", peak);
  std::printf("  photos analysed: %lld, faces: %lld, digest of their boxes and embeddings %016llx, %.1f s\n",
              static_cast<long long>(analysed), static_cast<long long>(faces),
              static_cast<unsigned long long>(digest), seconds);
  return 0;
}
