/*
 * Pulls the model's answer text out of a parsed chat-completion document, then finds the JSON
 * object inside that text. extract_content supplies the text; json_object_text narrows it with
 * braced, which cuts from the first '{' to the last '}'.
 */
#include "api_handler/llm_content.h"

#include "utils/utf8.h"

namespace larkspire {
namespace {

constexpr std::string_view FENCE = "```";

// From the first '{' to the last '}' not before it; absent without a pair.
std::optional<std::string_view> braced(std::string_view text) {
  const size_t open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return text.substr(open, close - open + 1);
}

}  // namespace

std::string extract_content(const JsonValue& response) {
  const JsonValue* choices = response.get("choices");
  if (choices == nullptr || !choices->is_array() || choices->size() == 0) return {};
  const JsonValue& first = choices->elements()[0];
  if (!first.is_object()) return {};
  const JsonValue* message = first.get("message");
  if (message == nullptr || !message->is_object()) return {};
  if (const JsonValue* content = message->get("content")) {
    // When the content is blank, for example "  \n", it falls through to reasoning_content.
    if (const auto text = content->as_string(); text && !trim_whitespace(*text).empty()) {
      return std::string(*text);
    }
  }
  if (const JsonValue* reasoning = message->get("reasoning_content")) {
    if (const auto text = reasoning->as_string()) return std::string(*text);
  }
  return {};
}

std::string_view json_object_text(std::string_view text) {
  if (text.size() > 2 && text.substr(0, FENCE.size()) == FENCE) {
    const size_t last_fence = text.rfind(FENCE);
    // With only the opening fence, last_fence is 0, so the whole text is searched below. For
    // "```{\"a\":1}```" last_fence is 10 and the pair is found within those 10 characters.
    if (last_fence != 0) {
      if (const auto object = braced(text.substr(0, last_fence))) return *object;
    }
  }
  // Also covers a fenced text whose part before the closing fence has no pair.
  if (const auto object = braced(text)) return *object;
  // The text is returned unchanged, so the parser reports why it is not an object.
  return text;
}

}  // namespace larkspire
