// Narrative integration: the prompt, the answer table, the episode record,
// and run_consolidation against the real stores, the generated model and a
// scripted analysis endpoint.
#include "auto_scheduler/tools_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "dialog_tracker/dialog_format.h"
#include "dialog_tracker/dialog_index.h"
#include "json_parser/json_parser.h"
#include "memory/embedding_engine.h"
#include "memory/habits_core.h"
#include "memory/memory_index.h"
#include "store_test_util.h"
#include "training_world.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::dialog_text;
using testing::eventually;
using testing::fixed_clock;
using testing::model_answer;
using testing::read_file;
using testing::TrainingWorld;
using testing::WorldOptions;

// The narrative prompt's fixed texts, as the model must receive them.
const std::string kNarrativeA =
    "You are a narrative integrator and psychological state analyzer for an AI agent's episodic "
    "memory.\n\nAnalyze the provided conversation thread as a single lived psychological event "
    "experienced by the agent. Compose a coherent story arc, assess the resulting internal state, "
    "AND extract core concept keywords, AND reconstruct the reasoning path that led to the "
    "outcome.\n\nCONVERSATION "
    "TRANSCRIPT (";
// Follows the transcript and runs up to the turn count inside the schema line. The schema's
// doubled double quotes are part of the text the model receives, so they must stay doubled here.
const std::string kNarrativeB =
    "TASK A - NARRATIVE INTEGRATION:\nStructure your output around three dimensions within one "
    "flowing paragraph:\n1. WHAT HAPPENED (max 60 words): Describe the trajectory across all "
    "turns. Initial state to development to turning point (if any) to resolution. Use past tense. "
    "Observer perspective describing someone else's inner experience.\n2. WHAT WAS ACCOMPLISHED "
    "(max 30 words): State the tangible result. Be specific. Reference concrete details from "
    "the dialogue (numbers, names, technical terms). Do NOT generalize beyond what actually "
    "occurred.\n3. "
    "WHAT WAS LEARNED (max 40 words): Formulate the durable knowledge or skill pattern that "
    "emerged "
    "FROM THE PROCESS. What procedural understanding crystallized through the back-and-forth? "
    "This is the seed for semantic consolidation.\n\nTASK B - EMOTIONAL STATE ASSESSMENT:\nBased "
    "on the full interaction, estimate the agent's final emotional state after this episode "
    "concluded:\n- "
    "valence: integer -127 to 127 (negative = distress/frustration, positive = "
    "satisfaction/clarity)\n- "
    "arousal: integer 0 to 255 (low = calm/routine, high = intense/emotional peak)\n- dominance: "
    "integer 0 to 255 (low = feeling controlled/vulnerable, high = feeling in "
    "command/confident)\n\nTASK "
    "C - METACOGNITIVE QUALITY OF PERCEPTION:\nAssess how well the agent processed this episode "
    "internally:\n- self_relevance: float 0.0 to 1.0 (How personally significant was this "
    "event?)\n- "
    "certainty: float 0.0 to 1.0 (Confidence in interpretation of what happened)\n- familiarity: "
    "float 0.0 to 1.0 (Does this feel like something encountered before?)\n- retrieval_difficulty: "
    "float 0.0 to 1.0 (How hard would it be to recall these details later?)\n\nTASK D - SEMANTIC "
    "KEY EXTRACTION:\nIdentify 5 to 8 keywords IN ENGLISH representing core concepts involved "
    "in resolving this issue. These become tags attached to the stored fact for future retrieval "
    "filtering. Use declarative noun phrases (\"query optimization\", \"memory leak diagnosis\"), "
    "not sentences.\n\nTASK E - PROCEDURAL TRACE:\nReconstruct the sequence of cognitive moves, "
    "decisions, or reasoning steps that carried the interaction from its start to its conclusion. "
    "Format as arrow-separated short phrases separated by \" -> \". Maximum 8 steps. Each step "
    "max 6 words. Write each step as a verb-initial phrase capturing the mental action taken "
    "at that moment. Examples:\n- Technical debugging: \"Checked array bounds -> Found off-by-one "
    "error -> Rebuilt loop condition -> Verified with test case\"\n- Interpersonal conflict: "
    "\"Listened without interrupting -> Named the underlying fear -> Reframed accusation as "
    "request "
    "-> Proposed joint solution\"\n- Creative planning: \"Defined audience profile -> Stated "
    "positioning gap -> Selected visual language -> Drafted prototype brief\"\nIf the transcript "
    "shows no discernible sequential reasoning (e.g., pure information exchange, single-turn "
    "Q&A), output empty string \"\".\n\nFORMAT RULES:\nOutput STRICTLY valid JSON object with "
    "no extra text, no markdown fences. Schema:\n{\"\"summary\"\": \"\"<dim1>. <dim2>. "
    "<dim3>.\"\", "
    "\"\"turn_count\"\": ";
// Follows the second copy of the turn count and runs to the end of the prompt.
const std::string kNarrativeC =
    ", \"\"dominant_emotion_shift\"\": \"\"<one phrase>\"\", \"\"keys\"\": [\"\"keyword1_en\"\", "
    "\"\"keyword2_en\"\"], \"\"valence\"\": <int>, \"\"arousal\"\": <int>, \"\"dominance\"\": "
    "<int>, \"\"self_relevance\"\": <float>, \"\"certainty\"\": <float>, \"\"familiarity\"\": "
    "<float>, \"\"retrieval_difficulty\"\": <float>, \"\"trace\"\": \"\"<step1> -> <step2> -> "
    "...\"\"}\n\nCONTENT RULES:\n- ALL textual fields in ENGLISH regardless of source language. "
    "Translate concepts.\n- In \"summary\": do NOT mention \"user\", \"agent\", \"question\", "
    "\"answer\", \"dialog\", \"conversation\". Refer to experiences directly: \"The process "
    "began...\", "
    "\"A correction emerged when...\", \"By the third iteration...\"\n- Preserve specific "
    "terminology, "
    "numbers, file paths, function names from the original exchange.\n- If the dialog shows "
    "emotional "
    "escalation followed by resolution, note the shift explicitly in dominant_emotion_shift.\n- "
    "Total summary length max 150 words.\n- The trace field must reflect ACTUAL observable actions "
    "in the transcript, not inferred intentions. Only include steps you can ground in specific "
    "utterances.\n\nGenerate only the JSON:";

// A text that fails to parse fails the test and yields a default JsonValue, so the remaining
// checks of the case still run.
JsonValue parse_json(std::string_view text) {
  JsonParseResult parsed = json_parser::parse(text);
  EXPECT_TRUE(parsed.is_ok()) << text;
  return parsed ? std::move(parsed).value() : JsonValue();
}

TEST(NarrativePrompt, SplicesTurnsAndTranscriptBetweenTheFixedTexts) {
  // The turn count is spliced in twice: after kNarrativeA as "2 turns):" and after kNarrativeB. It
  // comes from the caller, so the three-line transcript here still says 2. A blank line separates
  // the transcript from kNarrativeB.
  const std::string expected = kNarrativeA +
                               "2 turns):\nuser: Hi\nassistant: Hello\nuser: Bye\n\n" +
                               kNarrativeB + "2" + kNarrativeC;
  EXPECT_EQ(narrative_prompt(2, "user: Hi\nassistant: Hello\nuser: Bye"), expected);
  // The schema line keeps its doubled double quotes.
  EXPECT_NE(
      expected.find("{\"\"summary\"\": \"\"<dim1>. <dim2>. <dim3>.\"\", \"\"turn_count\"\": 2, "
                    "\"\"dominant_emotion_shift\"\""),
      std::string::npos);
}

// dialog_transcript writes one "role: content" line per object element, joined by newlines with
// none at the end. A role that is not a string also gives "?", and a newline inside the content is
// kept as it is, as the third case shows.
TEST(NarrativePrompt, TranscriptHasOneLinePerObject) {
  struct Case {
    const char* messages;
    const char* transcript;
  };
  const Case cases[] = {
      // Non-string content gives an empty content, a missing role "?", and
      // elements that are not objects give no line.
      {R"([{"role": "user", "content": "Hi"}, {"role": "assistant", "content": ["x"]}, 5,
           {"content": "y"}])",
       "user: Hi\nassistant: \n?: y"},
      {R"([])", ""},
      {R"([{"role": 7, "content": "a\nb"}])", "?: a\nb"},
      {R"(["text", {"role": "system", "content": ""}])", "system: "},
  };
  for (const Case& c : cases) {
    const JsonValue messages = parse_json(c.messages);
    EXPECT_EQ(dialog_transcript(messages.elements()), c.transcript) << c.messages;
  }
}

// read_narrative_answer fills every unusable or missing member with a default: valence 0, arousal
// 50, dominance 128, and 0.5 for the four floats. Integers are clamped to their ranges and floats
// to 0..1. A number written as text is read after trimming and an optional leading '+'. "nan",
// "inf", null and booleans count as unusable. A keys member that is missing or not an array falls
// back to the summary's start; an empty array stays empty, and non-string elements are dropped.
TEST(NarrativeAnswer, ReadsClampsAndDefaultsEveryMember) {
  struct Case {
    const char* answer;
    int valence;
    int arousal;
    int dominance;
    float self_relevance, certainty, familiarity, retrieval_difficulty;
    std::vector<std::string> keys;
  };
  // Arousal and dominance between 0 and 1 are scaled by 255 and rounded half away from zero: 0.8
  // gives 204, 0.5 gives 127.5 and so 128, and "0.25" gives 63.75 and so 64. An arousal of exactly
  // 1 stays 1. Distress (valence below -50 with arousal above 150) makes self_relevance 0.4, adds
  // 0.1 to certainty and appends the key "processed".
  const Case cases[] = {
      // Distress: -90 < -50 and 0.8 x 255 = 204 > 150.
      {R"({"summary": "X", "valence": -90, "arousal": 0.8})",
       -90,
       204,
       128,
       0.4f,
       0.6f,
       0.5f,
       0.5f,
       {"X", "processed"}},
      // Out of range, rounded half away from zero, unusable texts.
      {R"({"summary": "X", "valence": 300, "keys": []})", 127, 50, 128, 0.5f, 0.5f, 0.5f, 0.5f, {}},
      {R"({"summary": "X", "valence": -3.6, "keys": ["a", 3, "b"]})",
       -4,
       50,
       128,
       0.5f,
       0.5f,
       0.5f,
       0.5f,
       {"a", "b"}},
      {R"({"summary": "X", "valence": "high", "arousal": 1, "keys": "k"})",
       0,
       1,
       128,
       0.5f,
       0.5f,
       0.5f,
       0.5f,
       {"X"}},
      {R"({"summary": "X", "valence": 2.5, "arousal": 255.4, "dominance": -3, "keys": []})",
       3,
       255,
       0,
       0.5f,
       0.5f,
       0.5f,
       0.5f,
       {}},
      {R"({"summary": "X", "valence": -2.5, "arousal": 0.5, "dominance": "0.25", "keys": []})",
       -3,
       128,
       64,
       0.5f,
       0.5f,
       0.5f,
       0.5f,
       {}},
      // Numbers written as text; null and booleans are unusable.
      {R"({"summary": "X", "valence": " -40 ", "arousal": "+200", "dominance": null,
           "self_relevance": "0.25", "certainty": 1.7, "familiarity": -0.2,
           "retrieval_difficulty": true, "keys": []})",
       -40,
       200,
       128,
       0.25f,
       1.0f,
       0.0f,
       0.5f,
       {}},
      {R"({"summary": "X", "valence": "1e1", "arousal": "nan", "dominance": "inf", "keys": []})",
       10,
       50,
       128,
       0.5f,
       0.5f,
       0.5f,
       0.5f,
       {}},
      // The distress rule's edges: -50 or 150 are not distress.
      {R"({"summary": "X", "valence": -50, "arousal": 200, "keys": []})",
       -50,
       200,
       128,
       0.5f,
       0.5f,
       0.5f,
       0.5f,
       {}},
      {R"({"summary": "X", "valence": -51, "arousal": 150, "keys": []})",
       -51,
       150,
       128,
       0.5f,
       0.5f,
       0.5f,
       0.5f,
       {}},
      // Already processed: the key is not added twice; certainty stops at 1.
      {R"({"summary": "X", "valence": -127, "arousal": 151, "certainty": 0.9,
           "keys": ["processed", "p"]})",
       -127,
       151,
       128,
       0.4f,
       1.0f,
       0.5f,
       0.5f,
       {"processed", "p"}},
  };
  // Every case must be accepted; the answer text labels each failing check.
  for (const Case& c : cases) {
    const std::optional<NarrativeAnswer> a = read_narrative_answer(parse_json(c.answer));
    ASSERT_TRUE(a) << c.answer;
    EXPECT_EQ(a->valence, c.valence) << c.answer;
    EXPECT_EQ(a->arousal, c.arousal) << c.answer;
    EXPECT_EQ(a->dominance, c.dominance) << c.answer;
    EXPECT_FLOAT_EQ(a->self_relevance, c.self_relevance) << c.answer;
    EXPECT_FLOAT_EQ(a->certainty, c.certainty) << c.answer;
    EXPECT_FLOAT_EQ(a->familiarity, c.familiarity) << c.answer;
    EXPECT_FLOAT_EQ(a->retrieval_difficulty, c.retrieval_difficulty) << c.answer;
    EXPECT_EQ(a->keys, c.keys) << c.answer;
  }
}

TEST(NarrativeAnswer, KeepsTextsAndFallsBackToTheSummarysFirstThirtyCharacters) {
  const std::optional<NarrativeAnswer> a = read_narrative_answer(parse_json(
      R"({"summary": "  Настройка кэша была завершена успешно сегодня  ",
          "dominant_emotion_shift": "tense to calm", "trace": "Read logs -> Fixed it"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->summary, "  Настройка кэша была завершена успешно сегодня  ");  // untrimmed
  // The fallback key is the first 30 characters of the untrimmed summary: two spaces and 28
  // Cyrillic letters, counted by characters rather than bytes.
  EXPECT_EQ(a->keys, std::vector<std::string>{"  Настройка кэша была завершен"});
  EXPECT_EQ(a->dominant_emotion_shift, "tense to calm");
  EXPECT_EQ(a->trace, "Read logs -> Fixed it");

  // A non-string dominant_emotion_shift or trace becomes an empty string without failing the
  // answer.
  const std::optional<NarrativeAnswer> plain = read_narrative_answer(
      parse_json(R"({"summary": "S", "dominant_emotion_shift": 3, "trace": ["x"]})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dominant_emotion_shift, "");
  EXPECT_EQ(plain->trace, "");
}

// An answer fails when it is not an object, has no summary, or has a summary that is not a string
// or holds only whitespace, newline and tab included.
TEST(NarrativeAnswer, UnusableAnswersFail) {
  for (const char* answer : {R"([{"summary": "X"}])", R"({})", R"({"valence": 3})",
                             R"({"summary": " \n\t "})", R"({"summary": 5})", R"("summary")"}) {
    EXPECT_FALSE(read_narrative_answer(parse_json(answer))) << answer;
  }
}

// thread_id_from_file_name reads the hexadecimal digits, in either case and after an optional '+',
// that come before the first "-agent_", or before ".json" when there is none. No digits, any other
// character, or a value beyond 64 bits gives 1, while "0" gives 0.
TEST(DialogFileName, GivesTheThreadId) {
  struct Case {
    const char* name;
    uint64_t thread_id;
  };
  const Case cases[] = {
      {"1a2b-agent_7.json", 0x1a2b},
      {"+Ff-agent_1.json", 0xff},
      {"abc.json", 0xabc},
      {"ffffffffffffffff-agent_2.json", 0xffffffffffffffff},
      {"10000000000000000-agent_2.json", 1},  // overflows
      {"0-agent_1.json", 0},
      {"notes.json", 1},
      {"-agent_3.json", 1},
      {"+-agent_3.json", 1},
      {"12 34-agent_3.json", 1},
      {"1a2b-agent_7-agent_8.json", 0x1a2b},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_id_from_file_name(c.name), c.thread_id) << c.name;
  }
}

TEST(EpisodeRecord, CarriesTheAnswerTheOriginAndTheFixedValues) {
  NarrativeAnswer answer;
  answer.summary = "The cache was rebuilt.";
  answer.dominant_emotion_shift = "";
  answer.keys = {"cache", "processed"};
  answer.valence = -60;
  answer.arousal = 170;
  answer.dominance = 90;
  answer.self_relevance = 0.4f;
  answer.certainty = 0.6f;
  answer.familiarity = 0.3f;
  answer.retrieval_difficulty = 0.7f;
  // The origin gives agent 7, thread 0x1a2b and occurred_at. The second argument is stored_at and
  // sets hour_of_day: 1700000000 mod 86400 = 80000 seconds, which is hour 22, whereas occurred_at
  // would give 19.
  const MemoryRecord r = build_episode_record(answer, EpisodeOrigin{7, 0x1a2b, 1699990000},
                                              1700000000, std::vector<float>(384, 0.5f));
  EXPECT_EQ(r.agent_id, 7u);
  EXPECT_EQ(r.kind, RecordKind::Episode);
  EXPECT_EQ(r.valence, -60);
  EXPECT_EQ(r.arousal, 170);
  EXPECT_EQ(r.dominance, 90);
  EXPECT_EQ(r.self_relevance, 0.4f);
  EXPECT_EQ(r.certainty, 0.6f);
  EXPECT_EQ(r.familiarity, 0.3f);
  EXPECT_EQ(r.retrieval_difficulty, 0.7f);
  EXPECT_EQ(r.occurred_at, 1699990000u);
  EXPECT_EQ(r.stored_at, 1700000000u);
  EXPECT_EQ(r.hour_of_day, 22);  // 1700000000 is 22:13:20 UTC
  // The tier, the counters, aux_float_1 and the four self-state values do not come from the
  // answer.
  EXPECT_EQ(r.tier, 1);
  EXPECT_EQ(r.counter_1, 0);
  EXPECT_EQ(r.counter_2, 0);
  EXPECT_EQ(r.counter_3, 1);
  EXPECT_EQ(r.aux_float_1, 0.5f);
  EXPECT_EQ(r.thread_id, 0x1a2bu);
  EXPECT_EQ(r.aux_float_2, 0.0f);
  EXPECT_EQ(r.mood, 0.5f);
  EXPECT_EQ(r.reactivity, 0.5f);
  EXPECT_EQ(r.agency, 0.5f);
  EXPECT_EQ(r.integration, 0.5f);
  EXPECT_TRUE(r.active);
  // The text is the summary, " [shift: ", the shift and "]", even when the shift is empty.
  EXPECT_EQ(r.text, "The cache was rebuilt. [shift: ]");
  EXPECT_EQ(r.embedding.size(), 384u);
  EXPECT_EQ(r.keys, (std::vector<std::string>{"cache", "processed"}));
  EXPECT_TRUE(r.context.empty());
  // The id candidate is the time in seconds times 1000, XORed with the process id, so episodes
  // made in one second by one process derive the same candidate.
  EXPECT_EQ(episode_id_candidate(1700000000),
            (uint64_t{1700000000} * 1000) ^ static_cast<uint64_t>(getpid()));
}

// ---------------------------------------------------------------------------
// run_consolidation against the real stores and a scripted model.

constexpr uint64_t NOW = 1700003600;

// Returns the sorted file names in dir. The error_code overload makes a missing directory give an
// empty list instead of throwing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps only the Episode entries of the memory index, so thread summaries are not counted.
std::vector<MemoryMeta> indexed_episodes() {
  std::vector<MemoryMeta> episodes;
  with_memory_index([&](MemoryIndex& index) {
    for (const MemoryMeta& m : index.entries()) {
      if (m.kind == RecordKind::Episode) episodes.push_back(m);
    }
  });
  return episodes;
}

// The in-memory habits index, which is updated before the habits writer stores anything.
std::vector<HabitMeta> indexed_habits() {
  std::vector<HabitMeta> habits;
  with_habits_index([&](HabitsIndex& index) { habits = index.entries(); });
  return habits;
}

// A file that cannot be deleted, whoever runs the test: immutable for root,
// in a directory without write permission for anyone else. Undone when the
// object goes.
class Undeletable {
 public:
  // Root bypasses directory permissions, so for root the constructor reads the file's flags with
  // FS_IOC_GETFLAGS, ORs in the immutable flag in the comma expression and writes them back;
  // applied_ is true only if both ioctls succeed. For other users it sets the parent directory to
  // 0555, since removing an entry needs write permission on its directory.
  explicit Undeletable(const fs::path& file) : file_(file) {
    if (geteuid() == 0) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      int flags = 0;
      applied_ = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                 (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      if (fd >= 0) ::close(fd);
    } else {
      applied_ = ::chmod(file.parent_path().c_str(), 0555) == 0;
    }
  }
  // Undoes only what the constructor applied: it clears the immutable flag for root and otherwise
  // gives the directory 0755, so the file and its directory can be removed afterwards.
  ~Undeletable() {
    if (!applied_) return;
    if (geteuid() == 0) {
      const int fd = ::open(file_.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else {
      (void)::chmod(file_.parent_path().c_str(), 0755);
    }
  }
  // False where neither way works, for example on a file system that rejects the flag ioctls; the
  // test then skips.
  bool applied() const { return applied_; }

 private:
  fs::path file_;
  // Set once by the constructor; the destructor reads it so it never undoes what did not happen.
  bool applied_ = false;
};

TEST(Consolidation, NarratesEveryDialogIntoAnEpisodeAndLearnsItsTrace) {
  TrainingWorld world;
  // The flag is global and other tests set it too, so each test that depends on it sets it first;
  // false means processed dialogs are deleted.
  ARCHIVE_AFTER_PROCESSING.store(false);
  world.write_dialog("1a2b-agent_7.json",
                     dialog_text(1700000100, {{"user", "Hi there"}, {"assistant", "Hello"}}));
  world.write_dialog("ff-agent_2.json", dialog_text(1700000200, {{"user", "Fix the cache"},
                                                                 {"assistant", "Done"},
                                                                 {"user", "Thanks"}}));
  // Registering the first file in the dialog index lets the end of the test check that processing
  // removes the entry.
  put_dialog_entry(0x1a2b, 7,
                   DialogIndexEntry{"./data/dialogs/1a2b-agent_7.json", 1, 1700000100, 7});
  // Files go in name order; the first answer comes fenced, as models like to.
  world.upstream.push(model_answer(
      "```json\n{\"summary\": \"A greeting was exchanged.\", \"dominant_emotion_shift\": \"calm\", "
      "\"keys\": [\"greeting\"], \"valence\": 20, \"arousal\": 40, \"dominance\": 150, "
      "\"trace\": \"Greeted the visitor -> Answered politely\"}\n```"));
  // With no keys member, distress (valence -90, arousal 0.8 = 204) makes the keys the summary plus
  // "processed", self_relevance 0.4 and certainty 0.6. The trace is trimmed before it is learned.
  world.upstream.push(model_answer(
      R"({"summary": "The cache was fixed.", "valence": -90, "arousal": 0.8,
          "trace": "  Read logs | Fixed config  "})"));

  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));

  const std::vector<std::string> prompts = world.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The prompts arrive in file-name order, "1a2b…" before "ff…"; two messages are counted as 1
  // turn and three as 2.
  EXPECT_EQ(prompts[0], kNarrativeA + "1 turns):\nuser: Hi there\nassistant: Hello\n\n" +
                            kNarrativeB + "1" + kNarrativeC);
  EXPECT_EQ(prompts[1], kNarrativeA +
                            "2 turns):\nuser: Fix the cache\nassistant: Done\nuser: "
                            "Thanks\n\n" +
                            kNarrativeB + "2" + kNarrativeC);

  const std::vector<MemoryMeta> episodes = indexed_episodes();
  ASSERT_EQ(episodes.size(), 2u);
  // Index entries exist before the writer finishes, so every id is awaited before the store is
  // read.
  for (const MemoryMeta& m : episodes) ASSERT_TRUE(world.wait_until_stored(m.id));
  const std::vector<MemoryRecord> stored = world.stored_records();
  ASSERT_EQ(stored.size(), 2u);

  const MemoryRecord& greeting = stored[0];
  EXPECT_EQ(greeting.agent_id, 7u);
  EXPECT_EQ(greeting.thread_id, 0x1a2bu);
  EXPECT_EQ(greeting.occurred_at, 1700000100u);
  EXPECT_EQ(greeting.stored_at, NOW);
  EXPECT_EQ(greeting.text, "A greeting was exchanged. [shift: calm]");
  EXPECT_EQ(greeting.keys, std::vector<std::string>{"greeting"});
  EXPECT_EQ(greeting.valence, 20);
  EXPECT_EQ(greeting.arousal, 40);
  EXPECT_EQ(greeting.dominance, 150);
  // The embedding is of the summary alone, without the shift suffix that the text carries.
  EXPECT_EQ(greeting.embedding, *embed_text("A greeting was exchanged."));

  const MemoryRecord& cache = stored[1];
  EXPECT_EQ(cache.agent_id, 2u);
  EXPECT_EQ(cache.thread_id, 0xffu);
  EXPECT_EQ(cache.text, "The cache was fixed. [shift: ]");
  EXPECT_EQ(cache.keys, (std::vector<std::string>{"The cache was fixed.", "processed"}));
  EXPECT_EQ(cache.arousal, 204);
  EXPECT_FLOAT_EQ(cache.self_relevance, 0.4f);
  EXPECT_FLOAT_EQ(cache.certainty, 0.6f);

  // Each trace became a habit of its agent, stored by the habits writer.
  const std::vector<HabitMeta> habits = indexed_habits();
  ASSERT_EQ(habits.size(), 2u);
  // Habit ids are awaited the same way before the habits store is read.
  for (const HabitMeta& h : habits) ASSERT_TRUE(world.wait_until_habit_stored(h.id));
  const std::vector<Habit> stored_habits = world.stored_habits();
  ASSERT_EQ(stored_habits.size(), 2u);
  EXPECT_EQ(stored_habits[0].agent_id, 7u);
  // With no '|', the whole trace is one part, and at exactly 40 characters it is not cut, so the
  // name is the full trace.
  EXPECT_EQ(stored_habits[0].name, "Greeted the visitor -> Answered politely");
  // The habit's source is the episode stored from the same dialog, which links the two by id.
  EXPECT_EQ(stored_habits[0].source_ids, std::vector<uint64_t>{greeting.id});
  EXPECT_EQ(stored_habits[0].thread_id, 0x1a2bu);
  EXPECT_EQ(stored_habits[1].agent_id, 2u);
  EXPECT_EQ(stored_habits[1].trace, "Read logs | Fixed config");
  EXPECT_EQ(stored_habits[1].steps, "[\"Read logs\", \"Fixed config\"]");
  EXPECT_EQ(stored_habits[1].source_ids, std::vector<uint64_t>{cache.id});

  // Deleted, and forgotten by the dialog index.
  EXPECT_TRUE(names_in(world.dialogs()).empty());
  // The dialog index entry put in above is gone once the file has been disposed of.
  EXPECT_FALSE(dialog_index().find(0x1a2b, 7));
}

// Episode ids come from the time in seconds: episodes made in one second,
// and an earlier record that happens to hold the same value, must all keep
// their own ids, or the writer refuses the later ones while the index
// replaces the earlier ones' entries.
TEST(Consolidation, EpisodesMadeInOneSecondAreAllStored) {
  // The earlier record holds the id every new episode derives at NOW, so all three collide with it
  // and with each other.
  MemoryRecord earlier = testing::sample_record(episode_id_candidate(NOW), 1, 384);
  earlier.text = "an earlier record";
  TrainingWorld world(WorldOptions{serialize_record(earlier)});
  for (const char* name : {"a-agent_1.json", "b-agent_1.json", "c-agent_1.json"}) {
    world.write_dialog(name, dialog_text(1700000000, {{"user", name}, {"assistant", "ok"}}));
  }
  world.upstream.set_default(model_answer(R"({"summary": "Something happened."})"));

  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));

  const std::vector<MemoryMeta> episodes = indexed_episodes();
  std::vector<uint64_t> ids;
  for (const MemoryMeta& m : episodes) {
    if (m.id != earlier.id) ids.push_back(m.id);
  }
  ASSERT_EQ(ids.size(), 3u);
  std::sort(ids.begin(), ids.end());
  // Each collision steps to the next free value: earlier.id + 1, + 2 and + 3.
  EXPECT_EQ(ids, (std::vector<uint64_t>{earlier.id + 1, earlier.id + 2, earlier.id + 3}));
  for (const uint64_t id : ids) ASSERT_TRUE(world.wait_until_stored(id));
  const std::vector<MemoryRecord> stored = world.stored_records();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].text, "an earlier record");
  // The earlier record's entry still describes it.
  with_memory_index([&](MemoryIndex& index) {
    const MemoryMeta* meta = index.find(earlier.id);
    ASSERT_NE(meta, nullptr);
    // The earlier record's entry keeps its own text length and a nonzero db_size, so no new
    // episode replaced it in the index.
    EXPECT_EQ(meta->text_length, earlier.text.size());
    EXPECT_NE(meta->db_size, 0u);
  });
}

TEST(Consolidation, ArchivesFilesAndKeepsAnEarlierArchivedCopy) {
  TrainingWorld world;
  ARCHIVE_AFTER_PROCESSING.store(true);
  const std::string first = dialog_text(1700000000, {{"user", "one"}, {"assistant", "1"}});
  world.write_dialog("a-agent_1.json", first);
  world.write_dialog("b-agent_1.json",
                     dialog_text(1700000000, {{"user", "two"}, {"assistant", "2"}}));
  // An archived b already exists: the run keeps that copy and drops the new one, yet still makes
  // b's episode and clears the dialogs directory.
  world.write_file("data/archive/b-agent_1.json", "archived before");
  world.upstream.set_default(model_answer(R"({"summary": "Numbers were named."})"));

  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));

  EXPECT_TRUE(names_in(world.dialogs()).empty());
  EXPECT_EQ(names_in(world.archive()),
            (std::vector<std::string>{"a-agent_1.json", "b-agent_1.json"}));
  // The archived copy of a holds the dialog's text byte for byte.
  EXPECT_EQ(read_file(world.archive() / "a-agent_1.json"), first);
  EXPECT_EQ(read_file(world.archive() / "b-agent_1.json"), "archived before");
  EXPECT_EQ(indexed_episodes().size(), 2u);
}

TEST(Consolidation, FilesWithoutAnExchangeAreDisposedOfWithoutARequest) {
  TrainingWorld world;
  ARCHIVE_AFTER_PROCESSING.store(false);
  // A lone user message and an empty message list are not an exchange, so these files are removed
  // without any request.
  world.write_dialog("a-agent_1.json", dialog_text(1700000000, {{"user", "alone"}}));
  world.write_dialog("b-agent_1.json", R"({"messages": []})");
  // Not dialogs: other extensions, set-aside files, directories.
  world.write_dialog("c-agent_1.txt", "x");
  world.write_dialog("d-agent_1-error.json", "x");
  // A .txt file, a set-aside "-error.json" file and a directory named like a dialog are not taken,
  // so all three stay.
  fs::create_directories(world.dialogs() / "e.json");

  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));

  EXPECT_TRUE(world.upstream.requests().empty());
  EXPECT_EQ(names_in(world.dialogs()),
            (std::vector<std::string>{"c-agent_1.txt", "d-agent_1-error.json", "e.json"}));
  EXPECT_TRUE(indexed_episodes().empty());
}

TEST(Consolidation, AFileThatCannotBeDeletedMakesTheRunUnclean) {
  TrainingWorld world;
  ARCHIVE_AFTER_PROCESSING.store(false);
  const fs::path file =
      world.write_dialog("a-agent_1.json", dialog_text(1700000000, {{"user", "x"}}));
  // The dialog holds no exchange, so the run only has to delete it; the failed deletion makes
  // run_consolidation return false and leaves the file in place.
  Undeletable undeletable(file);
  if (!undeletable.applied()) GTEST_SKIP() << "cannot make a file undeletable here";

  EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_TRUE(fs::exists(file));
}

TEST(Consolidation, FileNamesGiveTheAgentAndTheThread) {
  TrainingWorld world;
  // "+ab-agent_7" gives agent 7 and thread 0xab. "zz.json" has no agent part and no hex digits, so
  // both its agent and its thread come out 1.
  world.write_dialog("+ab-agent_7.json", dialog_text(5, {{"user", "u"}, {"assistant", "a"}}));
  world.write_dialog("zz.json", dialog_text(6, {{"user", "u"}, {"assistant", "a"}}));
  world.upstream.set_default(model_answer(R"({"summary": "S"})"));

  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));

  std::vector<std::pair<uint32_t, uint64_t>> origins;
  for (const MemoryMeta& m : indexed_episodes()) origins.emplace_back(m.agent_id, m.thread_id);
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 1}, {7, 0xab}}));
}

// A dialog file that cannot be read as a dialog must not keep every run
// unclean for ever: it counts as a failed narration and is set aside at
// the third.
TEST(Consolidation, FilesThatAreNotDialogsAreSetAsideAtTheThirdRun) {
  TrainingWorld world;
  // Not JSON, no messages member, messages that are not an array, and a top-level array: none of
  // these reaches the model.
  world.write_dialog("a-agent_1.json", "not json");
  world.write_dialog("b-agent_1.json", R"({"created_at": 1})");
  world.write_dialog("c-agent_1.json", R"({"messages": {"role": "user"}})");
  world.write_dialog("d-agent_1.json", R"([1, 2])");

  for (int run = 1; run <= 2; ++run) {
    EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW))) << run;
    EXPECT_EQ(names_in(world.dialogs()).size(), 4u) << run;
  }
  // The third failure renames each file with "-error" before ".json"; the fourth run ignores them
  // and is clean.
  EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_EQ(names_in(world.dialogs()),
            (std::vector<std::string>{"a-agent_1-error.json", "b-agent_1-error.json",
                                      "c-agent_1-error.json", "d-agent_1-error.json"}));
  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_TRUE(world.upstream.requests().empty());
}

TEST(Consolidation, UnusableAnswersAreNarrationFailures) {
  TrainingWorld world;
  // One answer is pushed per run, so each of the three runs fails its one narration in a different
  // way, and the failures add up across runs.
  world.write_dialog("a-agent_1.json", dialog_text(1, {{"user", "u"}, {"assistant", "a"}}));
  // No summary, a blank one, no object at all.
  world.upstream.push(model_answer(R"({"valence": 3})"));
  world.upstream.push(model_answer(R"({"summary": "   "})"));
  world.upstream.push(model_answer("no braces here"));

  EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_EQ(names_in(world.dialogs()), std::vector<std::string>{"a-agent_1.json"});
  EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  // The file is set aside after the third failed narration, like the unreadable files above, and
  // the next run is clean.
  EXPECT_EQ(names_in(world.dialogs()), std::vector<std::string>{"a-agent_1-error.json"});
  EXPECT_TRUE(indexed_episodes().empty());
  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));
}

TEST(Consolidation, WithoutAMemoryWriterNothingIsStoredAndTheFileStays) {
  // With stores=false there is no memory writer, so the episode cannot be stored. The run is
  // unclean, the file stays for a later run, and main.db is never created.
  TrainingWorld world(WorldOptions{"", true, /*stores=*/false});
  world.write_dialog("a-agent_1.json", dialog_text(1, {{"user", "u"}, {"assistant", "a"}}));
  world.upstream.set_default(model_answer(R"({"summary": "S", "trace": "Did the thing"})"));

  EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_EQ(names_in(world.dialogs()), std::vector<std::string>{"a-agent_1.json"});
  EXPECT_FALSE(fs::exists(world.dir.path() / "data" / "main.db"));
}

// A chat request may rewrite a dialog file while the run narrates it; the
// newer exchange must not be archived or deleted unread.
TEST(Consolidation, AFileRewrittenAfterItWasReadIsLeftForTheNextRun) {
  TrainingWorld world;
  ARCHIVE_AFTER_PROCESSING.store(false);
  const std::string longer = dialog_text(
      1700000000, {{"user", "u1"}, {"assistant", "a1"}, {"user", "u2"}, {"assistant", "a2"}});
  world.write_dialog("a-agent_1.json",
                     dialog_text(1700000000, {{"user", "u1"}, {"assistant", "a1"}}));
  bool rewritten = false;
  // The first request rewrites the file with two more messages while it is being narrated, as a
  // chat request could.
  world.upstream.set_responder([&](const std::string&) -> std::optional<testing::UpstreamReply> {
    if (!rewritten) {
      rewritten = true;
      world.write_dialog("a-agent_1.json", longer);
    }
    return model_answer(R"({"summary": "Greetings went back and forth."})");
  });

  // The run is clean and makes one episode from the version it read, yet the rewritten file is
  // neither deleted nor archived.
  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_EQ(read_file(world.dialogs() / "a-agent_1.json"), longer);
  EXPECT_EQ(indexed_episodes().size(), 1u);

  // The next run narrates the whole conversation and disposes of it.
  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_TRUE(names_in(world.dialogs()).empty());
  // The second prompt holds all four messages, counted as 2 turns.
  ASSERT_EQ(world.prompts().size(), 2u);
  EXPECT_NE(
      world.prompts()[1].find("2 turns):\nuser: u1\nassistant: a1\nuser: u2\nassistant: a2\n\n"),
      std::string::npos);
}

TEST(Consolidation, AnUnreachableEndpointTouchesNothing) {
  TrainingWorld world;
  // With the port refusing connections every run fails. After three runs the unreadable file is
  // not set aside, and the file without an exchange is not deleted.
  world.endpoint.llm_port = testing::FakeUpstream::refused_port();
  world.write_dialog("a-agent_1.json", "not json");
  world.write_dialog("b-agent_1.json", dialog_text(1, {{"user", "u"}}));
  for (int run = 0; run < 3; ++run)
    EXPECT_FALSE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_EQ(names_in(world.dialogs()),
            (std::vector<std::string>{"a-agent_1.json", "b-agent_1.json"}));
}

TEST(Consolidation, NoDialogsDirectoryIsACleanRun) {
  TrainingWorld world;
  // A missing dialogs directory gives a clean run that creates no archive.
  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_FALSE(fs::exists(world.archive()));
  // Once the dialogs directory exists, even a run with no files creates the archive directory.
  fs::create_directories(world.dialogs());
  EXPECT_TRUE(run_consolidation(world.endpoint, fixed_clock(NOW)));
  EXPECT_TRUE(fs::is_directory(world.archive()));
}

}  // namespace
}  // namespace larkspire
