// Previews of 12-megapixel JPEGs and HEIC photos, one after another on one
// thread, against `vipsthumbnail --size 1024` on the same files, whole
// processes on both sides timed alike. Run by hand from the source folder:
//
//   build/bench/previews_bench [--photos=24] [Google Benchmark options]
//
// Each iteration starts one process and waits for it: this program again, as
// `previews_bench --make-previews DIR FILE...`, which makes the previews of
// the files through the scan's road (write_photo_preview_from_file) and ends,
// or one vipsthumbnail over the same files (quality 85, metadata stripped, as
// ours). The iteration's time is the process's wall-clock time from start to
// end, start-up included on both sides; `cpu_ms` is its user + system time
// per photo. Both run with VIPS_CONCURRENCY=1 (one libvips thread, as one
// scan worker) unless the environment sets it. Repetitions of the four
// benchmarks run interleaved in random order, so that a change in the
// machine's load falls on both sides alike; the summary at the end (on
// standard error) gives each side's photos per second from the median
// repetition and their ratio.
//
// Six camera-sized photos (4240 x 2832) are made from the sample photos in
// tests/data/downloads/photos (scripts/fetch-assets) and hard-linked to make
// up the count; heif-enc and vipsthumbnail must be installed. They live under
// $TMPDIR/kavro-previews-bench, kept between runs. For two builds of this
// program, bench/alternate.py OLD NEW alternates them pinned to the same cores.
#include <benchmark/benchmark.h>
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
Run run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("could not start " + args[0]);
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

  size_t count = 24;
  std::vector<char*> args{argv[0]};
  // Defaults first, so that the same options on the command line win.
  std::string repetitions = "--benchmark_repetitions=4", interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--photos=", 9) == 0) count = size_t(std::max(1, std::atoi(argv[i] + 9)));
    else args.push_back(argv[i]);
  }
  int bench_argc = int(args.size());
  benchmark::Initialize(&bench_argc, args.data());

  if (VIPS_INIT(argv[0]) != 0) die("libvips did not start");
  setenv("VIPS_CONCURRENCY", "1", 0);
  const fs::path root = fs::temp_directory_path() / "kavro-previews-bench";
  const fs::path samples = "tests/data/downloads/photos";
  fs::create_directories(root / "photos");
  std::vector<fs::path> jpegs, heics;
  for (int i = 1; i <= 6; ++i) {
    fs::path jpeg = root / "photos" / ("photo" + std::to_string(i) + ".jpg");
    fs::path heic = root / "photos" / ("photo" + std::to_string(i) + ".heic");
    if (!fs::exists(jpeg)) {
      if (auto failure = kavro::bench::make_12mp_jpeg(samples / ("sample" + std::to_string(i) + ".jpg"), jpeg);
          !failure.empty())
        die(failure + ": " + vips_error_buffer());
    }
    if (!fs::exists(heic)) {
      std::string cmd = "heif-enc -q 80 -o '" + heic.string() + "' '" + jpeg.string() + "' > /dev/null";
      if (std::system(cmd.c_str()) != 0) die("heif-enc");
    }
    jpegs.push_back(jpeg);
    heics.push_back(heic);
  }

  std::map<std::string, Side> sides;
  for (const auto& [kind, originals] : {std::pair{std::string("jpeg"), jpegs}, std::pair{std::string("heic"), heics}}) {
    // `count` names hard-linked to the six photos, the same list for both sides.
    const fs::path folder = root / (kind + "-" + std::to_string(count));
    fs::create_directories(folder);
    fs::remove_all(root / "out" / kind);
    fs::create_directories(root / "out" / kind / "kavro");
    fs::create_directories(root / "out" / kind / "vipsthumbnail");
    std::vector<std::string> files;
    for (size_t i = 0; i < count; ++i) {
      fs::path link = folder / ("IMG_" + std::to_string(10000 + i) + originals[0].extension().string());
      if (!fs::exists(link)) fs::create_hard_link(originals[i % originals.size()], link);
      files.push_back(link.string());
    }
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
  std::fprintf(stderr, "%zu photos a process (4240 x 2832, 12.0 MP), VIPS_CONCURRENCY=%s\n", count,
               std::getenv("VIPS_CONCURRENCY"));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const char* kind : {"jpeg", "heic"}) {
    const double ours = median(g_per_photo[std::string(kind) + "/kavro"]);
    const double theirs = median(g_per_photo[std::string(kind) + "/vipsthumbnail"]);
    if (ours <= 0 || theirs <= 0) continue;
    std::fprintf(stderr, "%s: ours %.2f photos/s, vipsthumbnail %.2f photos/s, ratio %.2f (whole processes)\n", kind,
                 1 / ours, 1 / theirs, theirs / ours);
  }
  return 0;
}
