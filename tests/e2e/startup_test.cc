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

TEST_F(StartupTest, PortInUseFailsWithExitCodeOne) {
  // Hold the port with a live listener of our own.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  EXPECT_EQ(start_expecting_exit(config_text("")), 1);
  EXPECT_EQ(server_->standard_output(), std::string(BANNER) + "Status: Startup FAILED.\n");
  ::close(holder);
}

TEST_F(StartupTest, MissingModelFailsWithExitCodeOne) {
  install_model_ = false;
  port_ = free_port();
  EXPECT_EQ(start_expecting_exit(config_text("")), 1);
  EXPECT_EQ(server_->standard_output(), std::string(BANNER) + "Status: Startup FAILED.\n");
}

TEST_F(StartupTest, UnresolvableHostFailsStart) {
  port_ = free_port();
  // An IPv6 literal must be written in brackets; without them the address
  // cannot be formed.
  EXPECT_EQ(start_expecting_exit(config_text("[core]\nhost = \"::1\"\n")), 1);
  EXPECT_NE(server_->standard_output().find("Status: Startup FAILED.\n"), std::string::npos);
}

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
