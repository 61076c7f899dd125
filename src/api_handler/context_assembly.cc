#include "api_handler/context_assembly.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api_handler/llm_requests.h"
#include "api_handler/prompt_texts.h"
#include "memory/embedding_engine.h"
#include "memory/habits_writer.h"
#include "memory/writer_actor.h"
#include "utils/file_io.h"
#include "utils/time_fmt.h"

namespace larkspire {
namespace {

constexpr const char* DATA_DIR = "./data/";

// Ranking order: higher scores first; a NaN score (possible only from a
// damaged record's context weights) below every number.
bool ranks_above(float a, float b) {
  return a > b || (!std::isnan(a) && std::isnan(b));
}

// The first `limit` candidates in the order a stable sort by score, best
// first, would give (equal scores keep their scan order), in one pass that
// keeps at most `limit` of them.
template <typename Scored>
std::vector<Scored> best_first(const std::vector<Scored>& candidates, size_t limit) {
  std::vector<Scored> best;
  best.reserve(limit + 1);
  const auto above = [](const Scored& a, const Scored& b) { return ranks_above(a.score, b.score); };
  for (const Scored& candidate : candidates) {
    if (best.size() == limit && !above(candidate, best.back())) continue;
    best.insert(std::upper_bound(best.begin(), best.end(), candidate, above), candidate);
    if (best.size() > limit) best.pop_back();
  }
  return best;
}

std::string memory_lines(std::string_view db_path, const std::vector<ScoredMemory>& picks) {
  std::string lines;
  if (picks.empty()) return lines;
  Result<File> db = open_file(std::string(db_path), OpenMode::kRead);
  if (!db) return lines;
  for (const ScoredMemory& pick : picks) {
    // A record not yet acknowledged has size 0 and is not read.
    std::optional<MemoryRecord> record =
        read_memory_record(*db, pick.id, pick.db_offset, pick.db_size);
    if (!record) continue;
    if (!lines.empty()) lines.push_back('\n');
    lines.append("- [").append(format_record_time(record->occurred_at));
    lines.append(" | ID ").append(std::to_string(record->id)).append("] ");
    lines.append(record->text);
  }
  return lines;
}

std::string habit_lines(std::string_view db_path, const std::vector<HabitMatch>& picks) {
  std::string lines;
  if (picks.empty()) return lines;
  Result<File> db = open_file(std::string(db_path), OpenMode::kRead);
  if (!db) return lines;
  for (const HabitMatch& pick : picks) {
    std::optional<Habit> habit = read_habit(*db, pick.id, pick.offset, pick.size);
    if (!habit) continue;
    // The counters shown are those the record was stored with.
    lines.append("- [").append(habit->name).append(" | использовано ");
    lines.append(std::to_string(habit->usage_count)).append(" раз | mastery=");
    lines.append(two_decimals(habit->mastery)).append("] Шаги: ").append(habit->steps);
    lines.push_back('\n');
  }
  return lines;
}

}  // namespace

ContextSources server_context_sources(const LlmEndpointSettings& analysis) {
  ContextSources sources;
  sources.analyse = [analysis](std::string_view prompt) {
    return raw_llm_request(analysis, prompt);
  };
  sources.embed = [](std::string_view text) -> std::optional<std::vector<float>> {
    if (!embedding_engine_ready()) return std::nullopt;
    return embed_text(text);
  };
  sources.memory_index = &memory_index_slot();
  sources.habits_index = &habits_index_slot();
  sources.memory_db_path = std::string(DATA_DIR) + MEMORY_DB_FILE;
  sources.habits_db_path = std::string(DATA_DIR) + HABITS_DB_FILE;
  return sources;
}

Restatement restatement_of(const Result<JsonValue>& answer, std::string_view query) {
  Restatement restatement;
  if (!answer || !answer->is_object()) {
    restatement.keys.emplace_back(query);
    restatement.summary = std::string(query);
    return restatement;
  }
  const JsonValue* keys = answer->get("keys");
  if (keys != nullptr && keys->is_array()) {
    for (const JsonValue& key : keys->elements()) {
      if (key.is_string()) restatement.keys.push_back(key.string_payload());
    }
  } else {
    restatement.keys.emplace_back(query);
  }
  const JsonValue* summary = answer->get("summary");
  if (summary != nullptr && summary->is_string() && !summary->string_payload().empty()) {
    restatement.summary = summary->string_payload();
  } else {
    restatement.summary = std::string(query);
  }
  return restatement;
}

std::string embedding_text(const Restatement& restatement) {
  std::string text = restatement.summary;
  text.push_back(' ');
  for (size_t i = 0; i < restatement.keys.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(restatement.keys[i]);
  }
  return text;
}

MemoryContext assemble_context(std::string_view query, uint32_t agent_id,
                               const ContextSources& sources, uint64_t now) {
  MemoryContext context;
  const Restatement restatement = restatement_of(sources.analyse(analysis_prompt(query)), query);
  std::optional<std::vector<float>> embedded = sources.embed(embedding_text(restatement));
  // The zero vector that stands in for a missing embedding matches nothing:
  // neither index is worth locking for it.
  if (!embedded) return context;
  const std::vector<float>& vector = *embedded;

  if (sources.memory_index != nullptr) {
    // Reused by each worker thread: the candidates of a large memory would
    // otherwise cost a fresh allocation, and its page faults, per request.
    thread_local std::vector<ScoredMemory> scored;
    const bool loaded = sources.memory_index->with(
        [&](const MemoryIndex& index) { score_memories(index, vector, agent_id, now, &scored); });
    if (loaded) {
      // score_memories copied the locations; ranking needs no lock.
      context.memories =
          memory_lines(sources.memory_db_path, best_first(scored, MAX_CONTEXT_MEMORIES));
    }
  }

  if (sources.habits_index != nullptr) {
    std::vector<HabitMatch> scored;
    const bool loaded = sources.habits_index->with(
        [&](const HabitsIndex& index) { match_habits(index, vector, agent_id, &scored); });
    if (loaded) {
      context.habits = habit_lines(sources.habits_db_path, best_first(scored, MAX_CONTEXT_HABITS));
    }
  }
  return context;
}

MemoryContext assemble_context(std::string_view query, uint32_t agent_id,
                               const LlmEndpointSettings& analysis) {
  return assemble_context(query, agent_id, server_context_sources(analysis),
                          wall_clock_unix_seconds());
}

}  // namespace larkspire
