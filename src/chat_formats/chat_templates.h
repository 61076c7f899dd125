// Normalisation of chat-template text in incoming chat requests.
//
// Some clients send a whole conversation pre-rendered in one message, in
// ChatML ("<|im_start|>role" blocks) or in the instruction style
// ("[INST] ... [/INST]"). normalize_chat_body turns those back into a proper
// message list, drops assistant messages that hold nothing but a reasoning
// block ("<think> ... </think>") or nothing at all, and writes the whole
// request again. The upstream server then applies its own template to clean
// messages.
#pragma once

#include <string>
#include <string_view>

#include "json_parser/json_parser.h"
#include "json_parser/json_value.h"

namespace larkspire {

inline constexpr std::string_view CHATML_START = "<|im_start|>";
inline constexpr std::string_view INST_OPEN = "[INST]";
inline constexpr std::string_view INST_CLOSE = "[/INST]";
inline constexpr std::string_view SEQUENCE_START = "<s>";
inline constexpr std::string_view SEQUENCE_END = "</s>";
inline constexpr std::string_view THINK_OPEN = "<think>";
inline constexpr std::string_view THINK_CLOSE = "</think>";

// Never fails. A body that is not JSON, not an object, or whose "messages"
// is missing or not an array comes back byte for byte (a body that is not
// JSON is counted with report_startup_error, which matters only during
// start-up). Any other body comes back as to_json_text of the request with
// its "messages" normalised, even when no message changed.
std::string normalize_chat_body(std::string_view body);

// The steps, for a message list (the elements of "messages"):

// Bounds on the messages rebuilt from one text. Their contents never hold
// more bytes than that text, nor more than the parser's document limit:
// several "[INST]" before one "[/INST]" each start a user text running to
// that same "[/INST]", so k markers would copy O(k^2) bytes. And there are
// never more of them than `max_messages`: normalize_messages passes what
// keeps the whole list within the parser's array limit, since a longer
// list could not be parsed again. A text whose rebuilt messages would pass
// either bound is left as it is, as if no rule applied (the functions below
// then return no messages). Both read the text a bounded number of times,
// however many markers it holds.
size_t rebuild_budget(std::string_view text);

// The messages of the ChatML blocks in `text`, in order. A block needs a
// role line ending in CR or LF, the role "system", "user" or "assistant"
// (any letter case) and non-blank content; end markers such as <|im_end|>
// stay in the content.
JsonValue::ArrayStorage chatml_messages(std::string_view text,
                                        size_t max_messages = JSON_MAX_ARRAY_ELEMENTS);
// The user and assistant messages of an instruction-style text.
JsonValue::ArrayStorage instruction_messages(std::string_view text,
                                             size_t max_messages = JSON_MAX_ARRAY_ELEMENTS);
// Whether an assistant content is blank once its reasoning block is
// removed (the rule of the reasoning filter).
bool is_empty_reasoning_answer(std::string_view content);
// Applies the ChatML rebuild, else the instruction-style rebuild, then the
// reasoning filter.
JsonValue::ArrayStorage normalize_messages(JsonValue::ArrayStorage messages);

}  // namespace larkspire
