/*
 * Performs one blocking HTTPS GET per call and returns the status with the whole body held in
 * memory. get() sets up a curl handle, and during the transfer curl calls on_body, which adds each
 * piece to a Transfer on get()'s stack and passes its length on to the request's on_chunk. The
 * Transfer only points at the Request, so the Request must stay unchanged until get() returns.
 */
#include "updates/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kavro::updates::http {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response response;
  bool total_read = false;
  std::optional<uint64_t> total;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The length is asked for on the first piece, when the headers have been read, and kept for
  // later ones. curl gives -1 when the server announced none, which leaves total empty.
  if (!t->total_read) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      t->total = static_cast<uint64_t>(length);
    t->total_read = true;
  }
  t->response.body.append(data, n);
  if (t->request->on_chunk) t->request->on_chunk(n, t->total);
  // Any other number than n would make curl abort the transfer with a write error.
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<Response> get(const Request& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("could not start an HTTP request");
  Transfer t;
  t.curl = curl.get();
  t.request = &request;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its time limits, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (request.total_limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0] != '\0') text += std::string(": ") + error;
    return fail(text);
  }
  // Any status counts as an answer here, so a 404 is returned as a success and the caller has to
  // look at the status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace kavro::updates::http
