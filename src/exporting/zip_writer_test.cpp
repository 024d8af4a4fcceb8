/*
 * Checks the zip writer and its buffered output by making archives and letting independent readers
 * judge them. Most tests turn a list of Pieces into a file in a temporary folder, then ask unzip,
 * zipinfo and a Python reader whether names, sizes, checksums, times and extra fields came out
 * right. Where a real file would be too large or would hide the calls made on it, a fake
 * WritableFile takes its place. Each archive follows the same order: begin, write and finish or
 * abandon each entry, then finish the writer, and on a real file truncate to position() before
 * closing.
 */
#include "exporting/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exporting/crc32.h"
#include "support/temp_dir.h"
#include "support/zip_readers.h"

namespace kavro::exporting {
namespace {

namespace fs = std::filesystem;
using testing::python_zip;
using testing::quoted;
using testing::run_command;

// Runs with the local time zone set to `tz`, then restores it.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library need not look at TZ again by itself, so tzset makes it take up the new zone
    // here and again on the way back.
    tzset();
  }
  ~TimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from a TZ set to an empty string, so the
  // destructor then removes the variable instead of setting it.
  std::optional<std::string> old_;
};

// One entry for make_zip to write. `mtime` is in seconds since 1970 and feeds both the MS-DOS
// fields and the extended timestamp; `large` opens the entry with ZIP64 sizes.
struct Piece {
  std::string name;
  std::string data;
  int64_t mtime = 0;
  bool large = false;
};

class ZipWriterTest : public ::testing::Test {
 protected:
  // Writes the pieces as entries with a small buffer, so that headers are
  // patched both in the buffer and on the file.
  fs::path make_zip(const std::vector<Piece>& pieces, size_t buffer = 4096, const std::string& name = "a.zip") {
    fs::path zip = temp_ / name;
    std::error_code ec;
    auto file = util::env::default_env()->create_new_file(zip, ec);
    EXPECT_TRUE(file) << ec.message();
    BufferedOutput out(*file, buffer);
    ZipWriter w(out);
    for (const auto& p : pieces) {
      EntryOptions o;
      o.name = p.name;
      o.modified = dos_time_of(p.mtime);
      o.extra = extended_timestamp(p.mtime);
      o.large_file = p.large;
      EXPECT_TRUE(w.begin_entry(o).ok());
      // Data goes in by slices of 1000 bytes, so the CRC has to carry over from write to write:
      // 5000 bytes make five calls. An empty piece makes none, and its entry is finished straight
      // after it began.
      for (size_t at = 0; at < p.data.size(); at += 1000) {
        size_t n = std::min<size_t>(1000, p.data.size() - at);
        EXPECT_TRUE(w.write(p.data.data() + at, n).ok());
      }
      EXPECT_TRUE(w.finish_entry().ok());
    }
    EXPECT_TRUE(w.finish().ok());
    // truncate and close return an error_code, which is true on failure, so EXPECT_FALSE here
    // means success. finish() has flushed by now, so position() is the full length of the archive.
    EXPECT_FALSE(file->truncate(out.position()));
    EXPECT_FALSE(file->close());
    return zip;
  }
  testing::TempDir temp_;
};

TEST_F(ZipWriterTest, ExtendedTimestampField) {
  // All numbers are little-endian: the id 0x5455, the length 5, the flag byte 1, then the four
  // bytes of the time. The explicit 9 is needed because the literal holds a zero byte; without it
  // the string would end after three bytes.
  EXPECT_EQ(extended_timestamp(0x01020304), std::string("\x55\x54\x05\x00\x01\x04\x03\x02\x01", 9));
  EXPECT_EQ(extended_timestamp(0).size(), 9u);
  // 4294967295 is the largest value of 32 unsigned bits; one second more gives no field at all.
  EXPECT_EQ(extended_timestamp(4294967295).size(), 9u);
  EXPECT_EQ(extended_timestamp(4294967296), "");
  EXPECT_EQ(extended_timestamp(-1), "");
}

TEST_F(ZipWriterTest, DosTimesInTheLocalZone) {
  // dos_time_of works in local time, so the expected values hold only with the zone pinned.
  TimeZone tz("UTC");
  // 2023-07-14 18:22:05 UTC: seconds are stored halved.
  DosTime t = dos_time_of(1689358925);
  // The year counted from 1980 sits above bit 9, the month above bit 5 and the day below it: 43, 7
  // and 14 make 22254.
  EXPECT_EQ(t.date, ((2023 - 1980) << 9) | (7 << 5) | 14);
  EXPECT_EQ(t.time, (18 << 11) | (22 << 5) | 2);
  // Outside 1980..2107: 1980-01-01 00:00:00.
  for (int64_t s : {int64_t{0}, int64_t{315532799}, int64_t{4354819200}}) {
    // The last two values are the edges: 315532799 is the last second of 1979 and 4354819200 the
    // first of 2108, both in UTC.
    DosTime d = dos_time_of(s);
    EXPECT_EQ(d.date, (1 << 5) | 1) << s;
    EXPECT_EQ(d.time, 0) << s;
  }
  EXPECT_EQ(dos_time_of(315532800).date, (1 << 5) | 1);  // 1980-01-01 itself
  {
    // Berlin is two hours ahead of UTC in July, so 18:22 becomes 20:22. The inner scope ends this
    // zone first and brings back the outer UTC.
    TimeZone berlin("Europe/Berlin");
    EXPECT_EQ(dos_time_of(1689358925).time, (20 << 11) | (22 << 5) | 2);  // summer time
  }
}

TEST_F(ZipWriterTest, EveryReaderAcceptsTheArchive) {
  TimeZone tz("UTC");
  // The pieces cover an empty entry, one small enough for its header to be patched in the buffer,
  // one far larger than the 4096-byte buffer, and a name outside ASCII. The odd mtimes cannot be
  // held by the two-second MS-DOS time.
  std::vector<Piece> pieces = {
      {"empty.jpg", "", 1689358925},
      {"small.jpg", "hello zip", 1600000000},
      {"big.heic", testing::random_bytes(3 * 1024 * 1024 + 17, 1), 1500000001},
      {"Ängel ☀.png", testing::random_bytes(5000, 2), 1400000000},
  };
  fs::path zip = make_zip(pieces);

  std::string out;
  EXPECT_TRUE(testing::unzip_tests_ok(zip, &out)) << out;
  auto info = testing::zipinfo(zip);
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("4 files"), std::string::npos) << info.out;
  auto verbose = testing::zipinfo(zip, "-v");
  EXPECT_NE(verbose.out.find("0x5455"), std::string::npos) << verbose.out;

  auto z = python_zip(zip, "--digests");
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["testzip"].is_null());
  ASSERT_EQ(z["count"], 4);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& e = z["entries"][i];
    const auto& p = pieces[i];
    EXPECT_EQ(e["name"], p.name);
    EXPECT_EQ(e["local_name"], p.name);
    EXPECT_TRUE(e["local_signature_ok"].get<bool>());
    EXPECT_EQ(e["size"], p.data.size());
    EXPECT_EQ(e["compressed"], p.data.size());
    EXPECT_EQ(e["method"], 0);
    // The checksum is computed afresh over the whole data in one go, independent of the slices the
    // writer saw.
    EXPECT_EQ(e["crc"], crc32_portable(0, p.data.data(), p.data.size()));
    EXPECT_EQ(e["mode"], 0100644);
    // 3 stands for Unix as the creating system, which tells readers to take the mode bits as Unix
    // permissions.
    EXPECT_EQ(e["create_system"], 3);
    std::time_t t = static_cast<std::time_t>(p.mtime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // MS-DOS time drops the odd second, so 18:22:05 is expected back as 18:22:04. gmtime_r fits
    // because the test runs in UTC.
    EXPECT_EQ(e["date_time"], nlohmann::json::array({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                                     tm.tm_min, tm.tm_sec / 2 * 2}));
    // The timestamp field in both headers: flag 1, then the time.
    std::string ts = extended_timestamp(p.mtime);
    std::string hex;
    // The first four bytes are the field's id and length, which the Python reader reports apart
    // from the data; 21589 is 0x5455.
    for (size_t k = 4; k < ts.size(); ++k) hex += fmt::format("{:02x}", static_cast<unsigned char>(ts[k]));
    EXPECT_EQ(e["local_extra"], nlohmann::json::parse(R"([{"id":21589,"data":")" + hex + R"("}])"));
    EXPECT_EQ(e["central_extra"], e["local_extra"]);
  }
  // Bit 11 marks the name as UTF-8. It is set for the name with an umlaut and stays clear for a
  // plain ASCII one.
  EXPECT_EQ(z["entries"][3]["flags"].get<int>() & 0x800, 0x800);  // UTF-8 name
  EXPECT_EQ(z["entries"][1]["flags"].get<int>() & 0x800, 0);

  // Unpacked, every file has its bytes and its modification time back.
  fs::path dir = temp_ / "out";
  auto r = run_command("unzip -q " + quoted(zip) + " -d " + quoted(dir));
  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto& p : pieces) {
    EXPECT_EQ(testing::read_file(dir / p.name), p.data) << p.name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / p.name).c_str(), &st), 0);
    // The exact second can only come from the extended timestamp, as the MS-DOS fields would
    // return 1689358925 one second early.
    EXPECT_EQ(st.st_mtime, p.mtime) << p.name;
  }
}

TEST_F(ZipWriterTest, LargeFileEntriesCarryTheirSizesInZip64Fields) {
  std::vector<Piece> pieces = {
      {"a.jpg", testing::random_bytes(70000, 3), 1600000000, true},
      {"b.jpg", "plain", 1600000000, false},
      {"c.jpg", "", 1600000000, true},
  };
  fs::path zip = make_zip(pieces);
  std::string out;
  EXPECT_TRUE(testing::unzip_tests_ok(zip, &out)) << out;
  auto z = python_zip(zip);
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["testzip"].is_null());
  EXPECT_EQ(z["entries"][0]["size"], 70000);
  // Id 1 is the ZIP64 field, and it stands before the entry's other extra fields. The entry
  // without the option starts with its timestamp instead.
  EXPECT_EQ(z["entries"][0]["local_extra"][0]["id"], 1);
  EXPECT_EQ(z["entries"][1]["local_extra"][0]["id"], 0x5455);
  EXPECT_EQ(z["entries"][2]["size"], 0);
}

TEST_F(ZipWriterTest, AbandonedEntriesLeaveNoTrace) {
  fs::path zip = temp_ / "ab.zip";
  std::error_code ec;
  auto file = util::env::default_env()->create_new_file(zip, ec);
  ASSERT_TRUE(file);
  BufferedOutput out(*file, 64 * 1024);
  ZipWriter w(out);
  std::string kept1 = testing::random_bytes(1000, 4), lost_big = testing::random_bytes(300 * 1024, 5), kept2 = testing::random_bytes(10, 6);
  // The ASSERT macros return from the function they stand in, so the lambda must return void, and
  // a failure leaves the lambda rather than the test.
  auto entry = [&](const std::string& name, const std::string& data, bool keep) {
    EntryOptions o;
    o.name = name;
    ASSERT_TRUE(w.begin_entry(o).ok());
    ASSERT_TRUE(w.write(data.data(), data.size()).ok());
    ASSERT_TRUE(keep ? w.finish_entry().ok() : w.abandon_entry().ok());
  };
  entry("lost-first.jpg", "x", false);      // abandoned while still in the buffer
  entry("kept1.jpg", kept1, true);
  entry("lost-big.jpg", lost_big, false);   // abandoned after reaching the file
  entry("kept2.jpg", kept2, true);
  ASSERT_TRUE(w.finish().ok());
  uint64_t size = out.position();
  // The 300 KiB of the abandoned entry are larger than the buffer and did reach the file, so it is
  // longer than the archive. Without this cut their remains would follow the end record.
  ASSERT_FALSE(file->truncate(size));
  ASSERT_FALSE(file->close());
  EXPECT_EQ(fs::file_size(zip), size);
  // The kept data is 1010 bytes; the rest of the allowance is for headers and end records, far too
  // little to hide the abandoned 300 KiB.
  EXPECT_LT(size, 2000u);

  std::string text;
  EXPECT_TRUE(testing::unzip_tests_ok(zip, &text)) << text;
  auto z = python_zip(zip, "--digests");
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["testzip"].is_null());
  ASSERT_EQ(z["count"], 2);
  EXPECT_EQ(z["entries"][0]["name"], "kept1.jpg");
  EXPECT_EQ(z["entries"][1]["name"], "kept2.jpg");
  EXPECT_EQ(z["entries"][1]["crc"], crc32_portable(0, kept2.data(), kept2.size()));
}

TEST_F(ZipWriterTest, AnEntryWithoutTheLargeFileOptionCannotPass4GiB) {
  fs::path zip = temp_ / "x.zip";
  std::error_code ec;
  auto file = util::env::default_env()->create_new_file(zip, ec);
  ASSERT_TRUE(file);
  // A file that accepts and forgets every write, so no disk is filled.
  struct Null : util::env::WritableFile {
    std::error_code write_at(uint64_t, const char*, size_t) override { return {}; }
    std::error_code truncate(uint64_t) override { return {}; }
    std::error_code sync() override { return {}; }
    std::error_code close() override { return {}; }
  } null;
  BufferedOutput out(null, 1 << 20);
  ZipWriter w(out);
  EntryOptions o;
  o.name = "grew.jpg";
  ASSERT_TRUE(w.begin_entry(o).ok());
  std::string chunk(64 << 20, '\0');
  Status st;
  // 64 chunks of 64 MiB make 4 GiB, so 70 are sure to pass the limit. The loop stops at the first
  // refused write, and `st` keeps its error.
  for (int i = 0; i < 70 && st.ok(); ++i) st = w.write(chunk.data(), chunk.size());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "the file grew past 4 GiB while it was copied");
}

// 65,536 entries need the ZIP64 end records; every reader still finds them all.
TEST_F(ZipWriterTest, MoreThan65535EntriesUseZip64EndRecords) {
  std::vector<Piece> pieces;
  // The names run from p00000.jpg to p65538.jpg, and each entry holds its own number as text.
  for (int i = 0; i < 65536 + 3; ++i) pieces.push_back({fmt::format("p{:05}.jpg", i), std::to_string(i), 1600000000});
  fs::path zip = make_zip(pieces, 1 << 20);
  std::string text = testing::read_file(zip);
  // These are the signatures of the ZIP64 end record and, next, of its locator.
  EXPECT_NE(text.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_NE(text.find(std::string("PK\x06\x07", 4)), std::string::npos);

  std::string out;
  // unzip prints a line for each entry, so a failure shows only the last 2000 characters.
  EXPECT_TRUE(testing::unzip_tests_ok(zip, &out)) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  auto info = testing::zipinfo(zip, "-t");
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("65539 files"), std::string::npos) << info.out;
  auto z = python_zip(zip, "--summary");
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["testzip"].is_null());
  EXPECT_EQ(z["count"], 65539);
  // The summary leaves out most entries; its fourth is the last one in the archive.
  EXPECT_EQ(z["entries"][3]["name"], "p65538.jpg");
}

TEST_F(ZipWriterTest, FewerThan65535EntriesKeepTheClassicEnd) {
  fs::path zip = make_zip({{"a.jpg", "a", 1600000000}});
  std::string text = testing::read_file(zip);
  EXPECT_EQ(text.find(std::string("PK\x06\x06", 4)), std::string::npos);
  // The classic end record is 22 bytes long when there is no archive comment, so its signature
  // starts exactly that far from the end.
  EXPECT_EQ(text.substr(text.size() - 22, 4), std::string("PK\x05\x06", 4));
}


// A file in memory that records what is asked of its write-behind.
struct MemoryFile : util::env::WritableFile {
  std::string data;
  std::vector<std::string> calls;
  // What finish_writeback reports. The default means success; a test sets it to imitate a disk
  // error that shows up late.
  std::error_code finish_error;
  std::error_code write_at(uint64_t offset, const char* p, size_t n) override {
    // The file only grows here, so patching an earlier header leaves the data behind it in place.
    if (data.size() < offset + n) data.resize(offset + n);
    data.replace(offset, n, p, n);
    return {};
  }
  std::error_code truncate(uint64_t length) override {
    data.resize(length);
    return {};
  }
  std::error_code sync() override { return {}; }
  std::error_code close() override { return {}; }
  std::error_code start_writeback(uint64_t offset, uint64_t length) override {
    EXPECT_LE(offset + length, data.size()) << "handed over before it was written";
    calls.push_back(fmt::format("start {}+{}", offset, length));
    return {};
  }
  std::error_code finish_writeback(uint64_t offset, uint64_t length) override {
    EXPECT_LE(offset + length, data.size());
    calls.push_back(fmt::format("finish {}+{}", offset, length));
    return finish_error;
  }
};

// Only written bytes go to the disk, a step at a time, and the wait for one
// step comes after the next one is handed over, so the disk always has work.
TEST(BufferedOutputTest, WriteBehindFollowsTheWriting) {
  MemoryFile file;
  BufferedOutput out(file, 1024, 8192);
  std::string piece(1000, 'x');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(out.write(piece.data(), piece.size()).ok());
  ASSERT_TRUE(out.flush().ok());
  EXPECT_EQ(file.data.size(), 40000u);
  // 40000 bytes hold four full steps of 8192. The remaining 7232 are written by flush but not
  // handed over, and the fourth step is still not waited for, so there are four starts and three
  // finishes.
  EXPECT_EQ(file.calls, (std::vector<std::string>{"start 0+8192", "start 8192+8192", "finish 0+8192",
                                                  "start 16384+8192", "finish 8192+8192", "start 24576+8192",
                                                  "finish 16384+8192"}));

  // A write error that the wait reports is a failure of the write.
  MemoryFile failing;
  failing.finish_error = std::error_code(EIO, std::system_category());
  BufferedOutput bad(failing, 1024, 8192);
  Status st;
  // The first wait comes with the second step, once 16384 bytes have reached the file, so no write
  // before the 17th can fail.
  for (int i = 0; i < 40 && st.ok(); ++i) st = bad.write(piece.data(), piece.size());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Input/output error");
}

// Data checksummed by the caller makes the same archive, byte for byte.
TEST(ZipWriterChecked, TheCallersChecksumMakesTheSameArchive) {
  const std::string a = testing::random_bytes(5000, 11), b = testing::random_bytes(300, 12);
  auto archive = [&](bool checked) {
    MemoryFile file;
    BufferedOutput out(file, 1024);
    ZipWriter w(out);
    for (const auto* data : {&a, &b}) {
      EntryOptions o;
      o.name = data == &a ? "a.jpg" : "b.jpg";
      EXPECT_TRUE(w.begin_entry(o).ok());
      uint32_t crc = 0;
      for (size_t at = 0; at < data->size(); at += 700) {
        size_t n = std::min<size_t>(700, data->size() - at);
        // The running value covers the entry's data up to the end of this slice, which is what
        // write_checked asks for. It starts again from 0 for each entry.
        crc = crc32_portable(crc, data->data() + at, n);
        EXPECT_TRUE((checked ? w.write_checked(data->data() + at, n, crc) : w.write(data->data() + at, n)).ok());
      }
      EXPECT_TRUE(w.finish_entry().ok());
    }
    EXPECT_TRUE(w.finish().ok());
    return file.data;
  };
  EXPECT_EQ(archive(true), archive(false));
}

}  // namespace
}  // namespace kavro::exporting
