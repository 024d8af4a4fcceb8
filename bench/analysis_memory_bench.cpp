// Peak memory of the program through a first scan and the analysis chained
// after it, on 12-megapixel photos as users' cameras make them. Run by hand
// from the source folder:
//
//   taskset -c 0-4 build/bench/analysis_memory_bench [photos=200] [jpeg|heic] [every_turned=3]
//
// The photos are distinct 4032 x 3024 JPEGs, each a mosaic of the sample
// photos cut at full resolution (bench/photos.h, made by previews_bench
// --make-photos), or HEICs made from them; they are kept under
// $TMPDIR/kavro-memory-photos between runs. Every `every_turned`-th JPEG is
// given as a phone stores a portrait: the same pixels with EXIF orientation 6
// (0: none). The program
// scans them as a user's first scan does, previews and then the analysis
// (details, faces, composition) chained after it, on this process. A thread
// reads the resident size every 20 ms and files it under the phase the
// program's events last told of. Printed: the process's peak resident size
// (VmHWM) against the goal, the largest resident size of each phase, the
// scan's and the analysis's times, and the faces found with a digest of their
// boxes and embeddings (which a change that only saves memory must not move).
// Without a window the process holds less than the program does with one:
// bench/memory_window.mjs measures the real window.
//
// Pin it to the cores to compare on: the scan and the face pass take their
// worker counts from the cores the process may run on.
#include <vips/vips.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "analysis_memory_bench: %s %s\n", what.c_str(), vips_error_buffer());
  std::exit(1);
}

// `from` at `to` as a phone's portrait photo stores it: the same pixels,
// sideways, with EXIF orientation 6 (an Exif segment of its own right after
// the start of the image; the pixels are not encoded again).
void write_portrait(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xD8) die("not a JPEG: " + from.string());
  static const unsigned char exif[] = {
      0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,           // APP1, 34 bytes, "Exif"
      'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,               // big-endian TIFF, IFD at 8
      0x00, 0x01,                                                 // one entry:
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00,  // Orientation = 6
      0x00, 0x00, 0x00, 0x00};                                    // no next IFD
  bytes.insert(2, reinterpret_cast<const char*>(exif), sizeof exif);
  std::ofstream out(to, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) die("writing " + to.string());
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

}  // namespace

// What the process does now, by the events it emits.
enum Phase { kScan, kDetails, kFaces, kComposition, kDescribe, kPhases };
const char* const kPhaseNames[kPhases] = {"scan", "details", "faces", "composition", "describe"};

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string kind = argc > 2 ? argv[2] : "jpeg";
  const int every_turned = argc > 3 ? std::atoi(argv[3]) : 3;
  if (count < 1 || (kind != "jpeg" && kind != "heic"))
    die("usage: analysis_memory_bench [photos] [jpeg|heic] [every_turned]");
  // The photos are made by another process (previews_bench, in the same
  // folder as bench/memory_window.mjs's), so that making them costs this one
  // nothing.
  const fs::path photos = fs::temp_directory_path() / "kavro-memory-photos";
  const fs::path root = fs::temp_directory_path() / "kavro-analysis-bench";
  const fs::path library = root / ("library-" + kind), data = root / "data";
  const fs::path maker = fs::read_symlink("/proc/self/exe").parent_path() / "previews_bench";
  std::string make = "'" + maker.string() + "' --make-photos '" + photos.string() + "' " + std::to_string(count) +
                     " tests/data/downloads/photos" + (kind == "heic" ? " --heic" : "") + " > /dev/null";
  if (std::system(make.c_str()) != 0) die("making the photos with " + maker.string());
  fs::remove_all(library);
  fs::create_directories(library);
  const std::string ext = kind == "heic" ? ".heic" : ".jpg";
  int turned = 0;
  for (int i = 1; i <= count; ++i) {
    const fs::path from = photos / ("photo" + std::to_string(i) + ext);
    const fs::path to = library / ("IMG_" + std::to_string(10000 + i) + ext);
    if (kind == "jpeg" && every_turned > 0 && i % every_turned == 0) {
      write_portrait(from, to);
      ++turned;
    } else {
      fs::create_hard_link(from, to);
    }
  }

  fs::remove_all(data);
  kavro::shell::HeadlessShell shell(data);
  if (auto st = kavro::app::setup(shell.handle()); !st.ok()) die("setup: " + st.error());
  auto added = kavro::app::call_command(shell.handle(), "set_library_folder", {{"folder", library.string()}});
  if (!added || !added->ok()) die("adding the folder");
  auto state = shell.handle().state<kavro::core::AppState>();

  std::atomic<int> phase{kScan};
  std::atomic<bool> scanned{false};
  std::atomic<int64_t> scan_end_ns{0};
  shell.events().set_hook([&](std::string_view name, const nlohmann::json& payload) {
    auto field = [&](const char* key) {
      auto it = payload.find(key);
      return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (name == "scan-progress" && field("status") == "complete" && !scanned.exchange(true))
      scan_end_ns = Clock::now().time_since_epoch().count();
    if (name == "face-index-progress" && field("status") == "indexing") phase = kFaces;
    if (name == "analysis-progress" && field("status") == "running") {
      const std::string stage = field("stage");
      for (int p = kDetails; p < kPhases; ++p)
        if (stage == kPhaseNames[p]) phase = p;
    }
    // Recorded events would grow with the run and count as the program's.
    shell.events().clear();
  });

  std::array<std::atomic<double>, kPhases> largest{};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const double now = status_mib("VmRSS");
      auto& l = largest[size_t(phase.load())];
      if (now > l.load()) l = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const double at_start = status_mib("VmRSS");
  const auto t0 = Clock::now();
  if (auto r = kavro::scan::begin_library_index(shell.handle(), kavro::scan::AfterScan::Analyse); !r.ok())
    die("starting the scan: " + r.error());
  // The scan's run holds the job until the analysis chained after it ends.
  while (!scanned || state->busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t1 = Clock::now();
  sampling = false;
  sampler.join();
  const double peak = status_mib("VmHWM");
  const double scan_seconds =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(scan_end_ns.load())) - t0).count();
  const double analysis_seconds = std::chrono::duration<double>(t1 - t0).count() - scan_seconds;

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
      path = fs::path(path).filename().string();
      mix(path.data(), path.size());
      for (int c = 1; c <= 4; ++c) {
        double v = st.real(c);
        mix(&v, sizeof v);
      }
      auto e = st.blob(5);
      mix(e.data(), e.size());
    }
  }
  std::printf("first scan and analysis of %d distinct 12 MP %s photos (4032x3024 mosaics, %d of them portraits "
              "stored sideways with EXIF orientation 6), %zu face workers\n",
              count, kind.c_str(), turned, kavro::indexing::worker_count());
  std::printf("  peak resident size of the process: %7.1f MiB = %.0f MB (goal < 500 MB with the window's own share; "
              "resident at the start %.1f MiB)\n",
              peak, peak * 1.048576, at_start);
  std::printf("  largest resident size by phase (MiB):");
  for (int p = 0; p < kPhases; ++p)
    if (largest[size_t(p)] > 0) std::printf(" %s %.1f", kPhaseNames[p], largest[size_t(p)].load());
  std::printf("\n  scan %.2f s, analysis after it %.2f s\n", scan_seconds, analysis_seconds);
  std::printf("  photos analysed: %lld, faces: %lld, digest of their boxes and embeddings %016llx\n",
              static_cast<long long>(analysed), static_cast<long long>(faces),
              static_cast<unsigned long long>(digest));
  return 0;
}
