#include "exporting/working_files.h"

#include <exception>
#include <system_error>
#include <thread>


namespace kavro::exporting {

namespace fs = std::filesystem;

namespace {

// Device and inode numbers are unsigned 64-bit; SQLite keeps them as the
// signed integers of the same bits.
int64_t stored(uint64_t v) { return static_cast<int64_t>(v); }
std::optional<uint64_t> loaded(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// Forgets the record only as it was read, so that a record made again for
// the same name since is kept.
void forget_as_read(core::CatalogConnection& catalog, const WorkingFile& f) {
  auto lock = catalog.lock_catalog();
  (void)catalog::execute(lock.db(),
                         "DELETE FROM export_working_files WHERE path=?1 AND device IS ?2 AND inode IS ?3",
                         [&](catalog::Stmt& st) {
                           st.bind(1, f.path);
                           st.bind(2, f.device ? std::optional(stored(*f.device)) : std::nullopt);
                           st.bind(3, f.inode ? std::optional(stored(*f.inode)) : std::nullopt);
                         });
}

enum class Verdict { Remove, Forget, Keep };

bool missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory; }

Verdict judge(util::env::Env& env, const WorkingFile& f) {
  util::env::FileStatus st;
  std::error_code ec = env.status(f.path, st);
  if (!ec) {
    const bool same = f.device && f.inode && st.regular && st.device == *f.device && st.inode == *f.inode;
    return same ? Verdict::Remove : Verdict::Forget;
  }
  if (!missing(ec)) return Verdict::Keep;  // not answering, refused: look again later
  // Gone from its folder, when the folder is the one it was written to; a
  // folder that is missing, or is an empty mount point of an unplugged drive
  // (another device), may show the file again later.
  util::env::FileStatus parent;
  if (env.status(fs::path(f.path).parent_path(), parent) || !parent.directory) return Verdict::Keep;
  if (f.device && parent.device != *f.device) return Verdict::Keep;
  return Verdict::Forget;
}

}  // namespace

Result<bool> reserve(core::CatalogConnection& catalog, const std::string& path) {
  auto lock = catalog.lock_catalog();
  KAVRO_TRY(catalog::execute(lock.db(), "INSERT OR IGNORE INTO export_working_files(path) VALUES(?1)",
                             [&](catalog::Stmt& st) { st.bind(1, path); }));
  return lock.db().changes() == 1;
}

void identify(core::CatalogConnection& catalog, const std::string& path, const util::env::FileStatus& made) {
  auto lock = catalog.lock_catalog();
  (void)catalog::execute(lock.db(), "UPDATE export_working_files SET device=?2, inode=?3 WHERE path=?1",
                         [&](catalog::Stmt& st) {
                           st.bind(1, path).bind(2, stored(made.device)).bind(3, stored(made.inode));
                         });
}

void forget(core::CatalogConnection& catalog, const std::string& path) {
  auto lock = catalog.lock_catalog();
  (void)catalog::execute(lock.db(), "DELETE FROM export_working_files WHERE path=?1",
                         [&](catalog::Stmt& st) { st.bind(1, path); });
}

Result<std::vector<WorkingFile>> recorded(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT path, device, inode FROM export_working_files ORDER BY path"));
  std::vector<WorkingFile> out;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), loaded(st.opt_int64(1)), loaded(st.opt_int64(2))});
  }
  return out;
}

void remove_leftovers(core::CatalogConnection& catalog, util::env::Env& env, const std::vector<WorkingFile>& files) {
  for (const auto& f : files) {
    switch (judge(env, f)) {
      case Verdict::Remove:
        if (std::error_code ec = env.remove_file(f.path); ec && !missing(ec)) break;
        forget_as_read(catalog, f);
        break;
      case Verdict::Forget: forget_as_read(catalog, f); break;
      case Verdict::Keep: break;
    }
  }
}

void LeftoverRemoval::start(std::shared_ptr<core::CatalogConnection> catalog, std::shared_ptr<util::env::Env> env,
                            std::vector<WorkingFile> files) {
  if (files.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  auto done = [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      self->running_ = false;
    }
    self->idle_.notify_all();
  };
  try {
    std::thread([catalog = std::move(catalog), env = std::move(env), files = std::move(files), done] {
      try {
        remove_leftovers(*catalog, *env, files);
      } catch (const std::exception&) {
        // What is left keeps its record for the next try.
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    done();  // no thread now: the records wait for the next start or export
  }
}

bool LeftoverRemoval::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return !running_; });
}

}  // namespace kavro::exporting
