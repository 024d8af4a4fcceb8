#include "app/migrations.h"

#include "composition/migrate.h"
#include "covers/migrate.h"
#include "describe/migrate.h"
#include "exporting/migrate.h"
#include "indexing/migrate.h"
#include "metadata/migrate.h"

namespace kavro::app {

std::span<const catalog::ModuleMigration> module_migrations() {
  static constexpr catalog::ModuleMigration kModules[] = {
      indexing::migrate, metadata::migrate, composition::migrate,
      covers::migrate,   describe::migrate, exporting::migrate,
  };
  return kModules;
}

}  // namespace kavro::app
