// The whole face run as a user waits for it, on a catalog that already knows
// many people: the face index job over new photos, from their decode to the
// commit of their faces (crop files, identification against every person,
// the duplicate merge at the end and the removal of empty people), against
// the bare work of the same photos measured in the same process. Run by hand:
//
//   build/bench/face_run_bench from=PHOTOS [people=100] [samples=3] [named=10]
//                             [warm=1] [bare=1] [perf=FILE] [keep=FILE]
//   build/bench/face_run_bench make=OUT from=PORTRAITS [count=12] [first=0]
//
// The second form makes the inputs: `count` 4032 x 3024 JPEGs (quality 90)
// under OUT, each a 4 x 3 grid of portraits of PORTRAITS (a folder of face
// photos such as the labelled ones benchmarks are given) enlarged to
// 1008 x 1008: cell t of grid k (from 0) is portrait first + t * count + k in
// name order (around the end of the folder it starts again), so that a grid
// shows twelve people and the other photos of a person, next in name order,
// come in the next grids.
//
// The first form runs, in a fresh data folder: a catalog of `people` people
// (every `named`-th of them named, 0: none), each with `samples` faces in
// photos of a folder that is not on disk (three people a photo, embeddings
// unit vectors drawn around each person's own direction), as a library's
// earlier runs leave it; a face run with nothing to analyse (`warm`=1), as
// the end of the library's last run; then the JPEGs of PHOTOS in a second
// folder, and the measured face run over them. Pin it to the cores to compare
// on (taskset): the run takes its worker count from them.
//
// Printed: per photo, the process's processor time and the wall time of the
// run, the job thread's own processor time (the commits, identification and
// the merge), the end of the run after the last photo (the merge of
// duplicates), and digests of the people and faces before and after the run
// (two builds that differ only in speed give the same ones); with `bare`=1,
// the bare work of the same photos on this thread (OpenCV's imread, the
// shrink to 640, one detector pass and one recognizer pass per stored face,
// OpenCV on one thread) and the program's processor time a photo against it.
// The last line, `result ...`, holds the figures for a script. perf=FILE
// records the measured run alone with `perf record -g` into FILE; keep=FILE
// writes a copy of the catalog after the run to FILE.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "catalog/sql.h"
#include "core/state.h"
#include "indexing/job.h"
#include "indexing/state.h"
#include "recognition/engine.h"
#include "recognition/models.h"
#include "recognition/scene.h"
#include "run_dir.h"
#include "shell/headless.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kavro;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "face_run_bench: %s\n", what.c_str());
  std::exit(1);
}

std::map<std::string, std::string> arguments(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) die("arguments are name=value: " + a);
    out[a.substr(0, eq)] = a.substr(eq + 1);
  }
  return out;
}

std::vector<fs::path> jpegs(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    auto ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) out.push_back(e.path());
  }
  if (ec) die("reading " + folder.string() + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// make=OUT: the grids of portraits.
int make_grids(const std::map<std::string, std::string>& args) {
  const fs::path out = args.at("make");
  if (!args.count("from")) die("make= needs from=PORTRAITS");
  const auto portraits = jpegs(args.at("from"));
  if (portraits.empty()) die("no JPEG in " + args.at("from"));
  const size_t count = args.count("count") ? std::stoul(args.at("count")) : 12;
  const size_t first = args.count("first") ? std::stoul(args.at("first")) : 0;
  constexpr int kCols = 4, kRows = 3, kCell = 1008;
  fs::create_directories(out);
  for (size_t k = 0; k < count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "grid-%05zu.jpg", k + 1);
    const fs::path to = out / name;
    if (fs::exists(to)) continue;
    std::vector<VipsImage*> held, cells;
    for (int t = 0; t < kCols * kRows; ++t) {
      const fs::path& p = portraits[(first + size_t(t) * count + k) % portraits.size()];
      VipsImage* in = vips_image_new_from_file(p.c_str(), nullptr);
      if (!in) die("loading " + p.string() + ": " + vips_error_buffer());
      held.push_back(in);
      VipsImage* cell = nullptr;
      if (vips_resize(in, &cell, double(kCell) / in->Xsize, "vscale", double(kCell) / in->Ysize, nullptr))
        die("resize");
      held.push_back(cell);
      VipsImage* exact = nullptr;
      if (vips_gravity(cell, &exact, VIPS_COMPASS_DIRECTION_NORTH_WEST, kCell, kCell, "extend", VIPS_EXTEND_COPY,
                       nullptr))
        die("gravity");
      held.push_back(exact);
      cells.push_back(exact);
    }
    VipsImage* grid = nullptr;
    if (vips_arrayjoin(cells.data(), &grid, int(cells.size()), "across", kCols, nullptr)) die("arrayjoin");
    held.push_back(grid);
    const fs::path part = out / (std::string(name) + ".part");
    if (vips_jpegsave(grid, part.c_str(), "Q", 90, nullptr)) die(std::string("jpegsave: ") + vips_error_buffer());
    fs::rename(part, to);
    for (VipsImage* i : held) g_object_unref(i);
  }
  std::printf("%zu grids of %d x %d portraits in %s\n", count, kCols, kRows, out.c_str());
  return 0;
}

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void ok(const Status& st, const std::string& what) {
  if (!st.ok()) die(what + ": " + st.error());
}

// A unit vector of `n` values around `centre` (none: drawn at random), `keep`
// of its square length from the centre.
std::vector<float> unit_around(std::mt19937_64& random, const std::vector<float>* centre, double keep) {
  std::normal_distribution<double> normal;
  std::vector<double> v(recognition::kEmbeddingSize);
  double norm = 0;
  for (auto& x : v) x = normal(random), norm += x * x;
  const double a = centre ? std::sqrt(keep) : 0.0, b = centre ? std::sqrt(1 - keep) : 1.0;
  double total = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = b * v[i] / std::sqrt(norm) + (centre ? a * (*centre)[i] : 0.0);
    total += v[i] * v[i];
  }
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = float(v[i] / std::sqrt(total));
  return out;
}

// The catalog as earlier runs leave it: `people` people with `samples` faces
// each, three people a photo.
void make_catalog(catalog::Database& db, size_t people, size_t samples, size_t named) {
  const std::string version = indexing::active_model_version(db).value();
  catalog::Transaction tx(db, catalog::Transaction::Mode::Immediate);
  ok(tx.began(), "begin");
  ok(db.exec("INSERT INTO folders(path,availability,created_at) VALUES('/kavro-bench-catalog','available','t')"),
     "folder");
  const int64_t folder = db.last_insert_rowid();
  const size_t photos = std::max<size_t>(1, (people * samples + 2) / 3);
  std::vector<int64_t> photo_ids;
  {
    auto st = db.prepare("INSERT INTO photos(folder_id,path,file_name,status,face_status,face_model_version,"
                         "created_at,updated_at) VALUES(?1,?2,?3,'complete','complete',?4,'t','t')")
                  .value();
    for (size_t i = 0; i < photos; ++i) {
      const std::string file = "IMG_" + std::to_string(100000 + i) + ".jpg";
      st.bind(1, folder).bind(2, "/kavro-bench-catalog/" + file).bind(3, file).bind(4, version);
      ok(st.run(), "photo");
      photo_ids.push_back(db.last_insert_rowid());
    }
  }
  std::mt19937_64 random(20251);
  // Faces of the same library share a little of their direction (different
  // people's faces are 0.08 alike on average, as real ones are).
  const auto common = unit_around(random, nullptr, 0);
  auto person_st = db.prepare("INSERT INTO people(name,created_at,updated_at) VALUES(?1,'t','t')").value();
  auto face_st = db.prepare("INSERT INTO faces(photo_id,box_x,box_y,box_width,box_height,embedding,model_version,"
                            "person_id,confidence,created_at) VALUES(?1,?2,?3,0.2,0.2,?4,?5,?6,?7,'t')")
                     .value();
  auto cover_st = db.prepare("UPDATE people SET representative_face_id=?2 WHERE id=?1").value();
  for (size_t p = 0; p < people; ++p) {
    std::optional<std::string> name;
    if (named && p % named == named - 1) name = "Person " + std::to_string(p + 1);
    person_st.bind(1, name);
    ok(person_st.run(), "person");
    const int64_t person = db.last_insert_rowid();
    const auto own = unit_around(random, &common, 0.08);
    int64_t first_face = 0;
    for (size_t j = 0; j < samples; ++j) {
      const auto e = unit_around(random, &own, 0.7);
      const auto blob = recognition::encode_embedding(e);
      const size_t photo = (j * people + p) / 3 % photos;
      face_st.bind(1, photo_ids[photo]).bind(2, 0.05 + 0.3 * double(p % 3)).bind(3, 0.1);
      face_st.bind_blob(4, blob.data(), blob.size());
      face_st.bind(5, version).bind(6, person).bind(7, 0.8 + 0.01 * double((p + j) % 10));
      ok(face_st.run(), "face");
      if (j == 0) first_face = db.last_insert_rowid();
    }
    if (first_face) {
      cover_st.bind(1, person).bind(2, first_face);
      ok(cover_st.run(), "cover");
    }
  }
  ok(tx.commit(), "commit");
}

void add_photos(catalog::Database& db, const fs::path& folder, const std::vector<fs::path>& files) {
  catalog::Transaction tx(db, catalog::Transaction::Mode::Immediate);
  ok(tx.began(), "begin");
  auto f = db.prepare("INSERT INTO folders(path,availability,created_at) VALUES(?1,'available','t')").value();
  f.bind(1, folder.string());
  ok(f.run(), "folder");
  const int64_t id = db.last_insert_rowid();
  auto st = db.prepare("INSERT INTO photos(folder_id,path,file_name,status,created_at,updated_at) "
                       "VALUES(?1,?2,?3,'complete','t','t')")
                .value();
  for (const auto& p : files) {
    st.bind(1, id).bind(2, p.string()).bind(3, p.filename().string());
    ok(st.run(), "photo");
  }
  ok(tx.commit(), "commit");
}

struct Digest {
  uint64_t people = 1469598103934665603ull, faces = 1469598103934665603ull;
  int64_t people_count = 0, face_count = 0, candidates = 0;
};

// Who is who: every person (id, name, cover face and its kind) and every face
// (id, photo, person, box, embedding, confidence, flags, how it was placed).
// Times and crop file names are left out (they differ from run to run).
Digest digest(catalog::Database& db) {
  Digest d;
  auto mix = [](uint64_t& h, const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
  };
  auto text = [&](uint64_t& h, catalog::Stmt& st, int col) {
    std::string s = st.is_null(col) ? std::string("\x01null") : st.text(col);
    mix(h, s.data(), s.size() + 1);
  };
  auto st = db.prepare("SELECT id,name,representative_face_id,representative_source FROM people ORDER BY id").value();
  while (st.step().value()) {
    for (int c = 0; c < 4; ++c) text(d.people, st, c);
    ++d.people_count;
  }
  auto f = db.prepare("SELECT f.id,p.file_name,f.person_id,f.box_x,f.box_y,f.box_width,f.box_height,f.embedding,"
                      "f.confidence,f.ignored,f.rejected,f.assignment_source,f.model_version FROM faces f "
                      "JOIN photos p ON p.id=f.photo_id ORDER BY f.id")
               .value();
  while (f.step().value()) {
    for (int c = 0; c < 13; ++c) {
      if (c == 7) {
        auto b = f.blob(c);
        mix(d.faces, b.data(), b.size());
      } else {
        text(d.faces, f, c);
      }
    }
    ++d.face_count;
  }
  d.candidates = catalog::query_int(db,
                                    "SELECT COUNT(*) FROM people WHERE name IS NULL AND "
                                    "representative_source='automatic'")
                     .value()
                     .value_or(0);
  return d;
}

cv::dnn::Net bare_net(std::span<const uint8_t> bytes) {
  auto net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

// The bare work of one photo with `faces` stored faces, on this thread.
void bare_photo(const fs::path& path, size_t faces, cv::dnn::Net& detector, cv::dnn::Net& recognizer,
                const std::vector<cv::String>& names, const cv::Mat& crop) {
  cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) die("imread " + path.string());
  const double scale = std::min(640.0 / std::max(bgr.cols, bgr.rows), 1.0);
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(std::max(1, int(std::lround(bgr.cols * scale))),
                                  std::max(1, int(std::lround(bgr.rows * scale)))),
             0, 0, cv::INTER_AREA);
  cv::Mat padded(640, 640, CV_8UC3, cv::Scalar::all(0));
  small.copyTo(padded(cv::Rect(0, 0, small.cols, small.rows)));
  cv::Mat blob = cv::dnn::blobFromImage(padded);
  std::vector<cv::Mat> outs;
  detector.setInput(blob);
  detector.forward(outs, names);
  for (size_t i = 0; i < faces; ++i) {
    recognizer.setInput(crop);
    cv::Mat e = recognizer.forward();
    if (e.empty()) die("recognizer");
  }
}

// `perf record -g -p <this process>` into `file` until stop() (none when it
// cannot start).
class Profile {
 public:
  explicit Profile(const std::string& file) {
    if (file.empty()) return;
    const std::string self = std::to_string(getpid());
    std::vector<std::string> args = {"perf", "record", "--call-graph", "dwarf,16384", "-F", "250", "-o", file, "-p", self};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "perf", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    if (pid_) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // for it to attach
  }
  void stop() {
    if (!pid_) return;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  ~Profile() { stop(); }

 private:
  pid_t pid_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const auto args = arguments(argc, argv);
  if (args.count("make")) return make_grids(args);
  if (!args.count("from")) die("usage: face_run_bench from=PHOTOS [people=100] ... | make=OUT from=PORTRAITS");
  const fs::path from = fs::absolute(args.at("from"));
  const auto files = jpegs(from);
  if (files.empty()) die("no JPEG in " + from.string());
  auto number = [&](const char* key, size_t fallback) {
    return args.count(key) ? size_t(std::stoul(args.at(key))) : fallback;
  };
  const size_t people = number("people", 100), samples = number("samples", 3), named = number("named", 10);
  const bool warm = number("warm", 1) != 0, bare = number("bare", 1) != 0;

  bench::RunDir dir("kavro-face-run");
  const fs::path data = dir.path() / "data";
  shell::HeadlessShell shell(data);
  ok(app::setup(shell.handle()), "setup");
  auto state = shell.handle().state<core::AppState>();
  {
    auto lock = state->lock_catalog();
    make_catalog(lock.db(), people, samples, named);
  }
  // Recorded events would grow with the run and count as the program's.
  std::mutex mutex;
  double last_commit_wall = 0, last_commit_cpu = 0;
  const auto t_origin = Clock::now();
  shell.events().set_hook([&](std::string_view name, const nlohmann::json& payload) {
    if (name == indexing::kFaceIndexProgressEvent && payload.value("status", "") == "indexing") {
      std::lock_guard lock(mutex);
      last_commit_wall = std::chrono::duration<double>(Clock::now() - t_origin).count();
      last_commit_cpu = thread_cpu_s();
    }
    shell.events().clear();
  });
  auto run = [&] {
    indexing::run_face_index_job(shell.handle(), state->catalog_connection, state->faces_dir, state->cancel,
                                 state->edit_generation);
  };
  double warm_s = 0;
  if (warm) {
    const auto t0 = Clock::now();
    run();
    warm_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  Digest before;
  {
    auto lock = state->lock_catalog();
    before = digest(lock.db());
    add_photos(lock.db(), from, files);
  }

  Profile profile(args.count("perf") ? args.at("perf") : "");
  const double cpu0 = process_cpu_s(), thread0 = thread_cpu_s();
  const auto t0 = Clock::now();
  const double wall0 = std::chrono::duration<double>(t0 - t_origin).count();
  run();
  const double wall = std::chrono::duration<double>(Clock::now() - t_origin).count() - wall0;
  const double cpu = process_cpu_s() - cpu0, thread = thread_cpu_s() - thread0;
  profile.stop();
  const double end_wall = wall0 + wall - last_commit_wall, end_cpu = thread0 + thread - last_commit_cpu;

  Digest after;
  std::string status;
  std::map<std::string, size_t> stored;  // faces stored a photo, by file name
  {
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    after = digest(db);
    auto st = db.prepare("SELECT status,error FROM face_index_state WHERE id=1").value();
    if (st.step().value()) status = st.text(0) + (st.is_null(1) ? "" : ": " + st.text(1));
    auto f = db.prepare("SELECT p.file_name,COUNT(f.id) FROM photos p LEFT JOIN faces f ON f.photo_id=p.id "
                        "WHERE p.folder_id=(SELECT MAX(id) FROM folders) GROUP BY p.id")
                 .value();
    while (f.step().value()) stored[f.text(0)] = size_t(f.int64(1));
  }
  if (args.count("keep")) {
    // A copy of the catalog after the run, to look into.
    auto lock = state->lock_catalog();
    ok(lock.db().exec("VACUUM INTO '" + args.at("keep") + "'"), "keep");
  }
  size_t new_faces = 0;
  for (const auto& [name, n] : stored) new_faces += n;
  const double n = double(files.size());
  std::printf("face run over %zu photos of %s (%zu faces stored) on a catalog of %zu people with %zu samples each "
              "(every %zu-th named), %zu face workers; run %s\n",
              files.size(), from.c_str(), new_faces, people, samples, named, indexing::worker_count(),
              status.c_str());
  if (warm) std::printf("  the run before, with nothing to analyse: %.2f s\n", warm_s);
  std::printf("  people before %lld (%lld unnamed), after %lld; faces before %lld, after %lld\n",
              (long long)before.people_count, (long long)before.candidates, (long long)after.people_count,
              (long long)before.face_count, (long long)after.face_count);
  std::printf("  digests before: people %016llx faces %016llx; after: people %016llx faces %016llx\n",
              (unsigned long long)before.people, (unsigned long long)before.faces,
              (unsigned long long)after.people, (unsigned long long)after.faces);
  std::printf("  processor time %.1f ms a photo, wall %.1f ms a photo; the job thread's own %.1f ms a photo\n",
              1000 * cpu / n, 1000 * wall / n, 1000 * thread / n);
  std::printf("  after the last photo (merge of duplicates, empty people, the state): wall %.1f ms, job thread %.1f ms\n",
              1000 * end_wall, 1000 * end_cpu);

  double bare_s = 0;
  if (bare) {
    const int threads_before = cv::getNumThreads();
    cv::setNumThreads(1);
    cv::dnn::Net detector = bare_net(recognition::embedded_detector());
    cv::dnn::Net recognizer = bare_net(recognition::embedded_recognizer());
    std::vector<cv::String> names(recognition::kDetectorOutputs.begin(), recognition::kDetectorOutputs.end());
    int shape[] = {1, 3, 112, 112};
    cv::Mat crop(4, shape, CV_32F);
    cv::randu(crop, -1.0f, 1.0f);
    bare_photo(files[0], 1, detector, recognizer, names, crop);  // warm the networks up as the engine's are
    // The fastest of three rounds: the machine is shared, and what others do
    // only ever adds.
    bare_s = 1e30;
    for (int round = 0; round < 3; ++round) {
      const double c0 = thread_cpu_s();
      for (const auto& p : files) bare_photo(p, stored[p.filename().string()], detector, recognizer, names, crop);
      bare_s = std::min(bare_s, thread_cpu_s() - c0);
    }
    cv::setNumThreads(threads_before);
    std::printf("  bare work on one thread: %.1f ms a photo; the program's processor time against it: %.3f\n",
                1000 * bare_s / n, cpu / bare_s);
  }
  std::printf("result people=%zu photos=%zu faces=%zu cpu_ms=%.1f wall_ms=%.1f job_ms=%.1f end_ms=%.1f "
              "end_job_ms=%.1f bare_ms=%.1f ratio=%.4f digest=%016llx%016llx\n",
              people, files.size(), new_faces, 1000 * cpu / n, 1000 * wall / n, 1000 * thread / n,
              1000 * end_wall, 1000 * end_cpu, bare ? 1000 * bare_s / n : 0.0, bare ? cpu / bare_s : 0.0,
              (unsigned long long)after.people, (unsigned long long)after.faces);
  return 0;
}
