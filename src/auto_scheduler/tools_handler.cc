/*
 * Turns each waiting dialog file into one stored episode. run_consolidation checks the directories
 * and the endpoint, then hands each dialog file, in sorted name order, to consolidate_file. That
 * function stamps and reads the file, asks the model for a narrative, parses it with
 * read_narrative_answer, embeds the summary, builds the record and issues its id. It then submits
 * the record to the memory writer, which indexes it, and feeds the trace to habit learning.
 * Problems go into one RunTally shared by all files of a run, and dispose_of archives or deletes a
 * file only if its size and time are unchanged since the stamp.
 */
#include "auto_scheduler/tools_handler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "api_handler/llm_requests.h"
#include "auto_scheduler/endpoint_probe.h"
#include "auto_scheduler/habit_learning.h"
#include "auto_scheduler/record_ids.h"
#include "auto_scheduler/training_prompts.h"
#include "auto_scheduler/training_text.h"
#include "dialog_tracker/dialog_format.h"
#include "dialog_tracker/dialog_index.h"
#include "json_parser/json_parser.h"
#include "memory/dialog_quarantine.h"
#include "memory/embedding_engine.h"
#include "memory/memory_index.h"
#include "memory/writer_actor.h"
#include "utils/ascii.h"
#include "utils/file_io.h"
#include "utils/process_state.h"
#include "utils/thread.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;

// Scales seconds in episode_id_candidate so that the process id XORed in mostly touches the low
// digits: now 1000 and pid 7 give 1000007.
constexpr uint64_t EPISODE_ID_TIME_FACTOR = 1000;
constexpr uint64_t SECONDS_PER_DAY = 86400;
constexpr uint64_t SECONDS_PER_HOUR = 3600;
// Used when the part of a file stem before the agent marker does not parse as hexadecimal.
constexpr uint64_t DEFAULT_THREAD_ID = 1;

// The distress rule: a clearly negative, intense episode.
constexpr int DISTRESS_VALENCE_BELOW = -50;
// Both bounds are strict: valence -50 or arousal 150 does not trigger the rule.
constexpr int DISTRESS_AROUSAL_ABOVE = 150;
constexpr float DISTRESS_SELF_RELEVANCE_FACTOR = 0.8f;
constexpr float DISTRESS_CERTAINTY_FACTOR = 1.2f;

// Fixed values of every episode.
constexpr uint8_t EPISODE_TIER = 1;
constexpr float EPISODE_AUX_FLOAT_1 = 0.5f;
constexpr float EPISODE_SELF_STATE = 0.5f;

// A decimal floating-point number written as text, such as "-40" or
// "0.7"; surrounding white space is allowed, infinities and NaN are not.
std::optional<double> decimal_text(std::string_view text) {
  // std::from_chars accepts neither leading white space nor a leading '+', so both are stripped
  // first; "+" alone becomes empty and is refused.
  text = trim_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars parses "inf" and "nan", which the isfinite test refuses; trailing characters such
  // as "12abc" fail the end test, and a value too large for a double gives an error.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A member read as a number: an Integer, a Float or a String holding one.
std::optional<double> number_member(const JsonValue& answer, std::string_view key) {
  const JsonValue* value = answer.get(key);
  if (value == nullptr) return std::nullopt;
  // Covers both Integer and Float, so 3 and 3.0 read alike.
  if (value->is_number()) return value->as_number();
  if (value->is_string()) return decimal_text(value->string_payload());
  return std::nullopt;
}

// Empty both when the member is missing and when it is not a String.
std::string string_member(const JsonValue& answer, std::string_view key) {
  const JsonValue* value = answer.get(key);
  return value != nullptr && value->is_string() ? value->string_payload() : std::string();
}

// 0..255, where a value strictly between 0 and 1 is a fraction of 255.
uint8_t byte_scale(std::optional<double> value, uint8_t fallback) {
  if (!value) return fallback;
  double x = *value;
  // A value such as 0.7 becomes 178.5 and rounds to 179, while exactly 1 stays 1 and is not
  // scaled; -3 clamps to 0 and 300 to 255.
  if (x > 0.0 && x < 1.0) x *= 255.0;
  return static_cast<uint8_t>(std::round(std::clamp(x, 0.0, 255.0)));
}

float unit_rating(std::optional<double> value) {
  // A missing or unusable rating becomes 0.5; 1.4 clamps to 1 and -0.2 to 0.
  return value ? static_cast<float>(std::clamp(*value, 0.0, 1.0)) : 0.5f;
}

// What a run has met so far.
struct RunTally {
  uint64_t failures = 0;
  bool troubled = false;  // a file reached the quarantine or could not be deleted
};

// Size and modification time of a file, to tell whether it changed.
struct FileStamp {
  uintmax_t size = 0;
  // The defaulted == compares both members, so a rewrite that keeps the size but changes the time
  // still counts as a change.
  fs::file_time_type modified;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> file_stamp(const std::string& path) {
  std::error_code error;
  FileStamp stamp;
  stamp.size = fs::file_size(path, error);
  if (error) return std::nullopt;
  stamp.modified = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return stamp;
}

void narration_failure(const std::string& path, RunTally& tally) {
  // failures grows only when quarantine_failure returns true, but troubled is set in every case,
  // so any narration failure makes the run unclean.
  if (quarantine_failure(path)) ++tally.failures;
  tally.troubled = true;
}

// Moves the file into the archive; false (counted with
// report_startup_error where it is a fault) when it stays in place.
bool archive_move(const std::string& path, const std::string& file_name) {
  // Every file whose name is not valid UTF-8 maps to the same archive name, so after the first
  // such file the others take the branch that only deletes the source.
  const std::string target =
      std::string(ARCHIVE_DIR) + "/" +
      (is_valid_utf8(file_name) ? file_name : std::string(UNKNOWN_ARCHIVE_NAME));
  std::error_code error;
  if (fs::exists(target, error)) {
    // The archive keeps the copy it has.
    if (!fs::remove(path, error) || error) {
      report_startup_error();
      return false;
    }
    return true;
  }
  // The copy and delete path below runs only when the plain rename fails.
  if (rename_file(path, target).is_ok()) return true;
  // Across file systems a rename cannot work: copy, then delete.
  if (!fs::copy_file(path, target, error) || error) {
    report_startup_error();
    return false;
  }
  if (!fs::remove(path, error) || error) {
    // Still in the dialogs directory: not moved, and a later run meets it
    // again (the archive then keeps the copy it has).
    report_startup_error();
    return false;
  }
  return true;
}

// Archives or deletes a handled file, unless it changed since it was read:
// a chat request rewrote it with a newer exchange, which the next run
// narrates. `count_failed_archive` counts a failed archive move as a
// failure (for files that made no episode).
void dispose_of(const std::string& path, const std::string& file_name, const FileStamp& read_stamp,
                bool count_failed_archive, RunTally& tally) {
  // A file that has vanished has no stamp, which also differs from read_stamp, so nothing is done
  // to it.
  if (file_stamp(path) != std::optional<FileStamp>(read_stamp)) return;
  if (ARCHIVE_AFTER_PROCESSING.load()) {
    if (archive_move(path, file_name)) {
      // The dialog index forgets the path only once the file has left the dialogs directory.
      forget_dialog_path(path);
    } else if (count_failed_archive) {
      ++tally.failures;
    }
    return;
  }
  std::error_code error;
  // A failed delete is counted and marks the run troubled whatever count_failed_archive says.
  if (!fs::remove(path, error) || error) {
    report_startup_error();
    ++tally.failures;
    tally.troubled = true;
    return;
  }
  forget_dialog_path(path);
}

// Reads and parses a dialog file; nothing when it cannot be read, does not
// parse or is not an object with a "messages" Array.
std::optional<JsonValue> read_dialog(const std::string& path) {
  // Any read or parse error, or a missing or non-Array "messages", yields nothing, and the caller
  // treats all of these alike.
  const Result<std::string> content = read_whole_file(path);
  if (!content) return std::nullopt;
  JsonParseResult parsed = json_parser::parse(*content);
  if (!parsed) return std::nullopt;
  JsonValue dialog = std::move(parsed).value();
  const JsonValue* messages = dialog.get("messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  return dialog;
}

void consolidate_file(const std::string& file_name, const LlmEndpointSettings& endpoint,
                      const UnixClock& clock, RunTally& tally) {
  const std::string path = std::string(DIALOGS_DIR) + "/" + file_name;
  // Taken from the name alone, before the file is read.
  const uint32_t agent_id = agent_id_from_file_name(file_name);

  // Taken before the read, so that a rewrite during the read shows too.
  const std::optional<FileStamp> stamp = file_stamp(path);
  std::optional<JsonValue> dialog;
  // Without a stamp the file is not read at all, so dialog stays empty and the file takes the
  // failure path below.
  if (stamp) dialog = read_dialog(path);
  if (!dialog) {
    // Such a file would otherwise make every run unclean for ever.
    report_startup_error();
    narration_failure(path, tally);
    return;
  }
  // get("messages") is non-null and an Array here because read_dialog checked both.
  const std::span<const JsonValue> messages = dialog->get("messages")->elements();
  const uint64_t n = messages.size();
  // A dialog with zero or one message makes no episode and is disposed of directly, with a failed
  // archive move counted.
  if (n <= 1) {
    dispose_of(path, file_name, *stamp, /*count_failed_archive=*/true, tally);
    return;
  }

  // Only a non-negative integer "created_at" is used; a missing, non-integer or negative value
  // falls back to the clock, so -5 gives the current time.
  const std::optional<int64_t> written_at =
      dialog->get("created_at") != nullptr ? dialog->get("created_at")->as_integer() : std::nullopt;
  const uint64_t created_at =
      written_at && *written_at >= 0 ? static_cast<uint64_t>(*written_at) : clock();
  // This rounds up, so 5 messages give 3 turns and 4 give 2.
  const uint64_t turns = (n + 1) / 2;
  const Result<JsonValue> reply =
      raw_llm_request(endpoint, narrative_prompt(turns, dialog_transcript(messages)));
  if (!reply) {
    report_startup_error();
    narration_failure(path, tally);
    return;
  }
  const std::optional<NarrativeAnswer> answer = read_narrative_answer(*reply);
  if (!answer) {
    report_startup_error();
    narration_failure(path, tally);
    return;
  }
  const EpisodeOrigin origin{agent_id, thread_id_from_file_name(file_name), created_at};

  // Unlike the other failure paths, this one records the failure without calling
  // report_startup_error.
  if (!embedding_engine_ready() || !memory_writer_handle().is_set()) {
    narration_failure(path, tally);
    return;
  }
  std::optional<std::vector<float>> embedding = embed_text(answer->summary);
  if (!embedding) {
    report_startup_error();
    narration_failure(path, tally);
    return;
  }
  const uint64_t now = clock();
  MemoryRecord episode = build_episode_record(*answer, origin, now, std::move(*embedding));
  // The candidate repeats for episodes made in the same second, and the ledger moves the id past
  // any value already indexed or issued.
  episode.id = issue_memory_record_id(episode_id_candidate(now));
  // The callback indexes the episode under the MemoryIndex mutex; by the header's lock order, that
  // mutex is taken inside the writer handle's mutex.
  const bool sent = memory_writer_handle().submit(episode, [&] {
    with_memory_index([&](MemoryIndex& index) { index_record(index, episode); });
  });
  if (!sent) {
    report_startup_error();
    narration_failure(path, tally);
    return;
  }

  // Reached only after a successful submit, so habit learning receives the id the stored episode
  // really has.
  learn_from_trace(EpisodeTrace{answer->summary, answer->trace, agent_id, origin.thread_id,
                                episode.id, answer->valence, answer->arousal, answer->dominance},
                   clock);
  // A failed archive move is not counted here because the episode has already been stored.
  dispose_of(path, file_name, *stamp, /*count_failed_archive=*/false, tally);
}

}  // namespace

std::optional<NarrativeAnswer> read_narrative_answer(const JsonValue& reply) {
  // An empty object is refused before any member is looked up.
  if (!reply.is_object() || reply.size() == 0) return std::nullopt;
  const JsonValue* summary = reply.get("summary");
  // A summary of only white space is refused, but an accepted summary keeps its surrounding white
  // space.
  if (summary == nullptr || !summary->is_string() ||
      trim_whitespace(summary->string_payload()).empty()) {
    return std::nullopt;
  }
  NarrativeAnswer a;
  a.summary = summary->string_payload();
  a.dominant_emotion_shift = string_member(reply, "dominant_emotion_shift");
  const JsonValue* keys = reply.get("keys");
  // Elements that are not Strings are dropped without notice; an empty Array gives no keys,
  // because the fallback applies only when "keys" is missing or not an Array.
  if (keys != nullptr && keys->is_array()) {
    for (const JsonValue& key : keys->elements()) {
      if (key.is_string()) a.keys.push_back(key.string_payload());
    }
  } else {
    // first_characters counts whole UTF-8 sequences, so the fallback key never ends inside a
    // multi-byte character.
    a.keys.emplace_back(first_characters(a.summary, FALLBACK_KEY_CHARACTERS));
  }
  if (const std::optional<double> v = number_member(reply, "valence")) {
    // Rounded after clamping: -200 gives -127, and 12.6 gives 13.
    a.valence = static_cast<int8_t>(std::round(std::clamp(*v, -127.0, 127.0)));
  }
  // The fallbacks are the struct defaults, arousal 50 and dominance 128.
  a.arousal = byte_scale(number_member(reply, "arousal"), a.arousal);
  a.dominance = byte_scale(number_member(reply, "dominance"), a.dominance);
  a.self_relevance = unit_rating(number_member(reply, "self_relevance"));
  a.certainty = unit_rating(number_member(reply, "certainty"));
  a.familiarity = unit_rating(number_member(reply, "familiarity"));
  a.retrieval_difficulty = unit_rating(number_member(reply, "retrieval_difficulty"));
  a.trace = string_member(reply, "trace");

  // For example, valence -60 with arousal 200 lowers self_relevance from 0.5 to 0.4 and raises
  // certainty from 0.9 to 1.08, which is capped at 1.0.
  if (a.valence < DISTRESS_VALENCE_BELOW && a.arousal > DISTRESS_AROUSAL_ABOVE) {
    a.self_relevance *= DISTRESS_SELF_RELEVANCE_FACTOR;
    a.certainty = std::min(a.certainty * DISTRESS_CERTAINTY_FACTOR, 1.0f);
    // The key is added only once, even when the model already supplied it.
    if (std::find(a.keys.begin(), a.keys.end(), PROCESSED_KEY) == a.keys.end()) {
      a.keys.emplace_back(PROCESSED_KEY);
    }
  }
  return a;
}

std::string dialog_transcript(std::span<const JsonValue> messages) {
  std::string transcript;
  bool first = true;
  for (const JsonValue& message : messages) {
    // Non-object elements produce no line, and the first flag keeps the transcript from starting
    // with a line feed.
    if (!message.is_object()) continue;
    if (!first) transcript.push_back('\n');
    first = false;
    const JsonValue* role = message.get("role");
    const JsonValue* content = message.get("content");
    transcript.append(role != nullptr && role->is_string() ? role->string_payload() : "?");
    transcript.append(": ");
    if (content != nullptr && content->is_string()) transcript.append(content->string_payload());
  }
  return transcript;
}

std::string narrative_prompt(uint64_t turns, std::string_view transcript) {
  // The same turns text is spliced twice: after the first piece and between the second and third
  // pieces.
  const std::string turns_text = std::to_string(turns);
  std::string prompt(NARRATIVE_TEXT_A);
  prompt.append(turns_text).append(" turns):\n");
  prompt.append(transcript).append("\n\n");
  prompt.append(NARRATIVE_TEXT_B).append(turns_text).append(NARRATIVE_TEXT_C);
  return prompt;
}

uint64_t thread_id_from_file_name(std::string_view file_name) {
  const std::string_view stem = file_stem(file_name);
  // When the marker is absent, substr takes the whole stem; a stem part "1a" gives thread 26, and
  // an unparsable part gives 1.
  return parse_unsigned_hex(stem.substr(0, stem.find(AGENT_NAME_MARKER)))
      .value_or(DEFAULT_THREAD_ID);
}

MemoryRecord build_episode_record(const NarrativeAnswer& answer, const EpisodeOrigin& origin,
                                  uint64_t now, std::vector<float> embedding) {
  MemoryRecord r;
  r.agent_id = origin.agent_id;
  r.kind = RecordKind::Episode;
  r.valence = answer.valence;
  r.arousal = answer.arousal;
  r.dominance = answer.dominance;
  r.self_relevance = answer.self_relevance;
  r.certainty = answer.certainty;
  r.familiarity = answer.familiarity;
  r.retrieval_difficulty = answer.retrieval_difficulty;
  r.occurred_at = origin.created_at;
  r.stored_at = now;
  // Hour of the day in UTC, from Unix seconds: now 90000 leaves 3600 after the day modulus, which
  // gives hour 1.
  r.hour_of_day = static_cast<uint8_t>((now % SECONDS_PER_DAY) / SECONDS_PER_HOUR);
  r.tier = EPISODE_TIER;
  r.counter_1 = 0;
  r.counter_2 = 0;
  r.counter_3 = 1;
  r.aux_float_1 = EPISODE_AUX_FLOAT_1;
  r.thread_id = origin.thread_id;
  r.aux_float_2 = 0.0f;
  r.mood = r.reactivity = r.agency = r.integration = EPISODE_SELF_STATE;
  r.active = true;
  // The shift label is always appended, even when empty: a summary "X" with no shift becomes "X
  // [shift: ]".
  r.text = answer.summary + " [shift: " + answer.dominant_emotion_shift + "]";
  r.embedding = std::move(embedding);
  r.keys = answer.keys;
  return r;
}

uint64_t episode_id_candidate(uint64_t now) {
  // Processes that run in the same second get different candidates because of the XOR; any
  // remaining clash is resolved by issue_memory_record_id.
  return (now * EPISODE_ID_TIME_FACTOR) ^ current_process_id();
}

bool run_consolidation(const LlmEndpointSettings& endpoint, const UnixClock& clock) {
  std::error_code error;
  const fs::path dialogs_dir(DIALOGS_DIR);
  // If exists itself fails, error is set and the run continues, so the listing below reports the
  // fault instead of the run passing as clean.
  if (!fs::exists(dialogs_dir, error) && !error) return true;
  if (!create_directories(std::string(ARCHIVE_DIR)).is_ok()) return false;
  // An unreachable endpoint ends the run before any file is touched, so no file collects a
  // narration failure for it.
  if (!endpoint_reachable(endpoint)) {
    report_startup_error();
    return false;
  }

  std::vector<std::string> names;
  fs::directory_iterator entries(dialogs_dir, error);
  // The non-throwing increment stops the loop at the first listing error, which is reported after
  // the loop.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    // A separate error code makes a failed type check skip only that entry instead of failing the
    // listing.
    std::error_code type_error;
    if (is_dialog_file_name(name) && entries->is_regular_file(type_error)) names.push_back(name);
  }
  if (error) {
    report_startup_error();
    return false;
  }
  // Directory iteration order is unspecified, so sorting fixes the file name order the header
  // promises.
  std::sort(names.begin(), names.end());

  RunTally tally;
  for (const std::string& name : names) consolidate_file(name, endpoint, clock, tally);
  // A failure that was not counted still makes the run unclean through troubled.
  return tally.failures == 0 && !tally.troubled;
}

}  // namespace larkspire
