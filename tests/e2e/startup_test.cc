// Start-up verdicts, console output and the orderly stop of the real binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/server_fixture.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BANNER =
    "\n=== larkspire v3.0.101 ===\nEpisodic, emotional memory for chat models\n";

using StartupTest = ServerFixture;

TEST_F(StartupTest, CleanStartPrintsBannerAndStatusOnly) {
  ASSERT_TRUE(start());
  EXPECT_EQ(server_->standard_output(), std::string(BANNER) + "Status: Started successfully.\n\n");
  EXPECT_EQ(server_->standard_error(), "");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "logs"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "input"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data"));
  // Without it no exchange would be recorded and no input file learnt.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "dialogs"));
}

TEST_F(StartupTest, ADialogsDirectoryThatCannotBeCreatedFailsTheStart) {
  dir_.write_file("data/dialogs", "a file where the directory belongs");
  port_ = free_port();
  EXPECT_EQ(start_expecting_exit(config_text("")), 1);
  EXPECT_EQ(server_->standard_output(), std::string(BANNER) + "Status: Startup FAILED.\n");
}

// One failure of a start-up step each: the banner is printed, then the
// verdict, the exit code is 1, and nothing names the failing step.
struct FailedStart {
  const char* name;
  const char* overrides;   // configuration lines after the base ones
  bool hold_port;          // a live listener of the test holds the port
  bool install_model;      // the embedding model is in place
  const char* in_the_way;  // a directory where a store file belongs
};

void PrintTo(const FailedStart& start, std::ostream* out) {
  *out << start.name;
}

const FailedStart FAILED_STARTS[] = {
    {"PortInUse", "", true, true, nullptr},
    {"MissingModel", "", false, false, nullptr},
    // An IPv6 literal must be written in brackets; without them the address
    // cannot be formed.
    {"UnresolvableHost", "[core]\nhost = \"::1\"\n", false, true, nullptr},
    {"StoreCannotBeOpened", "", false, true, "data/habits.db"},
};

class FailedStartTest : public ServerFixture, public ::testing::WithParamInterface<FailedStart> {
 protected:
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
  }

  // Listens on a port of its own and configures the server for it.
  void hold_port() {
    holder_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder_, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  int holder_ = -1;
};

TEST_P(FailedStartTest, PrintsTheBannerAndFailsWithExitCodeOne) {
  const FailedStart& start = GetParam();
  if (start.hold_port) {
    hold_port();
    if (HasFatalFailure()) return;
  } else {
    port_ = free_port();
  }
  install_model_ = start.install_model;
  if (start.in_the_way != nullptr) fs::create_directories(dir_.path() / start.in_the_way);

  EXPECT_EQ(start_expecting_exit(config_text(start.overrides)), 1);
  EXPECT_EQ(server_->standard_output(), std::string(BANNER) + "Status: Startup FAILED.\n");
  EXPECT_EQ(server_->standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedStartTest, ::testing::ValuesIn(FAILED_STARTS),
                         [](const ::testing::TestParamInfo<FailedStart>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(StartupTest, SigtermStopsWithExitCodeZeroAndDrainsTheLog) {
  ASSERT_TRUE(start());
  {
    TestClient client(port_);
    ASSERT_TRUE(client.send(get_request("/sigterm-probe", "", "DELETE")));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
  }
  server_->send_signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(10s), 0);
  // Written by the logger before the process ended, not by a later batch.
  bool found = false;
  for (const std::string& line : log_lines()) {
    found = found || line.find("\"DELETE /sigterm-probe HTTP/1.1\" 404 0") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(server_->standard_error(), "");
}

TEST_F(StartupTest, SigintStopsWithExitCodeZeroWhileAClientIsConnected) {
  ASSERT_TRUE(start());
  TestClient idle(port_);  // a keep-alive client the stop must not wait for
  ASSERT_TRUE(idle.connected());
  server_->send_signal(SIGINT);
  EXPECT_EQ(server_->wait_exit(10s), 0);
}

}  // namespace
}  // namespace larkspire::testing
