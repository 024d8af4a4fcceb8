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
//   build/bench/scan_bench [--benchmark_filter=...]
//     A rescan of 100,000 unchanged tiny photos in folders of 100
//     (KAVRO_BENCH_FILES changes the count), as Rescan, and
//     `find TREE -printf '%p %s %T@\n' > /dev/null` on the same tree, as
//     FindPrintf, each timed from its start to its end with a warm page
//     cache; the goal is a rescan of at most 1.5 x find's time. It runs under
//     bench/alternate.py like the other benchmarks. The tree and the catalog
//     its first scan builds are kept between runs (the catalog for the same
//     count of files), so only the first run pays for them; a rescan of
//     unchanged photos leaves the catalog as it was.
//
// Everything lives under $TMPDIR/kavro-scan-bench. Both sides of each
// comparison run with a warm page cache.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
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
#include "scan/commands.h"
#include "scan/scan.h"
#include "shell/headless.h"
#include "photos.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scan_bench: %s %s\n", what.c_str(), vips_error_buffer());
  std::exit(1);
}

// User and system time of all the process's threads so far.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void make_12mp_jpeg(const fs::path& sample, const fs::path& out) {
  if (std::string failure = kavro::bench::make_12mp_jpeg(sample, out); !failure.empty()) die(failure);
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

std::string find_command(const fs::path& library) {
  return "find '" + library.string() + "' -printf '%p %s %T@\\n' > /dev/null";
}

const int kRescanFiles = [] {
  const char* v = std::getenv("KAVRO_BENCH_FILES");
  return v && *v ? std::atoi(v) : 100000;
}();

// The tree of tiny photos, made once and kept.
fs::path tiny_library(const fs::path& root, int count) {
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
  return library;
}

fs::path bench_root() {
  fs::path root = fs::temp_directory_path() / "kavro-scan-bench";
  fs::create_directories(root);
  return root;
}

// The program with a catalog of the whole tree, built by a first scan the
// first time and kept from then on.
Program& rescan_program() {
  static std::unique_ptr<Program> program = [] {
    fs::path root = bench_root(), library = tiny_library(root, kRescanFiles);
    fs::path data = root / ("data-rescan-" + std::to_string(kRescanFiles)), ready = data / "bench-ready";
    const bool reuse = fs::exists(ready);
    auto p = std::make_unique<Program>(data, library, reuse);
    if (!reuse) {
      std::fprintf(stderr, "first scan of %d tiny photos (once): %.1f s\n", kRescanFiles, p->scan());
      std::ofstream(ready) << "";
    }
    return p;
  }();
  return *program;
}

void BM_Rescan(benchmark::State& state) {
  Program& p = rescan_program();
  (void)p.scan();  // warm
  double cpu = 0;
  for (auto _ : state) {
    double c0 = process_cpu_seconds();
    state.SetIterationTime(p.scan());
    cpu += process_cpu_seconds() - c0;
  }
  state.counters["files"] = kRescanFiles;
  // The time of every thread of the process, which load on the machine
  // changes less than the time from start to end.
  state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Rescan)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FindPrintf(benchmark::State& state) {
  const std::string cmd = find_command(tiny_library(bench_root(), kRescanFiles));
  if (std::system(cmd.c_str()) != 0) die("find");  // warm
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) die("find");
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["files"] = kRescanFiles;
}
BENCHMARK(BM_FindPrintf)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  if (argc > 1 && std::string(argv[1]) == "first") {
    first_scan(bench_root(), argc > 2 ? std::atoi(argv[2]) : 2000);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
