// The stores inside the real server: start-up repairs them before the
// verdict, a store that cannot be opened fails the start, and the stop on a
// signal leaves the logs empty.
#include <signal.h>

#include <gtest/gtest.h>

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

TEST_F(MemoryInServer, AStoreThatCannotBeOpenedFailsTheStart) {
  std::filesystem::create_directory(data() / "habits.db");
  EXPECT_FALSE(start());
  EXPECT_EQ(server_->wait_exit(), 1);
  EXPECT_NE(server_->standard_output().find("Status: Startup FAILED.\n"), std::string::npos);
  // Nothing names the failing step on the console.
  EXPECT_EQ(server_->standard_error(), "");
}

}  // namespace
}  // namespace larkspire
