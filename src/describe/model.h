// DescribeModel: the shared state of the description model files (the text
// model and its vision projector) in the data directory's models folder.
//
// Thread-safety: paths() may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kavro::describe {

inline constexpr const char* kModelFolderName = "embeddinggemma-2-q8-1";

struct ModelPaths {
  std::filesystem::path text_model;
  std::filesystem::path projector;
};

class DescribeModel {
 public:
  // The state for `data_dir`/models/embeddinggemma-2-q8-1, download idle.
  static DescribeModel create(const std::filesystem::path& data_dir);

  const std::filesystem::path& folder() const { return folder_; }
  // Both model files when both are present and complete, otherwise nothing.
  std::optional<ModelPaths> paths() const;

  DescribeModel(DescribeModel&& o) noexcept : folder_(std::move(o.folder_)) {}

 private:
  explicit DescribeModel(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
};

}  // namespace kavro::describe
