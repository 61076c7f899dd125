// Habit learning: the procedural trace of every new episode either
// reinforces the agent's habit whose meaning is closest (cosine of at least
// 0.82 between the habit texts' embeddings) or becomes a new habit, stored
// through the habits writer.
//
// Runs on the auto-scheduler thread, after the episode has been handed to
// the memory writer. Takes the HabitsIndex mutex for the search, again for
// the reinforcement or insertion, and the habits writer handle's mutex for
// the send; never two of them at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auto_scheduler/training_clock.h"

namespace larkspire {

// What an episode hands to habit learning.
struct EpisodeTrace {
  std::string_view summary;
  std::string_view trace;  // untrimmed, as the model wrote it
  uint32_t agent_id = 1;
  uint64_t thread_id = 0;
  uint64_t episode_id = 0;
  int8_t valence = 0;
  uint8_t arousal = 0;
  uint8_t dominance = 0;
};

// Values a new habit starts with.
inline constexpr float NEW_HABIT_MASTERY = 0.1f;
inline constexpr float NEW_HABIT_REINFORCEMENT = 0.5f;
// A trimmed trace of this many bytes or fewer teaches nothing.
inline constexpr size_t MIN_TRACE_BYTES = 4;
// A title keeps this many characters of the trace's first step.
inline constexpr size_t HABIT_TITLE_CHARACTERS = 40;

// Learns from one episode's trace; the outcome is not reported (failures
// end the call quietly, an embedding of the wrong size and a missing habits
// writer are counted with report_startup_error). Nothing happens for a
// trimmed trace of MIN_TRACE_BYTES or fewer, or while the embedding engine
// is not ready.
void learn_from_trace(const EpisodeTrace& episode, const UnixClock& clock = wall_clock());

// The parts of a new habit, from the trimmed trace `t`.
//
// 0x9e3779b9, then h = (h XOR byte) x 0x517cc1b727220a95 for every byte.
uint64_t trace_hash(std::string_view t);
// The first "|"-separated part, trimmed, cut to 40 characters; "…" (U+2026)
// appended when the cut removed anything.
std::string habit_title(std::string_view t);
// The "|"-separated parts, trimmed, empty ones dropped, as a JSON array
// text ["a", "b"]; [""] when none is left.
std::string habit_steps_text(std::string_view t);

}  // namespace larkspire
