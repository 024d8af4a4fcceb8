#include "exporting/read_ahead.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <random>

#include "exporting/crc32.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace kavro::exporting {
namespace {

namespace fs = std::filesystem;
using Kind = ReadAhead::Read::Kind;

class ReadAheadTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& content) {
    fs::path p = temp_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Everything read of the original opened last, until its end or failure.
  std::string rest_of(ReadAhead& reader, ReadAhead::Read* last = nullptr) {
    std::string out;
    for (;;) {
      auto r = reader.next();
      if (r.kind != Kind::Data) {
        if (last) *last = r;
        return out;
      }
      EXPECT_LE(r.size, kBuffer);
      out.append(r.data, r.size);
      EXPECT_EQ(r.crc, crc32_portable(0, out.data(), out.size()));
    }
  }

  static constexpr size_t kBuffer = 4096;
  testing::TempDir temp_;
  std::shared_ptr<testing::FakeEnv> env_ = std::make_shared<testing::FakeEnv>();
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ReadAheadTest, ReadsEveryOriginalInOrderWithItsChecksum) {
  const std::string big = testing::random_bytes(10 * kBuffer + 17, 1);
  const std::string small = "small";
  fs::path a = file("a.jpg", big);
  fs::path gone = temp_.path() / "gone.jpg";
  fs::path b = file("b.jpg", small);
  fs::path empty = file("empty.jpg", "");
  env_->interrupt_reads(b, 3);  // repeated, never passed on
  ReadAhead reader(env_, {a, gone, b, empty}, cancel_, 2, kBuffer);

  auto opened = reader.open_next();
  EXPECT_FALSE(opened.error);
  EXPECT_EQ(opened.status.size, big.size());
  ReadAhead::Read last;
  EXPECT_EQ(rest_of(reader, &last), big);
  EXPECT_EQ(last.kind, Kind::End);

  opened = reader.open_next();
  EXPECT_EQ(opened.error, std::errc::no_such_file_or_directory);

  opened = reader.open_next();
  EXPECT_FALSE(opened.error);
  EXPECT_EQ(rest_of(reader, &last), small);
  EXPECT_EQ(last.kind, Kind::End);

  opened = reader.open_next();
  EXPECT_FALSE(opened.error);
  EXPECT_EQ(rest_of(reader, &last), "");
  EXPECT_EQ(last.kind, Kind::End);
  EXPECT_FALSE(last.cancelled);
}

TEST_F(ReadAheadTest, AFailedReadEndsThatOriginalOnly) {
  const std::string big = testing::random_bytes(5 * kBuffer, 2);
  fs::path a = file("a.jpg", big);
  fs::path b = file("b.jpg", "after");
  env_->fail_read(a, 2 * kBuffer + 5, EIO);
  ReadAhead reader(env_, {a, b}, cancel_, 3, kBuffer);
  ASSERT_FALSE(reader.open_next().error);
  ReadAhead::Read last;
  EXPECT_EQ(rest_of(reader, &last), big.substr(0, 2 * kBuffer + 5));
  EXPECT_EQ(last.kind, Kind::Failed);
  EXPECT_EQ(last.error, std::errc::io_error);
  ASSERT_FALSE(reader.open_next().error);
  EXPECT_EQ(rest_of(reader), "after");
}

// Each read carries the cancel flag as it stood right after it, however far
// ahead the reading is; after that read nothing more is read.
TEST_F(ReadAheadTest, TheCancelFlagTravelsWithTheReadAfterWhichItWasSet) {
  fs::path a = file("a.jpg", testing::random_bytes(3 * kBuffer, 3));
  fs::path b = file("b.jpg", testing::random_bytes(3 * kBuffer, 4));
  const std::string stop_in = b.native();
  std::atomic<int> reads_of_b{0};
  env_->on_read([&, cancel = cancel_](const std::string& path, uint64_t offset) {
    if (path != stop_in) return;
    ++reads_of_b;
    if (offset >= kBuffer) cancel->store(true);
  });
  {
    ReadAhead reader(env_, {a, b}, cancel_, 8, kBuffer);
    ASSERT_FALSE(reader.open_next().error);
    std::vector<bool> flags;
    for (;;) {
      auto r = reader.next();
      flags.push_back(r.cancelled);
      if (r.kind != Kind::Data) break;
    }
    EXPECT_EQ(flags, (std::vector<bool>{false, false, false, false}));
    ASSERT_FALSE(reader.open_next().error);
    auto first = reader.next();
    EXPECT_EQ(first.kind, Kind::Data);
    EXPECT_FALSE(first.cancelled);
    // The read after which the flag was set, or (when the job came to wait
    // for it) the stop that the job saw while waiting.
    auto second = reader.next();
    EXPECT_TRUE(second.cancelled);
  }
  EXPECT_EQ(reads_of_b.load(), 2);
  env_->on_read(nullptr);
}

TEST_F(ReadAheadTest, AStopBeforeAnOriginalIsOpenedEndsTheReading) {
  fs::path a = file("a.jpg", "data");
  cancel_->store(true);
  ReadAhead reader(env_, {a}, cancel_, 2, kBuffer);
  EXPECT_TRUE(reader.open_next().stopped);
}

// A read of a later original that hangs (a share that stopped answering)
// holds up neither a stop nor the end of the reader.
TEST_F(ReadAheadTest, AHungReadAheadDoesNotHoldTheEnd) {
  fs::path a = file("a.jpg", "first");
  fs::path b = file("b.jpg", "hangs");
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto left = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release->get_future().share();
  env_->on_read([stop_in = b.native(), entered, go, left](const std::string& path, uint64_t) {
    if (path != stop_in) return;
    entered->set_value();
    go.wait();
    left->set_value();
  });
  auto inside = entered->get_future();
  auto out = left->get_future();
  {
    ReadAhead reader(env_, {a, b}, cancel_, 2, kBuffer);
    ASSERT_FALSE(reader.open_next().error);
    EXPECT_EQ(rest_of(reader), "first");
    inside.wait();
    ASSERT_FALSE(reader.open_next().error);  // opened before its read hung
    cancel_->store(true);
    auto r = reader.next();
    EXPECT_EQ(r.kind, Kind::Interrupted);
    EXPECT_TRUE(r.cancelled);
  }
  // The reader is gone while its thread still waits inside the read.
  release->set_value();
  out.wait();
  env_->on_read(nullptr);
}

}  // namespace
}  // namespace kavro::exporting
