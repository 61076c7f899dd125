// Time and peak memory of normalize_chat_body on chat-template texts of
// growing size: the shapes whose rebuilt messages could overlap (many
// "[INST]" before one "[/INST]", many "<|im_start|>" before one role) and
// ordinary conversations of many short turns.
//
//   build/bench/chat_formats/template_bench [LIMIT_MIB]
//
// Each case runs in a child process of its own, so the peak resident size
// reported (ru_maxrss) is that case's alone, under an address-space limit
// (default 2048 MiB): a case that would need more fails by itself ("out of
// memory") instead of pushing the machine into swap.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat_formats/chat_templates.h"

using namespace larkspire;
using Clock = std::chrono::steady_clock;

namespace {

struct Shape {
  const char* name;
  const char* before;  // repeated `count` times
  const char* after;   // once, at the end
};

const Shape SHAPES[] = {
    {"[INST] x k + [/INST]", "[INST]", "[/INST]"},
    {"<|im_start|> x k + user", "<|im_start|>", "user\\nHi"},
    {"[INST]q[/INST]a</s> x k", "[INST]q[/INST]a</s>", ""},
    {"<|im_start|>user\\nq x k", "<|im_start|>user\\nq", ""},
};

std::string request_body(const Shape& shape, size_t count) {
  std::string content;
  for (size_t i = 0; i < count; ++i) content += shape.before;
  content += shape.after;
  return R"({"model": "m", "messages": [{"role": "user", "content": ")" + content + R"("}]})";
}

struct Outcome {
  bool ok = false;
  double milliseconds = 0;
  long peak_kib = 0;
  size_t out_bytes = 0;
};

// Builds the body and normalises it in a child process.
Outcome run_case(const Shape& shape, size_t count, rlim_t limit_bytes) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const rlimit limit{limit_bytes, limit_bytes};
    setrlimit(RLIMIT_AS, &limit);
    const std::string body = request_body(shape, count);
    const Clock::time_point start = Clock::now();
    const std::string out = normalize_chat_body(body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const size_t sizes[2] = {out.size(), static_cast<size_t>(ms * 1000)};
    (void)!write(fds[1], sizes, sizeof sizes);
    _exit(0);
  }
  close(fds[1]);
  Outcome outcome;
  size_t sizes[2] = {0, 0};
  const bool reported = read(fds[0], sizes, sizeof sizes) == static_cast<ssize_t>(sizeof sizes);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  outcome.ok = reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.out_bytes = sizes[0];
  outcome.milliseconds = static_cast<double>(sizes[1]) / 1000;
  outcome.peak_kib = usage.ru_maxrss;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const rlim_t limit_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  std::printf("%-26s %10s %12s %12s %12s %s\n", "shape", "k", "body bytes", "time ms", "peak MiB",
              "result");
  for (const Shape& shape : SHAPES) {
    for (const size_t count : {2'000u, 20'000u, 200'000u}) {
      const size_t body_size = request_body(shape, count).size();
      const Outcome o = run_case(shape, count, limit_mib << 20);
      if (!o.ok) {
        std::printf("%-26s %10zu %12zu %12s %12.1f failed (out of memory at %llu MiB?)\n",
                    shape.name, count, body_size, "-", static_cast<double>(o.peak_kib) / 1024,
                    static_cast<unsigned long long>(limit_mib));
        std::fflush(stdout);
        continue;
      }
      std::printf("%-26s %10zu %12zu %12.1f %12.1f %zu bytes out\n", shape.name, count, body_size,
                  o.milliseconds, static_cast<double>(o.peak_kib) / 1024, o.out_bytes);
      std::fflush(stdout);
    }
  }
  return 0;
}
