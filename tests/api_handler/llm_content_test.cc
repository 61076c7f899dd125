#include "api_handler/llm_content.h"

#include <gtest/gtest.h>

#include "json_parser/json_parser.h"

namespace larkspire {
namespace {

std::string content_of(std::string_view document) {
  JsonParseResult parsed = json_parser::parse(document);
  EXPECT_TRUE(parsed.is_ok()) << document;
  return parsed.is_ok() ? extract_content(parsed.value()) : "";
}

TEST(ExtractContent, Table) {
  struct Case {
    const char* document;
    const char* content;
  };
  const Case cases[] = {
      // The usual answer.
      {R"({"choices":[{"message":{"content":"Hello"}}]})", "Hello"},
      // Returned untrimmed when not blank.
      {R"({"choices":[{"message":{"content":"  Hi \n"}}]})", "  Hi \n"},
      // Empty or blank content falls back to the reasoning text.
      {R"({"choices":[{"message":{"content":"","reasoning_content":"thought"}}]})", "thought"},
      {R"({"choices":[{"message":{"content":" \n","reasoning_content":"thought"}}]})", "thought"},
      {R"({"choices":[{"message":{"content":null,"reasoning_content":"thought"}}]})", "thought"},
      // Blank content and no reasoning: nothing.
      {R"({"choices":[{"message":{"content":"   "}}]})", ""},
      {R"({"choices":[{"message":{"content":"","reasoning_content":5}}]})", ""},
      // Only the first choice counts.
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a"},
      // Shapes that hold no answer.
      {R"({"choices":[]})", ""},
      {R"({"choices":{}})", ""},
      {R"({"choices":[1]})", ""},
      {R"({"choices":[{"message":"text"}]})", ""},
      {R"({"error":{"message":"server error"}})", ""},
      {R"([1,2])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(content_of(c.document), c.content);
  }
}

TEST(JsonObjectText, Table) {
  struct Case {
    const char* text;
    const char* object;
  };
  const Case cases[] = {
      // A fenced block with a language word.
      {"```json\n{\"keys\": [\"a\"]}\n```", "{\"keys\": [\"a\"]}"},
      // Words around one object.
      {"Sure! {\"a\": 1} Hope that helps.", "{\"a\": 1}"},
      // Nested braces: first opening to last closing.
      {"x {\"a\": {\"b\": 2}} y", "{\"a\": {\"b\": 2}}"},
      // Inside a fence only the part before the last fence is searched.
      {"```\n{\"a\":1}\n```\n{\"b\":2}", "{\"a\":1}"},
      // A fence with nothing braced inside falls back to the whole text.
      {"```\nnone\n``` {\"c\":3}", "{\"c\":3}"},
      // A single fence (at position 0 only): the whole text is searched.
      {"```{\"d\":4}", "{\"d\":4}"},
      // A closing brace before the opening one is no pair.
      {"} no {", "} no {"},
      // No braces: the text itself.
      {"plain words", "plain words"},
      {"```", "```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_object_text(c.text), c.object);
  }
}

}  // namespace
}  // namespace larkspire
