/*
 * Learns habits from one episode's procedural trace. learn_from_trace trims the trace, embeds the
 * episode summary joined to it, and searches the habits index for the agent's closest habit. A
 * match is reinforced in the index. Otherwise a new Habit is built: its name comes from
 * habit_title, its steps from habit_steps_text (which splits with trace_steps), and its id
 * candidate from trace_hash mixed with the clock. It is inserted into the index and then submitted
 * to the habits writer. Each with_habits_index call takes the mutex separately, so the index can
 * change between the search and the update.
 */
#include "auto_scheduler/habit_learning.h"

#include <optional>
#include <vector>

#include "auto_scheduler/record_ids.h"
#include "auto_scheduler/training_text.h"
#include "json_parser/json_writer.h"
#include "memory/embedding_engine.h"
#include "memory/habit_format.h"
#include "memory/habits_core.h"
#include "memory/habits_writer.h"
#include "utils/process_state.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

constexpr uint64_t TRACE_HASH_SEED = 0x9e3779b9;
constexpr uint64_t TRACE_HASH_FACTOR = 0x517cc1b727220a95;
constexpr uint64_t HABIT_ID_TIME_FACTOR = 0xC0FFEE;
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// The trace's "|"-separated parts, trimmed, empty ones dropped.
std::vector<std::string_view> trace_steps(std::string_view t) {
  // Example: " a | |b |" gives ["a", "b"]; the blank middle part and the empty part after the
  // trailing bar are both dropped.
  std::vector<std::string_view> steps;
  size_t start = 0;
  for (;;) {
    const size_t bar = t.find('|', start);
    const std::string_view part =
        trim_whitespace(t.substr(start, bar == std::string_view::npos ? t.npos : bar - start));
    if (!part.empty()) steps.push_back(part);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return steps;
}

}  // namespace

uint64_t trace_hash(std::string_view t) {
  uint64_t h = TRACE_HASH_SEED;
  // The cast to unsigned char feeds bytes above 0x7F in as 128..255, not as sign-extended
  // negatives; the product wraps modulo 2^64.
  for (const char c : t) h = (h ^ static_cast<unsigned char>(c)) * TRACE_HASH_FACTOR;
  return h;
}

std::string habit_title(std::string_view t) {
  // With no bar, find returns npos and substr keeps the whole trace as the first step.
  const std::string_view first = trim_whitespace(t.substr(0, t.find('|')));
  const std::string_view kept = first_characters(first, HABIT_TITLE_CHARACTERS);
  std::string title(kept);
  // Sizes are in bytes, so the ellipsis is added only when first_characters dropped something; a
  // 50-character first step becomes 40 characters plus "…".
  if (kept.size() < first.size()) title.append(ELLIPSIS);
  return title;
}

std::string habit_steps_text(std::string_view t) {
  const std::vector<std::string_view> steps = trace_steps(t);
  // A trace made only of bars and blanks, such as "| | |", passes the length gate but leaves no
  // steps.
  if (steps.empty()) return "[\"\"]";
  std::string text = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) text.append(", ");
    text.push_back('"');
    append_json_escaped(steps[i], &text);
    text.push_back('"');
  }
  text.push_back(']');
  return text;
}

void learn_from_trace(const EpisodeTrace& episode, const UnixClock& clock) {
  const std::string_view t = trim_whitespace(episode.trace);
  // For example, "abcd" (4 bytes) is ignored and "abcde" is learned.
  if (t.size() <= MIN_TRACE_BYTES) return;
  if (!embedding_engine_ready()) return;

  // Summary and trace are embedded together, so similarity reflects both what happened and how.
  std::string habit_text(episode.summary);
  habit_text.append(" | ").append(t);
  std::optional<std::vector<float>> vector = embed_text(habit_text);
  if (!vector) return;
  if (vector->size() != HABIT_EMBEDDING_VALUES) {
    report_startup_error();
    return;
  }

  std::optional<SimilarHabit> similar;
  with_habits_index(
      [&](HabitsIndex& index) { similar = find_similar_habit(index, *vector, episode.agent_id); });
  if (similar) {
    // Reinforcement lives in memory only: the stored record keeps the values
    // it was written with.
    with_habits_index([&](HabitsIndex& index) {
      // The habit is looked up again because the mutex was released after the search and the habit
      // may have left the index since.
      if (get_habit_meta(index, similar->id)) (void)reinforce_habit(index, similar->id, clock());
    });
    return;
  }

  Habit habit;
  // The clock is read here and again below, so the id candidate and last_used_at can differ by a
  // second.
  const uint64_t candidate = trace_hash(t) ^ (clock() * HABIT_ID_TIME_FACTOR);
  habit.thread_id = episode.thread_id;
  habit.mastery = NEW_HABIT_MASTERY;
  habit.reinforcement = NEW_HABIT_REINFORCEMENT;
  habit.usage_count = 1;
  habit.agent_id = episode.agent_id;
  habit.source_count = 1;
  habit.valence = episode.valence;
  habit.arousal = episode.arousal;
  habit.dominance = episode.dominance;
  habit.name = habit_title(t);
  habit.trace = std::string(t);
  habit.steps = habit_steps_text(t);
  habit.embedding = std::move(*vector);
  habit.source_ids = {episode.episode_id};

  const bool indexed = with_habits_index([&](HabitsIndex& index) {
    habit.id = issue_habit_id(&index, candidate);
    habit.last_used_at = clock();
    insert_habit_meta(index, habit);
  });
  // When the index callback did not run, the id is issued without the index and the habit is not
  // inserted, but it is still submitted to the writer.
  if (!indexed) {
    habit.id = issue_habit_id(nullptr, candidate);
    habit.last_used_at = clock();
  }
  // The writer learns of the habit only after the index mutex is released.
  if (!habits_writer_handle().submit(habit)) report_startup_error();
}

}  // namespace larkspire
