// The fixed texts that memory adds to prompts: the metacognitive block that
// opens both the analysis prompt and the system text, the analysis task, the
// identity preamble, and the wrappers around the persona, habits, memories
// and inner state in the system text.
//
// Values are spliced in exactly as given, never escaped: a prompt is
// JSON-escaped once, as a whole, when it is put into a request body. Models
// read these texts byte for byte; a changed byte changes their behaviour.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire {

// Not valid JSON on purpose: a sentence stands as its last member. Starts
// and ends with a line feed.
inline constexpr size_t METACOGNITIVE_BLOCK_SIZE = 2136;
extern const std::string_view METACOGNITIVE_BLOCK;

// The metacognitive block followed by the task that asks the analysis model
// for English keywords and a short description of the knowledge `query`
// needs, as {"keys": [...], "summary": "..."}.
std::string analysis_prompt(std::string_view query);

// Who the model is when it reads its memories; the first part of every
// system text. Ends without a line break.
extern const std::string_view IDENTITY_PREAMBLE;

// The system-text parts around a persona, the trimmed habit lines, the
// memory lines and the state block.
std::string persona_part(std::string_view persona);
std::string habits_part(std::string_view trimmed_habits);
std::string memories_part(std::string_view memories);
std::string state_without_memories_part(std::string_view state_block);

// `value` with exactly two decimals, as prompts show scores and states
// ("0.50", "1.00"); "NaN" for a value that is not a number.
std::string two_decimals(double value);

}  // namespace larkspire
