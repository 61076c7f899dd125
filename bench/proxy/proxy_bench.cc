// Proxy overhead: the same chat requests sent straight to a scripted
// upstream and through build/larkspire, side by side in one run.
//
//   build/bench/bench_proxy [REQUESTS]
//
// Each round sends one request directly and one through the server, in
// alternating order, each on a fresh connection (the server opens a fresh
// upstream connection per chat request as well). The upstream answers at
// once with a fixed short answer: a JSON document, or a stream of three
// events. Reported: latency of the whole non-streamed answer, time to the
// first content event and to the end of a stream; median and p99 of both
// paths and their difference. The analysis endpoint points at a closed
// port and no memory steps run yet, so this measures the relay alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_report.h"
#include "support/fake_upstream.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "utils/net.h"

using namespace larkspire;
using namespace larkspire::testing;
using Clock = std::chrono::steady_clock;

namespace {

const std::string REQUEST_BODY =
    R"({"model": "m", "messages": [{"role": "user", "content": "Say hello in three words."}]})";
const std::string STREAM_BODY =
    R"({"model": "m", "stream": true, "messages": [{"role": "user", "content": "Say hello."}]})";

std::string post(const std::string& body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Timing {
  double first_content_ms = 0;  // first content event (streams)
  double total_ms = 0;          // the whole answer, to the server's close
  bool ok = false;
};

// One request on a fresh connection, read until the server closes.
// `content_marker` identifies the first content event of a stream.
Timing exchange(uint16_t port, const std::string& request, const std::string& content_marker) {
  Timing timing;
  const Clock::time_point start = Clock::now();
  Result<Socket> socket = connect_tcp("127.0.0.1", port, std::chrono::seconds(5));
  if (!socket.is_ok()) return timing;
  (void)set_no_delay(socket.value());
  (void)set_receive_timeout(socket.value(), 10000);
  if (!send_all(socket.value(), request.data(), request.size()).ok()) return timing;
  std::string received;
  char piece[16384];
  for (;;) {
    const IoResult read = receive_some(socket.value(), piece, sizeof piece);
    if (!read.ok()) return timing;
    if (read.bytes == 0) break;
    received.append(piece, read.bytes);
    if (!content_marker.empty() && timing.first_content_ms == 0 &&
        received.find(content_marker) != std::string::npos) {
      timing.first_content_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  timing.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  timing.ok = received.compare(0, 15, "HTTP/1.1 200 OK") == 0;
  return timing;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[index];
}

void report(const char* what, const std::vector<double>& direct,
            const std::vector<double>& proxied) {
  const double d50 = percentile(direct, 0.5), p50 = percentile(proxied, 0.5);
  const double d99 = percentile(direct, 0.99), p99 = percentile(proxied, 0.99);
  std::printf("%-34s direct %7.3f / %7.3f   via larkspire %7.3f / %7.3f   added %+7.3f / %+7.3f\n",
              what, d50, d99, p50, p99, p50 - d50, p99 - d99);
  larkspire::bench::print_row(std::string("proxy: ") + what + ", median", "ms", "lower", p50,
                              "straight to upstream", d50, "-");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

  FakeUpstream upstream;
  TempDir dir;
  install_test_model(dir.path());
  const uint16_t port = free_port();
  dir.write_file("cfg/main.toml",
                 "[core]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                     "\n[safety]\nrate_limit_per_ip = 1000000\nmax_active_connections = 512\n"
                     "[ai]\nllm_host = \"127.0.0.1\"\nllm_port = " +
                     std::to_string(upstream.port()) +
                     "\n[ai-emotional]\nllm_host = \"127.0.0.1\"\nllm_port = " +
                     std::to_string(FakeUpstream::refused_port()) + "\n");
  ServerProcess server(dir.path());
  if (!server.wait_for_output("Status: Started successfully.")) {
    std::fprintf(stderr, "server did not start:\n%s\n%s\n", server.standard_output().c_str(),
                 server.standard_error().c_str());
    return 1;
  }

  const std::string answer = completion_json("Hello there, friend.");
  const std::vector<std::string> pieces = {"Hello", " there,", " friend."};
  // The first content piece as it appears on each path.
  const std::string direct_marker = "\"content\":\"Hello\"";
  const std::string proxied_marker = "\"delta\":{\"content\":\"Hello\"}";

  std::vector<double> direct_once, proxied_once;
  std::vector<double> direct_first, proxied_first, direct_stream, proxied_stream;
  int failures = 0;
  const auto record = [&](const Timing& t, std::vector<double>* total, std::vector<double>* first) {
    if (!t.ok || (first != nullptr && t.first_content_ms == 0)) {
      ++failures;
      return;
    }
    total->push_back(t.total_ms);
    if (first != nullptr) first->push_back(t.first_content_ms);
  };

  upstream.set_default(UpstreamReply::json(answer));
  for (int i = 0; i < rounds; ++i) {
    const bool direct_first_in_round = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == direct_first_in_round) {
        record(exchange(upstream.port(), post(REQUEST_BODY), ""), &direct_once, nullptr);
      } else {
        record(exchange(port, post(REQUEST_BODY), ""), &proxied_once, nullptr);
      }
    }
  }
  upstream.set_default(UpstreamReply::sse(pieces));
  for (int i = 0; i < rounds; ++i) {
    const bool direct_first_in_round = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == direct_first_in_round) {
        record(exchange(upstream.port(), post(STREAM_BODY), direct_marker), &direct_stream,
               &direct_first);
      } else {
        record(exchange(port, post(STREAM_BODY), proxied_marker), &proxied_stream, &proxied_first);
      }
    }
  }

  std::printf("%d rounds per kind, fresh connection per request; milliseconds, median / p99\n",
              rounds);
  report("non-streaming answer", direct_once, proxied_once);
  report("stream: first content event", direct_first, proxied_first);
  report("stream: whole stream", direct_stream, proxied_stream);
  if (failures > 0) std::printf("failed exchanges: %d\n", failures);
  return failures > 0 ? 1 : 0;
}
