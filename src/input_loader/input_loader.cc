/*
 * Turns input text files into dialog files and index entries, one per chunk. load_input_files
 * lists the directory, keeps regular ".txt" files without the set-aside marker, sorts them by name
 * and hands each whose name parses to load_input_file. That function sets aside files that can
 * never load, deletes blank ones, cuts the rest with chunk_text, and writes each chunk and its
 * entry in turn. The input is removed only after its last chunk is written. Because a chunk's path
 * comes from its messages' hash, a pass repeated after a failure rewrites the same chunks to the
 * same paths.
 */
#include "input_loader/input_loader.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <span>

#include "dialog_tracker/dialog_format.h"
#include "dialog_tracker/dialog_tracker.h"
#include "utils/ascii.h"
#include "utils/file_io.h"
#include "utils/process_state.h"
#include "utils/time_fmt.h"
#include "utils/utf8.h"

namespace larkspire {

namespace {

constexpr std::string_view ACKNOWLEDGEMENT_START = "Я изучу эту новую информацию из '";
constexpr std::string_view ACKNOWLEDGEMENT_END = "' и стану ещё опытнее. Спасибо.";
constexpr std::string_view UNKNOWN_STEM = "unknown";

// The word must not be empty, since its last byte is read unchecked.
bool ends_sentence(std::string_view word) {
  const char last = word.back();
  return last == '.' || last == '!' || last == '?';
}

std::string join_words(std::span<const std::string_view> words) {
  // Reserves one byte per word beyond the words' own bytes, enough for the separating spaces; for
  // "a" and "bc" that is 5 bytes for the 4 of "a bc".
  size_t length = words.size();
  for (std::string_view word : words) length += word.size();
  std::string text;
  text.reserve(length);
  for (std::string_view word : words) {
    if (!text.empty()) text.push_back(' ');
    text.append(word);
  }
  return text;
}

JsonValue message(std::string_view role, std::string content) {
  JsonValue value = JsonValue::object();
  value.insert("role", JsonValue::string(std::string(role)));
  value.insert("content", JsonValue::string(std::move(content)));
  return value;
}

// Renames a file that will never load to its set-aside name, replacing an
// earlier one. A failed rename leaves it to be tried at the next pass.
void set_aside(const std::string& input_dir, const std::string& file_name) {
  const std::string from = input_dir + "/" + file_name;
  const std::string to = input_dir + "/" + input_set_aside_name(file_name);
  if (!rename_file(from, to).is_ok()) report_startup_error();
}

// One input file whose name has been checked. Files that cannot be handled
// now stay where they are.
void load_input_file(const std::string& input_dir, const std::string& file_name,
                     const InputFileName& name, uint64_t max_file_size, DialogIndex& index) {
  const std::string path = input_dir + "/" + file_name;
  // A limit of 0 skips the size check; a file whose metadata cannot be read stays for the next
  // pass.
  if (max_file_size != 0) {
    Result<FileMetadata> metadata = file_metadata(path);
    if (!metadata) return;
    if (metadata->size > max_file_size) return set_aside(input_dir, file_name);
  }
  Result<File> file = open_file(path, OpenMode::kReadRegular);
  if (!file) return;
  Result<std::string> text = file->read_to_end();
  if (!text) return;
  // A file that grew past the limit since its size was read.
  if (max_file_size != 0 && text->size() > max_file_size) return set_aside(input_dir, file_name);
  if (!is_valid_utf8(*text)) return set_aside(input_dir, file_name);
  // White space only: deleted without writing any dialog.
  if (trim_whitespace(*text).empty()) {
    (void)remove_file(path);
    return;
  }

  const std::string acknowledgement = input_acknowledgement(name.name_part);
  for (std::string& chunk : chunk_text(*text)) {
    JsonValue::ArrayStorage messages;
    messages.push_back(message("user", std::move(chunk)));
    messages.push_back(message("assistant", acknowledgement));
    // The hash covers the chunk and the acknowledgement, so an identical chunk under the same name
    // part and agent gets the same path and replaces the same entry.
    const uint64_t hash = dialog_hash(messages);
    const std::string dialog_path = dialog_file_path(index.directory(), hash, name.agent_id);
    const uint64_t now = wall_clock_unix_seconds();
    // Each chunk is on stable storage once written; a failure keeps the
    // input for the next pass, which writes the same chunks under the same
    // names again.
    if (!write_dialog_file(dialog_path, messages, now).is_ok()) return;
    // Turn count 1 for one user and one assistant message, the same value record_exchange's size /
    // 2 gives for two messages.
    index.put_dialog_entry(hash, name.agent_id,
                           DialogIndexEntry{dialog_path, 1, now, name.agent_id});
  }
  (void)remove_file(path);
}

}  // namespace

std::optional<InputFileName> parse_input_file_name(std::string_view file_name) {
  if (!is_valid_utf8(file_name) ||
      file_name.find(INPUT_SET_ASIDE_MARKER) != std::string_view::npos ||
      !file_name.ends_with(INPUT_FILE_EXTENSION)) {
    return std::nullopt;
  }
  // For "notes-agent_7.txt" the stem is "notes-agent_7", the name part "notes" and the agent text
  // "7".
  const std::string_view stem = file_name.substr(0, file_name.size() - INPUT_FILE_EXTENSION.size());
  const size_t marker = stem.find(AGENT_NAME_MARKER);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view agent = stem.substr(marker + AGENT_NAME_MARKER.size());
  // find returned the first marker, so a second one after it means the marker is not there exactly
  // once.
  if (agent.find(AGENT_NAME_MARKER) != std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> id = parse_unsigned_decimal(agent, MAX_INPUT_AGENT_ID);
  if (!id || *id == 0) return std::nullopt;
  return InputFileName{std::string(stem.substr(0, marker)), static_cast<uint32_t>(*id)};
}

std::string input_acknowledgement(std::string_view name_part) {
  std::string text(ACKNOWLEDGEMENT_START);
  text.append(name_part).append(ACKNOWLEDGEMENT_END);
  return text;
}

std::string input_set_aside_name(std::string_view file_name) {
  // stem() drops only the last extension: "a.b.txt" becomes "a.b", giving "a.b-error.txt".
  std::string stem = std::filesystem::path(file_name).stem().string();
  if (!is_valid_utf8(stem)) stem = UNKNOWN_STEM;
  return stem + std::string(INPUT_SET_ASIDE_MARKER);
}

std::vector<std::string> chunk_text(std::string_view text) {
  const std::vector<std::string_view> words = split_at_whitespace(text);
  std::vector<std::string> chunks;
  size_t start = 0;  // first word of the buffer
  for (size_t end = 1; end <= words.size(); ++end) {
    if (end - start < CHUNK_WORDS) continue;
    // The buffer is full: cut after its last sentence end, unless that is
    // its first word or there is none.
    size_t cut = end;
    // Scans backward from word end - 1 down to start for the last sentence end; a hit at start
    // leaves cut at end, so no one-word chunk is cut.
    for (size_t j = end; j-- > start;) {
      if (ends_sentence(words[j])) {
        // With CHUNK_WORDS 1200, start 0 and the last period on word 899, the chunk is words 0 to
        // 899 and the next buffer starts at 900, filling again at end 2100.
        if (j > start) cut = j + 1;
        break;
      }
    }
    chunks.push_back(join_words(std::span(words).subspan(start, cut - start)));
    start = cut;
  }
  // The remaining words, fewer than CHUNK_WORDS, form the last chunk; text with no words gives no
  // chunks.
  if (start < words.size()) chunks.push_back(join_words(std::span(words).subspan(start)));
  return chunks;
}

void load_input_files(const InputLoaderOptions& options, DialogIndex& index) {
  Result<std::vector<std::string>> names = list_directory(options.input_dir);
  if (!names) return;
  std::vector<std::string> candidates;
  for (std::string& file_name : *names) {
    // Only the extension and marker are checked here; the full name pattern is checked after
    // sorting, and a file that fails it stays in place.
    if (std::filesystem::path(file_name).extension() != INPUT_FILE_EXTENSION ||
        file_name.find(INPUT_SET_ASIDE_MARKER) != std::string::npos) {
      continue;
    }
    Result<FileMetadata> metadata = file_metadata(options.input_dir + "/" + file_name);
    if (!metadata || !metadata->is_regular) continue;
    candidates.push_back(std::move(file_name));
  }
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& file_name : candidates) {
    const std::optional<InputFileName> name = parse_input_file_name(file_name);
    if (!name) continue;
    load_input_file(options.input_dir, file_name, *name, options.max_file_size, index);
  }
}

void load_input_files() {
  // The limit is read once, so a change takes effect from the next pass.
  load_input_files(InputLoaderOptions{std::string(INPUT_DIR), MAX_INPUT_FILE_SIZE.load()},
                   dialog_index());
}

}  // namespace larkspire
