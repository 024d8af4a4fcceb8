// Query vectors and the preparation of description matches: the QueryState of
// the application holds a text-only helper that stays warm between searches,
// the cache of query vectors, the photo vectors of the last load and the idle
// timer; prepare writes the ranked matches into temp.description_matches
// under each search's match key.
//
// Nothing here waits on the helper while the caller holds the catalog lock:
// prepare (which runs under it) only takes query vectors that are already
// computed: those its command computed first (the QueryVectors it passes
// down to the compiler), or cached ones.
// The helper has a mutex of its own, held while it works; the state's mutex
// is only ever held for a moment, so prepare never waits behind a helper
// that is loading its model.
#include "describe/prepare.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "catalog/revision.h"
#include "describe/helper.h"
#include "describe/model.h"
#include "describe/pass.h"
#include "describe/scoring.h"
#include "search/compile.h"
#include "util/text.h"

namespace kavro::describe {

struct QueryVectorsHeld {
  std::unordered_map<std::string, QueryVector> vectors;   // by folded text
  std::unordered_map<std::string, std::string> failures;  // by folded text: why there is none
  std::vector<std::string> missing;                       // met under the lock without a vector
};

using Clock = QueryState::Clock;

// The photo vectors of one load. The stored vectors are read whole only when
// the descriptions changed (description_revision moved): after any other
// change of the catalog the vectors of the last load are kept, and only which
// of them belong to complete photos of listed folders is read again.
struct QueryState::Library {
  // Every stored vector of the model version, whatever its photo's state.
  std::shared_ptr<const describe::ScoringLibrary> vectors;
  // The description_revision they were read at; none when it is not known.
  std::optional<int64_t> descriptions;
  // One flag per vector: its photo is complete and in a listed folder.
  std::vector<uint8_t> live;
  size_t live_count = 0;
  std::optional<std::string> database;
  int64_t revision = 0;
};

struct QueryState::Warm {
  std::optional<Clock::time_point> last_use;
  std::unordered_map<std::string, QueryVector> queries;
  std::shared_ptr<const Library> library;
  std::deque<std::string> recent_keys;
  // The last failure of a query vector, for prepare to report without waiting.
  std::optional<std::pair<std::string, std::string>> last_failure;
  // Folded texts whose vector is being computed in the background.
  std::set<std::string> warming;
  // Times the stored vectors were read from the catalog (for tests).
  size_t vector_loads = 0;
};

namespace {

constexpr auto kIdleRelease = std::chrono::seconds(180);
constexpr size_t kMaxQueries = 64;
constexpr size_t kMaxKeys = 16;
constexpr const char* kKeepsStopping = "The description model keeps stopping. Try again later.";
constexpr const char* kCannotRead = "The description model could not read this search: {}";
constexpr const char* kNothingDescribed =
    "No photos are ready to search by description yet. Kavro prepares them in the background after each "
    "scan.";

Clock::time_point real_now() {
  return Clock::now();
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

std::optional<describe::ModelPaths> model_paths(const shell::AppHandle& app) {
  if (!app) return std::nullopt;
  auto model = app.state<describe::DescribeModel>();
  if (!model) return std::nullopt;
  return model->paths();
}

Error missing_model(const shell::AppHandle& app) {
  return fail(std::string(missing_model_problem(app)));
}

Result<std::unique_ptr<describe::Helper>> start_query_helper(const shell::AppHandle& app) {
  auto paths = model_paths(app);
  if (!paths) return missing_model(app);
  KAVRO_ASSIGN_OR_RETURN(auto program, describe::helper_program());
  return describe::Helper::start(program, paths->text_model, std::nullopt);
}

std::optional<std::string> main_database_file(catalog::Database& db) {
  const char* name = sqlite3_db_filename(db.raw(), "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

constexpr const char* kCannotReadDescriptions = "Could not read photo descriptions: {}";

Result<std::optional<int64_t>> description_revision(catalog::Database& db) {
  auto r =
      catalog::query_int(db, "SELECT CAST(value AS INTEGER) FROM settings WHERE key='description_revision'");
  if (!r.ok()) return fail(util::text::with_detail(kCannotReadDescriptions, r.error()));
  return *r;
}

// Flags the vectors whose photos are complete and in a listed folder.
Status mark_live(catalog::Database& db, QueryState::Library& lib) {
  // Answered from the index of folders and scan states alone.
  auto st = db.prepare(
      "SELECT p.id FROM photos p WHERE p.status='complete' AND p.folder_id IN (SELECT id FROM folders)");
  if (!st.ok()) return fail(util::text::with_detail(kCannotReadDescriptions, st.error()));
  std::vector<int64_t> live;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail(kCannotReadDescriptions, row.error()));
    if (!*row) break;
    live.push_back(st->int64(0));
  }
  std::sort(live.begin(), live.end());
  const auto& ids = lib.vectors->ids();
  lib.live.assign(ids.size(), 0);
  lib.live_count = 0;
  auto it = live.begin();
  for (size_t i = 0; i < ids.size(); ++i) {
    it = std::lower_bound(it, live.end(), ids[i]);
    if (it != live.end() && *it == ids[i]) {
      lib.live[i] = 1;
      ++lib.live_count;
    }
  }
  return ok_status();
}

bool restricts(const search::FilterSpec& f) {
  return !f.people.empty() || !f.collections.empty() || !f.folders.empty() || !f.keywords.empty() ||
         f.date_from || f.date_to || f.composition != search::Composition::Any ||
         !search::fold_words(f.text).empty();
}

struct Threshold {
  float best;
  float keep;
};
Threshold thresholds(search::DescriptionReach reach) {
  switch (reach) {
    case search::DescriptionReach::Fewer:
      return {0.08f, 0.07f};
    case search::DescriptionReach::More:
      return {0.04f, 0.035f};
    case search::DescriptionReach::Usual:
      break;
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

// The photo vectors of one catalog file at one revision: those of `earlier`
// when they were read at the same description_revision, else read anew.
Result<std::shared_ptr<const QueryState::Library>> QueryState::load_library(
    catalog::Database& db, std::optional<std::string> database, int64_t revision,
    std::optional<int64_t> descriptions, std::shared_ptr<const Library> earlier) {
  auto lib = std::make_shared<Library>();
  lib->database = std::move(database);
  lib->revision = revision;
  lib->descriptions = descriptions;
  if (earlier && descriptions && earlier->descriptions == descriptions) {
    lib->vectors = earlier->vectors;
  } else {
    KAVRO_ASSIGN_OR_RETURN(auto vectors, load_photo_vectors(db));
    lib->vectors = std::make_shared<const describe::ScoringLibrary>(std::move(vectors));
    std::lock_guard lock(state_mutex_);
    ++warm_->vector_loads;
  }
  KAVRO_TRY(mark_live(db, *lib));
  return std::shared_ptr<const Library>(std::move(lib));
}

QueryState::QueryState()
    : warm_(std::make_unique<Warm>()), clock_(real_now), idle_(kIdleRelease, [this] {
        release_if_idle();
        return still_warm();
      }) {}

QueryState::~QueryState() = default;

QueryState& query_state(const shell::AppHandle& app) {
  auto state = app.state<QueryState>();
  if (!state) throw std::logic_error("the query side of search by description is not set up");
  return *state;
}

QueryState::Clock::time_point QueryState::now() {
  std::lock_guard lock(clock_mutex_);
  return clock_();
}

// Under the helper's mutex: the helper's vector of a folded text.
Result<std::vector<float>> QueryState::ask_helper(const shell::AppHandle& app, const std::string& folded) {
  const std::string header = "query " + std::to_string(folded.size()) + "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!helper_) {
      KAVRO_ASSIGN_OR_RETURN(helper_, start_query_helper(app));
    }
    describe::HelperAnswer a =
        helper_->protocol().send(header, reinterpret_cast<const uint8_t*>(folded.data()), folded.size());
    if (auto* v = std::get_if<describe::Vector>(&a)) return std::move(v->values);
    if (auto* e = std::get_if<describe::ModelError>(&a)) return fail(util::text::with_detail(kCannotRead, e->text));
    helper_.reset();  // broken: stopped, and started afresh once
  }
  return fail(kKeepsStopping);
}

// The cached vector of a folded text, counting as a use.
std::optional<QueryVector> QueryState::cached(const std::string& folded) {
  std::lock_guard lock(state_mutex_);
  warm_->last_use = now();
  if (auto it = warm_->queries.find(folded); it != warm_->queries.end()) return it->second;
  return std::nullopt;
}

Result<QueryVector> QueryState::compute(const shell::AppHandle& app, const std::string& folded) {
  if (auto hit = cached(folded)) return *hit;
  std::unique_lock talking(helper_mutex_);
  // Another request may have computed it while this one waited.
  if (auto hit = cached(folded)) return *hit;
  auto values = ask_helper(app, folded);
  if (!values.ok()) {
    std::lock_guard lock(state_mutex_);
    warm_->last_failure = std::make_pair(folded, values.error());
    return values.take_error();
  }
  const auto& mean = centre();
  for (size_t i = 0; i < values->size() && i < mean.size(); ++i) (*values)[i] -= mean[i];
  auto shared = std::make_shared<const std::vector<float>>(std::move(*values));
  {
    std::lock_guard lock(state_mutex_);
    Warm& w = *warm_;
    if (w.queries.size() >= kMaxQueries) w.queries.clear();
    w.queries[folded] = shared;
    if (w.last_failure && w.last_failure->first == folded) w.last_failure.reset();
  }
  talking.unlock();
  idle_.used();
  return shared;
}

bool QueryState::still_warm() {
  std::lock_guard lock(state_mutex_);
  return warm_->last_use.has_value();
}

// A query vector for prepare, which runs under the catalog lock, without a
// command's own vectors: one already computed, or the sentence that keeps it
// from being computed, or (while it is computed in the background) the
// starting sentence.
Result<QueryVector> QueryState::vector_without_waiting(const shell::AppHandle& app,
                                                       const std::string& description) {
  const std::string folded = fold(description);
  if (auto hit = cached(folded)) return *hit;
  if (!model_paths(app)) return missing_model(app);
  if (auto program = describe::helper_program(); !program.ok()) return program.take_error();
  std::lock_guard lock(state_mutex_);
  Warm& w = *warm_;
  if (w.last_failure && w.last_failure->first == folded) return fail(w.last_failure->second);
  // The background computation holds the state (and the application) until it ends.
  auto self = shared_from_this();
  if (w.warming.insert(folded).second) {
    std::thread([self, app, description = std::string(description), folded] {
      (void)self->query_vector(app, description);
      std::lock_guard l(self->state_mutex_);
      self->warm_->warming.erase(folded);
    }).detach();
  }
  return fail(std::string(kModelStartingProblem));
}

// The query vector prepare scores with: from the command's own vectors when
// it has them (a description met without one is noted as missing), else
// without waiting.
Result<QueryVector> QueryState::vector_for(const shell::AppHandle& app, const std::string& description,
                                           QueryVectorsHeld* held) {
  if (!held) return vector_without_waiting(app, description);
  const std::string folded = fold(description);
  auto hit = cached(folded);  // also counts as a use
  if (auto it = held->vectors.find(folded); it != held->vectors.end()) return it->second;
  if (auto it = held->failures.find(folded); it != held->failures.end()) return fail(it->second);
  if (hit) return held->vectors.emplace(folded, *hit).first->second;
  if (!model_paths(app)) return missing_model(app);
  held->missing.push_back(description);
  return fail(std::string(kModelStartingProblem));
}

// A copy that can download the model files says where; one without a download
// address says to place them by hand.
std::string_view missing_model_problem(const shell::AppHandle& app) {
  auto model = app ? app.state<describe::DescribeModel>() : nullptr;
  if (model && !model->table().downloadable()) return kPlaceModelProblem;
  return kDownloadModelProblem;
}

Result<describe::ScoringLibrary> load_photo_vectors(catalog::Database& db) {
  // In the table's own order, which is photo id order.
  auto st = db.prepare(
      "SELECT d.photo_id,d.vector FROM photo_descriptions d NOT INDEXED\n"
      "             WHERE d.model_version=?1 AND d.vector IS NOT NULL\n"
      "             ORDER BY d.photo_id");
  if (!st.ok()) return fail(util::text::with_detail(kCannotReadDescriptions, st.error()));
  st->bind(1, describe::kModelVersion);
  describe::ScoringLibrary::Builder builder;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail(kCannotReadDescriptions, row.error()));
    if (!*row) break;
    // Read in place: a copy and a vector per row cost more than the rest of the load.
    const void* blob = sqlite3_column_blob(st->raw(), 1);
    if (!blob || sqlite3_column_bytes(st->raw(), 1) != static_cast<int>(describe::kVectorSize * 2)) continue;
    builder.add_binary16(st->int64(0), static_cast<const uint8_t*>(blob));
  }
  return std::move(builder).build();
}

Result<QueryVector> QueryState::query_vector(const shell::AppHandle& app, std::string_view description) {
  return compute(app, fold(description));
}

Result<nlohmann::ordered_json> QueryState::with_query_vector(const shell::AppHandle& app,
                                                             std::string_view description, const Body& body) {
  return with_query_vectors(app, {description}, [&](QueryVectors& vectors) { return body(vectors); });
}

QueryVectors::QueryVectors(const shell::AppHandle& app)
    : app_(app), state_(app.state<QueryState>()), held_(std::make_unique<Held>()) {}

QueryVectors::~QueryVectors() = default;

void QueryVectors::compute(std::string_view description) {
  const std::string folded = fold(description);
  if (folded.empty() || held_->vectors.contains(folded) || held_->failures.contains(folded)) return;
  if (!state_) return;  // no query side: descriptions have no matches
  auto v = state_->compute(app_, folded);
  if (v.ok()) held_->vectors.emplace(folded, *v);
  else held_->failures.emplace(folded, v.error());
}

bool QueryVectors::compute_missing() {
  if (held_->missing.empty()) return false;
  std::vector<std::string> missing = std::move(held_->missing);
  held_->missing.clear();
  for (const auto& d : missing) compute(d);
  return true;
}

Result<std::optional<std::string>> QueryVectors::prepare(catalog::Database& db,
                                                         const search::FilterSpec& filter) {
  if (!state_) return std::optional<std::string>();
  return state_->prepare(app_, db, filter, held_.get());
}

bool QueryVectors::incomplete() const {
  return !held_->missing.empty();
}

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

Result<std::optional<std::string>> QueryState::prepare(const shell::AppHandle& app, catalog::Database& db,
                                                       const search::FilterSpec& filter) {
  return prepare(app, db, filter, nullptr);
}

Result<std::optional<std::string>> QueryState::prepare(const shell::AppHandle& app, catalog::Database& db,
                                                       const search::FilterSpec& filter,
                                                       QueryVectorsHeld* held) {
  using Problem = std::optional<std::string>;
  if (search::fold_words(filter.description).empty()) return Problem();
  auto vector = vector_for(app, filter.description, held);
  if (!vector.ok()) return Problem(vector.error());

  std::optional<std::string> database = main_database_file(db);
  int64_t revision = 0;
  std::optional<int64_t> descriptions;
  if (database) {
    KAVRO_ASSIGN_OR_RETURN(revision, catalog::catalog_revision(db));
    KAVRO_ASSIGN_OR_RETURN(descriptions, description_revision(db));
  }
  std::shared_ptr<const Library> library, earlier;
  {
    std::lock_guard lock(state_mutex_);
    const auto& held = warm_->library;
    if (held && database && held->database == database) {
      if (held->revision == revision)
        library = held;
      else
        earlier = held;
    }
  }
  if (!library) {
    KAVRO_ASSIGN_OR_RETURN(library, load_library(db, database, revision, descriptions, std::move(earlier)));
    std::lock_guard lock(state_mutex_);
    warm_->last_use = now();
    warm_->library = library;
  }
  if (library->live_count == 0) return Problem(std::string(kNothingDescribed));

  std::vector<Scored> scores = library->vectors->score(**vector);
  if (library->live_count < scores.size()) {
    size_t kept_scores = 0;
    for (size_t i = 0; i < scores.size(); ++i)
      if (library->live[i]) scores[kept_scores++] = scores[i];
    scores.resize(kept_scores);
  }

  search::FilterSpec rest = filter;
  rest.description.clear();
  rest.description_reach = search::DescriptionReach::Usual;
  constexpr const char* kCannotSearch = "Could not search by description: {}";
  if (restricts(rest)) {
    const search::Compiled c = search::compile(rest);
    auto st = db.prepare_uncached("SELECT p.id FROM photos p WHERE " + c.sql);
    if (!st.ok()) return fail(util::text::with_detail(kCannotSearch, st.error()));
    search::bind_values(*st, c.values);
    std::vector<int64_t> allowed;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return fail(util::text::with_detail(kCannotSearch, row.error()));
      if (!*row) break;
      allowed.push_back(st->int64(0));
    }
    std::sort(allowed.begin(), allowed.end());
    std::erase_if(scores, [&](const Scored& s) { return !std::binary_search(allowed.begin(), allowed.end(), s.photo_id); });
  }

  std::vector<Scored> kept = select(std::move(scores), filter.description_reach);
  const std::string key = match_key(filter);

  auto step = [&](Status st) -> Status {
    if (!st.ok()) return fail(util::text::with_detail(kCannotSearch, st.error()));
    return {};
  };
  KAVRO_TRY(step(db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS description_matches(\n"
      "                query TEXT NOT NULL, photo_id INTEGER NOT NULL, rank INTEGER NOT NULL,\n"
      "                PRIMARY KEY(query, photo_id)) WITHOUT ROWID")));
  // The key's rows in one transaction of the temporary table: alone, every
  // row is a transaction with a journal file of its own. What was written
  // before a failure stays written.
  KAVRO_TRY(step(db.exec("SAVEPOINT description_matches")));
  auto write = [&]() -> Status {
    KAVRO_TRY(step(delete_key(db, key)));
    for (size_t rank = 0; rank < kept.size(); ++rank) {
      auto ins = db.prepare("INSERT INTO temp.description_matches(query,photo_id,rank) VALUES(?1,?2,?3)");
      if (!ins.ok()) return fail(util::text::with_detail(kCannotSearch, ins.error()));
      ins->bind(1, key).bind(2, kept[rank].photo_id).bind(3, static_cast<int64_t>(rank));
      KAVRO_TRY(step(ins->run()));
    }
    return ok_status();
  };
  Status written = write();
  Status released = step(db.exec("RELEASE description_matches"));
  KAVRO_TRY(written);
  KAVRO_TRY(released);

  std::vector<std::string> evicted;
  {
    std::lock_guard lock(state_mutex_);
    auto& keys = warm_->recent_keys;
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

void QueryState::release_if_idle() {
  // The helper is stopped while its mutex is held, as a search would
  // otherwise find it half gone; the state's mutex only for the look.
  std::lock_guard talking(helper_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    Warm& w = *warm_;
    if (!w.last_use || now() - *w.last_use < kIdleRelease) return;
    w.library.reset();
    w.last_use.reset();
  }
  helper_.reset();
}

void QueryState::set_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex_);
  clock_ = clock ? std::move(clock) : real_now;
}

void QueryState::reset() {
  std::lock_guard talking(helper_mutex_);
  helper_.reset();
  std::lock_guard lock(state_mutex_);
  Warm& w = *warm_;
  w.last_use.reset();
  w.queries.clear();
  w.library.reset();
  w.recent_keys.clear();
  w.last_failure.reset();
  w.vector_loads = 0;
}

void QueryState::remember_query(std::string_view description, std::vector<float> vector) {
  std::lock_guard lock(state_mutex_);
  warm_->queries[fold(description)] = std::make_shared<const std::vector<float>>(std::move(vector));
}

QueryState::Seen QueryState::state() {
  std::lock_guard talking(helper_mutex_);
  std::lock_guard lock(state_mutex_);
  const Warm& w = *warm_;
  return Seen{helper_ != nullptr, w.library != nullptr, w.queries.size(),
              std::vector<std::string>(w.recent_keys.begin(), w.recent_keys.end()), w.vector_loads};
}

}  // namespace kavro::describe
