#include "utils/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "utils/channel.h"
#include "utils/time_fmt.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

constexpr uint64_t MARCH_5_2026_235959 = 1772755199;  // 05/Mar/2026:23:59:59 UTC
constexpr uint64_t MARCH_6_2026_000001 = 1772755201;

// Polls `done` for a generous while; batches come every few milliseconds here.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A logger thread over a temporary directory with a settable clock, a short
// batch interval and standard error captured in a file.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    fs::create_directories(logs_dir());
    error_stream_ = std::fopen(error_path().c_str(), "w");
  }
  ~LoggerTest() override {
    stop();
    if (error_stream_) std::fclose(error_stream_);
  }

  void start(std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    auto [sender, receiver] = make_channel<std::string>();
    sender_ = std::move(sender);
    LoggerOptions options;
    options.logs_dir = logs_dir();
    options.log_time = [this] { return format_log_time(now_.load(), 0); };
    options.batch_interval = interval;
    options.error_stream = error_stream_;
    thread_ = std::thread([receiver = receiver, options] { run_logger(receiver, options); });
  }

  // Drops the last sender and waits for the logger to drain and end.
  void stop() {
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void send(const std::string& line) { ASSERT_TRUE(sender_.send(line)); }

  fs::path logs_dir() const { return dir_.path() / "logs"; }
  fs::path day_file(const char* date) const { return logs_dir() / (std::string(date) + ".log"); }
  fs::path error_path() const { return dir_.path() / "stderr.txt"; }
  std::string errors() const { return read_file(error_path()); }

  TempDir dir_;
  std::atomic<uint64_t> now_{MARCH_5_2026_235959};
  std::FILE* error_stream_ = nullptr;
  Sender<std::string> sender_;
  std::thread thread_;
};

TEST_F(LoggerTest, WritesLinesToTheDayFile) {
  start();
  send("a");
  send("b");
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) == "a\nb\n"; }));
  send("c");
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) == "a\nb\nc\n"; }));
  stop();
  EXPECT_EQ(errors(), "");
}

TEST_F(LoggerTest, PostedLinesArriveWithoutWakingTheLogger) {
  // Lines posted without a wake-up are found when the logger's own wait
  // ends, in the order they were posted, mixed with sent ones.
  start();
  ASSERT_TRUE(sender_.post("a"));
  send("b");
  ASSERT_TRUE(sender_.post("c"));
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) == "a\nb\nc\n"; }));
  ASSERT_TRUE(sender_.post("d"));
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) == "a\nb\nc\nd\n"; }));
  stop();
  EXPECT_EQ(errors(), "");
}

TEST_F(LoggerTest, AppendsToAnExistingDayFile) {
  dir_.write_file("logs/2026-03-05.log", "earlier\n");
  start();
  send("later");
  stop();
  EXPECT_EQ(read_file(day_file("2026-03-05")), "earlier\nlater\n");
}

TEST_F(LoggerTest, WritesWhatIsQueuedWhenTheSendersAreGone) {
  start(std::chrono::hours(1));  // no timed batch can happen
  std::string expected;
  for (int i = 0; i < 2000; ++i) {  // more than the 8 KiB buffer
    const std::string line = "line " + std::to_string(i) + std::string(20, 'x');
    send(line);
    expected += line + "\n";
  }
  stop();
  EXPECT_EQ(read_file(day_file("2026-03-05")), expected);
}

TEST_F(LoggerTest, FirstBatchAfterMidnightGoesToTheOldFile) {
  start();
  send("before midnight");
  ASSERT_TRUE(eventually([&] { return fs::exists(day_file("2026-03-05")); }));
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) != ""; }));

  now_ = MARCH_6_2026_000001;
  send("first after midnight");
  ASSERT_TRUE(eventually([&] {
    return read_file(day_file("2026-03-05")) == "before midnight\nfirst after midnight\n";
  }));
  // The new day's file is opened right after that batch, empty.
  ASSERT_TRUE(eventually([&] { return fs::exists(day_file("2026-03-06")); }));
  EXPECT_EQ(read_file(day_file("2026-03-06")), "");

  send("second after midnight");
  ASSERT_TRUE(
      eventually([&] { return read_file(day_file("2026-03-06")) == "second after midnight\n"; }));
  stop();
  EXPECT_EQ(read_file(day_file("2026-03-05")), "before midnight\nfirst after midnight\n");
}

TEST_F(LoggerTest, NewDayFileThatCannotBeOpenedKeepsTheOldOneAndIsRetried) {
  fs::create_directories(day_file("2026-03-06"));  // a directory cannot be opened for writing
  start();
  send("a");
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) == "a\n"; }));
  now_ = MARCH_6_2026_000001;
  send("b");
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) == "a\nb\n"; }));
  send("c");
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-05")) == "a\nb\nc\n"; }));

  // Once the new file can be created the change goes through: "d" lands in
  // the old file or, if the retry after "c" already succeeded, in the new one.
  fs::remove(day_file("2026-03-06"));
  send("d");
  ASSERT_TRUE(eventually([&] {
    return read_file(day_file("2026-03-05")) == "a\nb\nc\nd\n" ||
           read_file(day_file("2026-03-06")) == "d\n";
  }));
  ASSERT_TRUE(eventually([&] { return fs::is_regular_file(day_file("2026-03-06")); }));
  send("e");
  ASSERT_TRUE(eventually([&] { return read_file(day_file("2026-03-06")).ends_with("e\n"); }));
  EXPECT_EQ(read_file(day_file("2026-03-05")) + read_file(day_file("2026-03-06")),
            "a\nb\nc\nd\ne\n");
  stop();
  EXPECT_EQ(errors(), "");
}

TEST_F(LoggerTest, LogsThatIsNotADirectoryMeansStandardErrorForGood) {
  fs::remove(logs_dir());
  dir_.write_file("logs", "not a directory");
  start();
  send("one");
  send("two");
  ASSERT_TRUE(eventually([&] { return errors() == "one\ntwo\n"; }));

  // The file is never retried, even once it could be opened.
  fs::remove(logs_dir());
  fs::create_directories(logs_dir());
  send("three");
  stop();
  EXPECT_EQ(errors(), "one\ntwo\nthree\n");
  EXPECT_TRUE(fs::is_empty(logs_dir()));
}

TEST_F(LoggerTest, DayFileThatIsADirectoryMeansStandardError) {
  fs::create_directories(day_file("2026-03-05"));
  start();
  send("x");
  stop();
  EXPECT_EQ(errors(), "x\n");
}

TEST_F(LoggerTest, BatchWhoseWriteFailsGoesToStandardError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Every write to /dev/full fails with "no space left on device".
  fs::create_symlink("/dev/full", day_file("2026-03-05"));
  start();
  send("lost 1");
  send("lost 2");
  ASSERT_TRUE(eventually([&] { return errors() == "lost 1\nlost 2\n"; }));
  send("lost 3");
  stop();
  EXPECT_EQ(errors(), "lost 1\nlost 2\nlost 3\n");
}

TEST_F(LoggerTest, InvalidDateNamesTheFileAfter1970) {
  now_ = 0;
  auto [sender, receiver] = make_channel<std::string>();
  LoggerOptions options;
  options.logs_dir = logs_dir();
  options.log_time = [] { return std::string(INVALID_LOG_TIME); };
  options.error_stream = error_stream_;
  std::thread logger([receiver = receiver, options] { run_logger(receiver, options); });
  ASSERT_TRUE(sender.send("old clock"));
  sender.reset();
  logger.join();
  EXPECT_EQ(read_file(day_file("1970-01-01")), "old clock\n");
}

}  // namespace
}  // namespace larkspire
