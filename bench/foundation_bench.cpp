// Start-up and dispatch costs: opening a current catalog of 10,000 and of
// 100,000 photos (the sequence that runs on every start), the whole start-up
// step of the core on such a catalog (what the window waits for before its
// first reads are answered), and the dispatcher's per-call overhead for a
// trivial command, from argument reading to the resolved answer.
//
//   build/bench/foundation_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <map>

#include "app/migrations.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "catalog/view.h"
#include "catalog/open.h"
#include "shell/headless.h"
#include "run_dir.h"

namespace fs = std::filesystem;
using namespace kavro;

namespace {

fs::path bench_dir() {
  static bench::RunDir run("kavro-bench-foundation");
  return run.path();
}

// A current catalog with `photos` photos in 10 folders and three faces each.
fs::path large_catalog(int photos) {
  static std::map<int, fs::path> made;
  if (auto it = made.find(photos); it != made.end()) return it->second;
  fs::path path = [photos] {
    fs::path p = bench_dir() / ("photos-" + std::to_string(photos)) / "catalog.sqlite";
    fs::create_directories(p.parent_path());
    auto db = catalog::open_catalog(p, p.parent_path() / "backups", app::module_migrations());
    if (!db.ok()) throw std::runtime_error(db.error());
    auto& d = *db;
    (void)d.exec("BEGIN");
    for (int f = 1; f <= 10; ++f) {
      auto st = d.prepare("INSERT INTO folders (id, path, created_at) VALUES (?1, ?2, 't')");
      st->bind(1, f).bind(2, "/home/me/Pictures/f" + std::to_string(f));
      (void)st->run();
    }
    std::string blob(2048, '\0');
    for (int i = 1; i <= photos; ++i) {
      int f = 1 + i % 10;
      std::string path = "/home/me/Pictures/f" + std::to_string(f) + "/IMG_" + std::to_string(i) + ".jpg";
      auto st = d.prepare(
          "INSERT INTO photos (id, folder_id, path, source_relative_path, file_name, size_bytes, modified_at,"
          " status, thumbnail_path, thumbnail_version, created_at, updated_at, face_status)"
          " VALUES (?1, ?2, ?3, ?4, ?4, 123456, '2024-01-01T00:00:00+00:00', 'complete', ?5,"
          " 'preview-1024-lanczos-jpeg85-v2', 't', 't', 'complete')");
      st->bind(1, i).bind(2, f).bind(3, path).bind(4, "IMG_" + std::to_string(i) + ".jpg")
          .bind(5, "/data/thumbnails/0123456789abcdef.jpg");
      (void)st->run();
      for (int k = 0; k < 3; ++k) {
        auto fs_ = d.prepare(
            "INSERT INTO faces (photo_id, box_x, box_y, box_width, box_height, embedding, model_version,"
            " created_at, confidence) VALUES (?1, 0.1, 0.2, 0.3, 0.4, ?2, 'v', 't', 0.9)");
        fs_->bind(1, i).bind_blob(2, blob.data(), blob.size());
        (void)fs_->run();
      }
    }
    (void)d.exec("COMMIT");
    return p;
  }();
  return made[photos] = path;
}

// The sequence every start runs, on a current catalog of 10,000 and of
// 100,000 photos (30,000 and 300,000 faces).
void BM_OpenLargeCurrentCatalog(benchmark::State& state) {
  fs::path p = large_catalog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto db = catalog::open_catalog(p, p.parent_path() / "backups", app::module_migrations());
    if (!db.ok()) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenLargeCurrentCatalog)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The core's start-up on a current catalog: open, repairs, shared state and
// whatever it starts beside the window; the shell's close (which ends what
// start-up left running) is not timed.
void BM_StartLargeCurrentCatalog(benchmark::State& state) {
  fs::path p = large_catalog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto shell = std::make_unique<shell::HeadlessShell>(p.parent_path());
    if (auto st = app::setup(shell->handle()); !st.ok()) state.SkipWithError(st.error().c_str());
    state.PauseTiming();
    shell.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartLargeCurrentCatalog)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The quick check every start runs before anything is written to the
// catalog (while the window shows its loading screen), on a current catalog
// of 100,000 photos.
void BM_QuickCheckLargeCatalog(benchmark::State& state) {
  fs::path p = large_catalog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto view = catalog::open_view(p, nullptr, std::make_shared<catalog::DamageWatch>());
    if (!view.ok()) {
      state.SkipWithError(view.error().c_str());
      break;
    }
    auto check = view->prepare_uncached("PRAGMA quick_check(1)");
    auto row = check.ok() ? check->step() : Result<bool>(fail(check.error()));
    if (!row.ok() || !*row || check->text(0) != "ok") state.SkipWithError("the check did not pass");
  }
}
BENCHMARK(BM_QuickCheckLargeCatalog)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DispatchTrivialCommand(benchmark::State& state) {
  shell::HeadlessShell shell(bench_dir() / "dispatch");
  if (auto st = app::setup(shell.handle()); !st.ok()) {
    state.SkipWithError(st.error().c_str());
    return;
  }
  auto app = shell.handle();
  nlohmann::json args = nlohmann::json::object();
  for (auto _ : state) {
    std::promise<void> done;
    auto fut = done.get_future();
    app::dispatch(app, app::CommandCall{"stop_operation", args, [&done](Result<core::Json>) { done.set_value(); }});
    fut.wait();
  }
}
BENCHMARK(BM_DispatchTrivialCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
