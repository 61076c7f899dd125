/*
 * Small helpers that the dialog tracker tests share. They build one message object, turn a JSON
 * array text into its elements, list a directory's entry names in sorted order, and read the
 * created_at number at the start of a dialog file. Each helper returns an empty result or -1
 * rather than failing, so the test's own assertions report what went wrong.
 */
#include "dialog_tracker/dialog_test_util.h"

#include <algorithm>
#include <cstdlib>

#include "json_parser/json_parser.h"

namespace larkspire::testing {

namespace fs = std::filesystem;

JsonValue message(std::string_view role, std::string_view content) {
  JsonValue value = JsonValue::object();
  value.insert("role", JsonValue::string(std::string(role)));
  value.insert("content", JsonValue::string(std::string(content)));
  return value;
}

JsonValue::ArrayStorage parse_messages(std::string_view array_text) {
  JsonParseResult parsed = json_parser::parse(array_text);
  JsonValue::ArrayStorage messages;
  // A parse error and a top level that is not an array both give an empty list.
  if (!parsed || !parsed.value().is_array()) return messages;
  for (JsonValue& element : parsed.value().elements()) messages.push_back(std::move(element));
  return messages;
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

int64_t created_at_of(const std::string& text) {
  constexpr std::string_view start = "{\"created_at\": ";
  if (text.rfind(start, 0) != 0) return -1;
  return std::strtoll(text.c_str() + start.size(), nullptr, 10);
}

}  // namespace larkspire::testing
