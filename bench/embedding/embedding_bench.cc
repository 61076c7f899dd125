// Embedding throughput: short texts per second on one thread.
//
//   build/bench/bench_embedding [MODEL.gguf] [SECONDS]
//
// MODEL defaults to the generated stand-in; pass the real
// bge-small-en-v1.5-f32.gguf to measure it. The engine loads its model from
// ./models/, so the benchmark runs in a temporary folder that links to it.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_report.h"
#include "memory/embedding_engine.h"

namespace fs = std::filesystem;
using namespace larkspire;

int main(int argc, char** argv) {
  const fs::path model = fs::absolute(argc > 1 && argv[1][0] != 0 ? argv[1] : LARKSPIRE_TEST_MODEL);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;

  std::string dir_pattern = (fs::temp_directory_path() / "larkspire-bench-XXXXXX").string();
  if (mkdtemp(dir_pattern.data()) == nullptr) return 1;
  const fs::path dir = dir_pattern;
  fs::create_directories(dir / "models");
  fs::create_symlink(model, dir / "models" / "bge-small-en-v1.5-f32.gguf");
  fs::current_path(dir);

  install_llama_log_filter();
  const Status status = init_embedding_engine();
  fs::current_path("/");
  fs::remove_all(dir);
  if (!status.is_ok()) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }

  // Restatements of user messages, the texts the server embeds per request.
  const std::vector<std::string> texts = {
      "keywords: database, slow query, index. The user asks why a report query got slow.",
      "keywords: birthday, gift, sister. The user wants ideas for a present for their sister.",
      "keywords: rust, borrow checker. The user is confused by a lifetime error in a loop.",
      "keywords: sleep, stress. The user says they have not slept well since the move.",
      "keywords: recipe, apple pie. The user asks for a simple pie with few ingredients.",
  };
  size_t done = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    if (!embed_text(texts[done % texts.size()])) ++failed;
    ++done;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("model: %s\n", model.c_str());
  std::printf("embedded %zu short texts in %.2f s on one thread: %.1f texts/s, %.3f ms each%s\n",
              done, elapsed, done / elapsed, 1000.0 * elapsed / done,
              failed ? " (some failed)" : "");
  larkspire::bench::print_row("embedding: short texts, one thread", "texts/s", "higher",
                              done / elapsed, "-", 0, "-");
  return failed ? 1 : 0;
}
