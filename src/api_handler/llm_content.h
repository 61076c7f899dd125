// Reading the answer out of an upstream chat-completion document.
#pragma once

#include <string>
#include <string_view>

#include "json_parser/json_value.h"

namespace larkspire {

// The assistant text of choices[0].message: its "content" when that is a
// string that is not blank (returned untrimmed), else its
// "reasoning_content" string (even an empty one), else the empty text.
// Empty as well when choices is not a non-empty array, its first element
// not an object, or its "message" not an object.
std::string extract_content(const JsonValue& response);

// The text of the JSON object inside a model's answer `text` (already
// trimmed): inside a leading ``` fence when there is one, from the first
// '{' to the last '}' after it; the whole text when there is no such pair.
std::string_view json_object_text(std::string_view text);

}  // namespace larkspire
