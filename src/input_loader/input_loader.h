// Learning from text files dropped into ./input.
//
// A UTF-8 file named "<name>-agent_<K>.txt" (K in 1..4095, optionally
// written with a leading "+") is cut into chunks of at most 1200 words,
// preferably ending at a sentence end; each chunk becomes a dialog file of
// agent K holding the chunk as the user's message and a fixed
// acknowledgement as the assistant's, and an index entry. Once every chunk
// is on stable storage the input file is deleted. Files over the size limit
// or not UTF-8 are renamed to "<stem>-error.txt" and never looked at again;
// a file of white space only is deleted. Every other file (a name outside
// the pattern, an unreadable file, a failed dialog write) stays as it is and
// is examined again at the next pass.
//
// Runs on the auto-scheduler thread only; keeps no state between passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog_tracker/dialog_index.h"

namespace larkspire {

inline constexpr std::string_view INPUT_DIR = "./input";
inline constexpr std::string_view INPUT_FILE_EXTENSION = ".txt";
// Part of the name of an input file set aside; such names are never read.
inline constexpr std::string_view INPUT_SET_ASIDE_MARKER = "-error.txt";
inline constexpr size_t CHUNK_WORDS = 1200;
inline constexpr uint32_t MAX_INPUT_AGENT_ID = 4095;

// What an input file name says, when it follows the pattern.
struct InputFileName {
  std::string name_part;  // N, the text before "-agent_" (may be empty)
  uint32_t agent_id = 0;  // K
};
// Valid UTF-8, ends in ".txt" (lower case), no "-error.txt", "-agent_"
// exactly once in the stem, K a decimal number in 1..4095 with an optional
// "+". Absent otherwise.
std::optional<InputFileName> parse_input_file_name(std::string_view file_name);

// "Я изучу эту новую информацию из '<name_part>' и стану ещё опытнее. Спасибо."
std::string input_acknowledgement(std::string_view name_part);

// "<stem>-error.txt" for the file name (stem: the name without its last
// extension, "unknown" when that is not UTF-8).
std::string input_set_aside_name(std::string_view file_name);

// The chunks of `text`: its words (split at runs of Unicode white space)
// joined by single spaces. Whenever CHUNK_WORDS words are gathered, the chunk
// ends after the last of them whose last byte is '.', '!' or '?', unless that
// is the first word of the chunk or there is none: then all CHUNK_WORDS go.
// The words after the cut begin the next chunk.
std::vector<std::string> chunk_text(std::string_view text);

struct InputLoaderOptions {
  std::string input_dir{INPUT_DIR};
  // Bytes; 0: no limit. The process-wide pass reads MAX_INPUT_FILE_SIZE.
  uint64_t max_file_size = 0;
};

// One pass over `options.input_dir` in file name byte order, writing dialog
// files into index.directory() and entries into `index`. Nothing is
// reported except a failed set-aside rename (report_startup_error).
void load_input_files(const InputLoaderOptions& options, DialogIndex& index);

// The auto-scheduler's call: ./input, MAX_INPUT_FILE_SIZE, the process-wide
// dialog index.
void load_input_files();

}  // namespace larkspire
