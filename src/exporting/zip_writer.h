// A streaming writer of zip archives with stored (uncompressed) entries, the
// export's only kind: photos are compressed already. It writes each entry's
// local header, streams its data straight through with the CRC-32 computed on
// the way, then writes the header's real sizes and checksum back in place, so
// every local header is complete and no data descriptors are needed. The
// entry being written can be abandoned: the writer goes back to where the
// entry began and the next entry (or the central directory) takes its place;
// the file is cut to the archive's end when it is finished. ZIP64 records
// appear exactly where the format needs them: for an entry opened with the
// large-file option (its sizes then always travel in its ZIP64 field), for an
// offset past 4 GiB, and for the end records once the archive has 65,535
// entries or more or its central directory passes 4 GiB.
//
// Unlike a writer that collects entries and writes them all at close (libzip),
// this one never copies an original twice and never keeps a second temporary
// file: the caller's working file is the only file, and the progress of the
// copy is the progress of the archive.
//
// Thread-safety: one writer and its output belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.h"
#include "util/result.h"

namespace kavro::exporting {

// A buffered writer over a file that writes at offsets. Writes are collected
// in a buffer of `capacity` bytes; a write at least that large goes straight
// to the file. The position can move back (abandoning what follows it) and
// bytes already written can be overwritten in place. With `write_behind`, each
// time that many more bytes have reached the file they are handed to the disk,
// and the range handed over before them is waited for and dropped from the
// cache, so the disk keeps writing while the stream is made and the final sync
// finds little left to do. Errors are the file system's text.
class BufferedOutput {
 public:
  BufferedOutput(util::env::WritableFile& file, size_t capacity, uint64_t write_behind = 0);

  uint64_t position() const { return base_ + buffer_.size(); }
  Status write(const char* data, size_t n);
  // Overwrites bytes that were written before, at `offset` (before position()).
  Status overwrite(uint64_t offset, const char* data, size_t n);
  // Moves the position back to `offset`; what stood after it is dropped.
  void rewind(uint64_t offset);
  Status flush();

 private:
  Status write_file(const char* data, size_t n);
  Status hand_over();

  util::env::WritableFile& file_;
  size_t capacity_;
  uint64_t base_ = 0;  // file offset of buffer_[0]
  std::string buffer_;
  uint64_t step_;
  uint64_t behind_ = 0;               // where the next range to hand over starts
  std::optional<uint64_t> pending_;   // a range handed over, not waited for yet
};

// The date and time of an entry in the two 16-bit MS-DOS fields.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00
};

// The local time of `seconds` since 1970 (UTC) as MS-DOS fields, or
// 1980-01-01 00:00:00 when it does not fall in 1980..2107 or has no local time.
DosTime dos_time_of(int64_t seconds);

// The extended-timestamp extra field (0x5455) with the modification time
// only; empty when `seconds` is before 1970 or does not fit 32 unsigned bits.
std::string extended_timestamp(int64_t seconds);

struct EntryOptions {
  std::string name;                // UTF-8 (or raw bytes) as it stands in the archive
  uint32_t unix_mode = 0100644;    // a regular file, rw-r--r--
  DosTime modified;
  bool large_file = false;         // ZIP64 sizes from the start
  std::string extra;               // extra fields of both the local and the central header
};

class ZipWriter {
 public:
  explicit ZipWriter(BufferedOutput& out);

  // Starts an entry; the previous one must be finished or abandoned.
  // Failure: the file system's text.
  Status begin_entry(EntryOptions options);
  // Appends data to the current entry. Failure: the file system's text, or
  // that an entry opened without the large-file option passed 4 GiB.
  Status write(const char* data, size_t n);
  // The same for data the caller has checksummed already: `crc` is the
  // CRC-32 of all the entry's data up to and including these bytes.
  Status write_checked(const char* data, size_t n, uint32_t crc);
  // Completes the current entry: its header receives the CRC and sizes.
  Status finish_entry();
  // Drops the current entry; the archive goes on from where it began.
  Status abandon_entry();
  // Writes the central directory and the end records, then flushes. Failure:
  // the file system's text.
  Status finish();

 private:
  struct Entry {
    EntryOptions options;
    uint64_t offset = 0;  // of the local header
    uint32_t crc = 0;
    uint64_t size = 0;
    uint16_t flags = 0;
  };
  std::string local_header(const Entry& e) const;
  std::string central_header(const Entry& e) const;

  BufferedOutput& out_;
  std::vector<Entry> entries_;
  bool open_ = false;  // entries_.back() is being written
  bool finished_ = false;
};

}  // namespace kavro::exporting
