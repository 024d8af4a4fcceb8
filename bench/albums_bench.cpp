// The album list on a large library: 200 albums (manual albums, events and
// collections whose rules name people, dates and keywords) over 100,000
// photos (the sizes the goal names: every list under 50 ms after any edit), each listed in full with its count, cover, previews and rule
// state, as the album tab and the add-to-album picker ask for it. Before the
// timings it prints the query plans of the membership count, the member test
// and the previews of one album of each kind.
//
//   build/bench/albums_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "albums/commands.h"
#include "albums/membership.h"
#include "app/setup.h"
#include "catalog/revision.h"
#include "core/state.h"
#include "search/compile.h"
#include "shell/headless.h"
#include "run_dir.h"

namespace fs = std::filesystem;
using namespace kavro;

namespace {

// The library's size: KAVRO_BENCH_PHOTOS and KAVRO_BENCH_ALBUMS change it.
int sized(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : otherwise;
}
const int kPhotos = sized("KAVRO_BENCH_PHOTOS", 100000);
constexpr int kPeople = 300;
const int kAlbums = sized("KAVRO_BENCH_ALBUMS", 200);
const char* kKeywords[] = {"beach", "mountain", "family", "city", "snow", "party", "garden", "river",
                           "forest", "museum", "market", "harbour", "bridge", "lake", "desert", "castle"};

struct Library {
  std::unique_ptr<bench::RunDir> run;  // first: removed after the shell is gone
  std::unique_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<core::AppState> state;
  int64_t manual = 0, event = 0, collection = 0;  // one album of each kind, for the plans
  int64_t by_rule[3] = {0, 0, 0};                 // collections over people; dates and a keyword; a person and keywords
};

void must(const Status& st) {
  if (!st.ok()) throw std::runtime_error(st.error());
}

Library& library() {
  static Library lib = [] {
    Library l;
    l.run = std::make_unique<bench::RunDir>("kavro-bench-albums");
    l.shell = std::make_unique<shell::HeadlessShell>(l.run->path() / "data");
    must(app::setup(l.shell->handle()));
    l.state = l.shell->handle().state<core::AppState>();
    auto lock = l.state->lock_catalog();
    auto& db = lock.db();
    std::mt19937 rng(7);
    must(db.exec("BEGIN"));
    for (int f = 1; f <= 5; ++f) {
      auto st = db.prepare("INSERT INTO folders(id,path,availability,created_at) VALUES(?1,?2,'available','t')");
      st->bind(1, f).bind(2, "/home/me/Pictures/f" + std::to_string(f));
      must(st->run());
    }
    for (int p = 1; p <= kPeople; ++p) {
      auto st = db.prepare("INSERT INTO people(id,name,created_at,updated_at) VALUES(?1,?2,'t','t')");
      st->bind(1, p).bind(2, "Person " + std::to_string(p));
      must(st->run());
    }
    const std::string thumbs = l.state->thumbnails_dir.string();
    for (int i = 1; i <= kPhotos; ++i) {
      const int f = 1 + i % 5;
      char day[11];
      std::snprintf(day, sizeof day, "20%02d-%02d-%02d", 15 + i % 10, 1 + (i / 10) % 12, 1 + (i / 120) % 28);
      const bool dated = i % 9 != 0;
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      auto st = db.prepare(
          "INSERT INTO photos(id,folder_id,path,source_relative_path,file_name,status,thumbnail_path,capture_key,"
          "created_at,updated_at) VALUES(?1,?2,?3,?4,?4,'complete',?5,?6,'t','t')");
      st->bind(1, i).bind(2, f).bind(3, "/home/me/Pictures/f" + std::to_string(f) + "/" + name).bind(4, name);
      st->bind(5, thumbs + "/" + std::to_string(i) + ".jpg").bind(6, dated ? std::string(day) + "T10:00:00" : "~");
      must(st->run());
      auto md = db.prepare(
          "INSERT INTO photo_metadata(photo_id,version,status,captured_local,captured_date,read_at) "
          "VALUES(?1,1,'complete',?2,?3,'t')");
      md->bind(1, i);
      if (dated) md->bind(2, std::string(day) + "T10:00:00").bind(3, std::string(day));
      else md->bind(2, nullptr).bind(3, nullptr);
      must(md->run());
      for (int k = 0; k < 2; ++k) {
        auto kw = db.prepare("INSERT OR IGNORE INTO photo_keywords(photo_id,keyword) VALUES(?1,?2)");
        kw->bind(1, i).bind(2, kKeywords[rng() % 16]);
        must(kw->run());
      }
      for (int k = 0; k < 2; ++k) {
        auto fc = db.prepare(
            "INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,person_id,ignored,created_at) "
            "VALUES(?1,0.1,0.1,0.2,0.2,?2,0,'t')");
        fc->bind(1, i).bind(2, static_cast<int64_t>(1 + rng() % kPeople));
        must(fc->run());
      }
    }
    for (int a = 1; a <= kAlbums; ++a) {
      const int kind = a % 10;  // 0-4 manual, 5-6 events, 7-9 collections
      std::optional<std::string> rule;
      if (kind >= 7) {
        const int p1 = 1 + rng() % kPeople, p2 = 1 + rng() % kPeople;
        switch (a % 3) {
          case 0:
            rule = "{\"people\":[" + std::to_string(p1) + "," + std::to_string(p2) + "],\"peopleMode\":\"any\"}";
            break;
          case 1:
            rule = "{\"dateFrom\":\"2018-03-01\",\"dateTo\":\"2018-09-30\",\"keywords\":[\"" +
                   std::string(kKeywords[a % 16]) + "\"]}";
            break;
          default:
            rule = "{\"people\":[" + std::to_string(p1) + "],\"keywords\":[\"" + std::string(kKeywords[a % 16]) +
                   "\",\"" + std::string(kKeywords[(a + 5) % 16]) + "\"]}";
        }
      }
      auto st = db.prepare(
          "INSERT INTO albums(id,name,kind,event_start,event_end,rule,created_at,updated_at) "
          "VALUES(?1,?2,?3,?4,?5,?6,'t',?7)");
      st->bind(1, a).bind(2, "Album " + std::to_string(a)).bind(3, kind == 5 || kind == 6 ? "event" : "album");
      if (kind == 5 || kind == 6) st->bind(4, "2019-06-01").bind(5, "2019-06-14");
      else st->bind(4, nullptr).bind(5, nullptr);
      st->bind(6, rule).bind(7, "2024-01-01T00:00:" + std::to_string(10 + a % 50) + "Z");
      must(st->run());
      if (rule) {
        // What the rule names, as saving it would record.
        must(db.exec("INSERT OR IGNORE INTO album_rule_refs(album_id,kind,ref_id) SELECT " + std::to_string(a) +
                     ",'person',value FROM json_each(json_extract('" + *rule + "','$.people'))"));
      }
      const int members = kind >= 7 ? 5 : 100;
      for (int m = 0; m < members; ++m) {
        auto ap = db.prepare("INSERT OR IGNORE INTO album_photos(album_id,photo_id,added_at) VALUES(?1,?2,'t')");
        ap->bind(1, a).bind(2, static_cast<int64_t>(1 + rng() % kPhotos));
        must(ap->run());
      }
      if (kind < 5 && !l.manual) l.manual = a;
      if ((kind == 5 || kind == 6) && !l.event) l.event = a;
      if (kind >= 7 && a % 3 == 2 && !l.collection) l.collection = a;
      if (kind >= 7 && !l.by_rule[a % 3]) l.by_rule[a % 3] = a;
    }
    must(db.exec("COMMIT"));
    // The program never gathers statistics, so its statements are planned
    // without them; KAVRO_BENCH_ANALYZE=1 plans them with statistics.
    if (const char* a = std::getenv("KAVRO_BENCH_ANALYZE"); a && *a == '1') must(db.exec("ANALYZE"));
    must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    // KAVRO_BENCH_CACHE_KIB=2000 measures with SQLite's default page cache.
    if (const char* kib = std::getenv("KAVRO_BENCH_CACHE_KIB"); kib && *kib)
      must(db.exec("PRAGMA cache_size=-" + std::string(kib)));
    lock.release();
    // One list first, so the timings see a warm page cache, as a running
    // program does after its first list.
    (void)albums::list_albums(l.shell->handle(), "", std::nullopt);
    return l;
  }();
  return lib;
}

void print_plan(catalog::Database& db, const std::string& title, const std::string& sql,
                const std::vector<search::Value>& values) {
  std::fprintf(stderr, "-- %s\n", title.c_str());
  auto st = db.prepare_uncached("EXPLAIN QUERY PLAN " + sql);
  if (!st.ok()) {
    std::fprintf(stderr, "   (%s)\n", st.error().c_str());
    return;
  }
  search::bind_values(*st, values);
  for (;;) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    std::fprintf(stderr, "   %s\n", st->text(3).c_str());
  }
}

void print_plans() {
  auto& lib = library();
  auto lock = lib.state->lock_catalog();
  auto& db = lock.db();
  for (auto [label, id] : {std::pair{"manual album", lib.manual}, std::pair{"event", lib.event},
                           std::pair{"collection", lib.collection}}) {
    auto def = albums::load_definition(db, id);
    if (!def.ok()) continue;
    auto members = albums::membership(db, *def, nullptr);
    if (!members.ok()) continue;
    print_plan(db, std::string(label) + ": count", "SELECT COUNT(*) FROM photos p WHERE " + members->sql,
               members->values);
    auto test = members->values;
    test.emplace_back(int64_t{1});
    print_plan(db, std::string(label) + ": member test",
               "SELECT EXISTS(SELECT 1 FROM photos p WHERE (" + members->sql + ") AND p.id=?)", test);
    auto preview = members->values;
    std::string order = "p.capture_key,p.id";
    if (!def->rule) {
      order = "(SELECT MIN(rowid) FROM album_photos c WHERE c.album_id=? AND c.photo_id=p.id)";
      preview.emplace_back(id);
    }
    print_plan(db, std::string(label) + ": previews",
               "SELECT p.thumbnail_path,p.updated_at FROM photos p WHERE (" + members->sql +
                   ") AND p.thumbnail_path IS NOT NULL ORDER BY " + order + " LIMIT 4",
               preview);
  }
}

void BM_ListAllAlbums(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = albums::list_albums(lib.shell->handle(), "", std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListAllAlbums)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The first list after a change that touches no member table: the revision
// moved.
// The time the calling thread spent, which load on the machine changes less
// than the time from start to end.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_ListAllAlbumsAfterAChange(benchmark::State& state) {
  auto& lib = library();
  const double cpu0 = thread_cpu_ms();
  for (auto _ : state) {
    {
      auto lock = lib.state->lock_catalog();
      must(catalog::bump_revision(lock.db()));
    }
    auto r = albums::list_albums(lib.shell->handle(), "", std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["cpu_ms"] = (thread_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListAllAlbumsAfterAChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The first list after an edit of one table the members are gathered from,
// each undone by the next iteration: 0 a keyword given to a photo (or taken
// away), 1 a photo added to a manual album (or removed), 2 a face of a photo
// named (or unnamed), 3 a photo's row written (its time of change), 4 a
// photo's scan failed (or completed), which changes what is listed.
void BM_ListAllAlbumsAfterAnEdit(benchmark::State& state) {
  auto& lib = library();
  const char* edits[5][2] = {
      {"INSERT INTO photo_keywords(photo_id,keyword) VALUES(42,'benchmark')",
       "DELETE FROM photo_keywords WHERE photo_id=42 AND keyword='benchmark'"},
      {"INSERT INTO album_photos(album_id,photo_id,added_at) SELECT 1,MIN(id),'t' FROM photos"
       " WHERE id NOT IN (SELECT photo_id FROM album_photos WHERE album_id=1)",
       "DELETE FROM album_photos WHERE rowid=(SELECT MAX(rowid) FROM album_photos)"},
      {"UPDATE faces SET person_id=1 WHERE id=(SELECT MIN(id) FROM faces WHERE photo_id=44)",
       "UPDATE faces SET person_id=2 WHERE id=(SELECT MIN(id) FROM faces WHERE photo_id=44)"},
      {"UPDATE photos SET updated_at='u' WHERE id=45", "UPDATE photos SET updated_at='t' WHERE id=45"},
      {"UPDATE photos SET status='failed' WHERE id=46", "UPDATE photos SET status='complete' WHERE id=46"},
  };
  const auto& edit = edits[state.range(0)];
  static int turns[5] = {0, 0, 0, 0, 0};  // across the runs of one edit, so that each undoes the last
  int& turn = turns[state.range(0)];
  const double cpu0 = thread_cpu_ms();
  for (auto _ : state) {
    {
      auto lock = lib.state->lock_catalog();
      must(lock.db().exec(edit[turn++ % 2]));
      must(catalog::bump_revision(lock.db()));
    }
    auto r = albums::list_albums(lib.shell->handle(), "", std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["cpu_ms"] = (thread_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
  static const char* names[5] = {"a keyword", "a manual member", "a face named", "a photo's row", "a photo's scan"};
  state.SetLabel(std::string("after ") + names[state.range(0)] + "; goal: < 50 ms");
}
BENCHMARK(BM_ListAllAlbumsAfterAnEdit)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ListAlbumsAskingAboutAPhoto(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = albums::list_albums(lib.shell->handle(), "", int64_t{4242});
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListAlbumsAskingAboutAPhoto)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ListAlbumsMatchingAName(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = albums::list_albums(lib.shell->handle(), "album 4", std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListAlbumsMatchingAName)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The first page of a collection as the album page asks for it (the album
// record and 60 photos in capture order): 0 people, 1 dates and a keyword,
// 2 a person and keywords; warm, and (range + 3) after a change.
void BM_CollectionFirstPage(benchmark::State& state) {
  auto& lib = library();
  const bool changed = state.range(0) >= 3;
  const int64_t id = lib.by_rule[state.range(0) % 3];
  for (auto _ : state) {
    if (changed) {
      auto lock = lib.state->lock_catalog();
      must(catalog::bump_revision(lock.db()));
    }
    auto r = albums::get_album_page(lib.shell->handle(), id, std::nullopt, std::nullopt);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollectionFirstPage)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// One album of each kind built alone, to see where the list spends its time:
// 0 manual, 1 event, 2 people, 3 dates and a keyword, 4 a person and keywords.
void BM_BuildOneAlbum(benchmark::State& state) {
  auto& lib = library();
  const int64_t id = state.range(0) == 0 ? lib.manual : state.range(0) == 1 ? lib.event : lib.by_rule[state.range(0) - 2];
  auto lock = lib.state->lock_catalog();
  for (auto _ : state) {
    auto def = albums::load_definition(lock.db(), id);
    auto album = albums::build_album(lock.db(), std::move(*def), std::nullopt, nullptr);
    if (!album.ok()) state.SkipWithError(album.error().c_str());
    benchmark::DoNotOptimize(album);
  }
}
BENCHMARK(BM_BuildOneAlbum)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_MembershipOfACollection(benchmark::State& state) {
  auto& lib = library();
  auto lock = lib.state->lock_catalog();
  auto def = albums::load_definition(lock.db(), lib.collection);
  for (auto _ : state) {
    auto m = albums::membership(lock.db(), *def, nullptr);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MembershipOfACollection)->Unit(benchmark::kMicrosecond);

void BM_CountACollection(benchmark::State& state) {
  auto& lib = library();
  auto lock = lib.state->lock_catalog();
  auto def = albums::load_definition(lock.db(), lib.collection);
  auto m = albums::membership(lock.db(), *def, nullptr);
  for (auto _ : state) {
    auto n = albums::count_members(lock.db(), *m);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountACollection)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  print_plans();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
