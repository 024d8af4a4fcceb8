// Previews of camera-sized JPEGs and HEIC photos, one after another on one
// thread, against `vipsthumbnail --size 1024` on the same files, whole
// processes on both sides timed alike. Run by hand from the source folder:
//
//   build/bench/previews_bench [--photos=24] [--from=DIR] [Google Benchmark options]
//
// Each iteration starts one process and waits for it: this program again, as
// `previews_bench --make-previews DIR FILE...`, which makes the previews of
// the files through the scan's road (write_photo_preview_from_file) and ends,
// or one vipsthumbnail over the same files (quality 85, metadata stripped, as
// ours). Both are started directly (no shell), and the iteration's time is
// the process's wall-clock time from start to end, start-up included on both
// sides; `cpu_ms` is its user + system time per photo. Both run with
// VIPS_CONCURRENCY=1 (one libvips thread, as one scan worker) unless the
// environment sets it. Repetitions of the four benchmarks run interleaved in
// random order, so that a change in the machine's load falls on both sides
// alike; the summary at the end (on standard error) gives each side's photos
// per second from the median repetition, their ratio and the goal it checks.
// This is the preview road alone; bench/previews_window.mjs measures the
// same through the real program with its window open.
//
// The photos are `--photos` distinct 4032 x 3024 JPEGs (quality 92), each a
// mosaic of real photos (bench/photos.h) from the test photos in
// tests/data/downloads/photos (scripts/setup) or the JPEGs of --from=DIR,
// with HEICs made from them by heif-enc (quality 80); vipsthumbnail and
// heif-enc must be installed. They live under $TMPDIR/kavro-previews-bench,
// kept between runs. For two builds of this program, bench/alternate.py OLD
// NEW alternates them pinned to the same cores.
//
//   build/bench/previews_bench --make-photos DIR COUNT [SOURCES] [--heic]
//     only writes the photos into DIR (photo1.jpg ...; with --heic also
//     photo1.heic ...), for the window benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imaging/preview.h"
#include "photos.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "previews_bench: %s\n", what.c_str());
  std::exit(1);
}

// The child: previews of every file into `out`, one after another.
int make_previews(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const fs::path out = argv[2];
  kavro::imaging::PreviewRun run;  // as the scan's workers make them
  int failed = 0;
  for (int i = 3; i < argc; ++i) {
    const fs::path photo = argv[i];
    auto written = kavro::imaging::write_photo_preview_from_file(photo, out / (photo.stem().string() + ".jpg"));
    if (!written.ok()) {
      std::fprintf(stderr, "%s: %s\n", photo.c_str(), written.error().c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}

struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};

// Starts `args` and waits for it to end.
Run run_process(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) die("could not start " + args[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) die("waiting for " + args[0]);
  Run r;
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  r.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  return r;
}

// A name for the photos made from `from`, so that photos of other sources
// are never taken for them.
std::string source_key(const fs::path& from) {
  std::error_code ec;
  auto full = fs::weakly_canonical(from, ec).string();
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : full) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// `count` distinct camera-sized JPEGs from the photos of `from` in `folder`,
// and with `heic` the same as HEIC beside them; kept between runs.
void make_photos(const fs::path& from, const fs::path& folder, size_t count, bool heic, std::vector<fs::path>& jpegs,
                 std::vector<fs::path>& heics, std::string& shape) {
  kavro::bench::CameraPhotos set(kavro::bench::photo_sources(from));
  if (!set.failure().empty()) die(set.failure() + " (run scripts/setup, or give a folder of JPEGs)");
  shape = set.shape();
  std::string failure;
  jpegs = set.make_all(folder, count, failure);
  if (jpegs.empty()) die(failure);
  heics.clear();
  if (!heic) return;
  for (const auto& jpeg : jpegs) {
    fs::path out = jpeg;
    out.replace_extension(".heic");
    if (!fs::exists(out)) {
      fs::path part = jpeg;
      part.replace_extension(".part.heic");
      Run r = run_process({"heif-enc", "-q", "80", "-o", part.string(), jpeg.string()}, true);
      (void)r;
      fs::rename(part, out);
    }
    heics.push_back(out);
  }
}

struct Side {
  std::vector<std::string> command;
  size_t photos = 0;
};

// Every repetition's seconds a photo, by benchmark name, for the summary.
std::map<std::string, std::vector<double>> g_per_photo;

void previews(benchmark::State& state, const Side& side, const std::string& name) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    Run r = run_process(side.command);
    state.SetIterationTime(r.wall);
    wall += r.wall;
    cpu += r.cpu;
  }
  const double photos = double(side.photos) * double(state.iterations());
  state.counters["photos_per_s"] = photos / wall;
  state.counters["cpu_ms"] = cpu / photos * 1000;
  g_per_photo[name].push_back(wall / photos);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--make-previews") == 0) return make_previews(argc, argv);
  if (argc >= 4 && std::strcmp(argv[1], "--make-photos") == 0) {
    if (VIPS_INIT(argv[0]) != 0) die("libvips did not start");
    bool heic = false;
    fs::path from = "tests/data/downloads/photos";
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "--heic") == 0) heic = true;
      else from = argv[i];
    }
    std::vector<fs::path> jpegs, heics;
    std::string shape;
    make_photos(from, argv[2], size_t(std::max(1, std::atoi(argv[3]))), heic, jpegs, heics, shape);
    std::printf("%s\n", shape.c_str());
    return 0;
  }

  size_t count = 24;
  fs::path from = "tests/data/downloads/photos";
  std::vector<char*> args{argv[0]};
  // Defaults first, so that the same options on the command line win.
  std::string repetitions = "--benchmark_repetitions=4", interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--photos=", 9) == 0) count = size_t(std::max(1, std::atoi(argv[i] + 9)));
    else if (std::strncmp(argv[i], "--from=", 7) == 0) from = argv[i] + 7;
    else args.push_back(argv[i]);
  }
  int bench_argc = int(args.size());
  benchmark::Initialize(&bench_argc, args.data());

  if (VIPS_INIT(argv[0]) != 0) die("libvips did not start");
  setenv("VIPS_CONCURRENCY", "1", 0);
  const fs::path root = fs::temp_directory_path() / "kavro-previews-bench";
  std::vector<fs::path> jpegs, heics;
  std::string shape;
  make_photos(from, root / ("photos-" + source_key(from)), count, true, jpegs, heics, shape);
  std::map<std::string, Side> sides;
  for (const auto& [kind, originals] : {std::pair{std::string("jpeg"), jpegs}, std::pair{std::string("heic"), heics}}) {
    fs::remove_all(root / "out" / kind);
    fs::create_directories(root / "out" / kind / "kavro");
    fs::create_directories(root / "out" / kind / "vipsthumbnail");
    std::vector<std::string> files;
    for (const auto& f : originals) files.push_back(f.string());
    Side ours{{"/proc/self/exe", "--make-previews", (root / "out" / kind / "kavro").string()}, count};
    ours.command.front() = fs::read_symlink("/proc/self/exe").string();
    ours.command.insert(ours.command.end(), files.begin(), files.end());
    Side theirs{{"vipsthumbnail", "--size", "1024", "-o",
                 (root / "out" / kind / "vipsthumbnail" / "%s.jpg[Q=85,strip]").string()},
                count};
    theirs.command.insert(theirs.command.end(), files.begin(), files.end());
    sides[kind + "/kavro"] = ours;
    sides[kind + "/vipsthumbnail"] = theirs;
  }
  for (const auto& [name, side] : sides) {
    benchmark::RegisterBenchmark(("previews/" + name).c_str(),
                                 [&side = side, name = name](benchmark::State& s) { previews(s, side, name); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  std::fprintf(stderr, "%zu distinct photos a process (%s), VIPS_CONCURRENCY=%s\n", count, shape.c_str(),
               std::getenv("VIPS_CONCURRENCY"));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const char* kind : {"jpeg", "heic"}) {
    const double ours = median(g_per_photo[std::string(kind) + "/kavro"]);
    const double theirs = median(g_per_photo[std::string(kind) + "/vipsthumbnail"]);
    if (ours <= 0 || theirs <= 0) continue;
    const double goal = std::string(kind) == "jpeg" ? 1.5 : 1.2;
    std::fprintf(stderr,
                 "%s: ours %.2f photos/s, vipsthumbnail %.2f photos/s, ratio %.2f (whole processes); "
                 "goal >= %.1fx: %s\n",
                 kind, 1 / ours, 1 / theirs, theirs / ours, goal, theirs / ours >= goal ? "met" : "NOT met");
  }
  return 0;
}
