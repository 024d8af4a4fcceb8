/*
 * Runs the description pass against a real catalog in a temporary folder and checks the rows,
 * progress reports and catalog revision it leaves behind. Most tests go through the fixture's
 * run(), which passes run_pass a factory for fake embedders; these take their answers from a
 * Script that outlives each of them, so a restart after a crash carries on where the last one
 * broke off. The later tests use the real helper client and small Python programs to exercise the
 * pipe protocol, time limits and cancellation. The fixture's database helpers take the catalog
 * lock themselves, so they are called only where the test does not hold it. The last part covers
 * the binary16 storage form by itself.
 */
#include "describe/pass.h"

#include "describe/helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/open.h"
#include "support/catalog_file.h"
#include "support/describe_models.h"
#include "catalog/revision.h"
#include "support/catalog_fixture.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace kavro::describe {
namespace {

namespace fs = std::filesystem;

// k must be below kVectorSize. Both 0 and 1 are exact in binary16, so a stored vector can be
// compared with == after decoding.
std::vector<float> unit(size_t k) {
  std::vector<float> v(kVectorSize, 0.0f);
  v[k] = 1.0f;
  return v;
}

// A stand-in for the helper program: answers from a script (a vector when the
// script runs out) and remembers what it was sent.
struct Script {
  // One answer is used per image request, not per photo: a photo that cannot be decoded sends no
  // request and uses none.
  std::deque<HelperAnswer> answers;
  // Grows by one with each request and is not reset between runs, so its length doubles as the
  // running call number.
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  int starts = 0;
  // Gets the 1-based call number, after the size is recorded and before the answer is chosen, so a
  // test can change the catalog or the cancel flag in the middle of a request.
  std::function<void(size_t call)> on_image;
};

// Holds the Script by reference, so the embedder created after a Broken answer continues with the
// next scripted answer instead of starting over.
class FakeEmbedder : public Embedder {
 public:
  explicit FakeEmbedder(Script& s) : s_(s) {}
  HelperAnswer image(const imaging::RgbImage& img) override {
    // Tightly packed RGB is expected, three bytes per pixel: a 16 x 12 image has 576 bytes.
    EXPECT_EQ(img.pixels.size(), size_t(img.width) * img.height * 3);
    s_.sizes.emplace_back(img.width, img.height);
    if (s_.on_image) s_.on_image(s_.sizes.size());
    // The size is already recorded here, so the first request gets unit(1), not unit(0). The
    // modulo keeps the index in range after many calls.
    if (s_.answers.empty()) return Vector{unit(s_.sizes.size() % kVectorSize)};
    // Moved out before pop_front, which destroys the element.
    HelperAnswer a = std::move(s_.answers.front());
    s_.answers.pop_front();
    return a;
  }

 private:
  Script& s_;
};

// Gives each test a fresh catalog with library folder 1, a data folder holding the model files,
// and one readable 16 x 12 image that many photos share as their preview.
class DescribePass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::open_catalog(temp_ / "catalog.sqlite", temp_ / "backups");
    ASSERT_TRUE(db.ok()) << db.error();
    conn_ = std::make_unique<core::CatalogConnection>(std::move(*db));
    exec("INSERT INTO folders(id,path,created_at) VALUES(1,'" + (temp_ / "lib").string() + "','t')");
    testing::place_model_files(DescribeModel::create(temp_ / "data"));
    small_ = temp_ / "lib" / "small.jpg";
    testing::save_image(testing::pattern_image(16, 12, 3).get(), small_);
  }

  // Takes the catalog lock for the one call. A failed ASSERT here returns only from this helper;
  // the calling test goes on.
  void exec(const std::string& sql) {
    auto lock = conn_->lock_catalog();
    auto st = lock.db().exec(sql);
    ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto lock = conn_->lock_catalog();
    return testing::rows(lock.db(), sql);
  }
  int64_t revision() {
    auto lock = conn_->lock_catalog();
    return *catalog::catalog_revision(lock.db());
  }

  // A complete photo of the library folder; `preview` becomes thumbnail_path.
  int64_t add_photo(const fs::path& path, std::optional<fs::path> preview = std::nullopt, int64_t size = 10) {
    auto lock = conn_->lock_catalog();
    // The size and 'm1' are plain row values, not read from the file. Tests make a photo pending
    // again by updating the row, and the path need not exist when a preview is given.
    auto st = lock.db().prepare(
        "INSERT INTO photos(folder_id,path,file_name,status,size_bytes,modified_at,thumbnail_path,created_at,"
        "updated_at) VALUES(1,?1,'f','complete',?2,'m1',?3,'t','t')");
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(st.ok());
    st->bind(1, path.string()).bind(2, size);
    if (preview) st->bind(3, preview->string());
    else st->bind(3, nullptr);
    EXPECT_TRUE(st->run().ok());
    // The rowid belongs to the connection's latest insert, so it is read under the same lock as
    // the insert.
    return lock.db().last_insert_rowid();
  }

  // Runs one pass with fakes fed by the script. It clears progress_ but not revisions_, so a test
  // that indexes revisions_ has to clear it first.
  Status run(Script& script, DescribeModel* model = nullptr) {
    DescribeModel fallback = DescribeModel::create(temp_ / "data");
    progress_.clear();
    return run_pass(
        *conn_, model ? *model : fallback, cancel_,
        [this](int64_t c, int64_t f, int64_t t) {
          progress_.push_back({c, f, t});
          // revision() takes the catalog lock, so this callback relies on the pass reporting
          // progress without holding it.
          revisions_.push_back(revision());
        },
        [&script](const ModelPaths& paths) -> Result<std::unique_ptr<Embedder>> {
          EXPECT_EQ(paths.text_model.filename(), "embeddinggemma-2-Q8_0.gguf");
          EXPECT_EQ(paths.projector.filename(), "embeddinggemma-2-vision-Q8_0.gguf");
          // Counts factory calls, which include restarts after a crash.
          ++script.starts;
          return std::unique_ptr<Embedder>(std::make_unique<FakeEmbedder>(script));
        });
  }

  // Declared first so that it is destroyed last, after conn_ has closed the database inside it.
  testing::TempDir temp_;
  std::unique_ptr<core::CatalogConnection> conn_;
  std::atomic<bool> cancel_{false};
  fs::path small_;
  // One {finished, failed, total} entry per report. Failures count as finished too: {2, 1, 3}
  // means two of three photos done, one of them failed.
  std::vector<std::vector<int64_t>> progress_;
  // The revision seen at each report. Index 0 is the opening report, so index n is the state after
  // n outcomes.
  std::vector<int64_t> revisions_;
};

TEST_F(DescribePass, NothingPendingEndsAtOnceWithoutProgress) {
  Script script;
  ASSERT_TRUE(run(script).ok());
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(script.starts, 0);
}

TEST_F(DescribePass, StoresVectorsAndFailuresAndRetriesOnlyChangedFiles) {
  int64_t a = add_photo(small_);
  fs::path corrupt = temp_ / "lib" / "corrupt.jpg";
  testing::write_file(corrupt, "not a jpeg at all");
  int64_t b = add_photo(corrupt);
  int64_t gone = add_photo(temp_ / "lib" / "missing.jpg");
  int64_t orphan = add_photo(small_.parent_path() / "orphan.jpg");
  // Folder 99 does not exist, so foreign key checks are switched off for this one update. It
  // leaves a photo outside any library folder.
  exec("PRAGMA foreign_keys=OFF; UPDATE photos SET folder_id=99 WHERE id=" + std::to_string(orphan) +
       "; PRAGMA foreign_keys=ON;");

  Script script;
  int64_t before = revision();
  ASSERT_TRUE(run(script).ok());
  // The total is 3 because the orphan is not listed. The good photo gives {1, 0, 3}, the corrupt
  // one {2, 1, 3} and the missing one {3, 2, 3}: it counts as failed although it gets no row.
  EXPECT_EQ(progress_, (std::vector<std::vector<int64_t>>{{0, 0, 3}, {1, 0, 3}, {2, 1, 3}, {3, 2, 3}}));
  EXPECT_EQ(revision(), before + 1);
  auto r = rows("SELECT photo_id,model_version,size_bytes,modified_at,length(vector),failure_reason IS NULL "
                "FROM photo_descriptions ORDER BY photo_id");
  ASSERT_EQ(r.size(), 2u);  // the missing file stays pending; the orphan is never listed
  // 1536 bytes are 768 values of two bytes each.
  EXPECT_EQ(r[0], (std::vector<std::string>{std::to_string(a), kModelVersion, "10", "m1", "1536", "1"}));
  EXPECT_EQ(r[1][0], std::to_string(b));
  EXPECT_EQ(r[1][4], "NULL");
  auto reason = rows("SELECT failure_reason FROM photo_descriptions WHERE photo_id=" + std::to_string(b));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(reason[0][0].rfind("Could not decode image", 0), 0u) << reason[0][0];

  // The stored vector reads back.
  {
    // The lock lives in this inner block so that it is released before the next run, which needs
    // it.
    auto lock = conn_->lock_catalog();
    auto st = lock.db().prepare("SELECT vector FROM photo_descriptions WHERE photo_id=?1");
    st->bind(1, a);
    ASSERT_TRUE(*st->step());
    auto v = decode_vector(st->blob(0));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, unit(1));
  }

  // Only the missing photo is listed again, until the failed one changes.
  ASSERT_TRUE(run(script).ok());
  EXPECT_EQ(progress_.front(), (std::vector<int64_t>{0, 0, 1}));
  // A failure row counts as up to date while size and time match. Changing the size makes it
  // stale, so the next pass lists two photos: this one and the missing one.
  exec("UPDATE photos SET size_bytes=11 WHERE id=" + std::to_string(b));
  ASSERT_TRUE(run(script).ok());
  EXPECT_EQ(progress_.front(), (std::vector<int64_t>{0, 0, 2}));
  // The new size shows that the retry replaced the old row.
  EXPECT_EQ(rows("SELECT size_bytes FROM photo_descriptions WHERE photo_id=" + std::to_string(b))[0][0], "11");
  // The helper never started for photos that could not be read.
  EXPECT_EQ(script.sizes.size(), 1u);
  (void)gone;
}

// All four photos share a readable preview, so each one reaches the embedder. The catalog then
// changes during the first request, when the pass has already made its list.
TEST_F(DescribePass, PhotosChangedDuringThePassKeepWhatWasListed) {
  int64_t removed = add_photo(temp_ / "lib" / "r.jpg", small_);
  int64_t relinked = add_photo(temp_ / "lib" / "l.jpg", small_);
  int64_t rescanned = add_photo(temp_ / "lib" / "s.jpg", small_);
  int64_t kept = add_photo(temp_ / "lib" / "k.jpg", small_);
  Script script;
  script.on_image = [&](size_t call) {
    // Call numbers run on into the second pass, so the changes are made once only.
    if (call != 1) return;
    exec("DELETE FROM photos WHERE id=" + std::to_string(removed));
    exec("UPDATE photos SET path='/elsewhere/l.jpg' WHERE id=" + std::to_string(relinked));
    exec("UPDATE photos SET size_bytes=99 WHERE id=" + std::to_string(rescanned));
  };
  ASSERT_TRUE(run(script).ok());
  // The removed photo and the one with a new path get no row, since saving requires the listed
  // path. The rescanned photo's row carries the listed size 10, not the current 99, which is what
  // marks it as stale.
  EXPECT_EQ(rows("SELECT photo_id,size_bytes FROM photo_descriptions ORDER BY photo_id"),
            (std::vector<std::vector<std::string>>{{std::to_string(rescanned), "10"}, {std::to_string(kept), "10"}}));
  // The rescanned photo is pending again, and the relinked one still is.
  ASSERT_TRUE(run(script).ok());
  EXPECT_EQ(progress_.front(), (std::vector<int64_t>{0, 0, 2}));
}

TEST_F(DescribePass, ImagesSentArePreviewsOrFittedOriginals) {
  fs::path big = temp_ / "lib" / "big.jpg";
  fs::path mid = temp_ / "lib" / "mid.png";
  fs::path preview = temp_ / "previews" / "p.jpg";
  testing::save_image(testing::pattern_image(4000, 3000, 3).get(), big);
  testing::save_image(testing::pattern_image(800, 600, 4).get(), mid);
  testing::save_image(testing::pattern_image(300, 200, 3).get(), preview);
  add_photo(big);
  add_photo(mid);
  add_photo(temp_ / "lib" / "elsewhere.jpg", preview);  // the preview, as it is
  fs::copy_file(mid, temp_ / "lib" / "mid2.png");
  add_photo(temp_ / "lib" / "mid2.png", temp_ / "previews" / "gone.jpg");  // an unreadable preview falls back
  Script script;
  ASSERT_TRUE(run(script).ok());
  using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;
  // The 4000 x 3000 original is scaled by 1024/4000 to 1024 x 768. The 800 x 600 one is not
  // enlarged, the preview goes out at its own size, and the photo with a missing preview sends its
  // original.
  EXPECT_EQ(script.sizes, (Sizes{{1024, 768}, {800, 600}, {300, 200}, {800, 600}}));
  EXPECT_EQ(script.starts, 1);
}

TEST_F(DescribePass, AnswersBecomeRowsAndThirdCrashInARowEndsThePass) {
  fs::path corrupt = temp_ / "lib" / "corrupt.jpg";
  testing::write_file(corrupt, "garbage");
  std::vector<int64_t> ids;
  // Index 6 is photo 7, the one that cannot be decoded. The tenth photo is there to show that the
  // pass ends before reaching it.
  for (int i = 0; i < 10; ++i)
    ids.push_back(i == 6 ? add_photo(corrupt) : add_photo(temp_ / "lib" / ("p" + std::to_string(i)), small_));
  Script script;
  // Only a usable vector resets the crash count; model errors, wrong-sized vectors and undecodable
  // files leave it alone. Over photos 1 to 9 it reads 1, 2, 0, 1, 1, 1, 1, 2, 3.
  script.answers = {Broken{"it quit"},                 // 1: first crash
                    Broken{"it quit"},                 // 2: second
                    Vector{unit(3)},                   // 3: back to 0
                    Broken{"it quit"},                 // 4: first again
                    ModelError{"the vision encoder failed"},  // 5: no change
                    Vector{std::vector<float>(512, 0.0f)},    // 6: no change
                    // 7 cannot be decoded: no request
                    Broken{"it did not answer within 60 s", true},  // 8: second, no row
                    Broken{"it quit"}};                // 9: third: the pass ends
  int64_t before = revision();
  auto st = run(script);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The description model keeps stopping. Try again later.");
  constexpr const char* stopped = "The description model stopped while reading this photo.";
  auto r = rows("SELECT photo_id, COALESCE(failure_reason,'vector') FROM photo_descriptions ORDER BY photo_id");
  // Photos 1 to 7 have rows. Photo 8 timed out, the crash on photo 9 ended the pass without a row,
  // and photo 10 was never tried.
  ASSERT_EQ(r.size(), 7u);
  std::vector<std::string> reasons;
  for (auto& row : r) reasons.push_back(row[1]);
  EXPECT_EQ(reasons[0], stopped);
  EXPECT_EQ(reasons[1], stopped);
  EXPECT_EQ(reasons[2], "vector");
  EXPECT_EQ(reasons[3], stopped);
  EXPECT_EQ(reasons[4], "the vision encoder failed");
  // The answer held 512 values instead of 768, so a reason is stored in place of the vector.
  EXPECT_EQ(reasons[5], "The description model gave an unexpected answer.");
  EXPECT_EQ(reasons[6].rfind("Could not", 0), 0u);
  // Photo 8 timed out: no row, it stays pending.
  EXPECT_EQ(r[6][0], std::to_string(ids[6]));
  // A fresh helper after every crash: photos 1, 2, 3, 5 and 9.
  EXPECT_EQ(script.starts, 5);
  // The revision also moves when the pass ends in an error, because rows were written.
  EXPECT_EQ(revision(), before + 1);  // the final bump
  // The crash that ends the pass is not reported, so the last report covers eight photos. Seven
  // failed, counting the timeout that left no row; only photo 3 gave a vector.
  EXPECT_EQ(progress_.back(), (std::vector<int64_t>{8, 7, 10}));
}

TEST_F(DescribePass, RevisionIsBumpedEvery200OutcomesAndOnceAtTheEnd) {
  // 450 leaves 50 outcomes for a final bump, three in all. 400 ends exactly on a multiple of 200,
  // so there is no extra bump and the total is two.
  for (int total : {450, 400}) {
    SCOPED_TRACE(total);
    exec("DELETE FROM photo_descriptions; DELETE FROM photos");
    for (int i = 0; i < total; ++i) add_photo(temp_ / "lib" / ("n" + std::to_string(i)), small_);
    Script script;
    revisions_.clear();
    int64_t r0 = revision();
    ASSERT_TRUE(run(script).ok());
    ASSERT_EQ(revisions_.size(), size_t(total) + 1);
    EXPECT_EQ(revisions_[199], r0);
    // The bump comes before the report of the 200th outcome, so that report already sees the new
    // revision.
    EXPECT_EQ(revisions_[200], r0 + 1);
    EXPECT_EQ(revisions_[399], r0 + 1);
    EXPECT_EQ(revisions_[400], r0 + 2);
    EXPECT_EQ(revision(), total == 450 ? r0 + 3 : r0 + 2);
  }
}

TEST_F(DescribePass, StopsBeforeTheNextPhotoWhenCancelled) {
  for (int i = 0; i < 3; ++i) add_photo(temp_ / "lib" / ("c" + std::to_string(i)), small_);
  Script script;
  // The fake ignores the flag and still answers. That answer is saved, and the stop takes effect
  // before the second photo, hence one row and one bump.
  script.on_image = [this](size_t) { cancel_.store(true); };
  int64_t before = revision();
  auto st = run(script);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Stopped by user. Resume to continue.");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photo_descriptions")[0][0], "1");
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(DescribePass, HelperNeedsTheModelFiles) {
  add_photo(small_);
  Script script;
  DescribeModel absent = DescribeModel::create(temp_ / "elsewhere");
  auto st = run(script, &absent);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Download search by description first.");
  // The model files are checked before the factory is called.
  EXPECT_EQ(script.starts, 0);

  // No helper program in the folder it is looked for in.
  DescribeModel model = DescribeModel::create(temp_ / "data");
  std::atomic<bool> cancel{false};
  // The factory's error must reach the caller unchanged and must not be recorded as a failure of
  // the photo.
  auto from_empty_folder = [&](const ModelPaths& paths) -> Result<std::unique_ptr<Embedder>> {
    KAVRO_ASSIGN_OR_RETURN(auto program, helper_program_in(temp_.path()));
    KAVRO_ASSIGN_OR_RETURN(auto helper, Helper::start(program, paths.text_model, paths.projector));
    return std::unique_ptr<Embedder>(std::move(helper));
  };
  st = run_pass(*conn_, model, cancel, [](int64_t, int64_t, int64_t) {}, from_empty_folder);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The search-by-description helper is missing from this copy of Kavro. Reinstall Kavro.");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photo_descriptions")[0][0], "0");
  EXPECT_FALSE(helper_program_in("").ok());
}

// The pass through the real client, with a stand-in helper program that
// answers each image with its width in every value, or quits on the first.
TEST_F(DescribePass, RunsThroughAHelperProgram) {
  add_photo(small_);
  add_photo(temp_ / "lib" / "b.jpg", small_);
  add_photo(temp_ / "lib" / "c.jpg", small_);
  // `loop` is pasted into the Python for loop, so it has to be indented by four spaces. It runs
  // after the request line and all pixels have been read.
  auto helper_at = [this](const std::string& name, const std::string& loop) {
    fs::path p = temp_ / name;
    testing::write_file(p, "#!/usr/bin/env python3\nimport struct, sys\n"
                           "inp, out = sys.stdin.buffer, sys.stdout.buffer\n"
                           "out.write(b'ready 768 vision=1 gpu=0\\n'); out.flush()\n"
                           "for l in iter(inp.readline, b''):\n"
                           "    w, h = map(int, l.split()[1:3]); inp.read(w * h * 3)\n" +
                               loop);
    // The file is started through its #! line, which needs the execute permission.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  int starts = 0;
  auto through = [&](const fs::path& program) {
    // `program` is copied because the returned lambda outlives this call's parameter; `starts`
    // stays a reference so that the test sees the count.
    return [&starts, program](const ModelPaths& paths) -> Result<std::unique_ptr<Embedder>> {
      ++starts;
      KAVRO_ASSIGN_OR_RETURN(auto h, Helper::start(program, paths.text_model, paths.projector));
      return std::unique_ptr<Embedder>(std::move(h));
    };
  };
  DescribeModel model = DescribeModel::create(temp_ / "data");
  auto noop = [](int64_t, int64_t, int64_t) {};

  fs::path quits = helper_at("quits.py", "    sys.exit(3)\n");
  auto st = run_pass(*conn_, model, cancel_, noop, through(quits));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The description model keeps stopping. Try again later.");
  EXPECT_EQ(starts, 3);
  // Each photo costs one helper. The first two crashes are recorded, while the third ends the pass
  // without a row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photo_descriptions")[0][0], "2");

  // Rewritten once the files change.
  exec("UPDATE photos SET modified_at='m2'");
  fs::path works = helper_at("works.py",
                             "    out.write(b'vector 768\\n' + struct.pack('<768f', *([float(w)] * 768))); "
                             "out.flush()\n");
  starts = 0;
  st = run_pass(*conn_, model, cancel_, noop, through(works));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(starts, 1);
  auto lock = conn_->lock_catalog();
  auto q = lock.db().prepare("SELECT vector FROM photo_descriptions ORDER BY photo_id");
  int n = 0;
  while (*q->step()) {
    auto v = decode_vector(q->blob(0));
    ASSERT_TRUE(v);
    // The shared preview is 16 pixels wide, and 16 is exact in binary16.
    EXPECT_EQ(v->front(), 16.0f);
    ++n;
  }
  EXPECT_EQ(n, 3);
}

TEST(DescribeVector, Binary16RoundTrip) {
  std::vector<float> v(kVectorSize, 0.0f);
  v[0] = 0.1f;
  v[1] = -1.0f;
  v[2] = 1.0f;
  // Between 0.5 and 1 binary16 values are 1/2048 apart, so adding 1/4096 lands midway between two
  // of them.
  v[3] = 0.5f + 1.0f / 4096.0f;        // halfway between two halves: rounds to even (0.5)
  // Midway between 0.5 + 2/4096 and 0.5 + 4/4096; the latter has the even last bit.
  v[4] = 0.5f + 3.0f / 4096.0f;        // halfway: rounds up to the even neighbour
  v[5] = std::ldexp(1.0f, -24);        // smallest subnormal half
  v[6] = std::ldexp(1.0f, -25);        // halfway to zero: rounds to zero
  auto blob = encode_vector(v);
  ASSERT_EQ(blob.size(), 1536u);
  // 0.1 becomes 0x2E66, stored low byte first.
  EXPECT_EQ(blob[0], 0x66);
  EXPECT_EQ(blob[1], 0x2E);
  auto back = decode_vector(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], 0.0999755859375f);
  EXPECT_EQ((*back)[1], -1.0f);
  EXPECT_EQ((*back)[2], 1.0f);
  EXPECT_EQ((*back)[3], 0.5f);
  EXPECT_EQ((*back)[4], 0.5f + 4.0f / 4096.0f);
  EXPECT_EQ((*back)[5], std::ldexp(1.0f, -24));
  EXPECT_EQ((*back)[6], 0.0f);
  EXPECT_EQ((*back)[7], 0.0f);

  // One byte too few, one too many, and empty: the length must match exactly.
  for (size_t n : {1535u, 1537u, 0u}) EXPECT_FALSE(decode_vector(std::vector<uint8_t>(n, 0))) << n;
}

// A helper that does not get ready within its limit ends the pass with no
// row written; one that does not answer within its limit is restarted as
// after a crash, and the photo it was asked about gets no row. Either way the
// next pass tries the photo again. The stand-in hangs before its ready line
// while one file exists, and on a request while another does; the test
// removes them, so that no helper's speed decides which one hangs.
TEST_F(DescribePass, APhotoWhoseAnswerTimedOutStaysPending) {
  const int64_t first = add_photo(small_);
  add_photo(temp_ / "lib" / "b.jpg", small_);
  fs::path hang_ready = temp_ / "hang-ready";
  fs::path hang_answer = temp_ / "hang-answer";
  testing::write_file(hang_ready, "");
  testing::write_file(hang_answer, "");
  fs::path program = temp_ / "slow.py";
  testing::write_file(program, "#!/usr/bin/env python3\nimport os, struct, sys, time\n"
                               "inp, out = sys.stdin.buffer, sys.stdout.buffer\n"
                               "if os.path.exists('" + hang_ready.string() + "'): time.sleep(600)\n"
                               "out.write(b'ready 768\\n'); out.flush()\n"
                               "for l in iter(inp.readline, b''):\n"
                               "    w, h = map(int, l.split()[1:3]); inp.read(w * h * 3)\n"
                               "    if os.path.exists('" + hang_answer.string() + "'): time.sleep(600)\n"
                               "    out.write(b'vector 768\\n' + struct.pack('<768f', *([0.5] * 768))); out.flush()\n");
  fs::permissions(program, fs::perms::owner_all);
  int starts = 0;
  auto factory = [&](const ModelPaths& paths) -> Result<std::unique_ptr<Embedder>> {
    // Short limits only for the helpers that hang, so that a slow machine
    // never makes the ones that answer late.
    HelperLimits limits;
    ++starts;
    // The count runs across all passes. Start 1 is the first pass, which never sees the ready
    // line. Start 2 opens the second pass and hangs on the first photo; start 3 replaces it, with
    // the file that caused the hang removed beforehand.
    if (starts == 1) limits.ready = std::chrono::milliseconds(200);
    if (starts == 2) limits.answer = std::chrono::milliseconds(200);
    if (starts == 3) fs::remove(hang_answer);
    KAVRO_ASSIGN_OR_RETURN(auto h, Helper::start(program, paths.text_model, paths.projector, limits));
    return std::unique_ptr<Embedder>(std::move(h));
  };
  DescribeModel model = DescribeModel::create(temp_ / "data");
  std::vector<std::vector<int64_t>> seen;
  auto note = [&](int64_t c, int64_t f, int64_t t) { seen.push_back({c, f, t}); };
  auto st = run_pass(*conn_, model, cancel_, note, factory);
  ASSERT_FALSE(st.ok());
  // The 200 ms limit appears as 1 s in the message.
  EXPECT_EQ(st.error(), "The description model could not start: it did not answer within 1 s");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photo_descriptions")[0][0], "0");
  fs::remove(hang_ready);

  seen.clear();
  st = run_pass(*conn_, model, cancel_, note, factory);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(starts, 3);
  // The timed-out photo counts as finished and failed in the progress, although it has no row.
  EXPECT_EQ(seen.back(), (std::vector<int64_t>{2, 1, 2}));
  // Only the second photo has a row; the first is still pending.
  auto r = rows("SELECT photo_id, failure_reason IS NULL FROM photo_descriptions");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0][0], std::to_string(first));
  EXPECT_EQ(r[0][1], "1");

  st = run_pass(*conn_, model, cancel_, note, factory);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photo_descriptions WHERE vector IS NOT NULL")[0][0], "2");
}

// A stop while the helper works on a photo ends the pass at once: the helper
// is given up on, the photo gets no row and stays pending.
TEST_F(DescribePass, AStopEndsAHelperThatIsStillWorking) {
  add_photo(small_);
  fs::path marker = temp_ / "got-request";
  fs::path program = temp_ / "hangs.py";
  // The marker is written only after the request line has arrived, so its presence proves that a
  // request is under way.
  testing::write_file(program, "#!/usr/bin/env python3\nimport sys, time\n"
                               "sys.stdout.buffer.write(b'ready 768\\n'); sys.stdout.buffer.flush()\n"
                               "sys.stdin.buffer.readline()\nopen('" + marker.string() + "', 'w').close()\n"
                               "time.sleep(600)\n");
  fs::permissions(program, fs::perms::owner_all);
  auto factory = [&](const ModelPaths& paths) -> Result<std::unique_ptr<Embedder>> {
    HelperLimits limits;
    // The helper client watches the same flag as the pass. Without it, the stop would not
    // interrupt the wait for an answer.
    limits.cancel = &cancel_;
    KAVRO_ASSIGN_OR_RETURN(auto h, Helper::start(program, paths.text_model, paths.projector, limits));
    return std::unique_ptr<Embedder>(std::move(h));
  };
  std::thread stopper([&] {
    // Waits at most about 60 s (6000 x 10 ms), then sets the flag anyway, so a marker that never
    // appears cannot keep this thread running.
    for (int i = 0; i < 6000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel_.store(true);
  });
  DescribeModel model = DescribeModel::create(temp_ / "data");
  auto st = run_pass(*conn_, model, cancel_, [](int64_t, int64_t, int64_t) {}, factory);
  // Joined before the first ASSERT: returning from the test with a joinable std::thread would
  // terminate the program.
  stopper.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Stopped by user. Resume to continue.");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM photo_descriptions")[0][0], "0");
}

}  // namespace
}  // namespace kavro::describe
