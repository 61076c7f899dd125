// The agent's inner state as the system text tells it: the state inputs
// gathered from the agent's memories, the age sentence, one sentence per
// self-state value, and the state block that joins them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "memory/memory_index.h"

namespace larkspire {

// What the state block says about one agent.
struct AgentState {
  // Self-state of the state entry: the agent's latest thread summary, or
  // without one its latest memory of any other kind; 0.5 each with none.
  float mood = 0.5f;
  float reactivity = 0.5f;
  float agency = 0.5f;
  float integration = 0.5f;
  uint64_t state_time = 0;  // the state entry's occurred_at; now without one
  uint64_t first_time = 0;  // the earliest occurred_at; now without memories
  uint64_t cycles = 0;      // the agent's thread summaries
};

// The state inputs of `agent_id` from its entries of `index` alone. Of
// entries with equal times the first added wins. Not const: the index may
// bring the agent's digest up to date.
// REQUIRES: the index's mutex held (for the process-wide index).
AgentState collect_agent_state(MemoryIndex& index, uint32_t agent_id, uint64_t now);

// How old the agent feels at `now`, in one of four forms: its first day,
// under 8 days, up to 30 days, or older with its consolidation cycles.
std::string age_text(uint64_t now, uint64_t first_time, uint64_t cycles);

// The sentence for each self-state value by its thresholds; a NaN value
// compares false everywhere and takes the last row.
std::string_view mood_sentence(float mood);
std::string_view reactivity_sentence(float reactivity);
std::string_view agency_sentence(float agency);
std::string_view integration_sentence(float integration);

// "[Моё внутреннее состояние — актуализировано: <time>]", the age text, the
// four values with their sentences and two-decimal numbers, and the closing
// sentence.
std::string state_block(const AgentState& state, uint64_t now);

}  // namespace larkspire
