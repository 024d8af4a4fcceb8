/*
 * Writes a zip archive of uncompressed entries from front to back, returning to each header to
 * fill in the CRC and sizes once the data is known. BufferedOutput gathers small writes, with
 * base_ as the file offset where its buffer starts; ZipWriter sends headers, data and the closing
 * directory through it. An entry goes from begin_entry through its writes to finish_entry or
 * abandon_entry, and finish closes the archive from the entries kept in memory. Calls out of that
 * order fail.
 */
#include "exporting/zip_writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "exporting/crc32.h"
#include "util/text.h"

namespace kavro::exporting {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimestampExtraId = 0x5455;
// In a 32-bit size or offset field this value sends the reader to the ZIP64 data, so a real value
// equal to it has to go there too; hence the >= in the tests below.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kVersionStored = 10;
constexpr uint16_t kVersionZip64 = 45;
// Made by a Unix system (3), format version 4.5.
constexpr uint16_t kMadeBy = (3 << 8) | kVersionZip64;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr size_t kLocalFixed = 30;

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

Status io_failure(const std::error_code& ec) { return fail(ec.message()); }

}  // namespace

BufferedOutput::BufferedOutput(util::env::WritableFile& file, size_t capacity, uint64_t write_behind)
    : file_(file), capacity_(capacity), step_(write_behind) {
  buffer_.reserve(capacity);
}

Status BufferedOutput::write_file(const char* data, size_t n) {
  if (auto ec = file_.write_at(base_, data, n)) return io_failure(ec);
  base_ += n;
  return hand_over();
}

// Starts writeback one whole step at a time and finishes the step before it, so dirty data does
// not pile up. With steps of 8 MiB and base_ at 20 MiB, it starts 0-8, then starts 8-16 and
// finishes 0-8; the last 4 MiB wait for more data. A step of 0 turns this off.
Status BufferedOutput::hand_over() {
  if (step_ == 0) return {};
  while (base_ >= behind_ + step_) {
    if (auto ec = file_.start_writeback(behind_, step_)) return io_failure(ec);
    if (pending_) {
      if (auto ec = file_.finish_writeback(*pending_, step_)) return io_failure(ec);
    }
    pending_ = behind_;
    behind_ += step_;
  }
  return {};
}

Status BufferedOutput::flush() {
  if (buffer_.empty()) return {};
  KAVRO_TRY(write_file(buffer_.data(), buffer_.size()));
  buffer_.clear();
  return {};
}

Status BufferedOutput::write(const char* data, size_t n) {
  // Emptying the buffer first keeps the bytes in order: data large enough to go straight to the
  // file always finds the buffer empty.
  if (buffer_.size() + n > capacity_) KAVRO_TRY(flush());
  if (n >= capacity_) return write_file(data, n);
  buffer_.append(data, n);
  return {};
}

// Changes bytes already written without moving the position; the range must lie within them, as
// the copy into the buffer checks nothing. With base_ at 100, 20 bytes at offset 90 put 10 on the
// file and 10 at the start of the buffer.
Status BufferedOutput::overwrite(uint64_t offset, const char* data, size_t n) {
  // The part before the buffer is on the file already; the rest is in the buffer.
  if (offset < base_) {
    size_t on_file = static_cast<size_t>(std::min<uint64_t>(n, base_ - offset));
    if (auto ec = file_.write_at(offset, data, on_file)) return io_failure(ec);
    offset += on_file;
    data += on_file;
    n -= on_file;
  }
  if (n > 0) std::memcpy(buffer_.data() + (offset - base_), data, n);
  return {};
}

void BufferedOutput::rewind(uint64_t offset) {
  if (offset >= base_) {
    buffer_.resize(static_cast<size_t>(offset - base_));
  } else {
    buffer_.clear();
    base_ = offset;
    // What comes next is written over the dropped part and handed over again.
    if (step_ > 0) behind_ = std::min(behind_, offset / step_ * step_);
  }
}

// Packs local time into the two 16-bit DOS fields, seconds halved: 14:30:21 gives 14<<11 | 30<<5 |
// 10. The year has 7 bits counted from 1980, hence the limit of 2107; a time outside the range, or
// one that cannot be converted, returns the default DosTime. A leap second of 60 is held to 59.
DosTime dos_time_of(int64_t seconds) {
  DosTime out;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm {};
  if (!localtime_r(&t, &tm)) return out;
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return out;
  out.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
  out.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return out;
}

// Gives 9 bytes: id, length 5, a flag byte and 32-bit seconds. A time that does not fit unsigned
// 32 bits gives an empty string, so the entry simply has no such field.
std::string extended_timestamp(int64_t seconds) {
  std::string s;
  if (seconds < 0 || seconds > int64_t{kMax32}) return s;
  put16(s, kTimestampExtraId);
  put16(s, 5);
  s.push_back(0x01);  // modification time present
  put32(s, static_cast<uint32_t>(seconds));
  return s;
}

ZipWriter::ZipWriter(BufferedOutput& out) : out_(out) {}

// Built by begin_entry before the CRC and size are known; finish_entry patches them by position.
// The ZIP64 field therefore comes ahead of the other extra data, and its 20 bytes are there from
// the start for a large file. Both sizes are equal because nothing is compressed.
std::string ZipWriter::local_header(const Entry& e) const {
  const auto& o = e.options;
  std::string h;
  put32(h, kLocalSignature);
  put16(h, o.large_file ? kVersionZip64 : kVersionStored);
  put16(h, e.flags);
  put16(h, 0);  // stored
  put16(h, o.modified.time);
  put16(h, o.modified.date);
  put32(h, e.crc);
  put32(h, o.large_file ? kMax32 : static_cast<uint32_t>(e.size));
  put32(h, o.large_file ? kMax32 : static_cast<uint32_t>(e.size));
  put16(h, static_cast<uint16_t>(o.name.size()));
  put16(h, static_cast<uint16_t>((o.large_file ? 20 : 0) + o.extra.size()));
  h += o.name;
  if (o.large_file) {
    put16(h, kZip64ExtraId);
    put16(h, 16);
    put64(h, e.size);
    put64(h, e.size);
  }
  h += o.extra;
  return h;
}

// The ZIP64 field holds just the values whose 32-bit fields carry the marker, sizes before offset.
// A small file that starts 5 GiB into the archive keeps its sizes in the header and gets 8 bytes
// for the offset alone.
std::string ZipWriter::central_header(const Entry& e) const {
  const auto& o = e.options;
  const bool big_offset = e.offset >= kMax32;
  std::string zip64;
  if (o.large_file) {
    put64(zip64, e.size);
    put64(zip64, e.size);
  }
  if (big_offset) put64(zip64, e.offset);
  std::string extra;
  if (!zip64.empty()) {
    put16(extra, kZip64ExtraId);
    put16(extra, static_cast<uint16_t>(zip64.size()));
    extra += zip64;
  }
  extra += o.extra;

  std::string h;
  put32(h, kCentralSignature);
  put16(h, kMadeBy);
  put16(h, zip64.empty() ? kVersionStored : kVersionZip64);
  put16(h, e.flags);
  put16(h, 0);
  put16(h, o.modified.time);
  put16(h, o.modified.date);
  put32(h, e.crc);
  put32(h, o.large_file ? kMax32 : static_cast<uint32_t>(e.size));
  put32(h, o.large_file ? kMax32 : static_cast<uint32_t>(e.size));
  put16(h, static_cast<uint16_t>(o.name.size()));
  put16(h, static_cast<uint16_t>(extra.size()));
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  // The upper 16 bits carry the Unix mode, which readers look for there because kMadeBy names
  // Unix.
  put32(h, o.unix_mode << 16);
  put32(h, big_offset ? kMax32 : static_cast<uint32_t>(e.offset));
  h += o.name;
  h += extra;
  return h;
}

Status ZipWriter::begin_entry(EntryOptions options) {
  if (open_ || finished_) return fail("the archive writer was used out of order");
  // Both headers must fit the 16-bit lengths (the central one adds up to 28
  // bytes of ZIP64 field).
  if (options.name.size() > kMax16 || options.extra.size() + 28 > kMax16)
    return fail("the entry name is too long for a zip");
  Entry e;
  e.offset = out_.position();
  bool ascii = std::all_of(options.name.begin(), options.name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A name that is neither ASCII nor valid UTF-8 is stored byte for byte without the flag, since
  // the flag would promise an encoding it does not have.
  if (!ascii && util::text::is_valid_utf8(options.name)) e.flags |= kFlagUtf8;
  e.options = std::move(options);
  std::string h = local_header(e);
  KAVRO_TRY(out_.write(h.data(), h.size()));
  entries_.push_back(std::move(e));
  open_ = true;
  return {};
}

Status ZipWriter::write(const char* data, size_t n) {
  if (!open_) return fail("the archive writer was used out of order");
  return write_checked(data, n, crc32(entries_.back().crc, data, n));
}

// The crc must cover the whole entry up to and including this data, as it replaces the stored one.
// An entry not declared large may reach 0xFFFFFFFE bytes, one below the marker, because its header
// has no room for 64-bit sizes.
Status ZipWriter::write_checked(const char* data, size_t n, uint32_t crc) {
  if (!open_) return fail("the archive writer was used out of order");
  Entry& e = entries_.back();
  if (!e.options.large_file && e.size + n >= kMax32)
    return fail("the file grew past 4 GiB while it was copied");
  KAVRO_TRY(out_.write(data, n));
  e.crc = crc;
  e.size += n;
  return {};
}

Status ZipWriter::finish_entry() {
  if (!open_) return fail("the archive writer was used out of order");
  const Entry& e = entries_.back();
  // The CRC and both sizes (at byte 14 of the header), or for a large file
  // the CRC there and the sizes in its ZIP64 field.
  std::string fixed;
  put32(fixed, e.crc);
  if (e.options.large_file) {
    KAVRO_TRY(out_.overwrite(e.offset + 14, fixed.data(), fixed.size()));
    std::string sizes;
    put64(sizes, e.size);
    put64(sizes, e.size);
    // Skips the fixed header, the name and the 4 bytes of field id and length: for a name of 5
    // bytes the sizes lie 39 bytes into the entry.
    KAVRO_TRY(out_.overwrite(e.offset + kLocalFixed + e.options.name.size() + 4, sizes.data(), sizes.size()));
  } else {
    put32(fixed, static_cast<uint32_t>(e.size));
    put32(fixed, static_cast<uint32_t>(e.size));
    KAVRO_TRY(out_.overwrite(e.offset + 14, fixed.data(), fixed.size()));
  }
  open_ = false;
  return {};
}

// Goes back to where the entry's header began, so the next entry starts there and the directory
// does not list this one.
Status ZipWriter::abandon_entry() {
  if (!open_) return fail("the archive writer was used out of order");
  out_.rewind(entries_.back().offset);
  entries_.pop_back();
  open_ = false;
  return {};
}

Status ZipWriter::finish() {
  if (open_ || finished_) return fail("the archive writer was used out of order");
  const uint64_t cd_offset = out_.position();
  for (const auto& e : entries_) {
    std::string h = central_header(e);
    KAVRO_TRY(out_.write(h.data(), h.size()));
  }
  const uint64_t cd_size = out_.position() - cd_offset;
  const uint64_t count = entries_.size();
  std::string end;
  if (count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32) {
    const uint64_t zip64_end = out_.position();
    put32(end, kZip64EndSignature);
    // The signature and this length itself are not counted: 2+2+4+4 bytes and four 8-byte numbers
    // make 44.
    put64(end, 44);  // size of the rest of this record
    put16(end, kMadeBy);
    put16(end, kVersionZip64);
    put32(end, 0);  // this disk
    put32(end, 0);  // disk of the central directory
    put64(end, count);
    put64(end, count);
    put64(end, cd_size);
    put64(end, cd_offset);
    put32(end, kZip64LocatorSignature);
    put32(end, 0);
    put64(end, zip64_end);
    put32(end, 1);  // disks in all
  }
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put32(end, clamp32(cd_size));
  put32(end, clamp32(cd_offset));
  put16(end, 0);  // comment
  KAVRO_TRY(out_.write(end.data(), end.size()));
  KAVRO_TRY(out_.flush());
  finished_ = true;
  return {};
}

}  // namespace kavro::exporting
