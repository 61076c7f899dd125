/*
 * Implements the naming, hashing and exact file text that the header describes for dialog files.
 * dialog_hash chains fnv1a_64 over each non-assistant message's JSON text. The name and path
 * helpers build and read back the "<hex>-agent_<id>.json" form, and dialog_file_text wraps copies
 * of the messages into the stored object.
 */
#include "dialog_tracker/dialog_format.h"

#include <charconv>
#include <filesystem>
#include <limits>

#include "json_parser/json_writer.h"
#include "utils/ascii.h"

namespace larkspire {

namespace {

// Separates the messages in the hashed text, so that two lists whose texts
// merely concatenate alike hash apart.
constexpr char MESSAGE_SEPARATOR = '\x1f';

}  // namespace

// Taking the running hash as input lets dialog_hash chain calls, giving the same value as one pass
// over all the messages' text joined together.
uint64_t fnv1a_64(std::string_view bytes, uint64_t hash) {
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= FNV1A_64_PRIME;
  }
  return hash;
}

bool is_assistant_message(const JsonValue& message) {
  const JsonValue* role = message.get("role");
  return role != nullptr && role->as_string() == "assistant";
}

uint64_t dialog_hash(std::span<const JsonValue> messages) {
  uint64_t hash = FNV1A_64_OFFSET_BASIS;
  std::string text;
  for (const JsonValue& message : messages) {
    if (is_assistant_message(message)) continue;
    text.clear();
    // The buffer is cleared for each message so that only this message's text and separator are
    // folded into the running hash.
    append_json_text(message, &text);
    text.push_back(MESSAGE_SEPARATOR);
    hash = fnv1a_64(text, hash);
  }
  return hash;
}

std::string dialog_file_name(uint64_t hash, uint32_t agent_id) {
  char hex[16];
  // Base 16 gives lowercase digits without leading zeros, and 16 characters hold the largest
  // 64-bit value; for example, 0x1a2b becomes "1a2b".
  const auto end = std::to_chars(hex, hex + sizeof hex, hash, 16).ptr;
  std::string name(hex, end);
  name.append(AGENT_NAME_MARKER).append(std::to_string(agent_id)).append(DIALOG_FILE_EXTENSION);
  return name;
}

std::string dialog_file_path(std::string_view directory, uint64_t hash, uint32_t agent_id) {
  std::string path(directory);
  path.push_back('/');
  path.append(dialog_file_name(hash, agent_id));
  return path;
}

uint32_t agent_id_from_file_name(std::string_view path) {
  // For example, "./d/1a2b-agent_7.json" has the stem "1a2b-agent_7", so "7" is parsed.
  const std::string stem = std::filesystem::path(path).stem().string();
  const size_t marker = stem.find(AGENT_NAME_MARKER);
  if (marker == std::string::npos) return DEFAULT_AGENT_ID;
  const std::optional<uint64_t> id =
      parse_unsigned_decimal(std::string_view(stem).substr(marker + AGENT_NAME_MARKER.size()),
                             std::numeric_limits<uint32_t>::max());
  return id ? static_cast<uint32_t>(*id) : DEFAULT_AGENT_ID;
}

bool is_dialog_file_name(std::string_view file_name) {
  return std::filesystem::path(file_name).extension() == DIALOG_FILE_EXTENSION &&
         file_name.find(DIALOG_SET_ASIDE_MARKER) == std::string_view::npos;
}

std::string dialog_file_text(std::span<const JsonValue> messages, uint64_t created_at) {
  JsonValue::ArrayStorage copies;
  copies.reserve(messages.size());
  // The span is const, so the array is built from deep copies of the messages.
  for (const JsonValue& message : messages) copies.push_back(message.deep_copy());
  JsonValue dialog = JsonValue::object();
  dialog.insert("created_at", JsonValue::integer(static_cast<int64_t>(created_at)));
  dialog.insert("messages", JsonValue::array(std::move(copies)));
  // Integer division, so 5 messages give a turn_count of 2.
  dialog.insert("turn_count", JsonValue::integer(static_cast<int64_t>(messages.size() / 2)));
  return to_json_text(dialog);
}

}  // namespace larkspire
