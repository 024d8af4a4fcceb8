#include "describe/model.h"

namespace kavro::describe {

namespace fs = std::filesystem;

namespace {
// The two files the download writes; a file is complete once it has its final
// name (the download writes to a partial name and renames at the end).
constexpr const char* kTextModelFile = "model.gguf";
constexpr const char* kProjectorFile = "mmproj.gguf";
}  // namespace

DescribeModel DescribeModel::create(const fs::path& data_dir) {
  return DescribeModel(data_dir / "models" / kModelFolderName);
}

std::optional<ModelPaths> DescribeModel::paths() const {
  std::lock_guard lock(mutex_);
  ModelPaths p{folder_ / kTextModelFile, folder_ / kProjectorFile};
  std::error_code ec1, ec2;
  if (fs::is_regular_file(p.text_model, ec1) && fs::is_regular_file(p.projector, ec2)) return p;
  return std::nullopt;
}

}  // namespace kavro::describe
