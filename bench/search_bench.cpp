// Filtered search and album pages on a large catalog: 100,000 photos in 10
// folders with sub-folders, capture dates, keywords and events, 150,000 faces
// of 200 people with composition subjects, and 500 albums (manual albums,
// events and collections with rules over people, dates and keywords).
//
// Times the count and first page of `search_photos` for each filter kind, the
// first page and the next page of each kind through the command after a
// change, the first page of a collection and of a manual album, and the album
// record.
// `--plans` prints the query plans of those statements instead.
//
//   build/bench/search_bench [--plans] [--benchmark_filter=...]
#include <benchmark/benchmark.h>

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

catalog::Database& large_catalog() {
  static catalog::Database db = [] {
    // Where the program keeps its catalog, so that the program can open it too (app()).
    const fs::path dir = run_dir().path() / "data";
    fs::create_directories(dir);
    auto opened = catalog::open_catalog(dir / "catalog.sqlite", dir / "backups", app::module_migrations());
    if (!opened.ok()) throw std::runtime_error(opened.error());
    auto d = std::move(*opened);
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
    return d;
  }();
  return db;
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
    auto page = search::search_page(db, kind.filter, std::nullopt, std::nullopt);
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
    auto m = albums::membership(db, *d);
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
    auto a = albums::build_album(db, *d, int64_t{77});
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
    return "SELECT p.capture_key," + std::string(albums::ALBUM_PHOTO_COLUMNS) +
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
    auto m = albums::membership(db, *d);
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
