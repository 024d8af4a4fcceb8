/*
 * Fetches the files in the model's table one after another through libcurl, and stops or removes
 * that download. The start command claims the running flag, then hands a curl client and the
 * application's Env to a Download. For each file this hashes the bytes already on disk, requests
 * the rest, compares the digest and only then renames the partial file to its final name. The curl
 * callbacks share one Transfer per request and leave their verdict there, because their return
 * value can only tell curl to abort. A stop reaches them through an atomic flag.
 */
#include "describe/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>

#include "core/state.h"
#include "describe/commands.h"
#include "describe/pass.h"
#include "shell/env.h"
#include "util/env.h"
#include "util/text.h"

namespace kavro::describe {

namespace fs = std::filesystem;
using describe::DescribeModel;
using describe::ModelFile;
using describe::ModelTable;

namespace {

constexpr const char* kUnreachable = "Could not reach the download server. Check the connection and try again.";
constexpr const char* kInterrupted = "The download was interrupted. Try again to continue where it stopped.";
constexpr const char* kMismatch = "The downloaded file did not match, so it was deleted. Try again.";
constexpr const char* kNoSpace = "There is not enough free disk space for the download.";
constexpr const char* kCannotSave = "Kavro could not save the download.";
// A build without a download address: the files can only be placed by hand.
constexpr const char* kNoAddress =
    "This copy of Kavro has no download address for search by description. Place the two model files in its "
    "model folder by hand.";
// Caps the events of a running transfer at about five a second; the first and the last event of a
// download go out regardless.
constexpr auto kEmitEvery = std::chrono::milliseconds(200);
constexpr size_t kHashRead = 1 << 20;

// A failed download: the sentence for the user and what went wrong in detail.
struct Failure {
  std::string sentence;
  std::string detail;
};
Failure failed(std::string sentence, std::string detail) { return Failure{std::move(sentence), std::move(detail)}; }
Failure disk_error(int err) { return failed(err == ENOSPC ? kNoSpace : kCannotSave, std::strerror(err)); }

// Carries nothing, as a stop is no error: the start command finds no Failure in it and records
// none, and the partial file stays for a later resume.
struct Stopped {};
// Nothing (the file is done), a stop, or a failure.
using Fetched = std::variant<std::monostate, Stopped, Failure>;

std::shared_ptr<DescribeModel> model_of(const shell::AppHandle& app) { return app.state<DescribeModel>(); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalizes the digest, so the context needs a reset() before it takes more data. Each byte
  // gives two digits, high half first: 0x3f becomes "3f".
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Feeds the partial file into the digest; the number of bytes read, or the
// errno of the failure.
std::variant<uint64_t, int> hash_existing(util::env::Env& env, const fs::path& part, Sha256& digest) {
  std::error_code ec;
  auto file = env.open_readable(part, ec);
  if (!file) return ec.value();
  std::vector<char> buf(kHashRead);
  uint64_t total = 0;
  for (;;) {
    size_t n = 0;
    ec = file->read(buf.data(), buf.size(), n);
    if (ec == std::errc::interrupted) continue;
    if (ec) return ec.value();
    if (n == 0) break;
    digest.update(buf.data(), n);
    total += n;
  }
  return total;
}

// The canonical phrase of a status whose answer carried none (HTTP/2 has none).
std::string canonical_reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One running download: the client, the model, the Env its files are
// written through, and the emission throttle.
class Download {
 public:
  Download(const shell::AppHandle& app, DescribeModel& model, CURL* client, util::env::Env& env)
      : app_(app), model_(model), client_(client), env_(env), last_emit_(model.clock()) {}

  Fetched fetch_all() {
    for (const auto& f : model_.table().files) {
      Fetched o = fetch_file(f);
      if (!std::holds_alternative<std::monostate>(o)) return o;
    }
    return std::monostate{};
  }

 private:
  // The byte count is not used: the status measures the files on disk.
  void report() {
    // Reads the time through the model's clock, which a test can replace. last_emit_ moves only
    // when an event goes out, so reports 150 ms and 250 ms after it give one event, at 250 ms.
    auto now = model_.clock();
    if (now - last_emit_ >= kEmitEvery) {
      last_emit_ = now;
      emit_status(app_);
    }
  }

  // Brings one file to its final name or says why not. The digest must cover the file from byte 0,
  // so a partial file is read back in full before the request adds to it. With 150000 of 300000
  // bytes on disk the request asks from 150000; with all 300000 there is no request and the digest
  // alone decides.
  Fetched fetch_file(const ModelFile& f) {
    if (model_.complete(f)) {
      report();
      return std::monostate{};
    }
    const fs::path part = model_.partial_path(f);
    Sha256 digest;
    uint64_t offset = 0;
    util::env::FileStatus st;
    // A partial file longer than the finished one cannot be its beginning, so it is dropped and
    // offset stays 0. A missing file takes the same branch, which is why the removal's error is
    // ignored.
    if (!env_.status(part, st) && st.regular && st.size <= f.size) {
      auto hashed = hash_existing(env_, part, digest);
      if (std::holds_alternative<int>(hashed)) return disk_error(std::get<int>(hashed));
      offset = std::get<uint64_t>(hashed);
    } else {
      (void)env_.remove_file(part);
    }
    report();
    if (offset != f.size) {
      Fetched o = request(f, part, digest, offset);
      if (!std::holds_alternative<std::monostate>(o)) return o;
    }
    std::string hex = digest.hex();
    // Deleting matters here: kept at full size, the bytes would give the same wrong digest on the
    // next try and no request would replace them.
    if (hex != f.sha256) {
      (void)env_.remove_file(part);
      return failed(kMismatch, f.name + " has SHA-256 " + hex);
    }
    if (auto ec = env_.rename_file(part, model_.file_path(f))) return disk_error(ec.value());
    return std::monostate{};
  }

  struct Transfer {
    Download* self;
    const ModelFile* file;
    const fs::path* part;
    Sha256* digest;
    uint64_t offset;
    bool decided = false;
    bool stopped = false;
    std::optional<Failure> failure;
    std::unique_ptr<util::env::WritableFile> out;
    uint64_t written = 0;  // where the next body bytes go in the partial file
    long status = 0;
    std::string reason;
    std::optional<std::string> content_range;
  };

  // curl calls this for each header line of each answer, redirects included. Returning anything
  // but the full byte count would abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer head (after an interim one): start over.
      t->content_range.reset();
      t->reason.clear();
      size_t sp = line.find(' ');
      if (sp != std::string::npos) {
        size_t sp2 = line.find(' ', sp + 1);
        // "HTTP/1.1 206 Partial Content" has its blanks at 8 and 12, which gives status 206 and
        // the reason "Partial Content".
        t->status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
        if (sp2 != std::string::npos) t->reason = line.substr(sp2 + 1);
      }
      return size * count;
    }
    size_t colon = line.find(':');
    // The comparison covers only as many characters as stand before the colon, so a name like
    // "content" would pass too; requiring the colon at 13, the length of "content-range", rules
    // that out.
    if (colon != std::string::npos && strncasecmp(line.c_str(), "content-range", colon) == 0 && colon == 13) {
      std::string value = line.substr(colon + 1);
      size_t a = value.find_first_not_of(" \t");
      size_t b = value.find_last_not_of(" \t");
      t->content_range = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
    }
    return size * count;
  }

  // The answer's head has arrived: append, start over, or refuse.
  static void decide(Transfer& t) {
    // Runs at the first body bytes, or after the transfer if there were none, since only then is
    // it settled that no further head follows.
    t.decided = true;
    long code = t.status;
    curl_easy_getinfo(t.self->client_, CURLINFO_RESPONSE_CODE, &code);
    bool append;
    // A 206 counts only if its range starts where the bytes on disk end: with 5000 there, a range
    // from 0 is refused and the partial file is left alone. A missing or malformed header gives no
    // start and so matches nothing.
    if (code == 206 && range_start(t.content_range) == t.offset) {
      append = true;
    } else if (code >= 200 && code <= 299 && code != 206) {
      append = false;
      t.offset = 0;
      // The whole file is coming, so the hash of the old partial bytes must go; left in, even a
      // correct file would fail the comparison.
      t.digest->reset();
    } else {
      std::string reason = t.reason.empty() ? canonical_reason(code) : t.reason;
      std::string status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
      t.failure = failed(kUnreachable, t.file->name + " answered " + status);
      return;
    }
    // Appending continues after the bytes hashed, which are the whole file.
    std::error_code ec;
    t.out = t.self->env_.open_for_writing(*t.part, !append, ec, 0644);
    if (!t.out) t.failure = disk_error(ec.value());
    t.written = append ? t.offset : 0;
  }

  // Closes the partial file; the error of the close, if any.
  static std::error_code close_file(Transfer& t) {
    if (!t.out) return {};
    auto ec = t.out->close();
    t.out.reset();
    return ec;
  }

  // Takes each chunk in a fixed order: verdict on the answer, stop, length, digest, write.
  // Returning 0 makes curl end the transfer with a write error, so the true cause has to be in
  // failure or stopped before that.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->decided) decide(*t);
    if (t->failure) return 0;
    if (t->self->model_.stop_flag().load(std::memory_order_acquire)) {
      t->stopped = true;
      return 0;
    }
    t->offset += n;
    // Checked before the write, so no surplus byte reaches the disk.
    if (t->offset > t->file->size) {
      close_file(*t);
      (void)t->self->env_.remove_file(*t->part);
      t->failure = failed(kMismatch, t->file->name + " is longer than " + std::to_string(t->file->size) + " bytes");
      return 0;
    }
    t->digest->update(data, n);
    if (auto ec = t->out->write_at(t->written, data, n)) {
      t->failure = disk_error(ec.value());
      return 0;
    }
    t->written += n;
    t->self->report();
    return n;
  }

  // Lets a stop end a body that has stalled between two chunks.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->decided && t->self->model_.stop_flag().load(std::memory_order_acquire)) {
      t->stopped = true;
      return 1;
    }
    return 0;
  }

  Fetched request(const ModelFile& f, const fs::path& part, Sha256& digest, uint64_t offset) {
    const ModelTable& table = model_.table();
    // Tested only here, after fetch_file has looked at the disk, so files placed by hand succeed
    // without an address.
    if (!table.downloadable()) return failed(kNoAddress, model_.folder().string());
    const std::string& base = table.base_address;
    Transfer t{this, &f, &part, &digest, offset};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string url = base + "/" + f.name;
    std::string range = std::to_string(offset) + "-";
    // Drops the previous file's options, above all its range and the addresses of its Transfer and
    // error buffer. Open connections survive this, so the next file can reuse one.
    curl_easy_reset(client_);
    curl_easy_setopt(client_, CURLOPT_URL, url.c_str());
    // https only, redirects included.
    curl_easy_setopt(client_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(client_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(client_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(client_, CURLOPT_MAXREDIRS, 10L);
    if (table.ca_file) {
      curl_easy_setopt(client_, CURLOPT_CAINFO, table.ca_file->c_str());
      curl_easy_setopt(client_, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(client_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(client_, CURLOPT_CONNECTTIMEOUT, 30L);
    // The longest wait for the answer's head and between two reads of its body.
    curl_easy_setopt(client_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(client_, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(client_, CURLOPT_ERRORBUFFER, errbuf);
    if (offset > 0) curl_easy_setopt(client_, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(client_, CURLOPT_HEADERFUNCTION, &Download::on_header);
    curl_easy_setopt(client_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(client_, CURLOPT_WRITEFUNCTION, &Download::on_body);
    curl_easy_setopt(client_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(client_, CURLOPT_XFERINFOFUNCTION, &Download::on_progress);
    curl_easy_setopt(client_, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(client_, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(client_);
    std::string client_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

    // The callbacks' verdicts come before rc, because an abort they asked for shows up there as a
    // mere write or callback error.
    if (t.failure) {
      close_file(t);
      return *t.failure;
    }
    if (t.stopped) {
      close_file(t);
      return Stopped{};
    }
    if (rc != CURLE_OK) {
      close_file(t);
      return failed(t.decided ? kInterrupted : kUnreachable, client_error);
    }
    if (!t.decided) decide(t);  // an answer without a body
    if (t.failure) {
      close_file(t);
      return *t.failure;
    }
    // out is open here, as decide either opened it or set failure. Sync and close both precede the
    // rename in fetch_file, because a delayed write error may surface only in them.
    if (auto ec = t.out->sync()) {
      close_file(t);
      return disk_error(ec.value());
    }
    if (auto ec = close_file(t)) return disk_error(ec.value());
    // Catches a body that curl takes for complete but that is shorter than the table says, for
    // instance one sent without a length.
    if (t.offset < f.size) {
      return failed(kInterrupted, f.name + " stopped at " + std::to_string(t.offset) + " of " +
                                      std::to_string(f.size) + " bytes");
    }
    return std::monostate{};
  }

  shell::AppHandle app_;
  DescribeModel& model_;
  CURL* client_;
  util::env::Env& env_;
  std::chrono::steady_clock::time_point last_emit_;
};

Result<Json> status_json(const ModelStatus& s) { return Json(s); }

}  // namespace

std::optional<uint64_t> range_start(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  constexpr std::string_view prefix = "bytes ";
  std::string_view v = *header;
  if (v.substr(0, prefix.size()) != prefix) return std::nullopt;
  v.remove_prefix(prefix.size());
  v = v.substr(0, v.find('-'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Refuses a digit that would overflow. With 1844674407370955161 read so far, a final 5 still
    // fits and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Runs the whole download on the calling worker and returns when it has ended. The flag is tested
// and claimed in one step under the mutex, and a caller that finds it taken gets the current
// status as a success.
Result<Json> download_describe_model(const shell::AppHandle& app, const AfterDownload& then) {
  auto model = model_of(app);
  if (!model) return status_json(status(app));
  bool already_running = false;
  {
    std::lock_guard lock(model->runtime_mutex());
    already_running = model->runtime().running;
    if (!already_running) {
      model->runtime().running = true;
      model->runtime().error.reset();
    }
  }
  // Built after the mutex is let go: a status takes the catalog lock first.
  if (already_running) return status_json(status(app));
  model->stop_flag().store(false, std::memory_order_release);
  emit_status(app);

  std::optional<Failure> failure;
  curl_once();
  CURL* client = curl_easy_init();
  if (client == nullptr) {
    failure = failed(kUnreachable, "the HTTP client could not be created");
  } else {
    auto env = shell::env_of(app);
    if (auto ec = env->create_directories(model->folder())) {
      failure = disk_error(ec.value());
    } else {
      Download d(app, *model, client, *env);
      Fetched o = d.fetch_all();
      if (std::holds_alternative<Failure>(o)) failure = std::get<Failure>(o);
    }
    curl_easy_cleanup(client);
  }
  {
    std::lock_guard lock(model->runtime_mutex());
    model->runtime().running = false;
    if (failure) model->runtime().error = failure->sentence;
  }
  // A stop leaves failure empty too, so ready() tells a finished model from a stopped one. Files
  // that were complete from the start also get here and run then.
  if (!failure && model->ready()) {
    (void)dismiss_note(app);
    if (then) then(app);
  }
  // Comes after running is cleared, so the last event shows the download as ended and matches the
  // status returned.
  ModelStatus s = emit_status(app);
  if (failure) return fail(failure->sentence + " (" + failure->detail + ")");
  return status_json(s);
}

// Returns at once; the transfer ends when a callback next looks at the flag.
Result<Json> stop_describe_model_download(const shell::AppHandle& app) {
  if (auto model = model_of(app)) model->stop_flag().store(true, std::memory_order_release);
  return Json(nullptr);
}

Result<Json> remove_describe_model(const shell::AppHandle& app) {
  auto model = model_of(app);
  if (model) {
    {
      std::lock_guard lock(model->runtime_mutex());
      if (model->runtime().running) return fail("Stop the download before removing it.");
      model->runtime().error.reset();
    }
    auto ec = shell::env_of(app)->remove_tree(model->folder());
    if (ec) {
      return fail("Kavro could not remove the download. (" + ec.message() + ")");
    }
  }
  return status_json(emit_status(app));
}

}  // namespace kavro::describe
