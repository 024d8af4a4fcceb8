// Search by description on a large library. First the first search after a
// change of the catalog, 100,000 stored vectors (prepare: the photo vectors,
// their scores against a query and the ranked matches): after a change of the
// descriptions, which reads every stored vector again as the first search
// after any change once did, and after any other change, which keeps the
// vectors read before and reads only which photos are live; the two are
// alternated and their medians reported with their ratio. Then description
// scores against the memory bandwidth of this machine: scores a query against
// the vectors (768 binary16 values each as stored, widened once at load as the
// query side holds them) and, in the same run, reads the same bytes with a
// plain sum, and reports both rates and their ratio.
//
//   build/bench/describe_bench [photos] [runs]
//   KAVRO_BENCH_ROWS_FIRST=1 build/bench/describe_bench   (also times reading the rows alone)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <filesystem>

#include <sqlite3.h>

#include "app/migrations.h"
#include "catalog/open.h"
#include "describe/pass.h"
#include "describe/scoring.h"
#include "describe/prepare.h"
#include "search/filter.h"

using namespace kavro;
using Clock = std::chrono::steady_clock;

namespace {

typedef float v4 __attribute__((vector_size(16)));

// The plain sum over the library's bytes: four independent running sums of
// four floats, so that only the reads bound it.
__attribute__((noinline)) float plain_sum(const float* data, size_t n) {
  v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v4 x0, x1, x2, x3;
    std::memcpy(&x0, data + i, 16);
    std::memcpy(&x1, data + i + 4, 16);
    std::memcpy(&x2, data + i + 8, 16);
    std::memcpy(&x3, data + i + 12, 16);
    a0 += x0;
    a1 += x1;
    a2 += x2;
    a3 += x3;
  }
  v4 a = a0 + a1 + a2 + a3;
  float s = a[0] + a[1] + a[2] + a[3];
  for (; i < n; ++i) s += data[i];
  return s;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void must(const kavro::Status& s) {
  if (!s.ok()) die(s.error());
}

// A catalog of `blobs.size()` complete photos in one folder, each with its
// stored vector, in a fresh temporary folder.
std::filesystem::path write_catalog(const std::vector<std::vector<uint8_t>>& blobs) {
  char dir_template[] = "/tmp/kavro-describe-bench-XXXXXX";
  if (!mkdtemp(dir_template)) die("mkdtemp failed");
  const std::filesystem::path dir = dir_template;
  auto db = catalog::open_catalog(dir / "catalog.sqlite", dir / "backups", app::module_migrations());
  if (!db.ok()) die(db.error());
  must(db->exec("BEGIN; INSERT INTO folders(id,path,availability,created_at) VALUES(1,'/photos','available','t')"));
  auto photo = db->prepare(
      "INSERT INTO photos(id,folder_id,path,file_name,status,created_at,updated_at) "
      "VALUES(?1,1,'/photos/'||?1||'.jpg',?1||'.jpg','complete','t','t')");
  auto vector = db->prepare(
      "INSERT INTO photo_descriptions(photo_id,model_version,size_bytes,modified_at,vector,described_at) "
      "VALUES(?1,?2,1000,'m',?3,'t')");
  if (!photo.ok()) die(photo.error());
  if (!vector.ok()) die(vector.error());
  for (size_t p = 0; p < blobs.size(); ++p) {
    photo->bind(1, static_cast<int64_t>(p + 1));
    must(photo->run());
    photo->reset();
    vector->bind(1, static_cast<int64_t>(p + 1)).bind(2, describe::kModelVersion);
    vector->bind_blob(3, blobs[p].data(), blobs[p].size());
    must(vector->run());
    vector->reset();
  }
  must(db->exec("COMMIT"));
  return dir;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class F>
double seconds(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double best_seconds(int runs, F f) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t photos = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0, 0.036f);

  // Stored vectors, as the catalog holds them, decoded the way a load does.
  std::vector<std::vector<uint8_t>> blobs(photos);
  std::vector<float> v(describe::kVectorSize);
  for (size_t p = 0; p < photos; ++p) {
    for (auto& x : v) x = d(rng);
    blobs[p] = describe::encode_vector(v);
  }

  // From the catalog: the first search after each kind of change, alternated.
  const std::filesystem::path dir = write_catalog(blobs);
  {
    auto db = catalog::open_catalog(dir / "catalog.sqlite", dir / "backups", app::module_migrations());
    if (!db.ok()) die(db.error());
    if (std::getenv("KAVRO_BENCH_ROWS_FIRST")) {
      // The rows alone, to tell the reading from the laying out.
      auto st = db->prepare_uncached("SELECT photo_id,vector FROM photo_descriptions ORDER BY photo_id");
      if (!st.ok()) die(st.error());
      auto t = Clock::now();
      size_t bytes = 0;
      while (*st->step()) bytes += sqlite3_column_bytes(st->raw(), 1);
      std::printf("rows alone: %zu bytes, %.1f ms\n", bytes, std::chrono::duration<double>(Clock::now() - t).count() * 1e3);
    }
    // A query that a few photos in a hundred come close enough to.
    std::vector<float> query(describe::kVectorSize);
    for (auto& x : query) x = d(rng);
    describe_search::testing::remember_query("a red car", query);
    search::FilterSpec filter;
    filter.description = "a red car";
    filter.description_reach = search::DescriptionReach::Fewer;
    size_t matches = 0;
    auto search = [&] {
      auto problem = describe_search::prepare(*db, filter);
      if (!problem.ok()) die(problem.error());
      if (*problem) die(**problem);
      auto n = catalog::query_int(*db, "SELECT COUNT(*) FROM temp.description_matches");
      matches = static_cast<size_t>(n.ok() ? n->value_or(0) : 0);
    };
    search();  // the first search of the process reads everything
    auto stmt = [&](const char* sql) { must(db->exec(sql)); };
    std::vector<double> vectors_changed, other_change;
    for (int run = 0; run < runs; ++run) {
      // A photo described again, then (as the description pass does) the revision moved.
      stmt("UPDATE photo_descriptions SET described_at='u' WHERE photo_id=1");
      stmt("UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='catalog_revision'");
      vectors_changed.push_back(seconds(search));
      // An album made: the revision moved, the descriptions stayed.
      stmt("INSERT INTO albums(name,created_at,updated_at) VALUES('Trip','t','t')");
      stmt("UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='catalog_revision'");
      other_change.push_back(seconds(search));
    }
    const double before = median(vectors_changed) * 1e3, after = median(other_change) * 1e3;
    std::printf("first search after a change, %zu stored vectors, %zu matches (medians of %d alternated runs):\n",
                photos, matches, runs);
    std::printf("  after a change of the descriptions (every vector read again): %.1f ms\n", before);
    std::printf("  after any other change (the vectors kept): %.1f ms\n", after);
    std::printf("  ratio: %.1fx\n", after > 0 ? before / after : 0.0);
  }
  std::filesystem::remove_all(dir);

  auto t0 = Clock::now();
  describe::ScoringLibrary::Builder builder;
  for (size_t p = 0; p < photos; ++p) builder.add_binary16(static_cast<int64_t>(p + 1), blobs[p].data());
  describe::ScoringLibrary lib = std::move(builder).build();
  double load = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<float> query(describe::kVectorSize);
  for (auto& x : query) x = d(rng);

  // The same bytes the scores read: the library's values, photo by photo.
  std::vector<float> flat;
  flat.reserve(photos * describe::kVectorSize);
  for (size_t p = 0; p < photos; ++p) {
    auto vals = lib.values(p);
    flat.insert(flat.end(), vals.begin(), vals.end());
  }
  const double bytes = double(flat.size()) * sizeof(float);

  volatile float sink = 0;
  double sum_s = best_seconds(7, [&] { sink = plain_sum(flat.data(), flat.size()); });
  double score_s = best_seconds(7, [&] {
    auto s = lib.score(query);
    sink = s.back().score;
  });
  (void)sink;

  std::printf("photos %zu, %.0f MB of float vectors (%.0f MB as stored binary16)\n", photos, bytes / 1e6,
              bytes / 2e6);
  std::printf("load from memory (widen + lay out): %.1f ms (not part of the ratio)\n", load * 1e3);
  std::printf("plain sum over the same bytes: %.2f ms, %.2f GB/s\n", sum_s * 1e3, bytes / sum_s / 1e9);
  std::printf("scores: %.2f ms, %.2f GB/s\n", score_s * 1e3, bytes / score_s / 1e9);
  std::printf("ratio scores / bandwidth: %.0f %%\n", 100.0 * sum_s / score_s);
  return 0;
}
