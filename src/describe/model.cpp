#include "describe/model.h"

namespace kavro::describe {

namespace fs = std::filesystem;

uint64_t ModelTable::total() const {
  uint64_t t = 0;
  for (const auto& f : files) t += f.size;
  return t;
}

const ModelTable& built_in_model_table() {
  // No download server for these files is known to this build, so the
  // address and the digests stay empty and a download refuses to start; files
  // placed in the model folder by hand count once their sizes match.
  static const ModelTable table{
      "",
      {
          {"embeddinggemma-2-Q8_0.gguf", 309855456, ""},
          {"embeddinggemma-2-vision-Q8_0.gguf", 226342528, ""},
      },
  };
  return table;
}

DescribeModel DescribeModel::create(const fs::path& data_dir) { return create(data_dir, built_in_model_table()); }

DescribeModel DescribeModel::create(const fs::path& data_dir, ModelTable table) {
  return DescribeModel(data_dir / "models" / kModelFolderName, std::move(table));
}

DescribeModel::DescribeModel(DescribeModel&& o) noexcept
    : clock(std::move(o.clock)), folder_(std::move(o.folder_)), table_(std::move(o.table_)) {}

bool DescribeModel::complete(const ModelFile& f) const {
  std::error_code ec;
  auto st = fs::status(file_path(f), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(file_path(f), ec);
  return !ec && size == f.size;
}

bool DescribeModel::ready() const {
  if (table_.files.size() != 2) return false;
  for (const auto& f : table_.files)
    if (!complete(f)) return false;
  return true;
}

std::optional<ModelPaths> DescribeModel::paths() const {
  if (!ready()) return std::nullopt;
  return ModelPaths{file_path(table_.files[0]), file_path(table_.files[1])};
}

}  // namespace kavro::describe
