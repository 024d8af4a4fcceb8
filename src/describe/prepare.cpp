// Query vectors and the preparation of description matches: a text-only
// helper that stays warm between searches, the cache of query vectors, the
// photo vectors of the last load, and the ranked matches written into
// temp.description_matches under each search's match key.
//
// Nothing here waits on the helper while the caller holds the catalog lock:
// prepare (which runs under it) only takes query vectors that are already
// computed, and starts a computation in the background otherwise.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "catalog/revision.h"
#include "describe/helper.h"
#include "describe/model.h"
#include "describe/pass.h"
#include "describe/scoring.h"
#include "describe/search.h"
#include "search/compile.h"
#include "util/text.h"

namespace kavro::describe_search {

namespace {

using Clock = std::chrono::steady_clock;
using QueryVector = std::shared_ptr<const std::vector<float>>;

constexpr auto kIdleRelease = std::chrono::seconds(180);
constexpr size_t kMaxQueries = 64;
constexpr size_t kMaxKeys = 16;
constexpr const char* kKeepsStopping = "The description model keeps stopping. Try again later.";
constexpr const char* kCannotRead = "The description model could not read this search: {}";
constexpr const char* kNothingDescribed =
    "No photos are ready to search by description yet. Kavro prepares them in the background after each scan.";

struct Library {
  describe::ScoringLibrary vectors;
  std::optional<std::string> database;
  int64_t revision = 0;
};

struct Warm {
  std::unique_ptr<describe::Helper> helper;
  std::optional<Clock::time_point> last_use;
  std::unordered_map<std::string, QueryVector> queries;
  std::shared_ptr<const Library> library;
  std::deque<std::string> recent_keys;
  // The last failure of a query vector, for prepare to report without waiting.
  std::optional<std::pair<std::string, std::string>> last_failure;
  // Folded texts whose vector is being computed in the background.
  std::set<std::string> warming;
};

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
Warm& warm() {
  static Warm w;
  return w;
}
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<Clock::time_point()>& clock_fn() {
  static std::function<Clock::time_point()> f = [] { return Clock::now(); };
  return f;
}
Clock::time_point now() {
  std::lock_guard lock(clock_mutex());
  return clock_fn()();
}

// The centre that every query vector has subtracted, as binary16 values. No
// measured mean of the text model is at hand, so it is the zero vector: the
// query vectors stay as the helper gives them.
const std::vector<float>& centre() {
  static const std::vector<float> mean = [] {
    static const uint8_t kCentre[describe::kVectorSize * 2] = {};
    std::vector<uint8_t> blob(std::begin(kCentre), std::end(kCentre));
    return *describe::decode_vector(blob);
  }();
  return mean;
}

std::optional<describe::ModelPaths> model_paths() {
  auto app = handle();
  if (!app) return std::nullopt;
  auto model = app->state<describe::DescribeModel>();
  if (!model) return std::nullopt;
  return model->paths();
}

Result<std::unique_ptr<describe::Helper>> start_query_helper() {
  auto paths = model_paths();
  if (!paths) return fail(std::string(kDownloadModelProblem));
  KAVRO_ASSIGN_OR_RETURN(auto program, describe::helper_program());
  return describe::Helper::start(program, paths->text_model, std::nullopt);
}

void release_later();

// Under the state lock: the helper's vector of a folded text.
Result<std::vector<float>> ask_helper(Warm& w, const std::string& folded) {
  const std::string header = "query " + std::to_string(folded.size()) + "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!w.helper) {
      KAVRO_ASSIGN_OR_RETURN(w.helper, start_query_helper());
    }
    describe::HelperAnswer a = w.helper->protocol().send(
        header, reinterpret_cast<const uint8_t*>(folded.data()), folded.size());
    if (auto* v = std::get_if<describe::Vector>(&a)) return std::move(v->values);
    if (auto* e = std::get_if<describe::ModelError>(&a)) return fail(text::with_detail(kCannotRead, e->text));
    w.helper.reset();  // broken: stopped, and started afresh once
  }
  return fail(kKeepsStopping);
}

Result<QueryVector> compute(const std::string& folded) {
  std::unique_lock lock(state_mutex());
  Warm& w = warm();
  w.last_use = now();
  if (auto it = w.queries.find(folded); it != w.queries.end()) return it->second;
  auto values = ask_helper(w, folded);
  if (!values.ok()) {
    w.last_failure = std::make_pair(folded, values.error());
    return values.take_error();
  }
  const auto& mean = centre();
  for (size_t i = 0; i < values->size() && i < mean.size(); ++i) (*values)[i] -= mean[i];
  if (w.queries.size() >= kMaxQueries) w.queries.clear();
  auto shared = std::make_shared<const std::vector<float>>(std::move(*values));
  w.queries[folded] = shared;
  if (w.last_failure && w.last_failure->first == folded) w.last_failure.reset();
  lock.unlock();
  release_later();
  return shared;
}

void release_later() {
  std::thread([] {
    std::this_thread::sleep_for(kIdleRelease);
    release_if_idle();
  }).detach();
}

// A query vector for prepare, which runs under the catalog lock: one already
// computed, or the sentence that keeps it from being computed, or (while it
// is computed in the background) the starting sentence.
Result<QueryVector> vector_without_waiting(const std::string& description) {
  const std::string folded = fold(description);
  std::lock_guard lock(state_mutex());
  Warm& w = warm();
  w.last_use = now();
  if (auto it = w.queries.find(folded); it != w.queries.end()) return it->second;
  if (!model_paths()) return fail(std::string(kDownloadModelProblem));
  if (auto program = describe::helper_program(); !program.ok()) return program.take_error();
  if (w.last_failure && w.last_failure->first == folded) return fail(w.last_failure->second);
  if (w.warming.insert(folded).second) {
    std::thread([description = std::string(description), folded] {
      (void)query_vector(description);
      std::lock_guard l(state_mutex());
      warm().warming.erase(folded);
    }).detach();
  }
  return fail(std::string(kModelStartingProblem));
}

std::optional<std::string> main_database_file(catalog::Database& db) {
  const char* name = sqlite3_db_filename(db.raw(), "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

// The photo vectors of one catalog file at one revision.
Result<std::shared_ptr<const Library>> load_library(catalog::Database& db, std::optional<std::string> database,
                                                    int64_t revision) {
  auto lib = std::make_shared<Library>();
  lib->database = std::move(database);
  lib->revision = revision;
  KAVRO_ASSIGN_OR_RETURN(lib->vectors, load_photo_vectors(db));
  return std::shared_ptr<const Library>(std::move(lib));
}

bool restricts(const search::FilterSpec& f) {
  return !f.people.empty() || !f.collections.empty() || !f.folders.empty() || !f.keywords.empty() || f.date_from ||
         f.date_to || f.composition != search::Composition::Any || !search::fold_words(f.text).empty();
}

struct Threshold {
  float best;
  float keep;
};
Threshold thresholds(search::DescriptionReach reach) {
  switch (reach) {
    case search::DescriptionReach::Fewer: return {0.08f, 0.07f};
    case search::DescriptionReach::More: return {0.04f, 0.035f};
    case search::DescriptionReach::Usual: break;
  }
  return {0.065f, 0.05f};
}

Status delete_key(catalog::Database& db, const std::string& key) {
  auto del = db.prepare("DELETE FROM temp.description_matches WHERE query=?1");
  if (!del.ok()) return del.take_error();
  del->bind(1, key);
  return del->run();
}

}  // namespace

Result<describe::ScoringLibrary> load_photo_vectors(catalog::Database& db) {
  constexpr const char* kCannot = "Could not read photo descriptions: {}";
  auto st = db.prepare(
      "SELECT d.photo_id,d.vector FROM photo_descriptions d JOIN photos p ON p.id=d.photo_id\n"
      "             WHERE d.model_version=?1 AND d.vector IS NOT NULL\n"
      "               AND p.status='complete' AND p.folder_id IN (SELECT id FROM folders)\n"
      "             ORDER BY d.photo_id");
  if (!st.ok()) return fail(text::with_detail(kCannot, st.error()));
  st->bind(1, describe::kModelVersion);
  describe::ScoringLibrary::Builder builder;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return fail(text::with_detail(kCannot, row.error()));
    if (!*row) break;
    // Read in place: a copy and a vector per row cost more than the rest of the load.
    const void* blob = sqlite3_column_blob(st->raw(), 1);
    if (!blob || sqlite3_column_bytes(st->raw(), 1) != static_cast<int>(describe::kVectorSize * 2)) continue;
    builder.add_binary16(st->int64(0), static_cast<const uint8_t*>(blob));
  }
  return std::move(builder).build();
}

Result<QueryVector> query_vector(std::string_view description) { return compute(fold(description)); }

std::vector<Scored> select(std::vector<Scored> scores, search::DescriptionReach reach) {
  const Threshold t = thresholds(reach);
  bool any = false;
  for (const auto& s : scores) any = any || s.score >= t.best;  // NaN reaches nothing
  std::vector<Scored> kept;
  if (!any) return kept;
  for (const auto& s : scores)
    if (s.score >= t.keep) kept.push_back(s);
  std::sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.photo_id < b.photo_id;
  });
  return kept;
}

Result<std::optional<std::string>> prepare(catalog::Database& db, const search::FilterSpec& filter) {
  using Problem = std::optional<std::string>;
  if (search::fold_words(filter.description).empty()) return Problem();
  auto vector = vector_without_waiting(filter.description);
  if (!vector.ok()) return Problem(vector.error());

  std::optional<std::string> database = main_database_file(db);
  int64_t revision = 0;
  if (database) {
    KAVRO_ASSIGN_OR_RETURN(revision, catalog::catalog_revision(db));
  }
  std::shared_ptr<const Library> library;
  {
    std::lock_guard lock(state_mutex());
    const auto& held = warm().library;
    if (held && database && held->database == database && held->revision == revision) library = held;
  }
  if (!library) {
    KAVRO_ASSIGN_OR_RETURN(library, load_library(db, database, revision));
    std::lock_guard lock(state_mutex());
    warm().last_use = now();
    warm().library = library;
  }
  if (library->vectors.size() == 0) return Problem(std::string(kNothingDescribed));

  std::vector<Scored> scores = library->vectors.score(**vector);

  search::FilterSpec rest = filter;
  rest.description.clear();
  rest.description_reach = search::DescriptionReach::Usual;
  constexpr const char* kCannotSearch = "Could not search by description: {}";
  if (restricts(rest)) {
    const search::Compiled c = search::compile(rest);
    auto st = db.prepare_uncached("SELECT p.id FROM photos p WHERE " + c.sql);
    if (!st.ok()) return fail(text::with_detail(kCannotSearch, st.error()));
    search::bind_values(*st, c.values);
    std::vector<int64_t> allowed;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return fail(text::with_detail(kCannotSearch, row.error()));
      if (!*row) break;
      allowed.push_back(st->int64(0));
    }
    std::sort(allowed.begin(), allowed.end());
    std::erase_if(scores, [&](const Scored& s) { return !std::binary_search(allowed.begin(), allowed.end(), s.photo_id); });
  }

  std::vector<Scored> kept = select(std::move(scores), filter.description_reach);
  const std::string key = match_key(filter);

  auto step = [&](Status st) -> Status {
    if (!st.ok()) return fail(text::with_detail(kCannotSearch, st.error()));
    return {};
  };
  KAVRO_TRY(step(db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS description_matches(\n"
      "                query TEXT NOT NULL, photo_id INTEGER NOT NULL, rank INTEGER NOT NULL,\n"
      "                PRIMARY KEY(query, photo_id)) WITHOUT ROWID")));
  KAVRO_TRY(step(delete_key(db, key)));
  for (size_t rank = 0; rank < kept.size(); ++rank) {
    auto ins = db.prepare("INSERT INTO temp.description_matches(query,photo_id,rank) VALUES(?1,?2,?3)");
    if (!ins.ok()) return fail(text::with_detail(kCannotSearch, ins.error()));
    ins->bind(1, key).bind(2, kept[rank].photo_id).bind(3, static_cast<int64_t>(rank));
    KAVRO_TRY(step(ins->run()));
  }

  std::vector<std::string> evicted;
  {
    std::lock_guard lock(state_mutex());
    auto& keys = warm().recent_keys;
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
    keys.push_back(key);
    while (keys.size() > kMaxKeys) {
      evicted.push_back(keys.front());
      keys.pop_front();
    }
  }
  for (const auto& old : evicted) KAVRO_TRY(step(delete_key(db, old)));
  return Problem();
}

void release_if_idle() {
  std::unique_ptr<describe::Helper> stopping;
  {
    std::lock_guard lock(state_mutex());
    Warm& w = warm();
    if (!w.last_use || now() - *w.last_use < kIdleRelease) return;
    stopping = std::move(w.helper);
    w.library.reset();
    w.last_use.reset();
    // Stopped while the lock is held, as a search would otherwise find it half gone.
    stopping.reset();
  }
}

namespace testing {

void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_fn() = clock ? std::move(clock) : [] { return Clock::now(); };
}

void reset() {
  std::unique_ptr<describe::Helper> stopping;
  std::lock_guard lock(state_mutex());
  Warm& w = warm();
  stopping = std::move(w.helper);
  w.last_use.reset();
  w.queries.clear();
  w.library.reset();
  w.recent_keys.clear();
  w.last_failure.reset();
}

State state() {
  std::lock_guard lock(state_mutex());
  const Warm& w = warm();
  return State{w.helper != nullptr, w.library != nullptr, w.queries.size(),
               std::vector<std::string>(w.recent_keys.begin(), w.recent_keys.end())};
}

}  // namespace testing

}  // namespace kavro::describe_search
