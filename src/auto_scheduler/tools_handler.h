// Narrative integration: run_consolidation turns every dialog file waiting
// in ./data/dialogs into one Episode. For each file it writes the
// conversation as a transcript into the narrative prompt, asks the analysis
// model to narrate it as one lived event and rate the agent's resulting
// state, clamps the answer, embeds the summary, hands the record to the
// memory writer and the MemoryIndex, lets habit learning learn from the
// trace, and archives or deletes the file.
//
// A file that cannot be narrated (unreadable, not a dialog, an unusable
// answer, no embedding, no writer) stays and is tried again at the next
// run; its third failure in this process sets it aside (the quarantine).
// A file that a chat request rewrote after this run read it is left for
// the next run, so that the newer exchange is not lost.
//
// Files are handled in file name order. Runs on the auto-scheduler thread
// only. Lock order: the memory writer handle's mutex, then the MemoryIndex
// mutex inside it (while handing over an episode); the dialog index and
// quarantine locks are taken alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auto_scheduler/training_clock.h"
#include "config/settings.h"
#include "json_parser/json_value.h"
#include "memory/core_v3.h"

namespace larkspire {

inline constexpr std::string_view ARCHIVE_DIR = "./data/archive";
// The archive name of a file whose name is not UTF-8.
inline constexpr std::string_view UNKNOWN_ARCHIVE_NAME = "unknown.json";
// Keys made from a summary when the model gave none keep this many characters.
inline constexpr size_t FALLBACK_KEY_CHARACTERS = 30;
// Added to the keys of a distressing episode.
inline constexpr std::string_view PROCESSED_KEY = "processed";

// Narrates every waiting dialog file. True when the run was clean: every
// file was narrated and disposed of, or left for a reason that is not a
// failure (rewritten meanwhile, an archive move that failed after an
// episode was made). False when ./data/archive cannot be created, the
// endpoint does not accept a connection, ./data/dialogs cannot be listed, or
// any file failed. A missing ./data/dialogs is a clean run.
bool run_consolidation(const LlmEndpointSettings& endpoint, const UnixClock& clock = wall_clock());

// The model's answer, validated member by member.
struct NarrativeAnswer {
  std::string summary;  // untrimmed; never blank
  std::string dominant_emotion_shift;
  std::vector<std::string> keys;
  int8_t valence = 0;
  uint8_t arousal = 50;
  uint8_t dominance = 128;
  float self_relevance = 0.5f;
  float certainty = 0.5f;
  float familiarity = 0.5f;
  float retrieval_difficulty = 0.5f;
  std::string trace;
};
// Nothing when `answer` is not a non-empty object with a "summary" String
// that is not blank. Numbers may be Integers, Floats or Strings holding a
// decimal number; unusable ones take their defaults, out-of-range ones are
// clamped (valence -127..127; arousal and dominance 0..255, a value strictly
// between 0 and 1 first scaled by 255; the four ratings 0..1). Missing or
// non-Array "keys" give the summary's first 30 characters as the one key.
// The distress rule is applied: valence below -50 with arousal above 150
// lowers self_relevance (x 0.8), raises certainty (x 1.2, at most 1) and
// adds the key "processed".
std::optional<NarrativeAnswer> read_narrative_answer(const JsonValue& answer);

// One line per Object element, "role: content" ("?" for a role that is not
// a String, an empty content for one that is not), joined by line feeds.
std::string dialog_transcript(std::span<const JsonValue> messages);

// NARRATIVE_TEXT_A, turns, " turns):\n", transcript, "\n\n",
// NARRATIVE_TEXT_B, turns, NARRATIVE_TEXT_C.
std::string narrative_prompt(uint64_t turns, std::string_view transcript);

// The thread a dialog file belongs to: its stem up to the first "-agent_"
// read as hexadecimal (optional "+", no overflow); 1 when it does not parse.
uint64_t thread_id_from_file_name(std::string_view file_name);

// Where an episode comes from.
struct EpisodeOrigin {
  uint32_t agent_id = 1;
  uint64_t thread_id = 1;
  uint64_t created_at = 0;  // the dialog's creation time
};
// The episode record for `answer`, made at `now`, with `embedding` (of the
// summary). Its id is left 0: the caller issues one.
MemoryRecord build_episode_record(const NarrativeAnswer& answer, const EpisodeOrigin& origin,
                                  uint64_t now, std::vector<float> embedding);

// The first candidate for an episode's id: (now x 1000) XOR the process id.
uint64_t episode_id_candidate(uint64_t now);

}  // namespace larkspire
