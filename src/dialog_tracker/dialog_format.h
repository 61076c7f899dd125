// Dialog files: where they live, how they are named, how a conversation is
// hashed and the exact text of a file.
//
// A dialog file is one JSON object written by to_json_text on one line with
// no trailing line break:
//   {"created_at": <unix seconds>, "messages": [...], "turn_count": <n / 2>}
// "messages" holds the client's messages as received, then one object
// {"content": <answer>, "role": "assistant"}.
//
// Its name is the dialog hash in lowercase hexadecimal without leading zeros,
// "-agent_", the agent id in decimal and ".json"; the path used everywhere is
// the directory text joined with that name by one "/". Names containing
// "-error.json" belong to files set aside after failed narrations and are
// skipped by every reader.
//
// Everything here is a pure function and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json_parser/json_value.h"

namespace larkspire {

inline constexpr std::string_view DIALOGS_DIR = "./data/dialogs";
// Between the name part and the agent id in dialog, input and persona
// file names.
inline constexpr std::string_view AGENT_NAME_MARKER = "-agent_";
inline constexpr std::string_view DIALOG_FILE_EXTENSION = ".json";
// Part of the name of a dialog file set aside by the quarantine.
inline constexpr std::string_view DIALOG_SET_ASIDE_MARKER = "-error.json";
// The agent of a request without a usable x-agent-id, and of a file name
// without a usable agent id.
inline constexpr uint32_t DEFAULT_AGENT_ID = 1;

// 64-bit FNV-1a: for each byte, XOR it into the low 8 bits, then multiply
// by the prime modulo 2^64.
inline constexpr uint64_t FNV1A_64_OFFSET_BASIS = 0xcbf29ce484222325u;
inline constexpr uint64_t FNV1A_64_PRIME = 0x100000001b3u;
uint64_t fnv1a_64(std::string_view bytes, uint64_t hash = FNV1A_64_OFFSET_BASIS);

// An Object whose "role" is the String "assistant", byte for byte.
bool is_assistant_message(const JsonValue& message);

// FNV-1a 64 over to_json_text of every message that is not an assistant
// message, each followed by the byte 0x1F. Elements that are not objects, or
// have no "role", take part. Assistant answers are left out because a client
// need not echo back the text that was recorded.
uint64_t dialog_hash(std::span<const JsonValue> messages);

// "<hash in lowercase hex>-agent_<agent_id>.json", e.g. "1a2b-agent_7.json".
std::string dialog_file_name(uint64_t hash, uint32_t agent_id);
// `directory` + "/" + dialog_file_name(hash, agent_id).
std::string dialog_file_path(std::string_view directory, uint64_t hash, uint32_t agent_id);

// The agent id a dialog or input file name carries. Takes the last
// component of `path` (a bare file name is its own last component), drops
// its last extension (a name whose only dot is its first byte keeps it),
// and reads everything after the first "-agent_" as an unsigned 32-bit
// decimal number with an optional leading "+". DEFAULT_AGENT_ID when there
// is no "-agent_", nothing follows it or the number does not parse (no range
// check beyond 32 bits: "-agent_0" gives 0).
uint32_t agent_id_from_file_name(std::string_view path);

// Whether a directory entry is a dialog to read: its extension is exactly
// ".json" and its name does not contain "-error.json".
bool is_dialog_file_name(std::string_view file_name);

// The exact file text for `messages` (the full list, answer included):
// to_json_text of {"created_at", "messages", "turn_count" = size / 2}.
std::string dialog_file_text(std::span<const JsonValue> messages, uint64_t created_at);

}  // namespace larkspire
