/*
 * Builds, by plain string concatenation, the exact JSON texts sent to chat clients, splicing in
 * only decimal numbers and JSON-escaped text. It also estimates token counts from the number of
 * UTF-8 characters.
 */
#include "api_handler/chat_texts.h"

#include "json_parser/json_writer.h"

namespace larkspire {

std::string stream_chunk_event(uint64_t v, std::string_view content) {
  // One number fills both fields: 1700 gives "id":"chatcmpl-1700" and "created":1700.
  const std::string number = std::to_string(v);
  std::string event = "data: {\"id\":\"chatcmpl-";
  event.append(number).append("\",\"object\":\"chat.completion.chunk\",\"created\":");
  event.append(number).append(",\"model\":\"").append(CLIENT_MODEL_NAME);
  event.append("\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"");
  append_json_escaped(content, &event);
  // The blank line ends the event for event-stream readers; finish_reason stays null on every
  // piece.
  event.append("\"},\"finish_reason\":null}]}\n\n");
  return event;
}

std::string completion_body(uint64_t millis, uint64_t seconds, std::string_view answer,
                            uint64_t tokens) {
  // prompt_tokens is always reported as 0, while completion and total tokens both carry `tokens`.
  const std::string count = std::to_string(tokens);
  std::string body = "{\n        \"id\": \"chatcmpl-";
  body.append(std::to_string(millis));
  body.append("\",\n        \"object\": \"chat.completion\",\n        \"created\": ");
  body.append(std::to_string(seconds));
  body.append(",\n        \"model\": \"").append(CLIENT_MODEL_NAME);
  body.append(
      "\",\n        \"choices\": [\n            {\n                \"index\": 0,\n"
      "                \"message\": {\n                    \"role\": \"assistant\",\n"
      "                    \"content\": \"");
  append_json_escaped(answer, &body);
  body.append(
      "\"\n                },\n                \"finish_reason\": \"stop\"\n            }\n"
      "        ],\n        \"usage\": {\n            \"prompt_tokens\": 0,\n"
      "            \"completion_tokens\": ");
  body.append(count).append(",\n            \"total_tokens\": ").append(count);
  body.append("\n        }\n    }");
  return body;
}

std::string error_body(std::string_view message) {
  std::string body = "{\"error\": {\"message\": \"";
  append_json_escaped(message, &body);
  body.append("\"}}");
  return body;
}

uint64_t estimate_tokens(std::string_view text) {
  uint64_t characters = 0;
  // Every byte that is not a continuation byte starts a character.
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx. "héllo" is 6 bytes, and the second byte of é is
    // one of these, so it holds 5 characters: 5 / 4 gives 1 token.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  return characters / 4;
}

}  // namespace larkspire
