// The library scan as a whole, run by hand from the source folder:
//
//   build/bench/scan_bench first [photos=2000]
//     A first scan of 12-megapixel JPEGs (six camera-sized mosaics of the
//     sample photos, hard-linked to make up the count) with the scan's own
//     worker count, as photos per second, against the preview road alone on
//     the same files, one photo after another on one thread (the preview
//     benchmark's per-worker figure) and on as many threads at once as the
//     scan has workers, measured in the same run.
//
//   build/bench/scan_bench [--benchmark_filter=...]
//     A rescan of unchanged photos as the user starts it: the command the
//     interface sends ("begin_library_index"), with the analysis chain after
//     it, on 100,000 photos (KAVRO_BENCH_FILES changes the count) and on
//     10,000, each catalogued by a first scan and analysed ("bare": the tiny
//     photos hold no date, face or subject), and on 10,000 analysed as photos
//     of people would be ("analysed": a date, 1.5 faces a photo, their
//     subjects; written by hand, see analyse_by_hand). The
//     library is laid out as users keep one (a folder per year, a folder per
//     day out of a few to several hundred photos, camera file names, a film
//     clip or sidecar here and there). Each iteration first runs
//     `find TREE -printf '%p %s %T@\n'` into /dev/null on the same tree,
//     started without a shell and timed from its start to its end, then the
//     rescan; both run with a warm page cache. Reported, as medians:
//       record_ms: the program's own scan record (started_at to finished_at)
//       complete_ms: from started_at to the "scan-progress" that shows the
//         scan "complete" (the chain after it over)
//       record_to_own_event_ms: from finished_at to the scan's own last record
//       record_to_complete_ms: from finished_at to "complete"
//       record_over_find, complete_over_find, and the times per photo.
//     Goals: record <= 1.5 x find; "complete" within 50 ms of the record; the
//     analysed catalog no slower per photo than the bare one. The trees and
//     catalogs are kept between runs (by count), so only the first run pays
//     for them; a rescan of unchanged photos leaves the catalog as it was.
//     It runs under bench/alternate.py like the other benchmarks.
//
// Everything lives under $TMPDIR/kavro-scan-bench.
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/dispatch.h"
#include "app/setup.h"
#include "catalog/revision.h"
#include "composition/composition.h"
#include "core/state.h"
#include "imaging/preview.h"
#include "indexing/state.h"
#include "metadata/pass.h"
#include "photos.h"
#include "scan/commands.h"
#include "scan/scan.h"
#include "shell/headless.h"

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
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Camera photo number `index` (4032 x 3024, a mosaic of the test photos) at `out`.
void make_camera_jpeg(size_t index, const fs::path& out) {
  static const kavro::bench::CameraPhotos set(kavro::bench::photo_sources("tests/data/downloads/photos"));
  if (std::string failure = set.make(index, out); !failure.empty()) die(failure);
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
  fs::path originals = root / "camera-photos", library = root / "library-12mp";
  fs::create_directories(originals);
  std::vector<fs::path> sources;
  for (int i = 1; i <= 6; ++i) {
    fs::path jpeg = originals / ("photo" + std::to_string(i) + ".jpg");
    if (!fs::exists(jpeg))
      make_camera_jpeg(size_t(i - 1), jpeg);
    sources.push_back(jpeg);
  }
  fs::remove_all(library);
  fs::create_directories(library);
  for (int i = 0; i < count; ++i)
    fs::create_hard_link(sources[size_t(i) % sources.size()],
                         library / ("IMG_" + std::to_string(10000 + i) + ".jpg"));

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
  std::printf(
      "first scan of %d x 12 MP JPEG (4032x3024 mosaics), %d workers, VIPS_CONCURRENCY=%s (libvips threads %d)\n",
      count, workers, std::getenv("VIPS_CONCURRENCY") ? std::getenv("VIPS_CONCURRENCY") : "unset",
      vips_concurrency_get());
  std::printf("  preview road, one worker:  %7.2f photos/s\n", per_worker);
  std::printf("  scan:                      %7.2f photos/s (%.1f s)\n", scan_rate, best_scan);
  std::printf("  preview road, %d at once:    %7.2f photos/s\n", workers, parallel_rate);
  std::printf("  scan / (%d x one worker):   %7.2f\n", workers, scan_rate / (workers * per_worker));
  std::printf("  scan / (%d at once):         %7.2f\n", workers, scan_rate / parallel_rate);
}

// ---- The rescan ----------------------------------------------------------

const int kRescanFiles = [] {
  const char* v = std::getenv("KAVRO_BENCH_FILES");
  return v && *v ? std::atoi(v) : 100000;
}();

// A library laid out as a camera's photos are kept: a folder per year, in it
// a folder per day out ("2019-06-14 Lake"), of a few to several hundred
// photos named as the camera named them (IMG_0001.JPG ... IMG_9999.JPG, then
// again), with the odd film clip and phone sidecar beside them that the
// scan passes over. The photos are tiny: a rescan of unchanged photos opens
// none of them, so what it costs is the tree, the catalog and the program.
fs::path user_library(const fs::path& root, int count) {
  fs::path library = root / ("library-" + std::to_string(count));
  if (fs::exists(library / ".done")) return library;
  fs::remove_all(library);
  fs::path tiny = root / "tiny.jpg";
  make_tiny_jpeg(tiny);
  std::ifstream in(tiny, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  static const char* places[] = {"Lake",      "Beach",   "Birthday", "Garden", "City walk",
                                 "Mountains", "Wedding", "School",   "Market", "Forest",
                                 "Snow",      "Harbour", "Museum",   "Picnic"};
  std::mt19937 rng(11);
  int made = 0, camera = 1;
  for (int day = 0; made < count; ++day) {
    const int year = 2008 + day / 60;
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d %s", year, 1 + (day / 5) % 12, 1 + (day * 7) % 28,
                  places[rng() % 14]);
    fs::path folder = library / std::to_string(year) / name;
    fs::create_directories(folder);
    // Most days bring a few dozen photos, some several hundred.
    const int photos = std::min(count - made, rng() % 8 == 0 ? 200 + static_cast<int>(rng() % 400)
                                                             : 5 + static_cast<int>(rng() % 90));
    for (int i = 0; i < photos; ++i, ++made) {
      char file[32];
      std::snprintf(file, sizeof file, "IMG_%04d.JPG", camera);
      camera = camera % 9999 + 1;
      std::ofstream(folder / file, std::ios::binary) << bytes;
      if (rng() % 40 == 0) std::ofstream(folder / (std::string(file, 8) + ".MOV"), std::ios::binary) << bytes;
      if (rng() % 60 == 0) std::ofstream(folder / (std::string(file, 8) + ".AAE")) << "<plist/>";
    }
  }
  std::ofstream(library / ".done") << "";
  return library;
}

fs::path bench_root() {
  fs::path root = fs::temp_directory_path() / "kavro-scan-bench";
  fs::create_directories(root);
  return root;
}

void must(const kavro::Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error());
}

// Gives every photo of a scanned catalog what a finished analysis leaves, so
// that no pass has anything left to do (the face engine on 100,000 photos
// would take hours): with `found`, what photos with people in them leave
// (details with a capture date, one photo in twenty with keywords, faces
// 1.5 a photo on average named after 300 people, and a composition with a
// subject per face); without, what the tiny photos themselves leave (details
// without a date, no face, a composition without subjects).
void analyse_by_hand(kavro::catalog::Database& db, bool found) {
  std::mt19937 rng(5);
  must(db.exec("BEGIN"), "begin");
  for (int p = 1; found && p <= 300; ++p) {
    auto st = db.prepare("INSERT INTO people(id,name,created_at,updated_at) VALUES(?1,?2,'t','t')");
    st->bind(1, p).bind(2, "Person " + std::to_string(p));
    must(st->run(), "person");
  }
  auto version = kavro::indexing::active_model_version(db);
  if (!version.ok()) die(version.error());
  std::vector<
      std::tuple<int64_t, std::optional<int64_t>, std::optional<std::string>, std::optional<std::string>>>
      photos;
  {
    auto st = db.prepare("SELECT id,size_bytes,modified_at,sidecar_signature FROM photos ORDER BY id");
    while (*st->step()) photos.emplace_back(st->int64(0), st->opt_int64(1), st->opt_text(2), st->opt_text(3));
  }
  for (const auto& [id, size, modified, sidecar] : photos) {
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", 2008 + static_cast<int>(id) / 6000,
                  1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28),
                  static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
    if (!found) {
      auto md = db.prepare(
          "INSERT INTO "
          "photo_metadata(photo_id,version,status,read_size,read_modified,sidecar_signature,width,height,"
          "dimensions_source,read_at) VALUES(?1,?2,'complete',?3,?4,?5,16,12,'file','t')");
      md->bind(1, id)
          .bind(2, kavro::metadata::kDetailsVersion)
          .bind(3, size)
          .bind(4, modified)
          .bind(5, sidecar);
      must(md->run(), "details");
    } else {
      auto md = db.prepare(
          "INSERT INTO "
          "photo_metadata(photo_id,version,status,read_size,read_modified,sidecar_signature,captured_local,"
          "captured_date,captured_source,width,height,dimensions_source,read_at) "
          "VALUES(?1,?2,'complete',?3,?4,?5,?6,substr(?6,1,10),'exif',4032,3024,'exif','t')");
      md->bind(1, id)
          .bind(2, kavro::metadata::kDetailsVersion)
          .bind(3, size)
          .bind(4, modified)
          .bind(5, sidecar);
      md->bind(6, std::string(when));
      must(md->run(), "details");
      auto key = db.prepare("UPDATE photos SET capture_key=?2 WHERE id=?1");
      key->bind(1, id).bind(2, std::string(when));
      must(key->run(), "capture key");
      if (rng() % 20 == 0) {
        auto kw = db.prepare("INSERT OR IGNORE INTO photo_keywords(photo_id,keyword) VALUES(?1,?2)");
        kw->bind(1, id).bind(2, "word" + std::to_string(rng() % 50));
        must(kw->run(), "keyword");
      }
      const int faces = static_cast<int>(rng() % 4);
      for (int f = 0; f < faces; ++f) {
        auto fa = db.prepare(
            "INSERT INTO "
            "faces(photo_id,box_x,box_y,box_width,box_height,model_version,person_id,confidence,created_at) "
            "VALUES(?1,0.1,0.2,0.2,0.3,?2,?3,0.9,'t')");
        fa->bind(1, id).bind(2, *version).bind(3, static_cast<int64_t>(1 + rng() % 300));
        must(fa->run(), "face");
        const int64_t face = db.last_insert_rowid();
        auto su = db.prepare(
            "INSERT INTO "
            "photo_subjects(photo_id,box_x,box_y,box_width,box_height,confidence,face_pixels,detail,clear,"
            "face_id) VALUES(?1,0.1,0.2,0.2,0.3,0.9,120,1,?2,?3)");
        su->bind(1, id).bind(2, rng() % 3 ? 1 : 0).bind(3, face);
        must(su->run(), "subject");
      }
    }
    auto st = db.prepare(
        "UPDATE photos SET face_status='complete',face_model_version=?2,composition_status='complete',"
        "composition_version=?3 WHERE id=?1");
    st->bind(1, id).bind(2, *version).bind(3, kavro::composition::kCompositionVersion);
    must(st->run(), "photo");
  }
  must(db.exec(
           "UPDATE people SET representative_face_id=(SELECT MIN(id) FROM faces WHERE person_id=people.id)"),
       "representatives");
  must(db.exec("UPDATE face_index_state SET status='complete',total=(SELECT COUNT(*) FROM photos),"
               "completed=(SELECT COUNT(*) FROM photos),failed=0 WHERE id=1"),
       "face index state");
  must(kavro::catalog::bump_revision(db), "revision");
  must(db.exec("COMMIT"), "commit");
  auto pending = [&](kavro::Result<bool> r, const char* what) {
    if (!r.ok()) die(r.error());
    if (*r) die(std::string("the analysed catalog still has ") + what + " to do");
  };
  pending(kavro::metadata::has_pending_metadata(db), "details");
  pending(kavro::indexing::has_pending_photos(db), "faces");
  pending(kavro::composition::has_pending_composition(db), "composition");
}

// When the last "scan-progress" of a run arrived: the one that says the
// chain is over (the interface shows the scan "complete" then), and the
// scan's own last record before it.
struct Arrivals {
  std::mutex mutex;
  std::optional<std::chrono::system_clock::time_point> scan_done, chain_done;
};

double ms_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A recorded UTC time, "2026-12-17T09:51:58.123456789+00:00" (the fraction
// of 0, 3, 6 or 9 digits).
std::chrono::system_clock::time_point parse_time(const std::string& text) {
  std::tm tm{};
  int nanos = 0;
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) die("unreadable time " + text);
  if (*rest == '.') {
    int digits = 0;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) nanos = nanos * 10 + (*rest - '0');
    for (; digits < 9; ++digits) nanos *= 10;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// The program on a catalog of a library tree, kept between runs: bare (as a
// first scan leaves it) or fully analysed.
struct Rescanned {
  std::unique_ptr<Program> program;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  int files = 0;

  Rescanned(int count, bool analysed) : files(count) {
    fs::path root = bench_root(), library = user_library(root, count);
    fs::path data = root / ("data-" + std::string(analysed ? "analysed-" : "bare-") + std::to_string(count));
    const bool reuse = fs::exists(data / "bench-ready");
    program = std::make_unique<Program>(data, library, reuse);
    if (!reuse) {
      std::fprintf(stderr, "first scan of %d photos (once): %.1f s\n", count, program->scan());
      auto state = program->shell->handle().state<kavro::core::AppState>();
      auto lock = state->lock_catalog();
      analyse_by_hand(lock.db(), analysed);
      std::ofstream(data / "bench-ready") << "";
    }
    auto arrivals_ = arrivals;
    program->shell->events().set_hook([arrivals_](std::string_view name, const kavro::shell::Json& payload) {
      if (name != "scan-progress" || payload.value("status", "") != "complete") return;
      auto now = std::chrono::system_clock::now();
      std::lock_guard guard(arrivals_->mutex);
      (payload.value("chainRunning", false) ? arrivals_->scan_done : arrivals_->chain_done) = now;
    });
  }

  struct Times {
    double record_ms;    // the scan record: started_at to finished_at
    double emitted_ms;   // from finished_at to the scan's own last record arriving
    double complete_ms;  // from started_at to "complete" (the chain over)
  };

  // One rescan through the command the interface sends, waited for until the
  // chain after it is over.
  Times rescan() {
    auto app = program->shell->handle();
    auto state = app.state<kavro::core::AppState>();
    {
      std::lock_guard guard(arrivals->mutex);
      arrivals->scan_done.reset();
      arrivals->chain_done.reset();
    }
    auto r = kavro::app::call_command(app, "begin_library_index", nlohmann::json::object());
    if (!r || !r->ok()) die("starting the scan: " + (r ? r->error() : std::string("no answer")));
    for (;;) {
      {
        std::lock_guard guard(arrivals->mutex);
        if (arrivals->chain_done) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    while (state->busy->load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::string started, finished, status;
    {
      auto lock = state->lock_catalog();
      auto st = lock.db().prepare("SELECT started_at,finished_at,status,total FROM scan_state WHERE id=1");
      if (!st.ok() || !*st->step()) die("reading the scan record");
      started = st->text(0);
      finished = st->text(1);
      status = st->text(2);
      if (st->int64(3) != files) die("the scan counted " + std::to_string(st->int64(3)) + " photos");
    }
    if (status != "complete") die("the scan ended " + status);
    auto t0 = parse_time(started), t1 = parse_time(finished);
    std::lock_guard guard(arrivals->mutex);
    return {ms_between(t0, t1), ms_between(t1, *arrivals->scan_done), ms_between(t0, *arrivals->chain_done)};
  }
};

// `find TREE -printf '%p %s %T@\n'` into /dev/null, started without a shell,
// from its start to its end: what listing the tree with each file's size and
// time costs.
double find_printf_ms(const fs::path& library) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string tree = library.string();
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(tree.c_str()), const_cast<char*>("-printf"),
                  const_cast<char*>("%p %s %T@\n"), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) die("starting find");
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("find");
  const double ms = seconds_since(t0) * 1e3;
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each iteration runs find and then the rescan, so both meet the same load;
// the time reported is the scan record's, and the counters are medians.
void BM_Rescan(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool analysed = state.range(1) == 1;
  static std::map<std::pair<int, bool>, std::unique_ptr<Rescanned>> programs;
  auto& slot = programs[{count, analysed}];
  if (!slot) slot = std::make_unique<Rescanned>(count, analysed);
  Rescanned& r = *slot;
  const fs::path library = user_library(bench_root(), count);
  (void)find_printf_ms(library);  // warm
  (void)r.rescan();
  std::vector<double> find, record, emitted, complete, after;
  double cpu = 0;
  for (auto _ : state) {
    find.push_back(find_printf_ms(library));
    double c0 = process_cpu_seconds();
    auto t = r.rescan();
    cpu += process_cpu_seconds() - c0;
    record.push_back(t.record_ms);
    emitted.push_back(t.emitted_ms);
    complete.push_back(t.complete_ms);
    after.push_back(t.complete_ms - t.record_ms);
    state.SetIterationTime(t.record_ms / 1e3);
  }
  state.SetLabel(std::string(analysed ? "analysed" : "bare") + " catalog of " + std::to_string(count) +
                 "; goal: record <= 1.5 x find, \"complete\" <= record + 50 ms");
  state.counters["find_ms"] = median(find);
  state.counters["record_ms"] = median(record);
  state.counters["complete_ms"] = median(complete);
  state.counters["record_to_complete_ms"] = median(after);
  state.counters["record_to_own_event_ms"] = median(emitted);
  state.counters["record_over_find"] = median(record) / median(find);
  state.counters["complete_over_find"] = median(complete) / median(find);
  state.counters["record_us_per_photo"] = 1e3 * median(record) / count;
  state.counters["complete_us_per_photo"] = 1e3 * median(complete) / count;
  // The time of every thread of the process, which load on the machine
  // changes less than the time from start to end.
  state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
}
// 100,000 photos as catalogued by a first scan; 10,000 as a first scan and
// as a finished analysis leave them, to compare per photo.
BENCHMARK(BM_Rescan)
    ->Args({kRescanFiles, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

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
