// A preview written by the preview road is served through the real kavro-cache
// routing of a set-up application, for the main window only.
#include <gtest/gtest.h>

#include <future>

#include "app/cache_routing.h"
#include "imaging/decode.h"
#include "imaging/derivatives.h"
#include "imaging/preview.h"
#include "support/catalog_fixture.h"
#include "support/images.h"

namespace kavro {
namespace {

using namespace kavro::testing;

class PreviewServingTest : public AppFixture {
 protected:
  // The routing answers through a callback, which this turns into a return value. The callback
  // holds a reference to the promise on this stack frame, so the function must not return before
  // it has run; done.get() blocks until then.
  shell::SchemeResponse request(const std::string& label, const std::string& uri,
                                shell::Headers headers = {}) {
    shell::SchemeRequest req;
    req.uri = uri;
    req.headers = std::move(headers);
    std::promise<shell::SchemeResponse> answered;
    auto done = answered.get_future();
    app::route_cache_request(app(), label, std::move(req),
                             [&answered](shell::SchemeResponse r) { answered.set_value(std::move(r)); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return done.get();
  }
};

TEST_F(PreviewServingTest, ServesTheScansPreviewByItsUrl) {
  ASSERT_TRUE(std::filesystem::exists(sample_photo(3))) << "run scripts/fetch-assets";
  auto preview = imaging::preview_path(state().thumbnails_dir, sample_photo(3));
  std::filesystem::create_directories(preview.parent_path());
  ASSERT_TRUE(imaging::write_photo_preview_from_file(sample_photo(3), preview).ok());

  auto url = imaging::photo_thumbnail_url(preview.string(), "2026-01-01T00:00:00Z");
  ASSERT_TRUE(url.has_value());
  auto served = request("main", *url);
  ASSERT_EQ(served.status, 200);
  // Headers are read by position here: index 1 holds the caching rule and index 2 the validator
  // that the next request sends back. A change in the order of the response headers breaks both
  // steps.
  EXPECT_EQ(served.headers[1].second, "private, max-age=31536000, immutable");
  EXPECT_EQ(served.body, read_file(preview));

  auto again = request("main", *url, {{"If-None-Match", served.headers[2].second}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  // The same URL has just been served to "main", so only the window label can cause this 404. It
  // comes with an empty body, so no preview bytes reach the other window.
  auto elsewhere = request("other-window", *url);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_TRUE(elsewhere.body.empty());
}

}  // namespace
}  // namespace kavro
