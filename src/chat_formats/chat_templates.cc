#include "chat_formats/chat_templates.h"

#include <algorithm>
#include <utility>

#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "utils/ascii.h"
#include "utils/process_state.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

constexpr size_t npos = std::string_view::npos;

JsonValue make_message(std::string_view role, std::string content) {
  JsonValue message = JsonValue::object();
  message.insert("content", JsonValue::string(std::move(content)));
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

// Messages rebuilt from one text, within rebuild_budget() bytes of content
// and `max_messages` messages.
class RebuiltMessages {
 public:
  RebuiltMessages(size_t budget, size_t max_messages)
      : budget_(budget), max_messages_(max_messages) {}

  // Appends `text` trimmed as a message of `role` when anything is left.
  // False once the messages would pass a bound; nothing is added then.
  bool add(std::string_view role, std::string_view text) {
    // Trimming before decoding gives the same text (ill-formed bytes and
    // U+FFFD are never white space) and keeps a text far over the budget
    // from being copied; decoding never makes a text shorter.
    const std::string_view trimmed = trim_whitespace(text);
    if (trimmed.empty()) return true;
    if (messages_.size() >= max_messages_ || trimmed.size() > budget_ - used_) return over();
    std::string decoded = decode_utf8_lossy(trimmed);
    if (decoded.size() > budget_ - used_) return over();
    used_ += decoded.size();
    messages_.push_back(make_message(role, std::move(decoded)));
    return true;
  }

  // The messages, or none when the budget was passed.
  JsonValue::ArrayStorage take() {
    if (over_budget_) return {};
    return std::move(messages_);
  }

 private:
  bool over() {
    over_budget_ = true;
    messages_.clear();
    return false;
  }

  const size_t budget_;
  const size_t max_messages_;
  size_t used_ = 0;
  bool over_budget_ = false;
  JsonValue::ArrayStorage messages_;
};

// The positions of one marker in a text, asked for from increasing
// positions: a search resumes where the last one ended (or answers from
// it), so all the searches of one scan read the text about once.
class MarkerFinder {
 public:
  MarkerFinder(std::string_view text, std::string_view marker) : text_(text), marker_(marker) {}

  // The first occurrence at or after `from`, or npos.
  // REQUIRES: `from` is not smaller than in the previous call.
  size_t next(size_t from) {
    if (searched_ && (found_ == npos || found_ >= from)) return found_;
    searched_ = true;
    found_ = text_.find(marker_, from);
    return found_;
  }

 private:
  const std::string_view text_;
  const std::string_view marker_;
  bool searched_ = false;
  size_t found_ = npos;  // the first occurrence at or after the last `from`
};

bool has_user_message(const JsonValue::ArrayStorage& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const JsonValue& m) {
    const JsonValue* role = m.get("role");
    return role != nullptr && role->as_string() == "user";
  });
}

}  // namespace

size_t rebuild_budget(std::string_view text) {
  return std::min(text.size(), JSON_MAX_DOCUMENT_BYTES);
}

JsonValue::ArrayStorage chatml_messages(std::string_view text, size_t max_messages) {
  RebuiltMessages messages(rebuild_budget(text), max_messages);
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
    if (!messages.add(role, block.substr(role_end + 1))) break;
  }
  return messages.take();
}

JsonValue::ArrayStorage instruction_messages(std::string_view text, size_t max_messages) {
  RebuiltMessages messages(rebuild_budget(text), max_messages);
  // Every search below starts past the previous one of its marker.
  MarkerFinder closes(text, INST_CLOSE);
  MarkerFinder answer_ends[] = {{text, INST_OPEN}, {text, SEQUENCE_START}, {text, SEQUENCE_END}};
  for (size_t open = text.find(INST_OPEN); open != npos;
       open = text.find(INST_OPEN, open + INST_OPEN.size())) {
    const size_t rest = open + INST_OPEN.size();
    const size_t close = closes.next(rest);
    if (text.size() - rest < INST_CLOSE.size() || close == npos) {
      messages.add("user", text.substr(rest));
      break;
    }
    if (!messages.add("user", text.substr(rest, close - rest))) break;
    const size_t answer = close + INST_CLOSE.size();
    size_t answer_end = text.size();
    for (MarkerFinder& end : answer_ends) answer_end = std::min(answer_end, end.next(answer));
    if (!messages.add("assistant", text.substr(answer, answer_end - answer))) break;
  }
  return messages.take();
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
  // The rebuilt messages replace one element; the others stay.
  const size_t others = messages.empty() ? 0 : messages.size() - 1;
  const size_t max_rebuilt =
      others < JSON_MAX_ARRAY_ELEMENTS ? JSON_MAX_ARRAY_ELEMENTS - others : 0;
  bool rebuilt = false;
  if (messages.size() == 1) {
    const std::optional<std::string_view> text = content_text(messages[0]);
    if (text && text->find(CHATML_START) != npos) {
      JsonValue::ArrayStorage blocks = chatml_messages(*text, max_rebuilt);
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
      JsonValue::ArrayStorage turns = instruction_messages(*text, max_rebuilt);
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
