// Fuzz target for the line reader the streaming relay reads the upstream's
// event stream with (read_line over a connection reader, with a random line
// bound), and for the two header readers beside it.
//
// The input is sent through a socket pair and read back line by line with a
// random read size. Checks: until a line passes the bound, the lines put
// together are the input exactly; every line but the last ends with its
// only line feed; each read reports the bytes it appended and never more
// than the bound; the end of the stream reads 0 bytes; a line that passes
// the bound really has more bytes than the bound before its line feed.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api_handler/upstream_http.h"
#include "fuzz/fuzz_check.h"

namespace {

// More than one socket buffer would block the single thread that both
// sends and receives.
constexpr size_t MAX_STREAM = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const size_t read_size = provider.ConsumeIntegralInRange<size_t>(1, 64);
  const size_t max_line = provider.ConsumeIntegralInRange<size_t>(1, 4096);
  std::string stream = provider.ConsumeRemainingBytesAsString();
  if (stream.size() > MAX_STREAM) stream.resize(MAX_STREAM);

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  larkspire::Socket receiving(fds[0]);
  larkspire::Socket sending(fds[1]);
  size_t sent = 0;
  while (sent < stream.size()) {
    const ssize_t n = send(sending.fd(), stream.data() + sent, stream.size() - sent, 0);
    FUZZ_CHECK(n > 0);
    sent += static_cast<size_t>(n);
  }
  shutdown(sending.fd(), SHUT_WR);

  larkspire::ConnReader reader(receiving, read_size);
  std::string joined;
  for (;;) {
    std::string line;
    const larkspire::LineRead read = larkspire::read_line(reader, &line, max_line);
    if (read.status == larkspire::LineRead::Status::kTooLong) {
      const size_t newline = stream.find('\n', joined.size());
      const size_t length =
          (newline == std::string::npos ? stream.size() : newline + 1) - joined.size();
      FUZZ_CHECK(length > max_line, "a %zu-byte line refused under a bound of %zu", length,
                 max_line);
      FUZZ_CHECK(line.size() <= max_line);
      return 0;
    }
    FUZZ_CHECK(read.ok(), "error %d", read.error);
    FUZZ_CHECK(read.bytes == line.size(), "%zu reported, %zu appended", read.bytes, line.size());
    FUZZ_CHECK(read.bytes <= max_line);
    if (read.bytes == 0) break;
    const size_t newline = line.find('\n');
    FUZZ_CHECK(newline == std::string::npos || newline == line.size() - 1);
    joined += line;
    // Only the last line of the stream may lack its line feed.
    if (newline == std::string::npos) FUZZ_CHECK(joined.size() == stream.size());
  }
  FUZZ_CHECK(joined == stream, "%zu of %zu bytes read back", joined.size(), stream.size());

  // The same bytes as a response's header block.
  std::vector<std::string> lines;
  for (size_t start = 0; start < stream.size();) {
    const size_t end = stream.find('\n', start);
    const size_t next = end == std::string::npos ? stream.size() : end + 1;
    lines.push_back(stream.substr(start, next - start));
    start = next;
  }
  (void)larkspire::declared_content_length(lines);
  (void)larkspire::declares_chunked(stream);
  return 0;
}
