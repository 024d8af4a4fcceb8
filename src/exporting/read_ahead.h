// The originals of an export, read in order on a thread of their own a few
// buffers ahead of the writing, so that reading and checksumming one part of
// an original overlap with writing the part before it. The job sees the
// sequence it would see reading by itself: for each original its opening,
// then its reads one by one, each carrying what the job acts on right after
// that read: the bytes, the CRC-32 of the original so far, the clock after
// the read, and whether the cancel flag was set by then. The cancel flag is
// looked at where the job would look at it (before each original is opened,
// after it is opened, after every read), as the reading passes there, so a
// stop falls at the same place of the sequence however far ahead the reading
// is. Only when the job has to wait for the reading does it look at the flag
// itself (every 50 ms), so that a read stuck in a later original never holds
// up a stop. Interrupted reads are repeated here; one is passed on only when
// the cancel flag was set after it. The thread stops reading once it has seen
// the cancel flag set, and when the reader is destroyed.
//
// Destroying the reader waits for its thread unless that thread is inside a
// file operation (a read of a hung share): then the thread is left to end on
// its own, so stopping an export never waits for an original that is not the
// one being written.
//
// Thread-safety: one thread uses the reader; the reading thread is internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "util/env.h"

namespace kavro::exporting {

class ReadAhead {
 public:
  struct Opening {
    bool stopped = false;   // the cancel flag was set before the opening: stop here
    std::error_code error;  // of the opening, or of reading the file's status
    util::env::FileStatus status;
    bool cancelled = false;  // the cancel flag right after the opening
  };
  struct Read {
    enum class Kind { Data, End, Failed, Interrupted };
    Kind kind = Kind::End;
    const char* data = nullptr;  // Data: valid until the next call
    size_t size = 0;
    uint32_t crc = 0;            // Data: of the original's bytes up to here
    std::error_code error;       // Failed
    util::env::Env::Clock::time_point time;
    bool cancelled = false;
  };

  // Starts reading `paths` in order into `buffers` buffers of `buffer_size`
  // bytes; reads are at most `buffer_size` long. Failure to start the thread
  // throws std::system_error.
  ReadAhead(std::shared_ptr<util::env::Env> env, std::vector<std::filesystem::path> paths,
            std::shared_ptr<const std::atomic<bool>> cancel, size_t buffers, size_t buffer_size);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The opening of the next original. An original that could not be opened
  // or examined has no reads; after its End or Failed read, the next call is
  // open_next. Throws what the reading thread failed with. A stop seen while
  // waiting comes as an Opening that is `stopped`.
  Opening open_next();
  // The next read of the original opened last; a stop seen while waiting
  // comes as an Interrupted read that is `cancelled`.
  Read next();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int held_ = -1;  // the buffer of the last Data read, the job's until the next call
};

}  // namespace kavro::exporting
