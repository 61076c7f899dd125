#include "chat_formats/chat_templates.h"

#include <algorithm>
#include <utility>

#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "utils/process_state.h"
#include "utils/ascii.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

constexpr size_t npos = std::string_view::npos;

JsonValue make_message(std::string_view role, std::string_view content) {
  JsonValue message = JsonValue::object();
  message.insert("content", JsonValue::string(std::string(content)));
  message.insert("role", JsonValue::string(std::string(role)));
  return message;
}

// The "content" text of an object message; absent for anything else.
std::optional<std::string_view> content_text(const JsonValue& message) {
  const JsonValue* content = message.get("content");
  if (content == nullptr) return std::nullopt;
  return content->as_string();
}

// Empty or only space, tab, line feed and carriage return: the narrower
// blank of the reasoning filter.
bool is_ascii_blank(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Appends `text` trimmed as a message of `role` when anything is left.
void add_if_not_blank(JsonValue::ArrayStorage* out, std::string_view role, std::string_view text) {
  const std::string decoded = decode_utf8_lossy(text);
  const std::string_view trimmed = trim_whitespace(decoded);
  if (!trimmed.empty()) out->push_back(make_message(role, trimmed));
}

bool has_user_message(const JsonValue::ArrayStorage& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const JsonValue& m) {
    const JsonValue* role = m.get("role");
    return role != nullptr && role->as_string() == "user";
  });
}

}  // namespace

JsonValue::ArrayStorage chatml_messages(std::string_view text) {
  JsonValue::ArrayStorage messages;
  size_t marker = text.find(CHATML_START);
  while (marker != npos) {
    const size_t block_start = marker + CHATML_START.size();
    marker = text.find(CHATML_START, block_start);
    // A block runs to the next marker or the end of the text.
    std::string_view block = text.substr(block_start, marker == npos ? npos : marker - block_start);
    const size_t role_start = block.find_first_not_of("\r\n");
    if (role_start == npos) continue;
    block.remove_prefix(role_start);
    const size_t role_end = block.find_first_of("\r\n");
    if (role_end == npos) continue;  // the role line never ends
    const std::string role = ascii_lower(decode_utf8_lossy(block.substr(0, role_end)));
    if (role != "system" && role != "user" && role != "assistant") continue;
    add_if_not_blank(&messages, role, block.substr(role_end + 1));
  }
  return messages;
}

JsonValue::ArrayStorage instruction_messages(std::string_view text) {
  JsonValue::ArrayStorage messages;
  for (size_t open = text.find(INST_OPEN); open != npos;
       open = text.find(INST_OPEN, open + INST_OPEN.size())) {
    const std::string_view rest = text.substr(open + INST_OPEN.size());
    const size_t close = rest.find(INST_CLOSE);
    if (rest.size() < INST_CLOSE.size() || close == npos) {
      add_if_not_blank(&messages, "user", rest);
      break;
    }
    add_if_not_blank(&messages, "user", rest.substr(0, close));
    const std::string_view answer = rest.substr(close + INST_CLOSE.size());
    const size_t answer_end =
        std::min({answer.find(INST_OPEN), answer.find(SEQUENCE_START), answer.find(SEQUENCE_END)});
    add_if_not_blank(&messages, "assistant", answer.substr(0, answer_end));
  }
  return messages;
}

bool is_empty_reasoning_answer(std::string_view content) {
  const size_t open = content.find(THINK_OPEN);
  if (open == npos) return is_ascii_blank(content);
  const std::string_view before = content.substr(0, open);
  const size_t close = content.find(THINK_CLOSE, open + THINK_OPEN.size());
  if (close == npos) return is_ascii_blank(before);
  return is_ascii_blank(before) && is_ascii_blank(content.substr(close + THINK_CLOSE.size()));
}

JsonValue::ArrayStorage normalize_messages(JsonValue::ArrayStorage messages) {
  bool rebuilt = false;
  if (messages.size() == 1) {
    const std::optional<std::string_view> text = content_text(messages[0]);
    if (text && text->find(CHATML_START) != npos) {
      JsonValue::ArrayStorage blocks = chatml_messages(*text);
      if (has_user_message(blocks)) {
        messages = std::move(blocks);
        rebuilt = true;
      }
    }
  }
  if (!rebuilt) {
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::optional<std::string_view> text = content_text(messages[i]);
      if (!text || text->find(INST_OPEN) == npos || text->find(INST_CLOSE) == npos) continue;
      JsonValue::ArrayStorage turns = instruction_messages(*text);
      if (has_user_message(turns)) {
        messages.erase(messages.begin() + static_cast<ptrdiff_t>(i));
        messages.insert(messages.begin() + static_cast<ptrdiff_t>(i),
                        std::make_move_iterator(turns.begin()),
                        std::make_move_iterator(turns.end()));
      }
      break;  // only the first such message is rebuilt
    }
  }

  JsonValue::ArrayStorage kept;
  kept.reserve(messages.size());
  for (JsonValue& message : messages) {
    const JsonValue* role = message.get("role");
    const std::optional<std::string_view> text = content_text(message);
    const bool drop = role != nullptr && role->as_string() == "assistant" && text &&
                      is_empty_reasoning_answer(*text);
    if (!drop) kept.push_back(std::move(message));
  }
  return kept;
}

std::string normalize_chat_body(std::string_view body) {
  JsonParseResult parsed = json_parser::parse(body);
  if (!parsed.is_ok()) {
    report_startup_error();
    return std::string(body);
  }
  JsonValue& request = parsed.value();
  JsonValue* messages = request.get("messages");
  if (messages == nullptr || !messages->is_array()) return std::string(body);

  JsonValue::ArrayStorage copy;
  copy.reserve(messages->size());
  for (const JsonValue& message : messages->elements()) copy.push_back(message.deep_copy());
  request.insert("messages", JsonValue::array(normalize_messages(std::move(copy))));
  return to_json_text(request);
}

}  // namespace larkspire
