// Gzip throughput and output size of the server's encoder beside zlib at
// levels 1 and 6, on web-like texts fed in 8 KiB pieces as static files are.
//
//   larkspire-gzip-bench [file...]
//
// Without arguments it uses generated HTML, JavaScript and CSS; with file
// arguments it measures those files instead.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "compression/gzip_encoder.h"
#include "text_corpus.h"

namespace {

using larkspire::GzipEncoder;

constexpr size_t PIECE = 8192;  // the server's default I/O buffer
constexpr int TRIALS = 7;
constexpr double TRIAL_SECONDS = 0.1;

struct Corpus {
  std::string name;
  std::string data;
};

// Returns the compressed size.
size_t larkspire_gzip(const std::string& in) {
  GzipEncoder encoder;
  encoder.begin_block();
  size_t out = 0;
  for (size_t at = 0; at < in.size(); at += PIECE) {
    const size_t n = std::min(PIECE, in.size() - at);
    if (!encoder.write(std::string_view(in).substr(at, n)).is_ok()) std::abort();
    out += encoder.take_output().size();
  }
  return out + encoder.finish().value().size();
}

size_t zlib_gzip(const std::string& in, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  static unsigned char buffer[1 << 17];
  size_t out = 0;
  for (size_t at = 0;; at += PIECE) {
    const size_t n = at < in.size() ? std::min(PIECE, in.size() - at) : 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + std::min(at, in.size())));
    z.avail_in = static_cast<uInt>(n);
    const int flush = at + n >= in.size() ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      out += sizeof buffer - z.avail_out;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

// The whole stream must decode to the input, or the numbers mean nothing.
bool larkspire_output_decodes(const std::string& in) {
  GzipEncoder encoder;
  encoder.begin_block();
  std::string stream;
  for (size_t at = 0; at < in.size(); at += PIECE) {
    if (!encoder.write(std::string_view(in).substr(at, PIECE)).is_ok()) return false;
    stream += encoder.take_output();
  }
  stream += encoder.finish().value();
  z_stream z{};
  inflateInit2(&z, 16 + 15);
  std::string out(in.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END && out == in;
}

struct Measure {
  double mb_per_s = 0;
  size_t size = 0;
};

// The best of several timed trials, so that other load on the machine
// disturbs the ratios as little as possible.
Measure measure(const std::string& in, const std::function<size_t(const std::string&)>& gzip) {
  using Clock = std::chrono::steady_clock;
  Measure m;
  m.size = gzip(in);  // warm-up
  for (int trial = 0; trial < TRIALS; ++trial) {
    size_t runs = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
      if (gzip(in) != m.size) std::abort();
      ++runs;
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < TRIAL_SECONDS);
    m.mb_per_s = std::max(
        m.mb_per_s, static_cast<double>(in.size()) * static_cast<double>(runs) / seconds / 1e6);
  }
  return m;
}

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  namespace corpus = larkspire::bench;
  std::vector<Corpus> corpora;
  for (int i = 1; i < argc; ++i) corpora.push_back({argv[i], read_whole(argv[i])});
  if (corpora.empty()) {
    corpora = {{"html 1 MiB", corpus::html_page(1 << 20, 1)},
               {"js 1 MiB", corpus::javascript(1 << 20, 2)},
               {"css 1 MiB", corpus::stylesheet(1 << 20, 3)},
               {"html 16 KiB", corpus::html_page(16 << 10, 4)},
               {"html 2 KiB", corpus::html_page(2 << 10, 5)}};
  }

  std::printf("%-12s %9s | %-20s | %-20s | %-20s | %-13s | %-13s\n", "input", "bytes",
              "larkspire MB/s, out", "zlib -1 MB/s, out", "zlib -6 MB/s, out", "speed vs 1, 6",
              "size vs 1, 6");
  for (const Corpus& c : corpora) {
    if (!larkspire_output_decodes(c.data)) {
      std::fprintf(stderr, "%s: the encoder's output does not decode\n", c.name.c_str());
      return 1;
    }
    const Measure own = measure(c.data, larkspire_gzip);
    const Measure z1 = measure(c.data, [](const std::string& in) { return zlib_gzip(in, 1); });
    const Measure z6 = measure(c.data, [](const std::string& in) { return zlib_gzip(in, 6); });
    std::printf(
        "%-12s %9zu | %8.1f %11zu | %8.1f %11zu | %8.1f %11zu | %5.2fx %5.2fx | %5.2fx %5.2fx\n",
        c.name.c_str(), c.data.size(), own.mb_per_s, own.size, z1.mb_per_s, z1.size, z6.mb_per_s,
        z6.size, own.mb_per_s / z1.mb_per_s, own.mb_per_s / z6.mb_per_s,
        static_cast<double>(own.size) / static_cast<double>(z1.size),
        static_cast<double>(own.size) / static_cast<double>(z6.size));
  }
  return 0;
}
