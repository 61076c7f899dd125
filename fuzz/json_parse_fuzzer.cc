// Fuzz target for the JSON parser and writer.
//
// Checks, besides the sanitizers' own: a refused input names a position
// inside it; an accepted one is written by to_json_text to a text that
// parses again and writes to the same text; a deep copy writes the same text.
//
// One exception to "the same text": a Float negative zero is written "-0",
// which reads back as Integer 0 and is then written "0". For such trees the
// text must be stable from the second writing on.
//
// Run: json_parse_fuzzer -dict=fuzz/json_parse_fuzzer.dict corpus_dir fuzz/corpus/json_parse_fuzzer
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"

namespace {

using larkspire::JsonMember;
using larkspire::JsonParseResult;
using larkspire::JsonValue;

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

bool holds_negative_zero(const JsonValue& v) {
  if (v.is_float()) return v.float_payload() == 0 && std::signbit(v.float_payload());
  for (const JsonValue& e : v.elements()) {
    if (holds_negative_zero(e)) return true;
  }
  for (const JsonMember& m : v.members()) {
    if (holds_negative_zero(m.value)) return true;
  }
  return false;
}

std::string reparse_and_write(const std::string& text) {
  JsonParseResult again = larkspire::json_parser::parse(text);
  if (!again.is_ok()) {
    fail("written text does not parse", text, std::string(again.error().message));
  }
  return larkspire::to_json_text(again.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonParseResult result = larkspire::json_parser::parse(reinterpret_cast<const char*>(data), size);
  if (!result.is_ok()) {
    if (result.error().position > size) std::abort();
    return 0;
  }
  const JsonValue& value = result.value();
  const std::string first = larkspire::to_json_text(value);
  if (larkspire::to_json_text(value.deep_copy()) != first) {
    fail("deep copy writes differently", first, larkspire::to_json_text(value.deep_copy()));
  }
  std::string second = reparse_and_write(first);
  if (holds_negative_zero(value)) {
    const std::string third = reparse_and_write(second);
    if (third != second) fail("text not stable after negative zero", second, third);
  } else if (second != first) {
    fail("text changed on re-reading", first, second);
  }
  return 0;
}
