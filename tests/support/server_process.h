// Running the real server binary in a test's working directory, and
// talking HTTP to it over real sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::testing {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released).
uint16_t free_port();

// build/larkspire started in `dir` (its working directory), standard output
// and error captured in files of `dir` ("console.out", "console.err"; another
// `console` name keeps apart two servers started in one directory).
// Destroying the object kills a server that is still running.
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& dir, const std::string& console = "console");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard output contains `text` (true) or the process ended
  // or `timeout` passed (false).
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 20s);
  // Waits for the process to end; its exit code, or -(signal number) when a
  // signal ended it; absent on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  void send_signal(int signal_number);

  std::string standard_output() const;
  std::string standard_error() const;

 private:
  std::filesystem::path dir_;
  std::string console_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// One parsed response. `body` is decoded from chunks when the response was
// chunked; `chunk_sizes` lists the chunk size lines seen (the final 0
// included).
struct HttpResponse {
  std::string status_line;
  int status = 0;
  std::string head;                                          // raw, through the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::vector<size_t> chunk_sizes;
  bool chunked_complete = false;  // the final zero chunk arrived

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// A plain TCP client connection with receive time-outs.
class TestClient {
 public:
  // Connects to 127.0.0.1:port (or [::1]:port); check connected().
  explicit TestClient(uint16_t port, std::chrono::milliseconds timeout = 10s, bool ipv6 = false);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response. `head_only` for answers to HEAD (no body follows).
  // Absent when the connection closed or timed out before it was complete.
  std::optional<HttpResponse> read_response(bool head_only = false);
  // Everything until the server closes (or the time-out passes).
  std::string read_until_close();
  // True when the server closed the connection (end of stream or reset)
  // without sending any byte within the time-out.
  bool closed_without_bytes();
  void close();

 private:
  // Makes at least `n` bytes available in buffer_; false on close/time-out.
  bool fill_to(size_t n);
  bool read_line(std::string* line);

  int fd_ = -1;
  std::string buffer_;
};

// "GET <path> HTTP/1.1" with a Host header and any `extra` header lines
// (each ending in "\r\n"), then the blank line.
std::string get_request(std::string_view path, std::string_view extra = "",
                        std::string_view method = "GET");

}  // namespace larkspire::testing
