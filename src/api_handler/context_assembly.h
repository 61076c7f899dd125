// Context assembly: the memories and habits of one agent that fit the
// user's last message, as lines of prompt text (MemoryContext).
//
// The analysis endpoint restates the message as English keywords and a
// short summary; the restatement is embedded; the agent's memories are
// ranked with retrieval_score and its habits with habit_match_score; the
// texts of the best 10 memories and 3 habits are read from the record
// files. Nothing fails toward the caller: a failed analysis falls back to
// the message itself, a missing embedding, index or file to empty blocks.
//
// Locks: the MemoryIndex mutex is held only while the agent's memories are
// scored, the HabitsIndex mutex only while its habits are, never both at
// once, and neither during the analysis request or a file read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_handler/chat_memory.h"
#include "config/settings.h"
#include "json_parser/json_value.h"
#include "memory/habits_core.h"
#include "memory/index_slot.h"
#include "memory/memory_index.h"
#include "utils/result.h"

namespace larkspire {

inline constexpr size_t MAX_CONTEXT_MEMORIES = 10;
inline constexpr size_t MAX_CONTEXT_HABITS = 3;

// Where context assembly finds what it reads. The server uses
// server_context_sources(); tests give their own.
struct ContextSources {
  // One prompt to the analysis endpoint, answered by the JSON value in the
  // model's reply.
  std::function<Result<JsonValue>(std::string_view prompt)> analyse;
  // The embedding of a text; absent when there is none.
  std::function<std::optional<std::vector<float>>(std::string_view text)> embed;
  IndexSlot<MemoryIndex>* memory_index = nullptr;  // null: no memories
  IndexSlot<HabitsIndex>* habits_index = nullptr;  // null: no habits
  std::string memory_db_path;                      // main.db
  std::string habits_db_path;                      // habits.db
};

// raw_llm_request through the registered pool to `analysis`, embed_text
// (nothing while the engine is not ready), the process-wide indexes, and
// ./data/main.db and ./data/habits.db.
ContextSources server_context_sources(const LlmEndpointSettings& analysis);

// The keys and summary taken from an analysis answer, with their fallbacks.
struct Restatement {
  std::vector<std::string> keys;
  std::string summary;
};
Restatement restatement_of(const Result<JsonValue>& answer, std::string_view query);

// summary + " " + the keys joined by single spaces.
std::string embedding_text(const Restatement& restatement);

// The context for `query` of `agent_id` at `now` (unix seconds). When the
// embedding yields nothing, the query vector is 384 zeros, whose norm is
// below every cosine threshold: both blocks are empty, and neither index is
// locked for it.
MemoryContext assemble_context(std::string_view query, uint32_t agent_id,
                               const ContextSources& sources, uint64_t now);

// The server's context assembly: the sources above, the current time.
MemoryContext assemble_context(std::string_view query, uint32_t agent_id,
                               const LlmEndpointSettings& analysis);

}  // namespace larkspire
