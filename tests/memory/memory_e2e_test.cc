// The stores inside the real server: start-up repairs them before the
// verdict, a second server on the same data touches nothing there, and the
// stop on a signal leaves the logs empty. (A store that cannot be opened is
// one of the failed starts in tests/e2e/startup_test.cc.)
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "memory/core_v3.h"
#include "memory/habits_core.h"
#include "store_test_util.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::sample_habit;
using testing::sample_record;
using testing::write_bytes;

class MemoryInServer : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_test_model(dir_.path());
    std::filesystem::create_directories(data());
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Starts the server; true once it reports a successful start. A port
  // found free may be taken before the server binds it: then another one.
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::filesystem::create_directories(dir_.path() / "cfg");
      write_bytes(
          dir_.path() / "cfg" / "main.toml",
          "[core]\nhost = \"127.0.0.1\"\nport = " + std::to_string(testing::free_port()) + "\n");
      server_ = std::make_unique<testing::ServerProcess>(dir_.path());
      if (server_->wait_for_output("Status: Started successfully.")) return true;
      if (server_->standard_output().find("Startup FAILED") != std::string::npos) return false;
    }
    return false;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ServerProcess> server_;
};

TEST_F(MemoryInServer, StartRepairsTheStoresAndTheStopEmptiesTheLogs) {
  const std::string r1 = serialize_record(sample_record(1));
  const std::string r2 = serialize_record(sample_record(2));
  const std::string h1 = serialize_habit(sample_habit(1));
  // A crash tore record 2 while it was appended; the log holds it whole.
  write_bytes(data() / "main.db", r1 + r2.substr(0, 100));
  write_bytes(data() / "wal.log", r1 + r2);
  write_bytes(data() / "habits_wal.log", h1);

  ASSERT_TRUE(start()) << server_->standard_output() << server_->standard_error();
  // The repair and replay are done before the verdict is printed.
  EXPECT_EQ(testing::file_bytes(data() / "main.db"), r1 + r2);
  EXPECT_EQ(testing::file_bytes(data() / "habits.db"), h1);
  EXPECT_EQ(testing::size_of_file(data() / "wal.log"), 0u);
  EXPECT_EQ(testing::size_of_file(data() / "main.idx"), 32u);

  server_->send_signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(), 0);
  EXPECT_EQ(testing::size_of_file(data() / "wal.log"), 0u);
  EXPECT_EQ(testing::size_of_file(data() / "habits_wal.log"), 0u);
}

// Every file in the data directory: its bytes and modification time.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> data_files(
    const std::filesystem::path& data) {
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> files;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    files[entry.path().filename().string()] = {testing::file_bytes(entry.path()),
                                               entry.last_write_time()};
  }
  return files;
}

void append_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// A second start in the same directory, beside a running server, used to
// rewrite the ID indexes, cut the record the first server was appending as
// torn, append the logged one again and empty the logs before it exited 1.
TEST_F(MemoryInServer, ASecondStartBesideARunningServerTouchesNothingInData) {
  ASSERT_TRUE(start()) << server_->standard_output() << server_->standard_error();
  // The running server is in the middle of storing a record and a habit:
  // each logged whole and partly appended.
  const std::string r1 = serialize_record(sample_record(1));
  const std::string h1 = serialize_habit(sample_habit(1));
  append_bytes(data() / "wal.log", r1);
  append_bytes(data() / "main.db", r1.substr(0, 100));
  append_bytes(data() / "habits_wal.log", h1);
  append_bytes(data() / "habits.db", h1.substr(0, 100));
  const auto before = data_files(data());
  for (const char* file :
       {"main.db", "main.idx", "wal.log", "habits.db", "habits.idx", "habits_wal.log"}) {
    ASSERT_TRUE(before.contains(file)) << file;
  }

  // Same working directory and configuration: its port is taken as well.
  testing::ServerProcess second(dir_.path(), "second");
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.standard_error(), "another larkspire process is using ./data\n");
  EXPECT_NE(second.standard_output().find("Status: Startup FAILED.\n"), std::string::npos);
  const auto after = data_files(data());
  ASSERT_EQ(after.size(), before.size()) << "files created or removed";
  for (const auto& [name, file] : before) {
    ASSERT_TRUE(after.contains(name)) << name << " removed";
    EXPECT_TRUE(after.at(name).first == file.first) << name << ": bytes changed";
    EXPECT_TRUE(after.at(name).second == file.second) << name << ": modification time changed";
  }
}

}  // namespace
}  // namespace larkspire
