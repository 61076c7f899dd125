/*
 * Writes a JsonValue tree as compact JSON text by recursing over the value's kind. Strings and
 * object keys go through append_json_escaped, which copies runs of bytes that need no escape in
 * one append each. Doubles go through append_json_double, which takes the shortest scientific
 * digits from std::to_chars and lays them out with a decimal point when the result stays within
 * the parser's digit limits and integer range; otherwise it keeps an exponent. The returning
 * wrappers build a fresh string, while the append forms write into the caller's string.
 */
#include "json_parser/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "json_parser/json_parser.h"

namespace larkspire {
namespace {

// Bytes that json_escape rewrites: the C0 controls, '"' and '\'.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  // Value-initialised, so every byte not set below stays false; the lambda runs at compile time.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Recursion follows the tree's depth, which the parser bounds.
void append_value(const JsonValue& value, std::string* out) {
  switch (value.kind()) {
    case JsonKind::Null:
      out->append("null");
      return;
    case JsonKind::Bool:
      out->append(value.bool_payload() ? "true" : "false");
      return;
    case JsonKind::Integer: {
      char buf[24];
      const auto result = std::to_chars(buf, buf + sizeof buf, value.integer_payload());
      // std::to_chars writes no terminator, so result.ptr marks the end of the digits.
      out->append(buf, result.ptr);
      return;
    }
    case JsonKind::Float:
      append_json_double(value.float_payload(), out);
      return;
    case JsonKind::String:
      out->push_back('"');
      append_json_escaped(value.string_payload(), out);
      out->push_back('"');
      return;
    case JsonKind::Array: {
      out->push_back('[');
      bool first = true;
      for (const JsonValue& element : value.elements()) {
        // Separators go before every element except the first, giving "[1, 2]" with no trailing
        // comma.
        if (!first) out->append(", ");
        first = false;
        append_value(element, out);
      }
      out->push_back(']');
      return;
    }
    case JsonKind::Object: {
      // Members are held in key order already.
      out->push_back('{');
      bool first = true;
      for (const JsonMember& member : value.members()) {
        if (!first) out->append(", ");
        first = false;
        out->push_back('"');
        append_json_escaped(member.key, out);
        out->append("\": ");
        append_value(member.value, out);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

std::string to_json_text(const JsonValue& value) {
  std::string out;
  append_value(value, &out);
  return out;
}

void append_json_text(const JsonValue& value, std::string* out) {
  append_value(value, out);
}

std::string json_escape(std::string_view text) {
  std::string out;
  append_json_escaped(text, &out);
  return out;
}

void append_json_escaped(std::string_view text, std::string* out) {
  // The extra 10 bytes leave room for a few escapes; if more are needed, append grows the string.
  out->reserve(out->size() + text.size() + 10);
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the pending run of bytes that need no escape, copied in one piece when an escape byte
  // or the end is reached. For a"b the run "a" is flushed at i = 1, \" is written, and "b" is
  // flushed after the loop.
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out->append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(escape, sizeof escape);
        break;
      }
    }
  }
  // The trailing run after the last escape, or the whole text when nothing needed escaping.
  out->append(text.data() + run_start, text.size() - run_start);
}

void append_json_double(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("null");
    return;
  }
  if (std::isinf(value)) {
    out->append(value < 0 ? "-1e400" : "1e400");
    return;
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx.
  char sci[40];
  // A shortest-form double in scientific notation has at most 17 digits, a sign, a point, an 'e'
  // and a signed exponent of up to three digits, so 40 bytes are enough; .ptr is the end of the
  // text.
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  int n = 0;
  // Collects the mantissa digits without the point. For -1.25e-03 this gives negative = true,
  // digits "125", n = 3, and exp10 = -3 after the loop below.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign, always present
  int exp10 = 0;
  for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (exp_negative) exp10 = -exp10;

  // value = 0.d1d2...dn * 10^point: `point` digits stand before the point.
  const int point = exp10 + 1;
  const int integer_digits = point > 0 ? point : 1;
  const int fraction_digits = point >= n ? 0 : n - point;
  char text[2 + JSON_MAX_INTEGER_DIGITS + JSON_MAX_FRACTION_DIGITS];
  size_t len = 0;
  if (negative) text[len++] = '-';
  bool reads_back = integer_digits <= static_cast<int>(JSON_MAX_INTEGER_DIGITS) &&
                    fraction_digits <= static_cast<int>(JSON_MAX_FRACTION_DIGITS);
  if (reads_back) {
    if (point <= 0) {
      text[len++] = '0';
      text[len++] = '.';
      for (int i = 0; i < -point; ++i) text[len++] = '0';
      for (int i = 0; i < n; ++i) text[len++] = digits[i];
    } else {
      // Runs to the larger of n and point. The point goes in only when digits remain after it, and
      // positions past the digits are padded with '0'.
      for (int i = 0; i < n || i < point; ++i) {
        if (i == point) text[len++] = '.';
        text[len++] = i < n ? digits[i] : '0';
      }
    }
    if (fraction_digits == 0) {
      // Reads back as an Integer: the padded digits, not the double's exact
      // value, must fit (-2^63 is exact, but its text -9223372036854776000 is
      // out of range).
      int64_t parsed;
      reads_back = std::from_chars(text, text + len, parsed).ec == std::errc();
    }
  }
  if (reads_back) {
    out->append(text, len);
    return;
  }
  // The exponent form writes the same digits as d.ddd followed by e and the exponent with no '+'
  // and no leading zeros, so 1e+21 becomes 1e21 and 1.5e-40 stays 1.5e-40.
  if (negative) out->push_back('-');
  out->push_back(digits[0]);
  if (n > 1) {
    out->push_back('.');
    out->append(digits + 1, static_cast<size_t>(n - 1));
  }
  char exp_text[8];
  // A double's decimal exponent has at most three digits plus a sign, so 8 bytes are enough.
  const auto result = std::to_chars(exp_text, exp_text + sizeof exp_text, exp10);
  out->push_back('e');
  out->append(exp_text, result.ptr);
}

}  // namespace larkspire
