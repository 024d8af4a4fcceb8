// Search by description on a large library. First the first search after a
// change of the catalog, 100,000 stored vectors (prepare: the photo vectors,
// their scores against a query and the ranked matches): after a change of the
// descriptions, which reads every stored vector again as the first search
// after any change once did, and after any other change, which keeps the
// vectors read before and reads only which photos are live; the two are
// alternated and their medians reported with their ratio. Then description
// scores against the memory read rate of this machine: scores a query against
// the vectors (768 binary16 values each as stored, widened once at load as the
// query side holds them) and, alternated with it in the same run, sums as
// many bytes of the same kind of memory (a block memory of as many blocks)
// with a plain loop, and reports both rates and their ratio.
//
//   build/bench/describe_bench [photos] [runs]
//   KAVRO_BENCH_ROWS_FIRST=1 build/bench/describe_bench   (also times reading the rows alone)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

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

// The plain read of the library's bytes: the values summed in the order and
// the streams the scores read them (two blocks of eight photos side by side,
// value by value), with as many independent running sums, but without the
// products, so that only the reads bound it.
__attribute__((noinline)) float plain_sum(const float* data, size_t n) {
  constexpr size_t lanes = describe::ScoringLibrary::kLanes, block = describe::kVectorSize * lanes;
  const size_t blocks = n / block;
  v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
  for (size_t b = 0; b < blocks; b += 2) {
    const float* p = data + b * block;
    const float* r = b + 1 < blocks ? p + block : p;
    for (size_t i = 0; i < describe::kVectorSize; ++i) {
      v4 x0, x1, x2, x3;
      std::memcpy(&x0, p + i * lanes, 16);
      std::memcpy(&x1, p + i * lanes + 4, 16);
      std::memcpy(&x2, r + i * lanes, 16);
      std::memcpy(&x3, r + i * lanes + 4, 16);
      a0 += x0;
      a1 += x1;
      a2 += x2;
      a3 += x3;
    }
  }
  v4 a = a0 + a1 + a2 + a3;
  return a[0] + a[1] + a[2] + a[3];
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
  must(db->exec(
      "BEGIN; INSERT INTO folders(id,path,availability,created_at) VALUES(1,'/photos','available','t')"));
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
      std::printf("rows alone: %zu bytes, %.1f ms\n", bytes,
                  std::chrono::duration<double>(Clock::now() - t).count() * 1e3);
    }
    // A query that a few photos in a hundred come close enough to.
    std::vector<float> query(describe::kVectorSize);
    for (auto& x : query) x = d(rng);
    // The query side of no application: the vector is at hand, so no model is looked for.
    auto queries = std::make_shared<describe::QueryState>();
    queries->remember_query("a red car", query);
    search::FilterSpec filter;
    filter.description = "a red car";
    filter.description_reach = search::DescriptionReach::Fewer;
    size_t matches = 0;
    auto search = [&] {
      auto problem = queries->prepare(kavro::shell::AppHandle(), *db, filter);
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
    std::printf(
        "first search after a change, %zu stored vectors, %zu matches (medians of %d alternated runs):\n",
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

  // The yardstick: a plain sum over memory of the kind and size the scores
  // read (as many whole blocks of eight photos, the last one padded, in a
  // BlockMemory of their own, holding values of the same spread), so that
  // the scores cannot read faster than it unless they skip bytes. The two
  // are alternated, and the best run of each is kept.
  constexpr size_t lanes = describe::ScoringLibrary::kLanes;
  const size_t values = (photos + lanes - 1) / lanes * lanes * describe::kVectorSize;
  describe::BlockMemory yardstick;
  yardstick.grow(values);
  for (size_t i = 0; i < values; ++i) yardstick.data()[i] = d(rng);
  const float* laid_out = yardstick.data();
  const double bytes = double(values) * sizeof(float);

  volatile float sink = 0;
  double sum_s = 1e9, score_s = 1e9;
  for (int r = 0; r < 7; ++r) {
    sum_s = std::min(sum_s, seconds([&] { sink = plain_sum(laid_out, values); }));
    score_s = std::min(score_s, seconds([&] {
                         auto s = lib.score(query);
                         sink = s.back().score;
                       }));
  }
  (void)sink;

  std::printf("photos %zu, %.0f MB of float vectors (%.0f MB as stored binary16)\n", photos, bytes / 1e6,
              bytes / 2e6);
  std::printf("load from memory (widen + lay out): %.1f ms (not part of the ratio)\n", load * 1e3);
  std::printf("plain sum over as many bytes: %.2f ms, %.2f GB/s\n", sum_s * 1e3, bytes / sum_s / 1e9);
  std::printf("scores: %.2f ms, %.2f GB/s\n", score_s * 1e3, bytes / score_s / 1e9);
  std::printf(
      "ratio scores / plain read of as many bytes: %.0f %% (goal: scoring as fast as the memory reads"
      " it, near 100 %%; a figure above 100 %% would mean the yardstick is not the same read)\n",
      100.0 * sum_s / score_s);
  return 0;
}
