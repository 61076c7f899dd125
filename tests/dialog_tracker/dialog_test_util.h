// Helpers shared by the dialog tracker's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_parser/json_value.h"

namespace larkspire::testing {

// A message object {"role": role, "content": content}.
JsonValue message(std::string_view role, std::string_view content);
// Messages parsed from a JSON array text.
JsonValue::ArrayStorage parse_messages(std::string_view array_text);
// The names in `dir`, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);
// The decimal created_at at the start of a dialog file text, or -1.
int64_t created_at_of(const std::string& text);

}  // namespace larkspire::testing
