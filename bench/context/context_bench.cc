// The latency that memory adds to one chat request: context assembly (the
// analysis request, the embedding, the scans of the agent's memories and
// habits, the reads of the chosen records) and the persona and state text,
// for an agent with 10k and with 100k memories among 300k in all and 1,000
// habits.
//
//   build/bench/bench_context [SECONDS per size]
//
// The analysis endpoint is a fake that answers at once, in process; the
// embedding is real (llama.cpp with the generated model). Beside the latency
// the same run measures the embedding alone and the streaming-read
// bandwidth, which bounds any scan that must read each of the agent's
// embeddings once. Goal: median <= 1.3 x (embedding + that bound).
//
// `make bench` collects one BENCH row per size (bench/common/bench_report.h):
// ratio = (embedding + bound) / memory steps, so the goal reads ratio >= 1/1.3.
//
// The round trip of the same analysis request through the pooled
// connection to a local fake is printed apart: the pool's probes before
// lending and after taking back a connection (200 ms and 100 ms) make it
// the largest cost of a request whatever memory does.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api_handler/context_assembly.h"
#include "api_handler/llm_requests.h"
#include "api_handler/persona_state.h"
#include "api_handler/prompt_texts.h"
#include "common/bench_report.h"
#include "json_parser/json_parser.h"
#include "memory/embedding_engine.h"
#include "memory/habits_writer.h"
#include "memory/writer_actor.h"
#include "support/fake_upstream.h"

namespace fs = std::filesystem;
using namespace larkspire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t DIMENSION = 384;
constexpr size_t TOTAL_MEMORIES = 300000;
constexpr size_t HABITS = 1000;
constexpr uint32_t AGENT = 1;
constexpr uint64_t NOW = 1767225600;
constexpr const char* QUERY = "How do I keep roses alive through a hard winter?";
constexpr const char* ANALYSIS =
    R"({"keys": ["roses", "winter", "frost protection", "mulch", "pruning"], )"
    R"("summary": "Winter protection techniques for garden roses"})";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double milliseconds(double seconds) {
  return seconds * 1e3;
}

// Best of several passes summing a buffer far larger than any cache, with
// independent accumulators so that only the loads limit the speed.
double streaming_read_bandwidth() {
  const size_t words = (size_t{1} << 30) / sizeof(uint64_t);  // 1 GiB
  std::vector<uint64_t> buffer(words);
  for (size_t i = 0; i < words; ++i) buffer[i] = i * 0x9E3779B97F4A7C15ull;
  double best = 0.0;
  uint64_t sink = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const Clock::time_point start = Clock::now();
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
    for (size_t i = 0; i < words; i += 8) {
      a += buffer[i];
      b += buffer[i + 1];
      c += buffer[i + 2];
      d += buffer[i + 3];
      e += buffer[i + 4];
      f += buffer[i + 5];
      g += buffer[i + 6];
      h += buffer[i + 7];
    }
    sink += a + b + c + d + e + f + g + h;
    best = std::max(best, static_cast<double>(words * sizeof(uint64_t)) / seconds_since(start));
  }
  if (sink == 42) std::puts("");  // keeps the sums alive
  return best;
}

struct Stats {
  double median = 0;
  double p99 = 0;
  double cpu_median = 0;  // processor time of the whole process, all threads
};

// Processor time used by the process so far; on a machine shared with
// other work it counts what the measured code itself spent.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `fn` at least 20 times and for at least `seconds`.
template <typename Fn>
Stats time_runs(double seconds, Fn&& fn) {
  fn();  // warm up
  std::vector<double> wall, cpu;
  const Clock::time_point begin = Clock::now();
  while (wall.size() < 20 || seconds_since(begin) < seconds) {
    const double cpu_start = process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    fn();
    wall.push_back(seconds_since(start));
    cpu.push_back(process_cpu_seconds() - cpu_start);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  Stats s;
  s.median = wall[wall.size() / 2];
  s.p99 = wall[std::min(wall.size() - 1, wall.size() * 99 / 100)];
  s.cpu_median = cpu[cpu.size() / 2];
  return s;
}

// A vector at roughly `cosine` to the unit vector `unit`.
std::vector<float> near(const std::vector<float>& unit, float cosine, std::mt19937& random) {
  std::normal_distribution<float> noise(0.0f, 1.0f / std::sqrt(float(DIMENSION)));
  std::vector<float> v(DIMENSION);
  const float sine = std::sqrt(1.0f - cosine * cosine);
  for (size_t k = 0; k < DIMENSION; ++k) v[k] = cosine * unit[k] + sine * noise(random);
  return v;
}

MemoryRecord record(uint64_t id, uint32_t agent, std::vector<float> embedding) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = agent;
  r.kind = id % 50 == 0 ? RecordKind::ThreadSummary : RecordKind::Episode;
  r.certainty = 0.7f;
  r.familiarity = 0.4f;
  r.self_relevance = 0.5f;
  r.arousal = 90;
  r.retrieval_difficulty = 0.3f;
  r.occurred_at = NOW - (id % 700) * 86400;
  r.stored_at = r.occurred_at;
  r.tier = 1;
  r.mood = r.reactivity = r.agency = r.integration = 0.5f;
  r.text = "Episode " + std::to_string(id) +
           ": we talked about the garden, the frost last year and what the roses needed.";
  r.embedding = std::move(embedding);
  return r;
}

struct World {
  fs::path dir;
  IndexSlot<MemoryIndex> memories{"unused"};
  IndexSlot<HabitsIndex> habits{"unused"};
};

// 300k memories: `own` of AGENT, the rest spread over 40 other agents. About
// a third of every agent's memories pass the cosine threshold. The ten best
// of AGENT and its three best habits are real records in the data files;
// the other entries are never read, so their locations stay unknown.
void build_world(World& world, size_t own, const std::vector<float>& unit, std::mt19937& random) {
  std::uniform_real_distribution<float> spread(0.0f, 0.85f);
  MemoryIndex index;
  std::string main_db;
  for (uint64_t id = 1; id <= TOTAL_MEMORIES; ++id) {
    const bool mine = id % (TOTAL_MEMORIES / own) == 0;
    const uint32_t agent = mine ? AGENT : 2 + static_cast<uint32_t>(id % 40);
    const bool planted = mine && id / (TOTAL_MEMORIES / own) <= 10;
    MemoryRecord r = record(id, agent, near(unit, planted ? 0.97f : spread(random), random));
    if (planted) {
      r.occurred_at = NOW - 3600;
      const std::string bytes = serialize_record(r);
      index_record(index, r);
      set_record_location(index, id, main_db.size(), bytes.size());
      main_db += bytes;
    } else {
      index_record(index, r);
    }
  }
  std::string habits_db;
  HabitsIndex habits;
  for (uint64_t id = 1; id <= HABITS; ++id) {
    Habit h;
    h.id = id;
    h.mastery = 0.1f + 0.0005f * static_cast<float>(id);
    h.reinforcement = 0.5f;
    h.usage_count = static_cast<uint32_t>(id);
    h.agent_id = AGENT;
    h.source_ids = {id};
    h.source_count = 1;
    h.name = "habit " + std::to_string(id);
    h.trace = "check the forecast -> mulch the base -> wrap the canes";
    h.steps = h.trace;
    h.embedding = near(unit, id <= 3 ? 0.95f : spread(random), random);
    insert_habit_meta(habits, h);
    if (id <= 3) {
      const std::string bytes = serialize_habit(h);
      set_habit_location(habits, id, habits_db.size(), bytes.size());
      habits_db += bytes;
    }
  }
  fs::create_directories(world.dir / "data");
  FILE* f = std::fopen((world.dir / "data" / MEMORY_DB_FILE).c_str(), "wb");
  std::fwrite(main_db.data(), 1, main_db.size(), f);
  std::fclose(f);
  f = std::fopen((world.dir / "data" / HABITS_DB_FILE).c_str(), "wb");
  std::fwrite(habits_db.data(), 1, habits_db.size(), f);
  std::fclose(f);
  (void)world.memories.install(std::move(index));
  (void)world.habits.install(std::move(habits));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string pattern = (fs::temp_directory_path() / "larkspire-context-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "models");
  fs::create_symlink(LARKSPIRE_TEST_MODEL, dir / "models" / "bge-small-en-v1.5-f32.gguf");
  fs::current_path(dir);
  install_llama_log_filter();
  if (const Status status = init_embedding_engine(); !status.is_ok()) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }

  testing::FakeUpstream analysis;
  analysis.set_default(testing::UpstreamReply::json(testing::completion_json(ANALYSIS),
                                                    testing::Framing::kContentLength, true));
  auto pool = UpstreamPool::create(analysis.address(), 5, std::make_shared<std::atomic<bool>>());
  LlmEndpointSettings endpoint;
  endpoint.llm_port = analysis.port();
  endpoint.max_tokens = 512;

  const Restatement restated =
      restatement_of(raw_llm_request(*pool, endpoint, analysis_prompt(QUERY)), QUERY);
  const std::string text = embedding_text(restated);
  std::vector<float> unit = *embed_text(text);
  double norm = 0;
  for (float x : unit) norm += double(x) * x;
  for (float& x : unit) x = static_cast<float>(x / std::sqrt(norm));

  const double bandwidth = streaming_read_bandwidth();
  const Stats embedding = time_runs(seconds, [&] { (void)embed_text(text); });
  const Stats analysis_only = time_runs(
      seconds / 3, [&] { (void)raw_llm_request(*pool, endpoint, analysis_prompt(QUERY)); });
  std::printf(
      "streaming read bandwidth %.2f GB/s\n"
      "embedding alone: median %.3f ms, p99 %.3f ms, processor time %.3f ms\n"
      "(apart: the analysis request through the pool to a local fake, median %.3f ms)\n\n",
      bandwidth / 1e9, milliseconds(embedding.median), milliseconds(embedding.p99),
      milliseconds(embedding.cpu_median), milliseconds(analysis_only.median));
  std::printf("%8s | %7s %7s %7s | %7s %7s %7s | %7s %7s %7s | %7s %7s | %5s %5s\n", "agent's",
              "scan", "p99", "cpu", "habits", "p99", "cpu", "+state", "p99", "cpu", "bound", "goal",
              "ratio", "cpu");

  std::mt19937 random(2024);
  for (const size_t own : {size_t{10000}, size_t{100000}}) {
    World world;
    world.dir = dir / ("world-" + std::to_string(own));
    build_world(world, own, unit, random);

    ContextSources sources;
    sources.analyse = [](std::string_view) -> Result<JsonValue> {
      return json_parser::parse(ANALYSIS).value();
    };
    sources.embed = [](std::string_view t) { return embed_text(t); };
    sources.memory_index = &world.memories;
    sources.habits_index = &world.habits;
    sources.memory_db_path = (world.dir / "data" / MEMORY_DB_FILE).string();
    sources.habits_db_path = (world.dir / "data" / HABITS_DB_FILE).string();
    const PersonaStateSources persona{&world.memories, nullptr};

    // Sanity: the ten planted memories and three habits come back.
    const MemoryContext check = assemble_context(QUERY, AGENT, sources, NOW);
    const size_t lines =
        static_cast<size_t>(std::count(check.memories.begin(), check.memories.end(), '\n')) + 1;
    const size_t habit_lines =
        static_cast<size_t>(std::count(check.habits.begin(), check.habits.end(), '\n'));
    if (lines != 10 || habit_lines != 3) {
      std::fprintf(stderr, "unexpected context: %zu memory lines, %zu habit lines\n", lines,
                   habit_lines);
      return 1;
    }

    std::vector<ScoredMemory> scored;
    const Stats scan = time_runs(seconds / 3, [&] {
      world.memories.with(
          [&](const MemoryIndex& index) { score_memories(index, unit, AGENT, NOW, &scored); });
    });
    std::vector<HabitMatch> habit_scores;
    const Stats habits = time_runs(seconds / 3, [&] {
      world.habits.with(
          [&](const HabitsIndex& index) { match_habits(index, unit, AGENT, &habit_scores); });
    });
    JsonValue request;
    const Stats both = time_runs(seconds, [&] {
      request = json_parser::parse(R"({"messages": [{"role": "user", "content": "q"}]})").value();
      apply_persona_and_state(request, assemble_context(QUERY, AGENT, sources, NOW), AGENT, persona,
                              NOW);
    });
    const double bound = static_cast<double>(own * DIMENSION * sizeof(float)) / bandwidth;
    const double goal = 1.3 * (embedding.median + bound);
    const auto ms = milliseconds;
    std::printf(
        "%8zu | %7.2f %7.2f %7.2f | %7.2f %7.2f %7.2f | %7.2f %7.2f %7.2f | %7.2f %7.2f | %5.2f "
        "%5.2f\n",
        own, ms(scan.median), ms(scan.p99), ms(scan.cpu_median), ms(habits.median), ms(habits.p99),
        ms(habits.cpu_median), ms(both.median), ms(both.p99), ms(both.cpu_median), ms(bound),
        ms(goal), both.median / (embedding.median + bound),
        both.cpu_median / (embedding.cpu_median + bound));
    // The same in the common row format, in processor time (the waiting of a
    // shared machine says nothing about the code).
    larkspire::bench::print_row(
        "context: memory steps, agent with " + std::to_string(own / 1000) + "k memories", "ms",
        "lower", ms(both.cpu_median), "embedding + read bound", ms(embedding.cpu_median + bound),
        "ratio>=0.77");
  }
  std::printf(
      "\nms; %zu memories in all, %zu habits of the agent. scan: score_memories under the index "
      "lock; habits: the habit scan under its lock; +state: a whole request's memory steps "
      "(assemble_context, then apply_persona_and_state); cpu: processor time of the process; "
      "bound: the agent's embeddings read once at the measured bandwidth; goal: 1.3 x "
      "(embedding + bound); ratio: +state / (embedding + bound) in wall-clock and processor time "
      "(goal <= 1.30)\n",
      TOTAL_MEMORIES, HABITS);
  pool->shutdown();
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
