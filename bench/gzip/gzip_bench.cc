// Gzip throughput and output size of the server's encoder beside zlib at
// levels 1 and 6 and, when installed, libdeflate at level 1, on web-like
// texts fed in 8 KiB pieces as static files are (libdeflate takes the whole
// buffer at once; it is the horizon, not a goal). Every encoder is set up
// and torn down per stream, as per response.
//
//   larkspire-gzip-bench [--seconds S] [--trials N] [--rows | --brief]
//                        [--only-ours [--iterations N]] [--filter TEXT] [FILE]
//
// Without a file it uses generated HTML, JavaScript and CSS; with one it
// measures that file instead. --only-ours with --iterations encodes each
// input N times untimed, for valgrind --tool=callgrind.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(LARKSPIRE_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include "common/bench_report.h"
#include "compression/gzip_encoder.h"
#include "text_corpus.h"

namespace {

using larkspire::GzipEncoder;
using larkspire::bench::calls_per_second;

constexpr size_t PIECE = 8192;  // the server's default I/O buffer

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

#if defined(LARKSPIRE_HAVE_LIBDEFLATE)
size_t libdeflate_gzip(const std::string& in) {
  static std::vector<char> buffer;
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  if (c == nullptr) std::abort();
  buffer.resize(libdeflate_gzip_compress_bound(c, in.size()));
  const size_t out =
      libdeflate_gzip_compress(c, in.data(), in.size(), buffer.data(), buffer.size());
  libdeflate_free_compressor(c);
  if (out == 0) std::abort();
  return out;
}
#endif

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

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace corpus = larkspire::bench;
  const larkspire::bench::Options options = larkspire::bench::parse_options(argc, argv);
  std::vector<Corpus> corpora;
  if (!options.rest.empty()) {
    corpora.push_back({options.rest, read_whole(options.rest)});
  } else {
    corpora = {{"html 1 MiB", corpus::html_page(1 << 20, 1)},
               {"js 1 MiB", corpus::javascript(1 << 20, 2)},
               {"css 1 MiB", corpus::stylesheet(1 << 20, 3)},
               {"html 16 KiB", corpus::html_page(16 << 10, 4)},
               {"html 2 KiB", corpus::html_page(2 << 10, 5)}};
  }
#if defined(LARKSPIRE_HAVE_LIBDEFLATE)
  const bool have_libdeflate = true;
#else
  const bool have_libdeflate = false;
#endif

  if (options.iterations > 0) {
    size_t sink = 0;
    for (const Corpus& c : corpora) {
      if (!larkspire::bench::selected(options, c.name)) continue;
      for (long i = 0; i < options.iterations; ++i) sink += larkspire_gzip(c.data);
    }
    std::printf("%zu\n", sink);
    return 0;
  }

  if (!options.rows) {
    std::printf("%-12s %9s | %-19s | %-19s | %-19s | %-19s | %-20s\n", "input", "bytes",
                "larkspire MB/s, out", "zlib -1 MB/s, out", "zlib -6 MB/s, out", "libdeflate -1",
                "speed vs 1, 6, ldf");
  }
  for (const Corpus& c : corpora) {
    if (!larkspire::bench::selected(options, c.name)) continue;
    if (!larkspire_output_decodes(c.data)) {
      std::fprintf(stderr, "%s: the encoder's output does not decode\n", c.name.c_str());
      return 1;
    }
    const double mb = static_cast<double>(c.data.size()) / 1e6;
    const size_t own_size = larkspire_gzip(c.data);
    const size_t z1_size = zlib_gzip(c.data, 1);
    const size_t z6_size = zlib_gzip(c.data, 6);
    size_t ldf_size = 0;
#if defined(LARKSPIRE_HAVE_LIBDEFLATE)
    ldf_size = libdeflate_gzip(c.data);
#endif
    std::vector<double> own, z1, z6, ldf;
    for (int trial = 0; trial < options.trials; ++trial) {
      // Back to back, so that a change in the machine's load hits all alike.
      own.push_back(mb * calls_per_second([&] { return larkspire_gzip(c.data); }, options.seconds));
      if (options.only_ours) continue;
      z1.push_back(mb * calls_per_second([&] { return zlib_gzip(c.data, 1); }, options.seconds));
      if (!options.rows) {
        z6.push_back(mb * calls_per_second([&] { return zlib_gzip(c.data, 6); }, options.seconds));
      }
#if defined(LARKSPIRE_HAVE_LIBDEFLATE)
      ldf.push_back(mb *
                    calls_per_second([&] { return libdeflate_gzip(c.data); }, options.seconds));
#endif
      if (options.rows) {
        const std::string what = "gzip: " + c.name;
        larkspire::bench::print_row(what, "MB/s", "higher", own.back(), "zlib -1", z1.back(),
                                    "ratio>=2.0");
        if (have_libdeflate) {
          larkspire::bench::print_row(what, "MB/s", "higher", own.back(), "libdeflate -1",
                                      ldf.back(), "-");
        }
      }
    }
    if (options.rows) continue;
    const double o = median(own), a = median(z1), b = median(z6), l = median(ldf);
    std::printf(
        "%-12s %9zu | %8.1f %10zu | %8.1f %10zu | %8.1f %10zu | %8.1f %10zu | %5.2fx %5.2fx "
        "%5.2fx\n",
        c.name.c_str(), c.data.size(), o, own_size, a, z1_size, b, z6_size, l, ldf_size,
        a > 0 ? o / a : 0.0, b > 0 ? o / b : 0.0, l > 0 ? o / l : 0.0);
  }
  return 0;
}
