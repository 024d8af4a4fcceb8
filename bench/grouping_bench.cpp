// How well the program groups the faces of labelled photos into people, run
// through the program itself: a scan of the folder into a fresh catalog, the
// face index job with its identification of every face, and the automatic
// merging of duplicate people at the end of the run. Run by hand:
//
//   build/bench/grouping_bench FOLDER [options]
//
// FOLDER holds the photos and labels.tsv (tab-separated `file` and `person`
// after a header line). The face nearest a photo's centre is the one its label
// names. Printed for each run: pairwise precision and recall over all pairs of
// labelled photos (two photos of one person in one group are a true pair, of
// two people a false pair), the people found against the people labelled, the
// photos whose labelled face is in no person, and what the merge suggestions
// would offer afterwards.
//
// Options:
//   --threads N     face engines at work at once (default 2), each on one
//                   OpenCV thread, so the run takes about N cores
//   --cache FILE    keeps the engine's analysis of every photo (before in-scene
//                   repeats are dropped) in FILE, made on first use; the face
//                   index job then replays it in place of the networks, which
//                   makes a sweep cheap. Without it every run is a whole one.
//   --identify X  --repeat X  --reject X  --suggest X  --merge X
//                   a threshold in place of the program's (recognition/thresholds.h)
//   --sweep NAME=FROM:TO:STEP
//                   one run per value; several sweeps run every combination
//   --pairs         the similarity of the labelled faces pair by pair: how many
//                   pairs of one person and of two people reach each value
//   --rejections    after each run, the user rejects one photo's face of every
//                   fifth person (with four photos or more) as not a face, and
//                   the faces are grouped again: how many faces of those
//                   people and of the others are then taken for rejected ones
//   --suggestions   what the merge suggestions offer after the run at floors
//                   from 0.30 to 0.64
//   --linkage       for comparison, plain average-linkage grouping of the
//                   labelled faces alone at values from 0.30 to 0.50
//   --details       the groups that hold several people, and the split people
//   --half 1|2      only every other photo in file name order (the first,
//                   third, ... or the second, fourth, ...), so values chosen
//                   on one half can be checked on the other
//
// Everything lives in a fresh folder under $TMPDIR, removed at the end.
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app/dispatch.h"
#include "app/setup.h"
#include "core/state.h"
#include "imaging/decode.h"
#include "indexing/job.h"
#include "people/suggestions.h"
#include "recognition/engine.h"
#include "recognition/models.h"
#include "recognition/thresholds.h"
#include "run_dir.h"
#include "scan/commands.h"
#include "scan/scan.h"
#include "shell/headless.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kavro;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "grouping_bench: %s\n", what.c_str());
  std::exit(1);
}

// printf onto the end of `out`: each run's report is written whole, so runs
// side by side do not mix their lines.
__attribute__((format(printf, 2, 3))) void say(std::string& out, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  out.pop_back();
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// --- the labels ---------------------------------------------------------------

struct Labels {
  std::map<std::string, std::string> person_of;  // file name -> person
  size_t people = 0;
  int64_t true_pairs = 0;
};

// The people and the true pairs of the labels' photos.
void count(Labels& labels) {
  std::map<std::string, int64_t> counts;
  for (const auto& [file, person] : labels.person_of) ++counts[person];
  labels.people = counts.size();
  labels.true_pairs = 0;
  for (const auto& [person, n] : counts) labels.true_pairs += n * (n - 1) / 2;
}

Labels read_labels(const fs::path& folder) {
  std::ifstream in(folder / "labels.tsv");
  if (!in) die("no labels.tsv in " + folder.string());
  Labels labels;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) die("a line without a tab in labels.tsv: " + line);
    if (header) {
      header = false;
      if (line.substr(0, tab) == "file") continue;
    }
    labels.person_of[line.substr(0, tab)] = line.substr(tab + 1);
  }
  count(labels);
  return labels;
}

// The labels of every other photo in file name order: half 1 keeps the
// first, third, ..., half 2 the second, fourth, ... So the photos of most
// people are shared between the halves, and each half keeps almost all the
// people, as many look-alikes as the whole set holds.
Labels half_of(const Labels& all, int half) {
  Labels labels;
  size_t k = 0;
  for (const auto& [file, person] : all.person_of)
    if (k++ % 2 == static_cast<size_t>(half - 1)) labels.person_of[file] = person;
  count(labels);
  return labels;
}

// --- the engine's analyses, kept between runs ---------------------------------

// Every photo's embedded scene (or its failure), keyed by the path the
// catalog stores. The crops are not kept: nothing in the grouping looks at
// them, and the replay gives every face the same grey one.
struct StoredScene {
  std::optional<std::string> error;
  recognition::EmbeddedScene scene;
};
using SceneCache = std::unordered_map<std::string, StoredScene>;

template <class T>
void put(std::ostream& out, const T& v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::ostream& out, const std::string& s) {
  put(out, static_cast<uint32_t>(s.size()));
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}
template <class T>
T get(std::istream& in) {
  T v{};
  in.read(reinterpret_cast<char*>(&v), sizeof v);
  if (!in) die("the cache file is cut short");
  return v;
}
std::string get_text(std::istream& in) {
  std::string s(get<uint32_t>(in), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

std::string cache_stamp() {
  return "kavro-grouping-cache-1 " + recognition::face_model_version(640);
}

void save_cache(const fs::path& file, const SceneCache& cache) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  put_text(out, cache_stamp());
  put(out, static_cast<uint32_t>(cache.size()));
  for (const auto& [path, stored] : cache) {
    put_text(out, path);
    put(out, static_cast<uint8_t>(stored.error ? 1 : 0));
    if (stored.error) {
      put_text(out, *stored.error);
      continue;
    }
    put(out, static_cast<uint32_t>(stored.scene.subjects.size()));
    for (const auto& s : stored.scene.subjects) {
      put(out, s.bounds);
      put(out, s.confidence);
      put(out, s.face_pixels);
      put(out, s.detail);
    }
    put(out, static_cast<uint32_t>(stored.scene.faces.size()));
    for (size_t i = 0; i < stored.scene.faces.size(); ++i) {
      const auto& f = stored.scene.faces[i];
      put(out, static_cast<uint32_t>(stored.scene.subject_of[i]));
      put(out, f.bounds);
      put(out, f.confidence);
      put(out, static_cast<uint32_t>(f.embedding.size()));
      out.write(reinterpret_cast<const char*>(f.embedding.data()),
                static_cast<std::streamsize>(f.embedding.size() * sizeof(float)));
    }
  }
  if (!out) die("could not write " + file.string());
}

std::optional<SceneCache> load_cache(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  if (get_text(in) != cache_stamp()) return std::nullopt;
  SceneCache cache;
  const uint32_t n = get<uint32_t>(in);
  for (uint32_t k = 0; k < n; ++k) {
    std::string path = get_text(in);
    StoredScene stored;
    if (get<uint8_t>(in)) {
      stored.error = get_text(in);
    } else {
      stored.scene.subjects.resize(get<uint32_t>(in));
      for (auto& s : stored.scene.subjects) {
        s.bounds = get<recognition::Bounds>(in);
        s.confidence = get<float>(in);
        s.face_pixels = get<float>(in);
        s.detail = get<float>(in);
      }
      const uint32_t faces = get<uint32_t>(in);
      for (uint32_t i = 0; i < faces; ++i) {
        recognition::IndexedFace f;
        stored.scene.subject_of.push_back(get<uint32_t>(in));
        f.bounds = get<recognition::Bounds>(in);
        f.confidence = get<float>(in);
        f.embedding.resize(get<uint32_t>(in));
        in.read(reinterpret_cast<char*>(f.embedding.data()),
                static_cast<std::streamsize>(f.embedding.size() * sizeof(float)));
        stored.scene.faces.push_back(std::move(f));
      }
    }
    cache.emplace(std::move(path), std::move(stored));
  }
  return cache;
}

// The engine's pass over the photos, as the face index job's workers decode
// and analyse them, on `threads` engines at once.
SceneCache build_cache(const std::vector<std::string>& paths, size_t threads) {
  SceneCache cache;
  std::mutex mutex;
  size_t next = 0;
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (size_t w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      auto engine = recognition::FaceEngine::create(recognition::kStandardDetectorSize);
      if (!engine.ok()) die(engine.error());
      for (;;) {
        size_t i;
        {
          std::lock_guard lock(mutex);
          if (next == paths.size()) return;
          i = next++;
          if (i % 500 == 0) std::fprintf(stderr, "  analysing photo %zu of %zu\n", i, paths.size());
        }
        StoredScene stored;
        auto decoded = imaging::decode_photo(paths[i]);
        if (!decoded.ok()) {
          stored.error = decoded.error();
        } else {
          auto scene = (*engine)->embed_scene(imaging::to_rgb_image(*decoded));
          if (scene.ok()) {
            stored.scene = std::move(scene).value();
            for (auto& f : stored.scene.faces) f.crop = {};
          } else {
            stored.error = scene.error();
          }
        }
        std::lock_guard lock(mutex);
        cache.emplace(paths[i], std::move(stored));
      }
    });
  }
  for (auto& t : workers) t.join();
  std::fprintf(stderr, "  analysed %zu photos in %.1f s\n", paths.size(), seconds_since(t0));
  return cache;
}

indexing::PhotoAnalyzer replay(const SceneCache& cache, float repeat_threshold) {
  imaging::RgbImage grey{recognition::kCropSide, recognition::kCropSide,
                         std::vector<uint8_t>(recognition::kCropSide * recognition::kCropSide * 3, 128)};
  return [&cache, repeat_threshold, grey](const indexing::PendingPhoto& photo) -> indexing::PhotoAnalysis {
    auto it = cache.find(photo.path);
    if (it == cache.end()) die("the cache has no analysis of " + photo.path);
    if (it->second.error) return indexing::FailedPhoto{*it->second.error};
    recognition::EmbeddedScene scene = it->second.scene;
    for (auto& f : scene.faces) f.crop = grey;
    auto analysed = recognition::drop_repeats(std::move(scene), repeat_threshold);
    return indexing::AnalysedPhoto{std::move(analysed.faces), std::move(analysed.subjects), false};
  };
}

// --- the program ---------------------------------------------------------------

struct Program {
  explicit Program(const fs::path& data) {
    shell = std::make_unique<shell::HeadlessShell>(data, 1, 1);
    if (auto st = app::setup(shell->handle()); !st.ok()) die("setup: " + st.error());
    state = shell->handle().state<core::AppState>();
    if (!state) die("the catalog did not open");
  }
  void add_folder(const fs::path& folder) {
    auto r = app::call_command(shell->handle(), "set_library_folder", {{"folder", folder.string()}});
    if (!r || !r->ok()) die("adding the folder: " + (r ? r->error() : std::string("no such command")));
  }
  void scan() {
    auto r = scan::begin_library_index(shell->handle(), scan::AfterScan::Nothing);
    if (!r.ok()) die("starting the scan: " + r.error());
    while (state->busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto lib = app::call_command(shell->handle(), "get_library_state", nlohmann::json::object());
    auto scan = (*lib)->at("scan");
    if (scan.at("status") != "complete") die("the scan ended " + scan.dump());
  }
  // The face index job as a run of the program does it, on this thread.
  double index(size_t workers, const recognition::GroupingThresholds& thresholds,
               indexing::PhotoAnalyzer analyzer) {
    core::BusyClaim claim(state->busy);
    if (!claim.owns()) die("the program is busy");
    indexing::IndexJobContext job{
        state->catalog_connection, state->faces_dir, state->cancel, 640,
        state->edit_generation,    workers,          thresholds,    std::move(analyzer)};
    auto t0 = Clock::now();
    indexing::run_face_index_job(shell->handle(), job);
    double s = seconds_since(t0);
    auto st = app::call_command(shell->handle(), "get_face_index_state", nlohmann::json::object());
    if (!st || !st->ok() || (**st).at("status") != "complete") die("the face index ended " + (**st).dump());
    return s;
  }
  catalog::Database& db() { return state->catalog_connection->db; }

  std::unique_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<core::AppState> state;
};

void exec(catalog::Database& db, const std::string& sql) {
  if (auto st = db.exec(sql); !st.ok()) die(sql + ": " + st.error());
}

// --- what a run found -------------------------------------------------------------

struct LabelledFace {
  std::string file;
  std::string person;              // the label
  std::optional<int64_t> face_id;  // the stored face nearest the centre
  std::optional<int64_t> group;    // its person, when it has a visible one
  bool suppressed = false;         // taken for a rejected detection
  bool reprint = false;            // dropped as a repeat of a more prominent face
  std::vector<float> embedding;
};

// The detection nearest each labelled photo's centre: a stored face (visible,
// ignored or taken for a rejected detection) or a detection stored only as a
// subject of the photo (one that failed the quality gates or was dropped as
// a repeat).
std::vector<LabelledFace> read_outcome(Program& p, const Labels& labels) {
  auto lock = p.state->lock_catalog();
  auto& db = lock.db();
  struct Nearest {
    double distance = 1e9;
    LabelledFace face;
  };
  std::map<std::string, Nearest> nearest;
  auto closer = [&](catalog::Stmt& st) -> LabelledFace* {
    std::string file = fs::path(st.text(0)).filename().string();
    double cx = st.real(1) + st.real(3) / 2 - 0.5, cy = st.real(2) + st.real(4) / 2 - 0.5;
    double d = std::sqrt(cx * cx + cy * cy);
    auto& n = nearest[file];
    if (d >= n.distance) return nullptr;
    n.distance = d;
    n.face = LabelledFace{};
    return &n.face;
  };
  auto faces = db.prepare(
      "SELECT ph.path,f.box_x,f.box_y,f.box_width,f.box_height,f.id,f.person_id,f.ignored,f.rejected,"
      "f.assignment_source,f.embedding FROM faces f JOIN photos ph ON ph.id=f.photo_id");
  if (!faces.ok()) die(faces.error());
  for (;;) {
    auto row = faces->step();
    if (!row.ok()) die(row.error());
    if (!*row) break;
    LabelledFace* f = closer(*faces);
    if (!f) continue;
    f->face_id = faces->int64(5);
    if (!faces->is_null(6) && faces->int64(7) == 0) f->group = faces->int64(6);
    f->suppressed = faces->int64(8) == 1 && faces->text(9) == "automatic";
    if (!faces->is_null(10))
      if (auto v = recognition::decode_embedding(faces->blob(10))) f->embedding = std::move(*v);
  }
  auto subjects = db.prepare(
      "SELECT ph.path,s.box_x,s.box_y,s.box_width,s.box_height,s.reprint FROM photo_subjects s "
      "JOIN photos ph ON ph.id=s.photo_id WHERE s.face_id IS NULL");
  if (!subjects.ok()) die(subjects.error());
  for (;;) {
    auto row = subjects->step();
    if (!row.ok()) die(row.error());
    if (!*row) break;
    if (LabelledFace* f = closer(*subjects)) f->reprint = subjects->int64(5) == 1;
  }
  std::vector<LabelledFace> out;
  for (const auto& [file, person] : labels.person_of) {
    LabelledFace f;
    if (auto it = nearest.find(file); it != nearest.end()) f = it->second.face;
    f.file = file;
    f.person = person;
    out.push_back(std::move(f));
  }
  return out;
}

struct Figures {
  int64_t true_pairs = 0, found_pairs = 0, right_pairs = 0;
  size_t people_found = 0, people_labelled = 0, without_person = 0, mixed_groups = 0, split_people = 0;
  double precision() const { return found_pairs ? double(right_pairs) / double(found_pairs) : 1.0; }
  double recall() const { return true_pairs ? double(right_pairs) / double(true_pairs) : 1.0; }
};

// group -> label -> photos
using GroupContents = std::map<int64_t, std::map<std::string, int64_t>>;

GroupContents contents(const std::vector<LabelledFace>& faces) {
  GroupContents groups;
  for (const auto& f : faces)
    if (f.group) ++groups[*f.group][f.person];
  return groups;
}

Figures figures(const std::vector<LabelledFace>& faces, const Labels& labels) {
  Figures fig;
  fig.true_pairs = labels.true_pairs;
  fig.people_labelled = labels.people;
  std::map<std::string, std::set<int64_t>> groups_of;
  for (const auto& f : faces) {
    if (f.group)
      groups_of[f.person].insert(*f.group);
    else
      ++fig.without_person;
  }
  for (const auto& [group, labels_in] : contents(faces)) {
    int64_t n = 0;
    for (const auto& [label, k] : labels_in) {
      n += k;
      fig.right_pairs += k * (k - 1) / 2;
    }
    fig.found_pairs += n * (n - 1) / 2;
    if (labels_in.size() > 1) ++fig.mixed_groups;
    ++fig.people_found;
  }
  for (const auto& [label, groups] : groups_of)
    if (groups.size() > 1) ++fig.split_people;
  return fig;
}

// The label that most of a group's labelled photos carry (ties: the first).
std::map<int64_t, std::string> majority_labels(const std::vector<LabelledFace>& faces) {
  std::map<int64_t, std::string> out;
  for (const auto& [group, labels_in] : contents(faces)) {
    int64_t best = 0;
    for (const auto& [label, k] : labels_in)
      if (k > best) best = k, out[group] = label;
  }
  return out;
}

// The mean and the highest similarity between two sets of labelled faces.
std::pair<double, double> mean_between(const std::vector<const LabelledFace*>& a,
                                       const std::vector<const LabelledFace*>& b) {
  double sum = 0, best = -1;
  int64_t n = 0;
  for (const auto* x : a)
    for (const auto* y : b)
      if (!x->embedding.empty() && !y->embedding.empty()) {
        double s = indexing::similarity(x->embedding, y->embedding);
        sum += s, ++n, best = std::max(best, s);
      }
  return {n ? sum / double(n) : 0.0, best};
}

// The groups that hold several people (photos of each, and the mean
// similarity between each person's faces and the rest of the group), and the
// people split over several groups (photos per group, and the mean
// similarity between each smaller part and the largest).
void print_details(std::string& out, const std::vector<LabelledFace>& faces) {
  std::map<int64_t, std::map<std::string, std::vector<const LabelledFace*>>> by_group;
  std::map<std::string, std::map<int64_t, std::vector<const LabelledFace*>>> by_label;
  std::map<std::string, int64_t> unplaced;
  for (const auto& f : faces) {
    if (f.group) {
      by_group[*f.group][f.person].push_back(&f);
      by_label[f.person][*f.group].push_back(&f);
    } else {
      ++unplaced[f.person];
    }
  }
  say(out, "  groups that hold several people (photos, mean similarity to the rest of the group):\n");
  for (const auto& [group, labels_in] : by_group) {
    if (labels_in.size() < 2) continue;
    say(out, "    person %lld:", static_cast<long long>(group));
    for (const auto& [label, mine] : labels_in) {
      std::vector<const LabelledFace*> rest;
      for (const auto& [other, theirs] : labels_in)
        if (other != label) rest.insert(rest.end(), theirs.begin(), theirs.end());
      auto [mean, best] = mean_between(mine, rest);
      say(out, " %s x%zu (%.3f, max %.3f)", label.c_str(), mine.size(), mean, best);
    }
    say(out, "\n");
  }
  say(out, "  people split over several groups (photos, mean similarity to the largest part; unplaced):\n");
  for (const auto& [label, groups] : by_label) {
    if (groups.size() < 2) continue;
    const std::vector<const LabelledFace*>* largest = nullptr;
    for (const auto& [g, mine] : groups)
      if (!largest || mine.size() > largest->size()) largest = &mine;
    say(out, "    %s: %zu", label.c_str(), largest->size());
    for (const auto& [g, mine] : groups)
      if (&mine != largest) {
        auto [mean, best] = mean_between(mine, *largest);
        say(out, " %zu (%.3f, max %.3f)", mine.size(), mean, best);
      }
    if (unplaced.count(label)) say(out, " (+%lld unplaced)", static_cast<long long>(unplaced[label]));
    say(out, "\n");
  }
}

// What the merge suggestions offer after the run, judged by the groups'
// majority labels. The floor is judged over every person, not only the 400
// with the most photos that one answer ranks, with the samples an answer
// takes (up to 12, most confident first): pairs of representatives at or
// above it of one person (right) or of two (wrong), and how many of the pairs
// of one person's groups reach it. Then the first answer the user would see.
std::string suggestion_figures(Program& p, const std::vector<LabelledFace>& faces, float floor) {
  people::SuggestionInputs inputs;
  std::map<int64_t, std::vector<std::vector<float>>> samples;
  {
    auto lock = p.state->lock_catalog();
    auto r = people::load_suggestion_inputs(lock.db());
    if (!r.ok()) die(r.error());
    inputs = std::move(r).value();
    auto st = lock.db().prepare(
        "SELECT f.person_id,f.embedding FROM faces f JOIN photos ph ON ph.id=f.photo_id "
        "WHERE f.person_id IS NOT NULL AND f.ignored=0 AND f.embedding IS NOT NULL "
        "AND ph.folder_id IN (SELECT id FROM folders) ORDER BY f.confidence DESC,f.id");
    for (;;) {
      auto row = st->step();
      if (!row.ok()) die(row.error());
      if (!*row) break;
      auto& mine = samples[st->int64(0)];
      if (mine.size() >= people::kSuggestionSamples) continue;
      if (auto v = recognition::decode_embedding(st->blob(1))) mine.push_back(std::move(*v));
    }
  }
  auto label = majority_labels(faces);
  std::vector<std::pair<int64_t, std::vector<float>>> reps;
  for (const auto& [person, mine] : samples)
    if (auto rep = people::group_representative(mine)) reps.emplace_back(person, std::move(*rep));
  int64_t right = 0, wrong = 0, unknown = 0, split_pairs = 0, split_found = 0;
  for (size_t i = 0; i < reps.size(); ++i) {
    for (size_t j = i + 1; j < reps.size(); ++j) {
      auto li = label.find(reps[i].first), lj = label.find(reps[j].first);
      const bool known = li != label.end() && lj != label.end();
      const bool same = known && li->second == lj->second;
      const bool above = indexing::similarity(reps[i].second, reps[j].second) >= floor;
      if (same) ++split_pairs, split_found += above;
      if (!above) continue;
      if (!known)
        ++unknown;
      else if (same)
        ++right;
      else
        ++wrong;
    }
  }
  auto answer = people::rank_merge_suggestions(inputs.people, inputs.dismissed, floor);
  int64_t answer_right = 0;
  for (const auto& s : answer) {
    auto li = label.find(s.left.id), lj = label.find(s.right.id);
    if (li != label.end() && lj != label.end() && li->second == lj->second) ++answer_right;
  }
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "suggestions >= %.3f: %lld pairs of one person, %lld of two, %lld unlabelled; split pairs "
                "reached %lld of %lld; first answer %lld right of %zu",
                floor, static_cast<long long>(right), static_cast<long long>(wrong),
                static_cast<long long>(unknown), static_cast<long long>(split_found),
                static_cast<long long>(split_pairs), static_cast<long long>(answer_right), answer.size());
  return buf;
}

// Pair by pair over the labelled faces with an embedding: the share of pairs
// of one person, and the number of pairs of two people, at or above each value.
void print_pairs(std::string& out, const std::vector<LabelledFace>& faces) {
  std::vector<const LabelledFace*> with;
  for (const auto& f : faces)
    if (!f.embedding.empty()) with.push_back(&f);
  std::vector<float> same, other;
  for (size_t i = 0; i < with.size(); ++i)
    for (size_t j = i + 1; j < with.size(); ++j) {
      float s = indexing::similarity(with[i]->embedding, with[j]->embedding);
      (with[i]->person == with[j]->person ? same : other).push_back(s);
    }
  std::sort(same.begin(), same.end());
  std::sort(other.begin(), other.end());
  auto at_least = [](const std::vector<float>& v, float t) {
    return static_cast<int64_t>(v.end() - std::lower_bound(v.begin(), v.end(), t));
  };
  double mean = 0;
  for (float s : same) mean += s;
  say(out, "  pairs of labelled faces: %zu of one person (mean %.3f), %zu of two people (highest %.3f)\n",
      same.size(), same.empty() ? 0.0 : mean / double(same.size()), other.size(),
      other.empty() ? 0.0 : double(other.back()));
  say(out, "  %-9s %-18s %s\n", "value", "one person >= (%)", "two people >=");
  for (int k = 30; k <= 70; k += 2) {
    float t = static_cast<float>(k) / 100.0f;
    say(out, "  %-9.2f %-18.2f %lld\n", double(t),
        same.empty() ? 0.0 : 100.0 * double(at_least(same, t)) / double(same.size()),
        static_cast<long long>(at_least(other, t)));
  }
}

// For comparison, plain average-linkage grouping of the labelled faces' own
// embeddings (no identification, no photo rules, no sample caps): the most
// alike pair of groups by mean similarity merges first while it reaches the
// value.
void print_linkage(std::string& out, const std::vector<LabelledFace>& faces, const Labels& labels) {
  std::vector<size_t> with;
  for (size_t i = 0; i < faces.size(); ++i)
    if (!faces[i].embedding.empty()) with.push_back(i);
  const size_t n = with.size();
  say(out, "  average linkage of the labelled faces alone:\n");
  for (int k = 30; k <= 50; k += 2) {
    const float t = static_cast<float>(k) / 100.0f;
    std::vector<std::vector<float>> sum(n);
    std::vector<std::vector<size_t>> members(n);
    std::vector<size_t> version(n, 0);
    for (size_t i = 0; i < n; ++i) sum[i] = faces[with[i]].embedding, members[i] = {with[i]};
    auto mean = [&](size_t a, size_t b) {
      return indexing::similarity(sum[a], sum[b]) / float(members[a].size() * members[b].size());
    };
    struct Entry {
      float s;
      size_t a, b, va, vb;
      bool operator<(const Entry& o) const {
        return s < o.s || (s == o.s && std::tie(a, b) > std::tie(o.a, o.b));
      }
    };
    std::vector<Entry> heap;
    for (size_t a = 0; a < n; ++a)
      for (size_t b = a + 1; b < n; ++b)
        if (float m = mean(a, b); m >= t) heap.push_back({m, a, b, 0, 0});
    std::make_heap(heap.begin(), heap.end());
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      Entry e = heap.back();
      heap.pop_back();
      if (members[e.a].empty() || members[e.b].empty() || version[e.a] != e.va || version[e.b] != e.vb)
        continue;
      for (size_t i = 0; i < sum[e.a].size(); ++i) sum[e.a][i] += sum[e.b][i];
      members[e.a].insert(members[e.a].end(), members[e.b].begin(), members[e.b].end());
      members[e.b].clear();
      ++version[e.a];
      for (size_t o = 0; o < n; ++o)
        if (o != e.a && !members[o].empty())
          if (float m = mean(e.a, o); m >= t) {
            size_t a = std::min(o, e.a), b = std::max(o, e.a);
            heap.push_back({m, a, b, version[a], version[b]});
            std::push_heap(heap.begin(), heap.end());
          }
    }
    std::vector<LabelledFace> grouped = faces;
    for (auto& f : grouped) f.group.reset();
    for (size_t c = 0; c < n; ++c)
      for (size_t i : members[c]) grouped[i].group = static_cast<int64_t>(c);
    Figures fig = figures(grouped, labels);
    say(out, "    %.2f: precision %.4f recall %.4f people %zu\n", double(t), fig.precision(), fig.recall(),
        fig.people_found);
  }
}

// --- the rejection references ----------------------------------------------------

// The user rejects, as not a face, the labelled face of the first photo of
// every fifth person with four photos or more; then every automatic face and
// person goes and the photos are grouped afresh, as a catalog does after a
// change of detector size. Counted afterwards: the other photos of those
// people whose face is now taken for the rejected detection (wanted: the
// same thing seen again), and the photos of everybody else for which that
// happens (a real face lost).
void measure_rejections(std::string& out, Program& p, const std::vector<LabelledFace>& before,
                        const Labels& labels, size_t workers,
                        const recognition::GroupingThresholds& thresholds,
                        const indexing::PhotoAnalyzer& analyzer) {
  std::map<std::string, std::vector<const LabelledFace*>> by_person;
  for (const auto& f : before) by_person[f.person].push_back(&f);
  std::set<std::string> rejected_people;
  std::set<std::string> reference_files;
  size_t k = 0;
  for (const auto& [person, photos] : by_person) {
    if (photos.size() < 4) continue;
    if (k++ % 5 != 0) continue;
    const LabelledFace* first = photos.front();
    if (!first->group) continue;
    auto r = app::call_command(p.shell->handle(), "reject_face", {{"faceId", *first->face_id}});
    if (!r || !r->ok()) die("reject_face: " + (r ? r->error() : std::string()));
    rejected_people.insert(person);
    reference_files.insert(first->file);
  }
  {
    auto lock = p.state->lock_catalog();
    exec(lock.db(),
         "DELETE FROM faces WHERE assignment_source='automatic'; DELETE FROM people; "
         "UPDATE photos SET face_status='pending'");
  }
  double s = p.index(workers, thresholds, analyzer);
  auto after = read_outcome(p, labels);
  int64_t same_total = 0, same_hidden = 0, other_total = 0, other_hidden = 0;
  for (const auto& f : after) {
    if (reference_files.count(f.file)) continue;
    if (rejected_people.count(f.person)) {
      ++same_total;
      same_hidden += f.suppressed;
    } else {
      ++other_total;
      other_hidden += f.suppressed;
    }
  }
  say(out,
      "  rejections (>= %.3f): %zu faces rejected; their people's other photos taken for them: %lld of %lld; "
      "everybody else's: %lld of %lld (%.1f s)\n",
      double(thresholds.reject), reference_files.size(), static_cast<long long>(same_hidden),
      static_cast<long long>(same_total), static_cast<long long>(other_hidden),
      static_cast<long long>(other_total), s);
  Figures fig = figures(after, labels);
  say(out, "  grouped again with the rejections: precision %.4f recall %.4f people %zu\n", fig.precision(),
      fig.recall(), fig.people_found);
}

// --- the command line ----------------------------------------------------------------

struct Sweep {
  std::string name;
  std::vector<float> values;
};

float* threshold_named(recognition::GroupingThresholds& t, const std::string& name) {
  if (name == "identify") return &t.identify;
  if (name == "repeat") return &t.repeat;
  if (name == "reject") return &t.reject;
  if (name == "suggest") return &t.suggest;
  if (name == "merge") return &t.duplicate_merge;
  return nullptr;
}

Sweep parse_sweep(const std::string& arg) {
  auto eq = arg.find('='), c1 = arg.find(':', eq), c2 = arg.find(':', c1 + 1);
  if (eq == std::string::npos || c1 == std::string::npos || c2 == std::string::npos)
    die("a sweep is NAME=FROM:TO:STEP, not " + arg);
  Sweep s{arg.substr(0, eq), {}};
  double from = std::stod(arg.substr(eq + 1, c1 - eq - 1)), to = std::stod(arg.substr(c1 + 1, c2 - c1 - 1)),
         step = std::stod(arg.substr(c2 + 1));
  if (!(step > 0)) die("a sweep's step must be positive");
  for (int i = 0; from + i * step <= to + step / 1000; ++i)
    s.values.push_back(static_cast<float>(from + i * step));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  if (argc < 2)
    die("usage: grouping_bench FOLDER [--threads N] [--cache FILE] [--THRESHOLD X] [--sweep "
        "NAME=FROM:TO:STEP] "
        "[--half 1|2] [--pairs] [--rejections] [--details] [--linkage] [--suggestions]");
  const fs::path folder = fs::absolute(argv[1]);
  size_t threads = 2;
  std::optional<fs::path> cache_file;
  recognition::GroupingThresholds base;
  std::vector<Sweep> sweeps;
  bool pairs = false, rejections = false, details = false, linkage = false, suggestions = false;
  int half = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--threads")
      threads = std::max(1, std::stoi(value()));
    else if (a == "--cache")
      cache_file = fs::absolute(value());
    else if (a == "--sweep")
      sweeps.push_back(parse_sweep(value()));
    else if (a == "--pairs")
      pairs = true;
    else if (a == "--rejections")
      rejections = true;
    else if (a == "--details")
      details = true;
    else if (a == "--linkage")
      linkage = true;
    else if (a == "--suggestions")
      suggestions = true;
    else if (a == "--half") {
      half = std::stoi(value());
      if (half != 1 && half != 2) die("--half is 1 or 2");
    }
    else if (a.rfind("--", 0) == 0 && threshold_named(base, a.substr(2)))
      *threshold_named(base, a.substr(2)) = std::stof(value());
    else
      die("unknown argument " + a);
  }
  for (const auto& s : sweeps)
    if (!threshold_named(base, s.name)) die("no threshold named " + s.name);
  // Each engine on one thread: --threads says how many cores the run takes.
  cv::setNumThreads(1);
  vips_concurrency_set(1);

  const Labels labels = half ? half_of(read_labels(folder), half) : read_labels(folder);
  bench::RunDir run("kavro-grouping-bench");
  std::printf("%zu labelled photos of %zu people (%lld true pairs), %s\n", labels.person_of.size(),
              labels.people, static_cast<long long>(labels.true_pairs),
              recognition::face_model_version(640).c_str());

  // One scan; every run starts from a copy of its catalog.
  const fs::path scanned = run.path() / "scanned.sqlite";
  std::vector<std::string> paths;
  Program scan_program(run.path() / "scan");
  {
    auto t0 = Clock::now();
    scan_program.add_folder(folder);
    scan_program.scan();
    auto lock = scan_program.state->lock_catalog();
    auto st = lock.db().prepare("SELECT id,path FROM photos WHERE status='complete' ORDER BY path");
    std::vector<int64_t> others;  // photos of people outside the half
    for (;;) {
      auto row = st->step();
      if (!row.ok()) die(row.error());
      if (!*row) break;
      std::string path = st->text(1);
      if (half && !labels.person_of.count(fs::path(path).filename().string()))
        others.push_back(st->int64(0));
      else
        paths.push_back(std::move(path));
    }
    for (int64_t id : others) exec(lock.db(), "DELETE FROM photos WHERE id=" + std::to_string(id));
    exec(lock.db(), "VACUUM INTO '" + scanned.string() + "'");
    std::printf("scanned %zu photos in %.1f s\n", paths.size(), seconds_since(t0));
  }

  std::optional<SceneCache> cache;
  if (cache_file) {
    cache = load_cache(*cache_file);
    bool whole =
        cache && std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return cache->count(p); });
    if (!whole) {
      std::fprintf(stderr, "making the cache %s\n", cache_file->c_str());
      cache = build_cache(paths, threads);
      save_cache(*cache_file, *cache);
    }
  }

  std::vector<recognition::GroupingThresholds> points{base};
  for (const auto& s : sweeps) {
    std::vector<recognition::GroupingThresholds> more;
    for (const auto& p : points)
      for (float v : s.values) {
        auto q = p;
        *threshold_named(q, s.name) = v;
        more.push_back(q);
      }
    points = std::move(more);
  }

  // A replayed run needs one core: --threads of them run side by side.
  // A whole run takes the cores itself, so those run one after another.
  auto run_point = [&](size_t k) {
    const auto& t = points[k];
    std::string out;
    const fs::path data = run.path() / ("run-" + std::to_string(k));
    fs::create_directories(data);
    fs::copy_file(scanned, data / "catalog.sqlite");
    {
      Program p(data);
      indexing::PhotoAnalyzer analyzer = cache ? replay(*cache, t.repeat) : indexing::PhotoAnalyzer{};
      const size_t workers = cache ? 1 : threads;
      double s = p.index(workers, t, analyzer);
      auto faces = read_outcome(p, labels);
      Figures fig = figures(faces, labels);
      const double off =
          100.0 * (double(fig.people_found) - double(fig.people_labelled)) / double(fig.people_labelled);
      char people[32];
      std::snprintf(people, sizeof people, "%zu (%+.1f%%)", fig.people_found, off);
      say(out, "%-8.3f %-8.3f %-8.3f %-8.3f %-8.3f | %-9.4f %-9.4f %-11s %-6zu %-6zu %-6zu | %.1f s%s\n",
          double(t.identify), double(t.repeat), double(t.reject), double(t.suggest),
          double(t.duplicate_merge), fig.precision(), fig.recall(), people, fig.mixed_groups,
          fig.split_people, fig.without_person, s, cache ? " (replayed)" : "");
      say(out, "  %s\n", suggestion_figures(p, faces, t.suggest).c_str());
      if (suggestions)
        for (int f = 30; f <= 64; ++f)
          say(out, "    %s\n", suggestion_figures(p, faces, static_cast<float>(f) / 100.0f).c_str());
      {
        auto lock = p.state->lock_catalog();
        auto reprints = catalog::query_int(lock.db(), "SELECT COUNT(*) FROM photo_subjects WHERE reprint=1");
        if (!reprints.ok()) die(reprints.error());
        say(out, "  reprints: %lld faces dropped as repeats, %lld of them a labelled face\n",
            static_cast<long long>(reprints->value_or(0)),
            static_cast<long long>(
                std::count_if(faces.begin(), faces.end(), [](const auto& f) { return f.reprint; })));
      }
      if (details) print_details(out, faces);
      if (pairs) print_pairs(out, faces);
      if (linkage) print_linkage(out, faces, labels);
      if (rejections) measure_rejections(out, p, faces, labels, workers, t, analyzer);
    }
    std::error_code ignored;
    fs::remove_all(data, ignored);
    return out;
  };

  std::printf("%-8s %-8s %-8s %-8s %-8s | %-9s %-9s %-11s %-6s %-6s %-6s | %s\n", "identify", "repeat",
              "reject", "suggest", "merge", "precision", "recall", "people", "mixed", "split", "alone",
              "time");
  std::fflush(stdout);
  std::vector<std::optional<std::string>> reports(points.size());
  std::mutex mutex;
  std::condition_variable ready;
  size_t next = 0;
  std::vector<std::thread> runners;
  for (size_t w = 0; w < (cache ? threads : 1); ++w) {
    runners.emplace_back([&] {
      for (;;) {
        size_t k;
        {
          std::lock_guard lock(mutex);
          if (next == points.size()) return;
          k = next++;
        }
        std::string report = run_point(k);
        std::lock_guard lock(mutex);
        reports[k] = std::move(report);
        ready.notify_all();
      }
    });
  }
  for (size_t k = 0; k < points.size(); ++k) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return reports[k].has_value(); });
    std::fputs(reports[k]->c_str(), stdout);
    std::fflush(stdout);
  }
  for (auto& r : runners) r.join();
  return 0;
}
