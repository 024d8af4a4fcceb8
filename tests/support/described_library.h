// A fixture for search by description through the real helper program and the
// tiny models the build writes: the application on a fresh catalog, the query
// side pointed at it, the model files placed under the table's own names, a
// library of the test photos scanned, analysed and described.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "describe/model.h"
#include "describe/prepare.h"
#include "search/filter.h"
#include "support/catalog_fixture.h"
#include "support/paths.h"

namespace kavro::testing {

class DescribedLibrary : public AppFixture {
 protected:
  static std::filesystem::path models() { return test_models_dir(); }
  static std::filesystem::path sample(int i) {
    return source_dir() / "tests/data/downloads/photos" / ("sample" + std::to_string(i) + ".jpg");
  }

  void SetUp() override {
    AppFixture::SetUp();
    if (helper_program().empty()) GTEST_SKIP() << "kavro-describe is not part of this build";
    queries().reset();
    // The tiny models under the table's own names, sized as they are.
    namespace fs = std::filesystem;
    describe::ModelTable table{"", {{"text.gguf", fs::file_size(models() / "tiny-text.gguf"), ""},
                                    {"vision.gguf", fs::file_size(models() / "tiny-vision.gguf"), ""}}};
    model_ = std::make_shared<describe::DescribeModel>(describe::DescribeModel::create(data_dir_, table));
    app().manage(model_);
  }
  void TearDown() override {
    if (auto q = shell_ ? app().state<describe::QueryState>() : nullptr) {
      q->reset();
      q->set_clock(nullptr);
    }
    AppFixture::TearDown();
  }
  // The application's query side.
  describe::QueryState& queries() const { return describe::query_state(app()); }
  void place_models() {
    namespace fs = std::filesystem;
    fs::create_directories(model_->folder());
    fs::copy_file(models() / "tiny-text.gguf", model_->folder() / "text.gguf", fs::copy_options::overwrite_existing);
    fs::copy_file(models() / "tiny-vision.gguf", model_->folder() / "vision.gguf",
                  fs::copy_options::overwrite_existing);
  }
  void wait_idle() {
    for (int i = 0; i < 12000 && state().busy->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(state().busy->load());
  }
  void scan_library(int photos) {
    namespace fs = std::filesystem;
    fs::path lib = temp_.path() / "lib";
    fs::create_directories(lib);
    for (int i = 1; i <= photos; ++i) fs::copy_file(sample(i), lib / ("photo" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(call("set_library_folder", {{"folder", lib.string()}}).ok());
    ASSERT_TRUE(call("begin_library_index").ok());
    wait_idle();
  }
  static core::Json description_filter(const std::string& description, const std::string& reach = "more") {
    search::FilterSpec f;
    f.description = description;
    auto j = f.to_json();
    j["descriptionReach"] = reach;
    return j;
  }
  Result<core::Json> search(const std::string& description, const std::string& reach = "more") {
    return call("search_photos", {{"filter", description_filter(description, reach)}});
  }

  std::shared_ptr<describe::DescribeModel> model_;
};

}  // namespace kavro::testing
