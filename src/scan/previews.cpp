/*
 * Reads the thumbnails folder in one pass, deletes leftover staging files and keeps the remaining
 * names for quick lookups. prepare_thumbnails turns preview names into 64-bit keys for the hash
 * table in PreviewFiles and leaves other names as text. PreviewListing runs it on its own thread
 * or inside the first wait(), with mutex_ guarding the stored result.
 */
#include "scan/previews.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "util/text.h"

namespace kavro::scan {

namespace fs = std::filesystem;

namespace {

Error fail_with(std::string_view templ, const std::string& detail) { return fail(util::text::with_detail(templ, detail)); }

// The value of each lowercase hexadecimal digit; 16 for any other byte.
constexpr std::array<uint8_t, 256> kHexDigits = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 16;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

// "<16 lowercase hex digits>.jpg" as its number.
std::optional<uint64_t> preview_key(std::string_view name) {
  // Sixteen digits and ".jpg" make 20 characters; checking the size first also keeps substr(16)
  // within the name.
  if (name.size() != 20 || name.substr(16) != ".jpg") return std::nullopt;
  // Without a branch per digit: the digits are as random as the hashes they spell.
  uint64_t key = 0;
  // Digits are 0 to 15, so bit 4 of this OR is set only by a character that is no lowercase hex
  // digit. For "0123456789abcdeg" the final g adds 16, and the name is refused after the loop.
  unsigned others = 0;
  for (char c : name.substr(0, 16)) {
    unsigned digit = kHexDigits[static_cast<unsigned char>(c)];
    others |= digit;
    key = key << 4 | (digit & 15);
  }
  if (others & 16) return std::nullopt;
  return key;
}

}  // namespace

void PreviewFiles::insert(uint64_t key) {
  // A zero in the table means an empty slot, so this key is kept as a flag instead.
  if (key == 0) {
    has_zero_ = true;
    return;
  }
  // Kept at most half full; the keys are hashes already, so their low bits
  // pick the slot.
  if (2 * (count_ + 1) > slots_.size()) rehash(std::max<size_t>(1024, 2 * slots_.size()));
  // The slot count is 1,024 or a doubling of it, so size minus one is a bit mask. The search ends
  // because a table at most half full has an empty slot.
  size_t mask = slots_.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return;
    if (slots_[i] == 0) {
      slots_[i] = key;
      ++count_;
      return;
    }
  }
}

void PreviewFiles::rehash(size_t slots) {
  auto old = std::move(slots_);
  slots_.assign(slots, 0);
  // insert counts the keys again as it places them. The new table is larger than the old one, so
  // these calls do not rehash in turn.
  count_ = 0;
  for (uint64_t k : old)
    if (k != 0) insert(k);
}

void PreviewFiles::reserve(size_t n) {
  // The table only grows: reserve(511) on a new table takes 1,024 slots, reserve(512) takes 2,048.
  size_t slots = std::max<size_t>(1024, slots_.size());
  while (2 * (n + 1) > slots) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void PreviewFiles::add(std::string_view name) {
  if (auto key = preview_key(name)) insert(*key);
  else others_.emplace(name);
}

void PreviewFiles::prefetch(std::string_view name) const {
  if (auto key = preview_key(name)) prefetch_key(*key);
}

std::optional<uint64_t> PreviewFiles::key_of(std::string_view name) { return preview_key(name); }

bool PreviewFiles::contains(std::string_view name) const {
  auto key = preview_key(name);
  if (!key) return others_.count(name) > 0;
  return contains_key(*key);
}

bool PreviewFiles::contains_key(uint64_t key) const {
  if (key == 0) return has_zero_;
  // Without slots the mask would wrap round to the largest size_t and index past the vector.
  if (slots_.empty()) return false;
  size_t mask = slots_.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return true;
    if (slots_[i] == 0) return false;
  }
}

Result<PreviewFiles> prepare_thumbnails(const fs::path& thumbnails_dir) {
  DIR* dir = ::opendir(thumbnails_dir.c_str());
  if (!dir) return fail_with("Could not inspect thumbnail cache: {}", std::error_code(errno, std::system_category()).message());
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  PreviewFiles previews;
  // The preview names' numbers, gathered first so that the table is made
  // once at its full size (room for a first 262,144 of them is one huge page).
  std::vector<uint64_t, util::LargeBlocks<uint64_t>> keys;
  keys.reserve(util::LargeBlocks<uint64_t>::kHugePage / sizeof(uint64_t));
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it must be cleared before the call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0)
        return fail_with("Could not inspect thumbnail cache: {}", std::error_code(errno, std::system_category()).message());
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // "<stem>.tmp.jpg", the stem in UTF-8 (a name of just ".jpg" has no extension).
    if (name.size() > 4 && util::text::ends_with(name, ".jpg")) {
      std::string_view stem = name.substr(0, name.size() - 4);
      if (util::text::ends_with(stem, ".tmp") && util::text::is_valid_utf8(stem)) {
        std::error_code ec;
        // remove answers false without an error when the file is already gone, which is no failure
        // here.
        if (!fs::remove(thumbnails_dir / e->d_name, ec) && ec)
          return fail_with("Could not clean thumbnail staging file: {}", ec.message());
        continue;
      }
    }
    bool regular = e->d_type == DT_REG;
    // A link, or an entry whose type the file system does not give, needs a stat. Flags of 0
    // follow the link, so a broken one fails and is skipped.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    if (auto key = preview_key(name)) keys.push_back(*key);
    else previews.add(name);
  }
  previews.reserve(keys.size());
  for (uint64_t key : keys) previews.insert(key);
  return previews;
}

PreviewListing::PreviewListing(std::filesystem::path thumbnails_dir, Start start) : dir_(std::move(thumbnails_dir)) {
  if (start == Start::OnWait) return;
  // The thread uses `this`, which is why the destructor joins it. The folder is listed outside the
  // lock; only storing the result needs it.
  thread_ = std::thread([this] {
    auto listed = prepare_thumbnails(dir_);
    std::lock_guard guard(mutex_);
    result_.emplace(std::move(listed));
    ready_.store(true, std::memory_order_release);
    done_.notify_all();
  });
}

PreviewListing::~PreviewListing() {
  if (thread_.joinable()) thread_.join();
}

const Result<PreviewFiles>& PreviewListing::wait() {
  std::unique_lock lock(mutex_);
  // No joinable thread means Start::OnWait. The check of result_ lets a second call reuse the
  // first listing.
  if (!thread_.joinable() && !result_) {
    result_.emplace(prepare_thumbnails(dir_));
    ready_.store(true, std::memory_order_release);
  }
  done_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

}  // namespace kavro::scan
