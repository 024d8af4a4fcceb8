// Filtered search and album pages on a large catalog: 100,000 photos in 10
// folders with sub-folders, capture dates, keywords and events, 150,000 faces
// of 200 people with composition subjects, and 500 albums (manual albums,
// events and collections with rules over people, dates and keywords).
//
// SearchAsTheUserWaits is the figure the goal is about: for each filter kind,
// the first page through the command right after a change of the catalog
// (an edit elsewhere, /1 an edit of one photo's details, from which the
// photos without a date are counted, /2 and /3 writes of one and of two
// photos' capture keys) and the
// next page after it, against SQLite reading the same rows bare
// (goal: first pages under 50 ms and within 2 x the bare page, later pages
// at most half the first). The others take the search apart: the count and
// first page of `search_page` for each kind, the count alone, the photos a
// date range leaves out, the first page of a collection and of a manual
// album, and the album record. The catalog is made once per schema and kept
// under $TMPDIR/kavro-search-bench.
// `--plans` prints the query plans of those statements instead.
//
//   build/bench/search_bench [--plans] [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/migrations.h"
#include "albums/membership.h"
#include "app/setup.h"
#include "catalog/open.h"
#include "catalog/revision.h"
#include "core/state.h"
#include "search/commands.h"
#include "search/pages.h"
#include "shell/headless.h"
#include "run_dir.h"

namespace fs = std::filesystem;
using namespace kavro;

namespace {

constexpr int kPhotos = 100000;
constexpr int kPeople = 200;
constexpr int kWords = 50;

bench::RunDir& run_dir() {
  static bench::RunDir run("kavro-bench-search");  // outlives the catalogs below
  return run;
}

// What a freshly opened catalog holds (its tables, indexes and triggers), as
// a short text: builds whose catalogs differ keep catalogs of their own.
std::string schema_key() {
  bench::RunDir empty("kavro-bench-search-schema");
  auto opened = catalog::open_catalog(empty.path() / "catalog.sqlite", empty.path() / "backups", app::module_migrations());
  if (!opened.ok()) throw std::runtime_error(opened.error());
  auto st = opened->prepare_uncached("SELECT type,name,sql FROM sqlite_master ORDER BY type,name");
  uint64_t h = 1469598103934665603ull;
  while (*st->step())
    for (int c = 0; c < 3; ++c)
      for (char ch : st->is_null(c) ? std::string() : st->text(c)) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

void fill(catalog::Database& d);

// The catalog is made once per schema and kept under
// $TMPDIR/kavro-search-bench, then copied for each run (making it takes
// minutes on a loaded machine).
catalog::Database& large_catalog() {
  static catalog::Database db = [] {
    // Where the program keeps its catalog, so that the program can open it too (app()).
    const fs::path dir = run_dir().path() / "data";
    fs::create_directories(dir);
    const fs::path kept = fs::temp_directory_path() / "kavro-search-bench" / (schema_key() + ".sqlite");
    if (!fs::exists(kept)) {
      bench::RunDir making("kavro-bench-search-making");
      {
        auto opened = catalog::open_catalog(making.path() / "catalog.sqlite", making.path() / "backups", app::module_migrations());
        if (!opened.ok()) throw std::runtime_error(opened.error());
        fill(*opened);
        (void)opened->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      }
      fs::create_directories(kept.parent_path());
      fs::copy_file(making.path() / "catalog.sqlite", kept.string() + ".part", fs::copy_options::overwrite_existing);
      fs::rename(kept.string() + ".part", kept);
    }
    fs::copy_file(kept, dir / "catalog.sqlite");
    auto opened = catalog::open_catalog(dir / "catalog.sqlite", dir / "backups", app::module_migrations());
    if (!opened.ok()) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }();
  return db;
}

void fill(catalog::Database& d) {
  {
    std::mt19937 rng(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto run = [&](catalog::Stmt& st) {
      if (auto r = st.run(); !r.ok()) throw std::runtime_error(r.error());
    };
    (void)d.exec("BEGIN");
    for (int f = 1; f <= 10; ++f) {
      auto st = d.prepare("INSERT INTO folders (id, path, created_at) VALUES (?1, ?2, 't')");
      st->bind(1, f).bind(2, "/home/me/Pictures/f" + std::to_string(f));
      run(*st);
    }
    for (int p = 1; p <= kPeople; ++p) {
      auto st = d.prepare("INSERT INTO people (id, name, created_at, updated_at) VALUES (?1, ?2, 't', 't')");
      st->bind(1, p).bind(2, "Person " + std::to_string(p));
      run(*st);
    }
    int64_t face_id = 0;
    for (int i = 1; i <= kPhotos; ++i) {
      const int f = 1 + i % 10;
      const int year = 2015 + (i * 10) / kPhotos;
      const std::string rel = std::to_string(year) + "/Trip " + std::to_string(pick(20)) + "/IMG_" + std::to_string(i) + ".jpg";
      char when[64];
      std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:00", year, 1 + pick(12), 1 + pick(28), pick(24),
                    pick(60));
      const bool dated = pick(10) != 0;
      auto st = d.prepare(
          "INSERT INTO photos (id, folder_id, path, source_relative_path, file_name, status, thumbnail_path,"
          " created_at, updated_at, capture_key, composition_status)"
          " VALUES (?1, ?2, ?3, ?4, ?5, 'complete', ?6, 't', 't', ?7, ?8)");
      st->bind(1, i).bind(2, f).bind(3, "/home/me/Pictures/f" + std::to_string(f) + "/" + rel).bind(4, rel);
      st->bind(5, "IMG_" + std::to_string(i) + ".jpg").bind(6, "/data/thumbnails/0123456789abcdef.jpg");
      st->bind(7, dated ? std::string(when) : std::string("~"));
      st->bind(8, pick(5) ? "complete" : "pending");
      run(*st);
      auto md = d.prepare(
          "INSERT INTO photo_metadata (photo_id, version, status, captured_local, captured_date, event_name, read_at)"
          " VALUES (?1, 1, 'complete', ?2, ?3, ?4, 't')");
      md->bind(1, i);
      if (dated) md->bind(2, std::string(when)).bind(3, std::string(when).substr(0, 10));
      if (pick(20) == 0) md->bind(4, "word" + std::to_string(pick(kWords)));
      run(*md);
      for (int k = pick(3); k > 0; --k) {
        auto kw = d.prepare("INSERT OR IGNORE INTO photo_keywords (photo_id, keyword) VALUES (?1, ?2)");
        kw->bind(1, i).bind(2, "word" + std::to_string(pick(kWords)));
        run(*kw);
      }
      const int faces = pick(4);  // 0..3, 1.5 on average
      for (int k = 0; k < faces; ++k) {
        auto fa = d.prepare(
            "INSERT INTO faces (photo_id, box_x, box_y, box_width, box_height, person_id, created_at)"
            " VALUES (?1, 0.1, 0.2, 0.3, 0.4, ?2, 't')");
        fa->bind(1, i).bind(2, 1 + pick(kPeople));
        run(*fa);
        face_id = d.last_insert_rowid();
        auto su = d.prepare(
            "INSERT INTO photo_subjects (photo_id, box_x, box_y, box_width, box_height, confidence, face_pixels,"
            " detail, clear, face_id) VALUES (?1, 0.1, 0.2, 0.3, 0.4, 0.9, 100, 1, ?2, ?3)");
        su->bind(1, i).bind(2, pick(3) ? 1 : 0).bind(3, face_id);
        run(*su);
      }
    }
    // 500 albums: 300 manual albums, 100 events, 100 collections.
    for (int a = 1; a <= 500; ++a) {
      std::optional<std::string> rule;
      if (a > 400) {
        search::FilterSpec r;
        switch (a % 3) {
          case 0: r.people = {1 + pick(kPeople)}; break;
          case 1: r.date_from = "2019-03-01"; r.date_to = "2019-05-31"; break;
          default: r.keywords = {"word" + std::to_string(pick(kWords))}; break;
        }
        rule = r.to_json_text();
      }
      auto st = d.prepare(
          "INSERT INTO albums (id, name, created_at, updated_at, kind, rule) VALUES (?1, ?2, 't', 't', ?3, ?4)");
      st->bind(1, a).bind(2, "Album " + std::to_string(a)).bind(3, a > 300 && a <= 400 ? "event" : "album");
      st->bind(4, rule);
      run(*st);
      const int members = a > 400 ? 20 : 50 + pick(150);
      for (int k = 0; k < members; ++k) {
        auto ap = d.prepare("INSERT OR IGNORE INTO album_photos (album_id, photo_id, added_at) VALUES (?1, ?2, 't')");
        ap->bind(1, a).bind(2, 1 + pick(kPhotos));
        run(*ap);
      }
    }
    (void)d.exec("COMMIT");
  }
}

struct Kind {
  const char* name;
  search::FilterSpec filter;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = [] {
    std::vector<Kind> k;
    auto add = [&](const char* name, auto change) {
      search::FilterSpec f;
      change(f);
      k.push_back({name, f});
    };
    add("everything", [](auto&) {});
    add("one person", [](auto& f) { f.people = {17}; });
    add("two people, all", [](auto& f) { f.people = {17, 42}; });
    add("three people, any", [](auto& f) { f.people = {17, 42, 99}; f.people_mode = search::PeopleMode::Any; });
    add("two albums", [](auto& f) { f.collections = {5, 320}; });
    add("whole folder", [](auto& f) { f.folders = {{3, std::nullopt}}; });
    add("sub-folder", [](auto& f) { f.folders = {{3, "2019/Trip 4"}}; });
    add("date range", [](auto& f) { f.date_from = "2019-03-01"; f.date_to = "2019-05-31"; });
    add("keywords", [](auto& f) { f.keywords = {"word7", "word8"}; });
    add("single", [](auto& f) { f.composition = search::Composition::Single; });
    add("group with a person", [](auto& f) { f.people = {17}; f.composition = search::Composition::Group; });
    add("unclassified", [](auto& f) { f.composition = search::Composition::Unclassified; });
    add("file name", [](auto& f) { f.text = "img_4242"; });
    add("rare keyword in a year", [](auto& f) {
      f.keywords = {"word3"};
      f.date_from = "2016-01-01";
      f.date_to = "2016-12-31";
    });
    return k;
  }();
  return list;
}

void BM_SearchFirstPage(benchmark::State& state) {
  auto& db = large_catalog();
  const auto& kind = kinds()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kind.name);
  int64_t total = 0;
  for (auto _ : state) {
    auto page = search::search_page(db, kind.filter, std::nullopt, std::nullopt, nullptr);
    if (!page.ok()) {
      state.SkipWithError(page.error().c_str());
      break;
    }
    total = page->photos.total;
    benchmark::DoNotOptimize(page->photos.items.data());
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_SearchFirstPage)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

// The parts of one search: the count alone, and the photos a date range
// leaves out (0 without a range).
void BM_SearchCountOnly(benchmark::State& state) {
  auto& db = large_catalog();
  const auto& kind = kinds()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kind.name);
  const auto c = search::compile(kind.filter);
  for (auto _ : state) {
    auto st = db.prepare_uncached("SELECT COUNT(*) FROM photos p WHERE " + c.sql);
    search::bind_values(*st, c.values);
    (void)st->step();
    benchmark::DoNotOptimize(st->int64(0));
  }
}
BENCHMARK(BM_SearchCountOnly)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

void BM_MissingDates(benchmark::State& state) {
  auto& db = large_catalog();
  const auto& kind = kinds()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kind.name);
  for (auto _ : state) benchmark::DoNotOptimize(*search::missing_dates(db, kind.filter));
}
BENCHMARK(BM_MissingDates)->Arg(7)->Arg(13)->Unit(benchmark::kMillisecond);

// The first page of an album as the album page reads it: the membership
// condition, then the capture-order page (collections) or the rule-less
// membership through the same page (to compare).
void BM_AlbumFirstPage(benchmark::State& state) {
  auto& db = large_catalog();
  const int64_t album = state.range(0);
  auto d = albums::load_definition(db, album);
  state.SetLabel(d->rule ? d->rule->to_json_text().substr(0, 60) : "manual album");
  for (auto _ : state) {
    auto m = albums::membership(db, *d, nullptr);
    auto page = search::photos_page(db, *m, std::nullopt, 60);
    if (!page.ok()) {
      state.SkipWithError(page.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->items.data());
  }
}
BENCHMARK(BM_AlbumFirstPage)->Arg(401)->Arg(402)->Arg(403)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_BuildAlbum(benchmark::State& state) {
  auto& db = large_catalog();
  auto d = albums::load_definition(db, state.range(0));
  for (auto _ : state) {
    auto a = albums::build_album(db, *d, int64_t{77}, nullptr);
    if (!a.ok()) {
      state.SkipWithError(a.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(a->photo_count);
  }
}
BENCHMARK(BM_BuildAlbum)->Arg(401)->Arg(402)->Arg(403)->Arg(12)->Unit(benchmark::kMillisecond);

// The program on the same catalog, with its own connection, for the command.
struct App {
  std::unique_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<core::AppState> state;
};

App& app() {
  static App a = [] {
    (void)large_catalog();
    App made;
    made.shell = std::make_unique<shell::HeadlessShell>(run_dir().path() / "data");
    if (auto st = app::setup(made.shell->handle()); !st.ok()) throw std::runtime_error(st.error());
    made.state = made.shell->handle().state<core::AppState>();
    if (!made.state) throw std::runtime_error("the catalog did not open");
    return made;
  }();
  return a;
}

// The first page of a search right after a change of the catalog (the
// revision moved, so nothing counted before stands), and (range 1 = 1) the
// next page right after that first page, as the search tab asks for them:
// through the command, on the program's own connection. Kinds with a single
// page have no next page.
void BM_SearchPageAfterAChange(benchmark::State& state) {
  auto& a = app();
  const auto& kind = kinds()[static_cast<size_t>(state.range(0))];
  const bool later = state.range(1) == 1;
  state.SetLabel(std::string(kind.name) + (later ? ", next page" : ", first page"));
  auto search = [&](const std::optional<std::string>& cursor) {
    auto page = search::search_photos(a.shell->handle(), kind.filter, cursor, std::nullopt);
    if (!page.ok()) throw std::runtime_error(page.error());
    return std::move(*page);
  };
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto lock = a.state->lock_catalog();
      if (auto st = catalog::bump_revision(lock.db()); !st.ok()) throw std::runtime_error(st.error());
    }
    std::optional<std::string> cursor;
    if (later) {
      const auto first = search(std::nullopt);
      if (!first["photos"]["nextCursor"].is_string()) {
        state.SkipWithError("a single page");
        break;
      }
      cursor = first["photos"]["nextCursor"].get<std::string>();
    }
    state.ResumeTiming();
    auto page = search(cursor);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SearchPageAfterAChange)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 13, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(25);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The same rows as the first page, read by SQLite bare: the count and the
// keyset page of the filter's condition, each one plain statement as the
// page is defined (no reference checks, no photos without a date, nothing
// kept, no JSON). Returns the rows read.
int64_t bare_page(catalog::Database& db, const search::Compiled& c) {
  auto count = db.prepare_uncached("SELECT COUNT(*) FROM photos p WHERE " + c.sql);
  search::bind_values(*count, c.values);
  (void)count->step();
  benchmark::DoNotOptimize(count->int64(0));
  auto page = db.prepare_uncached("SELECT p.capture_key," + std::string(albums::kAlbumPhotoColumns) +
                                  " FROM photos p JOIN folders fo ON fo.id=p.folder_id WHERE (" + c.sql +
                                  ") AND (p.capture_key,p.id)>(?,?) ORDER BY p.capture_key,p.id LIMIT ?");
  int next = search::bind_values(*page, c.values);
  page->bind(next, std::string()).bind(next + 1, int64_t{0}).bind(next + 2, int64_t{61});
  int64_t rows = 0;
  while (*page->step()) {
    for (int col = 0; col <= albums::kAlbumPhotoColumnCount; ++col) benchmark::DoNotOptimize(page->text_view(col));
    ++rows;
  }
  return rows;
}

// What the user waits for, against SQLite bare, in turns within each
// iteration so that all three meet the same load: the first page of a search
// right after a change of the catalog (nothing counted or sorted before
// stands) and the next page right after it, through the command on the
// program's own connection, and the bare page of the same rows (bare_page).
// The time reported is the first page's; the counters are medians.
void BM_SearchAsTheUserWaits(benchmark::State& state) {
  auto& a = app();
  const auto& kind = kinds()[static_cast<size_t>(state.range(0))];
  const auto c = search::compile(kind.filter);
  // The change before each first page: 0 an edit elsewhere, 1 an edit of one
  // photo's details (what the photos without a date are counted from), 2 a
  // write of one photo's capture key (what a search that tests every photo
  // keeps of it), 3 of two photos' (more than the kept facts are brought up
  // to date by: read again whole).
  const int64_t change = state.range(1);
  auto search = [&](const std::optional<std::string>& cursor) {
    auto page = search::search_photos(a.shell->handle(), kind.filter, cursor, std::nullopt);
    if (!page.ok()) throw std::runtime_error(page.error());
    return std::move(*page);
  };
  std::vector<double> first, next, bare;
  for (auto _ : state) {
    {
      auto lock = a.state->lock_catalog();
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bare_page(lock.db(), c));
      bare.push_back(ms_since(t0));
      const char* edits[] = {nullptr, "UPDATE photo_metadata SET read_at=read_at WHERE photo_id=1",
                             "UPDATE photos SET capture_key=capture_key WHERE id=1",
                             "UPDATE photos SET capture_key=capture_key WHERE id IN (1,2)"};
      if (const char* edit = edits[change])
        if (auto st = lock.db().exec(edit); !st.ok()) throw std::runtime_error(st.error());
      if (auto st = catalog::bump_revision(lock.db()); !st.ok()) throw std::runtime_error(st.error());
    }
    auto t0 = std::chrono::steady_clock::now();
    const auto page = search(std::nullopt);
    first.push_back(ms_since(t0));
    if (page["photos"]["nextCursor"].is_string()) {
      t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(search(page["photos"]["nextCursor"].get<std::string>()));
      next.push_back(ms_since(t0));
    }
    state.SetIterationTime(first.back() / 1e3);
  }
  const char* after[] = {"", ", after a details edit", ", after a photo's capture key is written",
                         ", after two photos' capture keys are written"};
  state.SetLabel(std::string(kind.name) + after[change] +
                 "; goal: first < 50 ms and <= 2 x bare, next <= first / 2");
  state.counters["first_ms"] = median(first);
  state.counters["bare_ms"] = median(bare);
  state.counters["first_over_bare"] = median(first) / median(bare);
  if (!next.empty()) {
    state.counters["next_ms"] = median(next);
    state.counters["next_over_first"] = median(next) / median(first);
  }
}
BENCHMARK(BM_SearchAsTheUserWaits)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 13, 1), {0, 1, 2, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

void print_plan(catalog::Database& db, const std::string& sql, const std::vector<search::Value>& values) {
  auto st = db.prepare_uncached("EXPLAIN QUERY PLAN " + sql);
  if (!st.ok()) {
    std::printf("  (could not prepare: %s)\n", st.error().c_str());
    return;
  }
  search::bind_values(*st, values);
  for (;;) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    std::printf("  %s\n", st->text(3).c_str());
  }
}

void print_plans() {
  auto& db = large_catalog();
  auto page_sql = [](const search::Compiled& c) {
    return "SELECT p.capture_key," + std::string(albums::kAlbumPhotoColumns) +
           " FROM photos p JOIN folders fo ON fo.id=p.folder_id WHERE (" + c.sql +
           ") AND (p.capture_key,p.id)>(?,?) ORDER BY p.capture_key,p.id LIMIT ?";
  };
  auto with_page_values = [](std::vector<search::Value> v) {
    v.emplace_back(std::string());
    v.emplace_back(int64_t{0});
    v.emplace_back(int64_t{61});
    return v;
  };
  for (const auto& kind : kinds()) {
    const auto c = search::compile(kind.filter);
    std::printf("%s — count\n", kind.name);
    print_plan(db, "SELECT COUNT(*) FROM photos p WHERE " + c.sql, c.values);
    std::printf("%s — page\n", kind.name);
    print_plan(db, page_sql(c), with_page_values(c.values));
  }
  for (int64_t album : {401, 12}) {
    auto d = albums::load_definition(db, album);
    auto m = albums::membership(db, *d, nullptr);
    std::printf("album %lld — page\n", static_cast<long long>(album));
    print_plan(db, page_sql(*m), with_page_values(m->values));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--plans") == 0) {
      print_plans();
      return 0;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
