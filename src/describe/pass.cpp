/*
 * Works through the photos that lack a current description, sends each one's image to the helper
 * process and stores the answer, a vector or a failure text. pending_photos() lists the work once
 * and run_pass() then goes photo by photo; has_pending() and summary() count with the same
 * condition, so they agree on what is pending. Vectors are kept as half-precision floats, written
 * by encode_vector() and read by decode_vector(). The catalog lock is taken briefly to list, save
 * and bump the revision, and is free while an image is decoded or the model works.
 */
#include "describe/pass.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "catalog/revision.h"
#include "describe/helper.h"
#include "imaging/decode.h"
#include "imaging/transform.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::describe {

namespace {

// A photo needs a description when it is complete, its folder still exists,
// and its row is missing, of another version, or made from another file.
constexpr const char* kPendingCondition =
    " FROM photos p LEFT JOIN photo_descriptions d ON d.photo_id=p.id "
    "WHERE p.status='complete' AND p.folder_id IN (SELECT id FROM folders) AND "
    "(d.photo_id IS NULL OR d.model_version IS NOT ?1 OR d.size_bytes IS NOT p.size_bytes OR "
    "d.modified_at IS NOT p.modified_at)";

// Runs a query for a single number. The SQL must contain ?1, which is bound to the model version;
// no row counts as 0.
Result<int64_t> count(catalog::Database& db, const std::string& sql, std::string_view templ) {
  auto st = db.prepare(sql);
  if (!st.ok()) return fail(util::text::with_detail(templ, st.error()));
  st->bind(1, kModelVersion);
  auto row = st->step();
  if (!row.ok()) return fail(util::text::with_detail(templ, row.error()));
  return *row ? st->int64(0) : 0;
}

// Two bytes per value: 768 values make 1536 bytes.
constexpr size_t kBlobSize = kVectorSize * 2;
// Originals are shrunk to fit within this square before they are sent.
constexpr uint32_t kMaxSide = 1024;
// Bump the revision once per this many outcomes, not per photo.
constexpr int64_t kBumpEvery = 200;

// Rounds to the nearest half-precision value, and a tie goes to the even one. The sign is set
// aside first, so the rest works on the magnitude alone.
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t a = x & 0x7fffffff;
  // Infinity stays infinity; a NaN gets a mantissa bit, since without one it would turn into
  // infinity.
  if (a >= 0x7f800000) return static_cast<uint16_t>(sign | 0x7c00 | (a > 0x7f800000 ? 0x200 : 0));
  if (a >= 0x477ff000) return static_cast<uint16_t>(sign | 0x7c00);  // 65520 and above round to infinity
  const int exp = static_cast<int>(a >> 23) - 127;
  if (exp >= -14) {
    const uint32_t mant = a & 0x7fffff;
    uint32_t h = (static_cast<uint32_t>(exp + 15) << 10) | (mant >> 13);
    // The 13 bits that do not fit decide the rounding, with 0x1000 as the exact middle. For
    // 0x3fffffff, just under 2, h is 0x3fff and rest is 0x1fff, so h becomes 0x4000, which is 2.0.
    const uint32_t rest = mant & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // a carry into the exponent is still right
    return static_cast<uint16_t>(sign | h);
  }
  // Below 2^-25 a value is less than half of the smallest subnormal, so it becomes a zero that
  // keeps its sign.
  if (exp < -25) return sign;
  // A subnormal half: count units of 2^-24.
  const uint32_t mant = (a & 0x7fffff) | 0x800000;
  // The shift runs from 14 to 24 here. For 2^-15 it is 14, and 0x800000 >> 14 gives 512 units of
  // 2^-24, which is 2^-15 again. If rounding reaches 0x400, that is the smallest normal half, so
  // the carry is right here too.
  const int shift = -(exp + 1);
  uint32_t q = mant >> shift;
  const uint32_t rem = mant & ((1u << shift) - 1);
  const uint32_t halfway = 1u << (shift - 1);
  if (rem > halfway || (rem == halfway && (q & 1))) ++q;
  return static_cast<uint16_t>(sign | q);
}

// The fitted size of an original: within kMaxSide on both sides, aspect kept.
std::pair<uint32_t, uint32_t> fitted(uint32_t w, uint32_t h) {
  // Small originals are not enlarged.
  if (w <= kMaxSide && h <= kMaxSide) return {w, h};
  const double scale = std::min(double(kMaxSide) / w, double(kMaxSide) / h);
  auto side = [scale](uint32_t v) {
    // 6000 x 4000 becomes 1024 x 683. The lower bound matters for very narrow images: 1 x 5000
    // would round to a width of 0 and is kept at 1.
    return std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(v * scale)), 1, kMaxSide);
  };
  return {side(w), side(h)};
}

// The image sent for a photo: its preview as it is, or else its original
// fitted within kMaxSide. Failure: decode_photo's text for the original.
Result<imaging::RgbImage> photo_image(const PendingPhoto& photo) {
  // A preview that cannot be decoded is no failure; the original is tried instead, and only its
  // error reaches the caller.
  if (photo.preview_path) {
    auto preview = imaging::decode_photo(util::text::path_from_text(*photo.preview_path));
    if (preview.ok()) return imaging::to_rgb_image(*preview);
  }
  KAVRO_ASSIGN_OR_RETURN(auto original, imaging::decode_photo(util::text::path_from_text(photo.path)));
  auto [w, h] = fitted(original.width, original.height);
  if (w == original.width && h == original.height) return imaging::to_rgb_image(original);
  return imaging::resized_rgb(original, w, h, imaging::ResizeFilter::Lanczos3);
}

}  // namespace

// Every half value fits a float exactly, so nothing is rounded here.
float from_half(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t e = (h >> 10) & 0x1f;
  const uint32_t m = h & 0x3ff;
  uint32_t bits;
  // Zeros and subnormals have no implicit leading bit, so the mantissa is simply counted in units
  // of 2^-24.
  if (e == 0) {
    float v = std::ldexp(static_cast<float>(m), -24);
    return sign ? -v : v;
  }
  // The exponent's bias goes from 15 to 127, hence the 112: 0x3c00 has e = 15, which becomes 127,
  // so the result is 1.0.
  if (e == 31) bits = sign | 0x7f800000 | (m << 13);
  else bits = sign | ((e + 112) << 23) | (m << 13);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::vector<uint8_t> encode_vector(const std::vector<float>& values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 2);
  for (float v : values) {
    uint16_t h = to_half(v);
    // The low byte goes first whatever the machine's own order is: 1.0 is stored as 00 3c.
    // decode_vector() relies on this.
    out.push_back(static_cast<uint8_t>(h & 0xff));
    out.push_back(static_cast<uint8_t>(h >> 8));
  }
  return out;
}

std::optional<std::vector<float>> decode_vector(const std::vector<uint8_t>& blob) {
  // A blob of another length gives nothing rather than a partly filled vector, so callers must
  // handle the empty result.
  if (blob.size() != kBlobSize) return std::nullopt;
  std::vector<float> out(kVectorSize);
  for (size_t i = 0; i < kVectorSize; ++i)
    out[i] = from_half(static_cast<uint16_t>(blob[2 * i] | (blob[2 * i + 1] << 8)));
  return out;
}

// The condition compares with IS NOT, so a size or time that is NULL on both sides counts as
// unchanged instead of keeping the photo pending forever. The size and time read here travel with
// the photo to save().
Result<std::vector<PendingPhoto>> pending_photos(catalog::Database& db) {
  constexpr std::string_view failed = "Could not list photos to describe: {}";
  auto st = db.prepare(std::string("SELECT p.id,p.path,p.thumbnail_path,p.size_bytes,p.modified_at") +
                       kPendingCondition + " ORDER BY p.id");
  if (!st.ok()) return fail(util::text::with_detail(failed, st.error()));
  st->bind(1, kModelVersion);
  std::vector<PendingPhoto> out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail(failed, row.error()));
    if (!*row) break;
    out.push_back(PendingPhoto{st->int64(0), st->text(1), st->opt_text(2), st->opt_int64(3), st->opt_text(4)});
  }
  return out;
}

// Inserts or replaces the photo's row. The SELECT yields no row if the photo has been removed or
// has another path since it was listed; then nothing is stored and the call still succeeds. The
// size and time saved are those from the listing, so a photo whose row changed meanwhile stays
// pending. A failure text is stored like a vector, so the photo is not tried again until its file
// or the model version changes.
Status save(catalog::Database& db, const PendingPhoto& photo, const Outcome& outcome) {
  constexpr std::string_view failed = "Could not save a photo description: {}";
  auto st = db.prepare(
      "INSERT INTO photo_descriptions(photo_id,model_version,size_bytes,modified_at,vector,failure_reason,"
      "described_at) SELECT ?1,?2,?3,?4,?5,?6,?7 FROM photos WHERE id=?1 AND path=?8 "
      "ON CONFLICT(photo_id) DO UPDATE SET model_version=excluded.model_version,size_bytes=excluded.size_bytes,"
      "modified_at=excluded.modified_at,vector=excluded.vector,failure_reason=excluded.failure_reason,"
      "described_at=excluded.described_at");
  if (!st.ok()) return fail(util::text::with_detail(failed, st.error()));
  st->bind(1, photo.id).bind(2, kModelVersion).bind(3, photo.size_bytes).bind(4, photo.modified_at);
  // Declared outside the branch so that the bytes are still there when run() executes the
  // statement.
  std::vector<uint8_t> blob;
  if (const auto* v = std::get_if<std::vector<float>>(&outcome)) {
    blob = encode_vector(*v);
    st->bind_blob(5, blob.data(), blob.size());
    st->bind(6, nullptr);
  } else {
    st->bind(5, nullptr);
    st->bind(6, std::get<std::string>(outcome));
  }
  st->bind(7, util::timefmt::now_rfc3339()).bind(8, photo.path);
  auto r = st->run();
  if (!r.ok()) return fail(util::text::with_detail(failed, r.error()));
  return {};
}

Result<bool> has_pending(catalog::Database& db) {
  // EXISTS gives 0 or 1 and can stop at the first match, which is cheaper than counting them all.
  auto n = count(db, std::string("SELECT EXISTS(SELECT 1") + kPendingCondition + ")",
                 "Could not check descriptions: {}");
  if (!n.ok()) return n.take_error();
  return *n != 0;
}

// The numbers can overlap: a photo described with this version whose file has changed since counts
// as described and as pending. The COALESCE is needed because SUM over no rows is NULL.
Result<DescribeSummary> summary(catalog::Database& db) {
  constexpr std::string_view failed = "Could not summarize descriptions: {}";
  DescribeSummary s;
  KAVRO_ASSIGN_OR_RETURN(s.pending, count(db, std::string("SELECT COUNT(*)") + kPendingCondition, failed));
  auto st = db.prepare(
      "SELECT COALESCE(SUM(d.vector IS NOT NULL),0), COALESCE(SUM(d.vector IS NULL),0) "
      "FROM photo_descriptions d JOIN photos p ON p.id=d.photo_id "
      "WHERE d.model_version=?1 AND p.status='complete' AND p.folder_id IN (SELECT id FROM folders)");
  if (!st.ok()) return fail(util::text::with_detail(failed, st.error()));
  st->bind(1, kModelVersion);
  auto row = st->step();
  if (!row.ok()) return fail(util::text::with_detail(failed, row.error()));
  if (*row) {
    s.described = st->int64(0);
    s.failed = st->int64(1);
  }
  return s;
}

namespace {
constexpr const char* kHelperMissing =
    "The search-by-description helper is missing from this copy of Kavro. Reinstall Kavro.";
}  // namespace

Result<std::filesystem::path> helper_program_in(const std::filesystem::path& folder) {
  std::error_code ec;
  auto helper = folder / "kavro-describe";
  // An empty folder is refused because the path would otherwise be looked up in the current
  // directory.
  if (folder.empty() || !std::filesystem::is_regular_file(helper, ec)) return fail(kHelperMissing);
  return helper;
}

Result<std::filesystem::path> helper_program() {
  std::error_code ec;
  // The link names the running executable itself, whatever the current directory or the command
  // used to start it.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail(kHelperMissing);
  return helper_program_in(exe.parent_path());
}

// The helper consults the stop flag during later requests too, so the flag must outlive the
// returned object.
Result<std::unique_ptr<Embedder>> start_helper(const ModelPaths& paths, const std::atomic<bool>* cancel) {
  KAVRO_ASSIGN_OR_RETURN(auto program, helper_program());
  HelperLimits limits;
  limits.cancel = cancel;
  KAVRO_ASSIGN_OR_RETURN(auto helper, Helper::start(program, paths.text_model, paths.projector, limits));
  return std::unique_ptr<Embedder>(std::move(helper));
}

// Returns success when the list is done, even if single photos failed; a stop, a helper that
// cannot start or keeps breaking, and a catalog error end the pass early. What was saved by then
// stays, and the next pass lists only the rest. An empty `start` means the real helper program.
Status run_pass(core::CatalogConnection& catalog, const DescribeModel& model, const std::atomic<bool>& cancel,
                const core::ProgressCallback& progress, const EmbedderFactory& start) {
  std::vector<PendingPhoto> photos;
  {
    auto lock = catalog.lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(photos, pending_photos(lock.db()));
  }
  if (photos.empty()) return {};
  const auto total = static_cast<int64_t>(photos.size());
  progress(0, 0, total);

  int64_t k = 0, failed = 0, outcomes = 0, crashes = 0;
  std::unique_ptr<Embedder> helper;
  // Makes the last outcomes visible; a failure here loses nothing stored.
  auto final_bump = [&] {
    // Nothing is left to announce at 0 or right after a full batch. With 450 outcomes the loop
    // bumps at 200 and 400, and this covers the last 50.
    if (outcomes % kBumpEvery == 0) return;
    auto lock = catalog.lock_catalog();
    (void)catalog::bump_revision(lock.db());
  };

  for (const auto& photo : photos) {
    ++k;
    if (cancel.load(std::memory_order_acquire)) {
      final_bump();
      return fail(std::string(core::kStoppedMessage));
    }
    // Decoded before a helper is needed, so a pass over unreadable files alone never loads the
    // model.
    auto image = photo_image(photo);
    if (!image.ok()) {
      std::error_code ec;
      auto file = std::filesystem::status(util::text::path_from_text(photo.path), ec);
      // A file that is missing or out of reach stays pending for a later pass.
      if (!ec && std::filesystem::exists(file)) {
        auto lock = catalog.lock_catalog();
        KAVRO_TRY(save(lock.db(), photo, Outcome(image.error())));
      }
      // Counted for this pass's progress even when nothing was stored and the photo stays pending.
      ++failed;
      progress(k, failed, total);
      continue;
    }
    // True for the first readable photo and again after a broken helper was dropped. The paths are
    // looked up afresh each time, since the files may have gone in the meantime.
    if (!helper) {
      auto paths = model.paths();
      if (!paths) return fail("Download search by description first.");
      auto started = start ? start(*paths) : start_helper(*paths, &cancel);
      if (!started.ok()) {
        // A stop while the helper was loading ends the pass as any stop does.
        if (cancel.load(std::memory_order_acquire)) {
          final_bump();
          return fail(std::string(core::kStoppedMessage));
        }
        return started.take_error();
      }
      helper = std::move(*started);
    }

    Outcome outcome;
    HelperAnswer answer = helper->image(*image);
    if (auto* v = std::get_if<Vector>(&answer)) {
      if (v->values.size() == kVectorSize) {
        outcome = std::move(v->values);
        // Only a usable vector clears the count; a model error or a vector of the wrong size
        // leaves it as it is.
        crashes = 0;
      } else {
        outcome = std::string("The description model gave an unexpected answer.");
      }
    } else if (auto* e = std::get_if<ModelError>(&answer)) {
      outcome = e->text;
    } else {
      const bool timed_out = std::get<Broken>(answer).timed_out;
      // A helper that broke is never asked again, because its place in the exchange is unknown;
      // the next photo starts a new one.
      helper.reset();
      // A stop ends a helper that was still working; the photo stays pending.
      if (cancel.load(std::memory_order_acquire)) {
        final_bump();
        return fail(std::string(core::kStoppedMessage));
      }
      // Two breaks are tolerated, and the third without a good vector in between ends the pass.
      // That third photo is not saved, so it stays pending, while the first two have their reason
      // stored unless they timed out.
      if (crashes >= 2) {
        final_bump();
        return fail("The description model keeps stopping. Try again later.");
      }
      ++crashes;
      if (timed_out) {
        // A helper too slow to answer says nothing against the photo: it
        // stays pending for the next pass, and the next photo gets a new helper.
        ++failed;
        progress(k, failed, total);
        continue;
      }
      outcome = std::string("The description model stopped while reading this photo.");
    }

    {
      auto lock = catalog.lock_catalog();
      KAVRO_TRY(save(lock.db(), photo, outcome));
      if (std::holds_alternative<std::string>(outcome)) ++failed;
      ++outcomes;
      // Done under the same lock as the save that completed the batch.
      if (outcomes % kBumpEvery == 0) KAVRO_TRY(catalog::bump_revision(lock.db()));
    }
    progress(k, failed, total);
  }
  final_bump();
  return {};
}

}  // namespace kavro::describe
