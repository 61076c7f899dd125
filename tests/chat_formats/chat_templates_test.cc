/*
 * Tests `normalize_chat_body` and its pieces. A single message that holds a ChatML or
 * instruction-style transcript is split into separate messages, assistant messages with no answer
 * outside a reasoning block are dropped, and bodies that cannot be used come back unchanged. Table
 * tests compare the rebuilt "messages" as JSON text. Other tests trace the size guards with worked
 * byte and element counts: rebuilt contents may not total more bytes than their text, and no list
 * may exceed `JSON_MAX_ARRAY_ELEMENTS`.
 */
#include "chat_formats/chat_templates.h"

#include <gtest/gtest.h>

#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"

namespace larkspire {
namespace {

// The messages of a normalised body, as JSON text.
std::string messages_after(std::string_view body) {
  // Failures come back as "unparsable: …" or "none", so they show up as a text mismatch in
  // `EXPECT_EQ` rather than a crash.
  const std::string out = normalize_chat_body(body);
  JsonParseResult parsed = json_parser::parse(out);
  if (!parsed.is_ok()) return "unparsable: " + out;
  const JsonValue* messages = parsed.value().get("messages");
  return messages == nullptr ? "none" : to_json_text(*messages);
}

// Content is inserted raw, so callers write JSON escapes such as `\\n` themselves.
std::string one_message(std::string_view role, std::string_view content) {
  return "{\"messages\": [{\"role\": \"" + std::string(role) + "\", \"content\": \"" +
         std::string(content) + "\"}]}";
}

// Content comes before role because that is the order in which the writer's output lists keys
// (alphabetical, as in RewritesTheWholeRequestEvenWhenNothingChanged). Content must already be
// JSON-escaped.
std::string msg(std::string_view role, std::string_view content) {
  return "{\"content\": \"" + std::string(content) + "\", \"role\": \"" + std::string(role) + "\"}";
}

// The rebuilt messages of a text as JSON text; "[]" when none.
std::string rebuilt(JsonValue::ArrayStorage messages) {
  return to_json_text(JsonValue::array(std::move(messages)));
}

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(NormalizeChatBody, Table) {
  struct Case {
    const char* what;
    std::string body;
    std::string messages;  // expected "messages" after normalisation
  };
  // In the first case, each rebuilt content keeps its "<|im_end|>". The trailing "assistant" block
  // has no text, so it adds no message.
  const Case cases[] = {
      {"ChatML: system and user rebuilt; end markers stay; empty trailing block skipped",
       one_message("user",
                   "<|im_start|>system\\nBe brief.<|im_end|>\\n<|im_start|>user\\nHi<|im_end|>"
                   "\\n<|im_start|>assistant\\n"),
       "[" + msg("system", "Be brief.<|im_end|>") + ", " + msg("user", "Hi<|im_end|>") + "]"},
      {"ChatML: only system blocks leave the message as it was",
       one_message("user", "<|im_start|>system\\nBe brief."),
       "[" + msg("user", "<|im_start|>system\\nBe brief.") + "]"},
      {"ChatML: role in any case, CR LF line ends, blank lines before the role",
       one_message("user", "<|im_start|>\\r\\nUSER\\r\\n  Hello  "),
       "[" + msg("user", "Hello") + "]"},
      {"ChatML: unknown roles and a role line that never ends are skipped",
       one_message("user", "<|im_start|>tool\\nx<|im_start|>user\\nHi<|im_start|>assistant"),
       "[" + msg("user", "Hi") + "]"},
      {"ChatML: only a single message is rebuilt",
       "{\"messages\": [" + msg("system", "s") + ", " + msg("user", "<|im_start|>user\\nHi") + "]}",
       "[" + msg("system", "s") + ", " + msg("user", "<|im_start|>user\\nHi") + "]"},
      {"instruction style: turns with sequence markers",
       one_message("user", "[INST] Hello [/INST] Hi there</s><s>[INST] How are you? [/INST]"),
       "[" + msg("user", "Hello") + ", " + msg("assistant", "Hi there") + ", " +
           msg("user", "How are you?") + "]"},
      {"instruction style: earlier and later messages keep their places",
       "{\"messages\": [" + msg("system", "Be kind") + ", " +
           msg("user", "[INST] Q1 [/INST] A1 [INST] Q2 [/INST]") + ", " + msg("user", "after") +
           "]}",
       "[" + msg("system", "Be kind") + ", " + msg("user", "Q1") + ", " + msg("assistant", "A1") +
           ", " + msg("user", "Q2") + ", " + msg("user", "after") + "]"},
      {"instruction style: an open [INST] at the end takes the rest as user text",
       one_message("user", "[INST] a [/INST] b [INST] tail"),
       "[" + msg("user", "a") + ", " + msg("assistant", "b") + ", " + msg("user", "tail") + "]"},
      {"instruction style: needs both markers in one message",
       one_message("user", "[INST] only open"), "[" + msg("user", "[INST] only open") + "]"},
      {"instruction style: only the first qualifying message is rebuilt",
       "{\"messages\": [" + msg("user", "[INST] a [/INST]") + ", " +
           msg("user", "[INST] b [/INST]") + "]}",
       "[" + msg("user", "a") + ", " + msg("user", "[INST] b [/INST]") + "]"},
      {"reasoning filter: a bare reasoning block is dropped",
       "{\"messages\": [" + msg("user", "q") + ", " + msg("assistant", "<think>planning</think>") +
           "]}",
       "[" + msg("user", "q") + "]"},
      {"reasoning filter: an answer after the block keeps the block",
       "{\"messages\": [" + msg("assistant", "<think>planning</think>Answer") + "]}",
       "[" + msg("assistant", "<think>planning</think>Answer") + "]"},
      {"reasoning filter: blank assistant dropped, blank user kept",
       "{\"messages\": [" + msg("assistant", "   ") + ", " + msg("user", "   ") + "]}",
       "[" + msg("user", "   ") + "]"},
      {"reasoning filter: an unclosed block counts only what comes before it",
       "{\"messages\": [" + msg("assistant", " \\n<think>still thinking") + ", " +
           msg("assistant", "x<think>y") + "]}",
       "[" + msg("assistant", "x<think>y") + "]"},
      {"reasoning filter: blank means the four ASCII blanks only",
       "{\"messages\": [{\"role\": \"assistant\", \"content\": \"\\u00a0\"}]}",
       "[" + msg("assistant", "\xC2\xA0") + "]"},
      {"reasoning filter: content that is not text stays",
       "{\"messages\": [{\"role\": \"assistant\", \"content\": [1]}, {\"role\": \"assistant\"}]}",
       "[{\"content\": [1], \"role\": \"assistant\"}, {\"role\": \"assistant\"}]"},
  };
  // The trace names the failing case, because all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(messages_after(c.body), c.messages);
  }
}

TEST(NormalizeChatBody, UnusableBodiesComeBackByteForByte) {
  // Each body must come back byte for byte, spacing included, such as the two spaces before "b",
  // which shows the body is not re-serialised.
  const std::string cases[] = {
      "not json",                                      // not JSON at all
      "",                                              // empty
      "[1, 2]",                                        // not an object
      "{\"model\":\"m\"}",                             // no messages
      "{\"messages\":{\"role\":\"user\"},  \"b\":1}",  // messages is an object
      "{\"messages\": \"<|im_start|>user\\nHi\"}",     // messages is a string
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(normalize_chat_body(body), body);
  }
}

// The content is 200,000 × 6 + 7 = 1,200,007 bytes. Each "[INST]" would copy everything up to the
// one "[/INST]", so the rebuilt contents would far outgrow the text.
TEST(NormalizeChatBody, InstructionTextWhoseRebuildWouldOutgrowItStaysAsItIs) {
  // The 1.2 MB request that took the server down: one user message of
  // 200,000 "[INST]" and one "[/INST]".
  const std::string content = repeated("[INST]", 200'000) + "[/INST]";
  const std::string body = "{\"messages\": [" + msg("user", content) + "]}";
  EXPECT_EQ(normalize_chat_body(body), body);
  // Messages before and after it keep their places too.
  const std::string around = "{\"messages\": [" + msg("system", "s") + ", " +
                             msg("user", repeated("[INST]", 4) + "[/INST]") + ", " +
                             msg("user", "after") + "]}";
  EXPECT_EQ(normalize_chat_body(around), around);
}

TEST(NormalizeChatBody, RewritesTheWholeRequestEvenWhenNothingChanged) {
  // Nothing is split, yet the output is reserialised. Keys come out alphabetically, and the
  // duplicate "a" keeps its last value, 2, so 1.50 is gone.
  EXPECT_EQ(
      normalize_chat_body("{\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],"
                          "\"a\":1.50,\"a\":2}"),
      "{\"a\": 2, \"messages\": [{\"content\": \"hi\", \"role\": \"user\"}], \"stream\": "
      "true}");
}

// " x " between "</s>" and "[INST]" belongs to no turn, which leaves three turns: user "q",
// assistant "a1" and user "q2".
TEST(ChatTemplatePieces, InstructionAssistantTextEndsAtTheFirstMarker) {
  // "</s>" before "[INST]" and "<s>": the earliest wins.
  const JsonValue::ArrayStorage turns = instruction_messages("[INST]q[/INST] a1 </s> x [INST] q2");
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[1].get("content")->as_string(), "a1");
}

TEST(ChatTemplatePieces, RebuiltContentStaysWithinItsText) {
  // Each "[INST]" starts a user text that runs to the first "[/INST]"
  // after it, and each such turn's answer runs to the next marker: markers
  // that share one "[/INST]" copy the same bytes once each.
  struct Case {
    const char* what;
    std::string text;
    std::string messages;  // "[]": the rule does not apply
  };
  const std::string b13(13, 'b');
  // In "[INST]" × 3 + "[/INST]" (25 bytes), the user texts are 12 and 6 bytes and the third is
  // empty and skipped, so 18 ≤ 25 and the rebuild is kept.
  const Case cases[] = {
      {"three markers share one close: 12 + 6 of 25 bytes", repeated("[INST]", 3) + "[/INST]",
       "[" + msg("user", "[INST][INST]") + ", " + msg("user", "[INST]") + "]"},
      {"four markers share one close: 18 + 12 + 6 of 31 bytes", repeated("[INST]", 4) + "[/INST]",
       "[]"},
      {"contents exactly as long as the text: 19 + 13 of 32 bytes",
       "[INST][INST]" + b13 + "[/INST]",
       "[" + msg("user", "[INST]" + b13) + ", " + msg("user", b13) + "]"},
      {"one byte more: 20 + 14 of 33 bytes", "[INST][INST]" + b13 + "b[/INST]", "[]"},
      {"one answer repeated for each marker before its close",
       "[INST][INST][/INST]" + std::string(100, 'a'), "[]"},
      {"200,000 markers before one close (1.2 MB, O(k^2) copied bytes before)",
       repeated("[INST]", 200'000) + "[/INST]", "[]"},
      {"ill-formed bytes are decoded after trimming", "[INST] \xFF [/INST]",
       "[" + msg("user", "\xEF\xBF\xBD") + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rebuilt(instruction_messages(c.text)), c.messages);
  }
}

TEST(ChatTemplatePieces, RebuiltMessagesStayWithinTheArrayLimit) {
  // A list longer than the parser takes in one array could not be parsed
  // again; rebuilding it would only cost time and memory.
  const std::string turns = repeated("[INST]q[/INST]a</s>", 5'000);  // 10,000 messages
  const JsonValue::ArrayStorage all = instruction_messages(turns);
  ASSERT_EQ(all.size(), JSON_MAX_ARRAY_ELEMENTS);
  EXPECT_EQ(to_json_text(all.back()), msg("assistant", "a"));
  // A trailing open "[INST]" adds a 10,001st message, so nothing is rebuilt. The second argument
  // caps the count, so a cap of 1 rejects the two messages that a cap of 2 allows.
  EXPECT_EQ(rebuilt(instruction_messages(turns + "[INST]q")), "[]");
  EXPECT_EQ(rebuilt(instruction_messages("[INST]q[/INST]a", 1)), "[]");
  EXPECT_EQ(rebuilt(instruction_messages("[INST]q[/INST]a", 2)),
            "[" + msg("user", "q") + ", " + msg("assistant", "a") + "]");
  // The newline here is a real byte, because `chatml_messages` takes raw text rather than JSON.
  const std::string blocks = repeated("<|im_start|>user\nq", 10'000);
  EXPECT_EQ(chatml_messages(blocks).size(), JSON_MAX_ARRAY_ELEMENTS);
  EXPECT_EQ(rebuilt(chatml_messages(blocks + "<|im_start|>user\nq")), "[]");
}

TEST(NormalizeChatBody, RebuiltListStaysWithinTheArrayLimit) {
  // With one other message, 9,999 rebuilt ones fit and 10,000 do not.
  const auto body = [](std::string_view content) {
    return "{\"messages\": [" + msg("system", "s") + ", " + msg("user", content) + "]}";
  };
  // 4,999 pairs give 9,998 messages, and the open "[INST]q" gives one more, 9,999. With "system",
  // that is exactly the limit.
  const std::string fits = repeated("[INST]q[/INST]a</s>", 4'999) + "[INST]q";
  const std::string normalized = normalize_chat_body(body(fits));
  JsonParseResult parsed = json_parser::parse(normalized);
  ASSERT_TRUE(parsed.is_ok()) << parsed.error().message;
  EXPECT_EQ(parsed.value().get("messages")->size(), JSON_MAX_ARRAY_ELEMENTS);

  // 5,000 pairs give 10,000 messages, plus "system" makes 10,001, so the user message is kept as
  // it was.
  const std::string one_more = repeated("[INST]q[/INST]a</s>", 5'000);
  EXPECT_EQ(messages_after(body(one_more)),
            "[" + msg("system", "s") + ", " + msg("user", one_more) + "]");
}

TEST(ChatTemplatePieces, ChatmlContentStaysWithinItsText) {
  // Blocks never overlap, so only decoding can make the contents longer
  // than the text: each ill-formed byte becomes three.
  EXPECT_EQ(rebuilt(chatml_messages("<|im_start|>user\n" + std::string(10, '\xFF'))), "[]");
  EXPECT_EQ(rebuilt(chatml_messages("<|im_start|>user\nabcdefgh\xFF")),
            "[" + msg("user", "abcdefgh\xEF\xBF\xBD") + "]");
  // The same shape as the instruction-style blow-up: empty blocks are
  // skipped, the last one is kept.
  EXPECT_EQ(rebuilt(chatml_messages(repeated("<|im_start|>", 200'000) + "user\nHi")),
            "[" + msg("user", "Hi") + "]");
}

TEST(ChatTemplatePieces, ReasoningRule) {
  struct Case {
    const char* content;
    bool empty;
  };
  // A message counts as empty when only blanks remain outside a closed reasoning block, or before
  // an unclosed one.
  const Case cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"<think>x</think>", true},
      {" <think>x</think> \n", true},
      {"<think>x</think>y", false},
      {"y<think>x</think>", false},
      {"<think>never closed", true},
      {"before<think>never closed", false},
      {"</think><think>", false},  // a close before the open is ordinary text
      {"text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(is_empty_reasoning_answer(c.content), c.empty);
  }
}

}  // namespace
}  // namespace larkspire
