// The fixed texts that cognitive training sends to the analysis model, and
// the labels it writes into thread summaries. Values are spliced between
// the pieces exactly as each builder states; nothing else is added. The
// doubled double quotes of the narrative schema line are sent as they are.
#pragma once

#include <string_view>

namespace larkspire {

// The narrative prompt: A, turns, " turns):" and a line feed, the
// transcript, two line feeds, B, turns, C.
inline constexpr std::string_view NARRATIVE_TEXT_A =
    "You are a narrative integrator and psychological state analyzer for an AI agent's episodic "
    "memory.\n"
    "\n"
    "Analyze the provided conversation thread as a single lived psychological event experienced by "
    "the agent. Compose a coherent story arc, assess the resulting internal state, AND extract "
    "core concept keywords, AND reconstruct the reasoning path that led to the outcome.\n"
    "\n"
    "CONVERSATION TRANSCRIPT (";

// This piece follows the transcript and lists five tasks for the model: a one-paragraph narrative
// in three parts, the valence, arousal and dominance integers, the four 0 to 1 ratings, 5 to 8
// English keywords and an arrow-separated trace. Its requested ranges match the clamps in
// read_narrative_answer, which also accepts fractions for arousal and dominance. The piece stops
// inside the schema right after the turn_count member name, so the turns number that
// narrative_prompt appends becomes that member's value.
inline constexpr std::string_view NARRATIVE_TEXT_B =
    "TASK A - NARRATIVE INTEGRATION:\n"
    "Structure your output around three dimensions within one flowing paragraph:\n"
    "1. WHAT HAPPENED (max 60 words): Describe the trajectory across all turns. Initial state to "
    "development to turning point (if any) to resolution. Use past tense. Observer perspective "
    "describing someone else's inner experience.\n"
    "2. WHAT WAS ACCOMPLISHED (max 30 words): State the tangible result. Be specific. Reference "
    "concrete details from the dialogue (numbers, names, technical terms). Do NOT generalize "
    "beyond what actually occurred.\n"
    "3. WHAT WAS LEARNED (max 40 words): Formulate the durable knowledge or skill pattern that "
    "emerged FROM THE PROCESS. What procedural understanding crystallized through the "
    "back-and-forth? This is the seed for semantic consolidation.\n"
    "\n"
    "TASK B - EMOTIONAL STATE ASSESSMENT:\n"
    "Based on the full interaction, estimate the agent's final emotional state after this episode "
    "concluded:\n"
    "- valence: integer -127 to 127 (negative = distress/frustration, positive = "
    "satisfaction/clarity)\n"
    "- arousal: integer 0 to 255 (low = calm/routine, high = intense/emotional peak)\n"
    "- dominance: integer 0 to 255 (low = feeling controlled/vulnerable, high = feeling in "
    "command/confident)\n"
    "\n"
    "TASK C - METACOGNITIVE QUALITY OF PERCEPTION:\n"
    "Assess how well the agent processed this episode internally:\n"
    "- self_relevance: float 0.0 to 1.0 (How personally significant was this event?)\n"
    "- certainty: float 0.0 to 1.0 (Confidence in interpretation of what happened)\n"
    "- familiarity: float 0.0 to 1.0 (Does this feel like something encountered before?)\n"
    "- retrieval_difficulty: float 0.0 to 1.0 (How hard would it be to recall these details "
    "later?)\n"
    "\n"
    "TASK D - SEMANTIC KEY EXTRACTION:\n"
    "Identify 5 to 8 keywords IN ENGLISH representing core concepts involved in resolving this "
    "issue. These become tags attached to the stored fact for future retrieval filtering. Use "
    "declarative noun phrases (\"query optimization\", \"memory leak diagnosis\"), not sentences.\n"
    "\n"
    "TASK E - PROCEDURAL TRACE:\n"
    "Reconstruct the sequence of cognitive moves, decisions, or reasoning steps that carried the "
    "interaction from its start to its conclusion. Format as arrow-separated short phrases "
    "separated by \" -> \". Maximum 8 steps. Each step max 6 words. Write each step as a "
    "verb-initial phrase capturing the mental action taken at that moment. Examples:\n"
    "- Technical debugging: \"Checked array bounds -> Found off-by-one error -> Rebuilt loop "
    "condition -> Verified with test case\"\n"
    "- Interpersonal conflict: \"Listened without interrupting -> Named the underlying fear -> "
    "Reframed accusation as request -> Proposed joint solution\"\n"
    "- Creative planning: \"Defined audience profile -> Stated positioning gap -> Selected visual "
    "language -> Drafted prototype brief\"\n"
    "If the transcript shows no discernible sequential reasoning (e.g., pure information exchange, "
    "single-turn Q&A), output empty string \"\".\n"
    "\n"
    "FORMAT RULES:\n"
    "Output STRICTLY valid JSON object with no extra text, no markdown fences. Schema:\n"
    "{\"\"summary\"\": \"\"<dim1>. <dim2>. <dim3>.\"\", \"\"turn_count\"\": ";

// This piece resumes the schema right after the spliced turn count and names every member that
// read_narrative_answer reads: the shift, keys, the three emotion numbers, the four ratings and
// trace. The content rules that follow ask for English fields, a summary of at most 150 words that
// avoids naming the participants, and a trace grounded in the transcript. The final line asks for
// JSON only, because the reply must be an object for read_narrative_answer to accept it.
inline constexpr std::string_view NARRATIVE_TEXT_C =
    ", \"\"dominant_emotion_shift\"\": \"\"<one phrase>\"\", \"\"keys\"\": [\"\"keyword1_en\"\", "
    "\"\"keyword2_en\"\"], \"\"valence\"\": <int>, \"\"arousal\"\": <int>, \"\"dominance\"\": "
    "<int>, \"\"self_relevance\"\": <float>, \"\"certainty\"\": <float>, \"\"familiarity\"\": "
    "<float>, \"\"retrieval_difficulty\"\": <float>, \"\"trace\"\": \"\"<step1> -> <step2> -> "
    "...\"\"}\n"
    "\n"
    "CONTENT RULES:\n"
    "- ALL textual fields in ENGLISH regardless of source language. Translate concepts.\n"
    "- In \"summary\": do NOT mention \"user\", \"agent\", \"question\", \"answer\", \"dialog\", "
    "\"conversation\". Refer to experiences directly: \"The process began...\", \"A correction "
    "emerged when...\", \"By the third iteration...\"\n"
    "- Preserve specific terminology, numbers, file paths, function names from the original "
    "exchange.\n"
    "- If the dialog shows emotional escalation followed by resolution, note the shift explicitly "
    "in dominant_emotion_shift.\n"
    "- Total summary length max 150 words.\n"
    "- The trace field must reflect ACTUAL observable actions in the transcript, not inferred "
    "intentions. Only include steps you can ground in specific utterances.\n"
    "\n"
    "Generate only the JSON:";

// The consolidation prompt: A, the member count, B, the fragments, C.
inline constexpr std::string_view CONSOLIDATION_TEXT_A =
    "You are a knowledge consolidator for an AI agent's episodic memory system.\n"
    "\n"
    "Below are ";

// Spliced right after the member count, so it starts with a space. It ends in a line feed, so the
// first fragment appended after it starts on its own line.
inline constexpr std::string_view CONSOLIDATION_TEXT_B =
    " experience fragments from a single project/thread. Each is a short excerpt of a conversation "
    "turn that contributed to this thread.\n";

// The two leading line feeds set the task apart from the last fragment. The task asks for one
// declarative English sentence of at most 25 words, and this schema, unlike the narrative one,
// uses ordinary escaped quotes and has a single summary member.
inline constexpr std::string_view CONSOLIDATION_TEXT_C =
    "\n"
    "\n"
    "TASK: Write ONE declarative sentence (maximum 25 words, English) capturing the consolidated "
    "knowledge gained across all these interactions. Style: encyclopedia entry label or book "
    "chapter title describing WHAT was learned or resolved. Not narrative. Not \"The user "
    "discussed...\" Instead: \"Configuration parameters for X were established through iterative "
    "testing.\"\n"
    "\n"
    "OUTPUT FORMAT: Return STRICTLY valid JSON object with no extra text, no markdown fences. "
    "Schema:\n"
    "{\"summary\": \"<your one-sentence declarative phrase>\"}\n"
    "\n"
    "Generate only the JSON:";
// Thread summary labels: cluster number 1, and every other cluster.
inline constexpr std::string_view FIRST_THREAD_LABEL = "Проект X";
// Both labels are Cyrillic, and each Cyrillic letter takes two bytes in UTF-8. This label has 10
// characters but 19 bytes, and the first label has 8 characters but 14 bytes, so byte counts and
// character counts differ for them.
inline constexpr std::string_view OTHER_THREAD_LABEL = "Общий опыт";

}  // namespace larkspire
