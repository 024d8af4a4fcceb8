// The zip export as a whole, run by hand from the source folder:
//
//   build/bench/export_bench [mib=2048] [files=512] [runs=5] [warm|cold]
//     Exports that many MiB of originals (random bytes, so nothing is
//     compressible, in files of equal size) from one library folder into one
//     zip, and times it against `cp` of the same files into one folder on the
//     same disk, which is the limit for this work: the export reads and
//     writes every byte once, as cp does. The export writes its zip through to
//     the disk before it renames it into place, so it is also timed against
//     cp followed by `sync` of the copies. The goal is at most 1.2 x cp.
//
// Everything lives under $TMPDIR/kavro-export-bench (the originals are kept
// between runs, so they are made once). Both sides run with a warm page cache
// for the originals, or with "cold" from the disk (the originals are dropped
// from the cache before every run, as photos that were not looked at lately
// would be); the three take turns, and the best and the median run of each
// are reported. Point TMPDIR at a tmpfs to time the work without the disk's
// own writeback.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/setup.h"
#include "core/state.h"
#include "shell/headless.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "export_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// The originals, made once: `files` files of `bytes` random bytes each.
std::vector<fs::path> make_originals(const fs::path& dir, size_t files, uint64_t bytes) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  std::mt19937_64 gen(42);
  std::vector<uint64_t> block((1 << 20) / 8);
  for (size_t i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04zu.JPG", i);
    fs::path p = dir / name;
    out.push_back(p);
    std::error_code ec;
    if (fs::file_size(p, ec) == bytes) continue;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    for (uint64_t left = bytes; left > 0;) {
      for (auto& w : block) w = gen();
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 8));
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!f) die("writing " + p.string());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const bool cold = argc > 4 && std::string(argv[4]) == "cold";
  const uint64_t per_file = mib * 1024 * 1024 / files;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / "kavro-export-bench";
  const fs::path originals_dir = root / "originals";
  const fs::path copies = root / "copies";
  const fs::path zip_dir = root / "zips";
  const fs::path data = root / "data";

  std::printf("making %zu originals of %llu bytes in %s\n", files, static_cast<unsigned long long>(per_file),
              originals_dir.c_str());
  auto originals = make_originals(originals_dir, files, per_file);

  fs::remove_all(data);
  fs::create_directories(zip_dir);
  kavro::shell::HeadlessShell shell(data);
  auto app = shell.handle();
  if (auto st = kavro::app::setup(app); !st.ok()) die(st.error());
  auto state = app.state<kavro::core::AppState>();
  std::vector<int64_t> ids;
  {
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    auto folder = db.prepare("INSERT INTO folders(path,availability,created_at) VALUES(?1,'available','t')");
    if (!folder.ok()) die(folder.error());
    folder->bind(1, originals_dir.string());
    if (auto r = folder->run(); !r.ok()) die(r.error());
    int64_t folder_id = db.last_insert_rowid();
    for (const auto& p : originals) {
      auto st = db.prepare(
          "INSERT INTO photos(folder_id,path,source_relative_path,file_name,size_bytes,status,created_at,updated_at) "
          "VALUES(?1,?2,?3,?4,?5,'complete','t','t')");
      if (!st.ok()) die(st.error());
      st->bind(1, folder_id).bind(2, p.string()).bind(3, p.filename().string()).bind(4, p.filename().string());
      st->bind(5, static_cast<int64_t>(per_file));
      if (auto r = st->run(); !r.ok()) die(r.error());
      ids.push_back(db.last_insert_rowid());
    }
  }

  // Warm the page cache for the originals, or empty it of them before each run.
  run("cat " + quoted(originals_dir) + "/* > /dev/null");
  auto prepare = [&] {
    if (!cold) return;
    for (const auto& p : originals) {
      int fd = ::open(p.c_str(), O_RDONLY);
      if (fd < 0) die("opening " + p.string());
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  };

  auto time_cp = [&](bool with_sync) {
    fs::remove_all(copies);
    fs::create_directories(copies);
    run("sync");
    prepare();
    auto t0 = Clock::now();
    run("cp -- " + quoted(originals_dir) + "/* " + quoted(copies) + "/");
    if (with_sync) run("sync -- " + quoted(copies) + "/*");
    double s = seconds_since(t0);
    fs::remove_all(copies);
    return s;
  };

  nlohmann::json args = {{"scope", {{"type", "photos"}, {"photoIds", ids}}},
                         {"destination", (zip_dir / "bench.zip").string()},
                         {"nameByDate", false}};
  auto time_export = [&] {
    fs::remove(zip_dir / "bench.zip");
    run("sync");
    prepare();
    {
      auto t0 = Clock::now();
      auto r = kavro::app::call_command(app, "begin_export", args);
      if (!r || !r->ok()) die("begin_export: " + (r ? r->error() : std::string("not handled")));
      while (state->busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      double s = seconds_since(t0);
      std::string status;
      {
        std::lock_guard lock(state->export_progress->mutex);
        status = state->export_progress->value.status;
      }
      if (status != "complete") die("the export ended " + status);
      fs::remove(zip_dir / "bench.zip");
      return s;
    }
  };

  // The three take turns, so that a busy moment of the machine does not
  // fall on one side only.
  std::vector<double> cp, cp_sync, zip;
  for (int i = 0; i < runs; ++i) {
    cp.push_back(time_cp(false));
    cp_sync.push_back(time_cp(true));
    zip.push_back(time_export());
  }
  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double gib = static_cast<double>(per_file * files) / (1024.0 * 1024 * 1024);
  std::printf("%.2f GiB in %zu files, %d runs (best / median), originals %s\n", gib, files, runs,
              cold ? "read from the disk" : "in the cache");
  std::printf("cp:            %.3f s / %.3f s\n", best(cp), median(cp));
  std::printf("cp + sync:     %.3f s / %.3f s\n", best(cp_sync), median(cp_sync));
  std::printf("export:        %.3f s / %.3f s  (%.0f MiB/s at best)\n", best(zip), median(zip),
              gib * 1024 / best(zip));
  std::printf("export / cp:          %.2f x / %.2f x (goal: at most 1.2 x)\n", best(zip) / best(cp),
              median(zip) / median(cp));
  std::printf("export / (cp + sync): %.2f x / %.2f x\n", best(zip) / best(cp_sync),
              median(zip) / median(cp_sync));
  return 0;
}
