/*
 * Starts the server binary as a child process in a given directory with its output redirected to
 * files there, and gives tests a raw HTTP client to talk to it. ServerProcess polls the child with
 * non-blocking waitpid and remembers its exit code once reaped, so later waits, signals and the
 * destructor know it is gone. TestClient keeps one receive buffer shared by its readers, so bytes
 * beyond one response stay there for the next read. Its socket time-outs make every blocking read
 * end with failure instead of hanging.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace larkspire::testing {

namespace fs = std::filesystem;

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("free_port: bind failed");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(const fs::path& dir, const std::string& console)
    : dir_(dir), console_(console) {
  // All strings are built before fork, since the child may use only async-signal-safe calls until
  // exec.
  const std::string binary = LARKSPIRE_BINARY;
  const std::string directory = dir.string();
  const std::string out_path = (dir / (console + ".out")).string();
  const std::string err_path = (dir / (console + ".err")).string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exit code 127 marks a failed setup or exec, which wait_exit then reports.
    if (chdir(directory.c_str()) != 0) _exit(127);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Standard input comes from /dev/null so the server never reads the test's input.
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  // Only a child not yet reaped is killed, then reaped so no zombie remains.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool ServerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the exit test, so text written just before the process ended is still found.
    if (standard_output().find(text) != std::string::npos) return true;
    if (exit_code_) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A normal exit gives its exit code and a signal gives its negation, so a child killed by
      // SIGKILL gives -9.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return standard_output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return exit_code_;
}

void ServerProcess::send_signal(int signal_number) {
  // Once reaped, the pid may belong to another process, so no signal is sent after the exit code
  // is known.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, signal_number);
}

std::string ServerProcess::standard_output() const {
  return read_file(dir_ / (console_ + ".out"));
}
std::string ServerProcess::standard_error() const {
  return read_file(dir_ / (console_ + ".err"));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names of different length cannot match; otherwise characters are compared case-folded, and
    // the first match in header order wins.
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

TestClient::TestClient(uint16_t port, std::chrono::milliseconds timeout, bool ipv6) {
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv6) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    length = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    length = sizeof address;
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure fd_ is -1, so connected() is false and the time-outs are never set.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  timeval tv{};
  // 2500 ms become 2 s and 500000 µs; the same limit bounds every recv and send.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TestClient::~TestClient() {
  close();
}

void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TestClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed server into a false return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// n counts all buffered bytes, not new ones; a time-out makes recv fail, which returns false.
bool TestClient::fill_to(size_t n) {
  char chunk[16384];
  while (buffer_.size() < n) {
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool TestClient::read_line(std::string* line) {
  for (;;) {
    const size_t newline = buffer_.find("\r\n");
    if (newline != std::string::npos) {
      *line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 2);
      return true;
    }
    // Asking for one byte more than is buffered takes whatever the next recv delivers.
    if (!fill_to(buffer_.size() + 1)) return false;
  }
}

std::optional<HttpResponse> TestClient::read_response(bool head_only) {
  HttpResponse response;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill_to(buffer_.size() + 1)) return std::nullopt;
  }
  response.head = buffer_.substr(0, head_end + 4);
  buffer_.erase(0, head_end + 4);
  size_t line_start = 0;
  bool first = true;
  // The loop stops before the final CR LF of the head, so the blank line is not parsed as a
  // header.
  while (line_start < response.head.size() - 2) {
    const size_t line_end = response.head.find("\r\n", line_start);
    const std::string line = response.head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      response.status_line = line;
      // The status code is the three characters at offset 9, so "HTTP/1.1 200 OK" gives 200.
      if (line.size() >= 12) response.status = std::atoi(line.substr(9, 3).c_str());
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  if (head_only) return response;
  // A connection that ends mid-body still returns the response with chunked_complete false, so a
  // test can inspect a cut stream.
  if (response.header("Transfer-Encoding") == "chunked") {
    for (;;) {
      std::string size_line;
      if (!read_line(&size_line)) return response;
      // Size lines are hex, so "1a" means 26 bytes. fill_to(size + 2) also waits for the CR LF
      // that follows the data.
      const size_t size = std::stoul(size_line, nullptr, 16);
      response.chunk_sizes.push_back(size);
      if (!fill_to(size + 2)) return response;
      response.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) {
        response.chunked_complete = true;
        return response;
      }
    }
  }
  // A Content-Length body must arrive whole, or no response is returned. Without either header the
  // body stays empty and nothing more is read.
  if (const auto length = response.header("Content-Length")) {
    const size_t size = std::stoul(*length);
    if (!fill_to(size)) return std::nullopt;
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  }
  return response;
}

std::string TestClient::read_until_close() {
  while (fill_to(buffer_.size() + 1)) {
  }
  // Bytes left from earlier reads are part of the result, and the buffer is empty afterwards.
  std::string all;
  all.swap(buffer_);
  return all;
}

bool TestClient::closed_without_bytes() {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Bytes already buffered count as sent. A reset counts as a close, but a time-out, which also
    // fails recv, does not.
    if (n == 0) return buffer_.empty();
    if (n < 0) return buffer_.empty() && errno == ECONNRESET;
    return false;
  }
}

std::string get_request(std::string_view path, std::string_view extra, std::string_view method) {
  // get_request("/health") yields "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n".
  std::string request(method);
  request.append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\n");
  request.append(extra).append("\r\n");
  return request;
}

}  // namespace larkspire::testing
