#include "json_parser/json_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_parser/decimal_to_double.h"
#include "utils/utf8.h"

namespace larkspire::json_parser {
namespace {

// The fixed failure messages. Callers show them to clients verbatim.
constexpr std::string_view kEmptyDocument = "Empty JSON document";
constexpr std::string_view kDocumentTooLarge = JSON_DOCUMENT_TOO_LARGE;
constexpr std::string_view kTrailingCharacters = "Trailing characters after JSON document";
constexpr std::string_view kUnexpectedEofInValue = "Empty value or unexpected EOF";
constexpr std::string_view kInvalidStartOfValue = "Invalid start of value";
constexpr std::string_view kInvalidLiteral = "Invalid literal";
constexpr std::string_view kTruncatedLiteral = "Truncated literal";
constexpr std::string_view kUnterminatedString = "Unterminated string";
constexpr std::string_view kDanglingEscape = "Dangling escape sequence";
constexpr std::string_view kUnknownEscape = "Unknown escape character";
constexpr std::string_view kTruncatedUnicodeEscape = "Truncated unicode escape";
constexpr std::string_view kInvalidHexDigit = "Invalid hex digit in unicode escape";
constexpr std::string_view kUnpairedLowSurrogate = "Unpaired low surrogate is invalid";
constexpr std::string_view kHighSurrogateAlone = "High surrogate must be followed by low surrogate";
constexpr std::string_view kExpectedUAfterHigh = "Expected \\u after high surrogate";
constexpr std::string_view kInvalidLowSurrogate = "Invalid low surrogate in pair";
constexpr std::string_view kInvalidPairScalar = "Invalid Unicode scalar value from surrogate pair";
constexpr std::string_view kInvalidScalar = "Invalid Unicode scalar value";
constexpr std::string_view kStringTooLong = "String exceeds maximum allowed size";
constexpr std::string_view kInvalidUtf8 = "String contains invalid UTF-8 sequences";
constexpr std::string_view kMissingDigitsAfterMinus = "Missing digits after minus sign";
constexpr std::string_view kLeadingZero = "Leading zero in number";
constexpr std::string_view kIntegerPartTooLong = "Integer part too long";
constexpr std::string_view kFractionTooLong = "Fractional part too long";
constexpr std::string_view kNoFractionDigits = "No digits after decimal point";
constexpr std::string_view kNoExponentDigits = "No digits in exponent";
constexpr std::string_view kExponentTooLong = "Exponent too long";
constexpr std::string_view kNumberBufferOverflow = "Number buffer overflow";
// "Invalid number encoding" (number text that is not UTF-8) has no entry: the
// number grammar admits ASCII digits, signs, '.', 'e' and 'E' only.
constexpr std::string_view kIntegerOutOfRange = "Integer out of range";
constexpr std::string_view kFloatOutOfRange = "Float out of range";
constexpr std::string_view kBadArraySeparator = "Expected ',' or ']' after array element";
constexpr std::string_view kTooManyElements = "Maximum number of array elements exceeded";
constexpr std::string_view kKeyNotString = "JSON object keys must be strings";
constexpr std::string_view kUnexpectedEndOfInput = "Unexpected end of input";
constexpr std::string_view kUnexpectedCharacter = "Unexpected character";
constexpr std::string_view kBadObjectSeparator = "Expected ',' or '}' after object member";
constexpr std::string_view kTooManyMembers = "Maximum number of object members exceeded";
constexpr std::string_view kTooDeep = "Maximum nesting depth exceeded";

// Objects up to this many members find duplicate keys by a linear scan;
// larger ones switch to an ordered index so that 10,000 members cost
// O(n log n) comparisons whatever the keys (no hash to attack).
constexpr size_t kLinearKeyScanLimit = 16;

inline bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// ' ', '\n', '\r' and '\t': one comparison and one bit test.
inline bool is_whitespace(char c) {
  constexpr uint64_t WHITESPACE = (1ull << ' ') | (1ull << '\n') | (1ull << '\r') | (1ull << '\t');
  const unsigned char u = static_cast<unsigned char>(c);
  return u <= ' ' && ((WHITESPACE >> u) & 1) != 0;
}

// What a value starting with each byte would be. A table rather than cases
// on the bytes, so that '-' and the digits share one path: a sign is as
// likely as not, and a branch on it would often be mispredicted.
enum class ValueStart : uint8_t { Invalid, String, Number, Array, Object, True, False, Null };
constexpr std::array<ValueStart, 256> VALUE_STARTS = [] {
  std::array<ValueStart, 256> table{};
  table['"'] = ValueStart::String;
  table['-'] = ValueStart::Number;
  for (int c = '0'; c <= '9'; ++c) table[c] = ValueStart::Number;
  table['['] = ValueStart::Array;
  table['{'] = ValueStart::Object;
  table['t'] = ValueStart::True;
  table['f'] = ValueStart::False;
  table['n'] = ValueStart::Null;
  return table;
}();

// The value of each byte as a hexadecimal digit, -1 for other bytes.
constexpr std::array<int8_t, 256> HEX_VALUES = [] {
  std::array<int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                      : int8_t{-1};
  }
  return table;
}();

inline int hex_value(char c) {
  return HEX_VALUES[static_cast<unsigned char>(c)];
}

// Offset of the first '"' or '\\' at or after `pos`, or `len` when there is
// none. When bytes >= 0x80 lie before that offset, *high_from receives an
// offset at or before the first of them with only ASCII before it in the
// run (otherwise it is left alone).
inline size_t scan_string_run(const char* d, size_t pos, size_t len, size_t* high_from) {
  unsigned high_bits = 0;
  size_t clean_until = pos;  // start of the 16-byte block where high bytes began
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (len - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
    const unsigned stop = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    unsigned high_mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    clean_until = high_bits == 0 ? pos : clean_until;
    if (stop != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(stop));
      high_bits |= high_mask & ((1u << k) - 1);
      if (high_bits != 0) *high_from = clean_until;
      return pos + k;
    }
    high_bits |= high_mask;
    pos += 16;
  }
#endif
  clean_until = high_bits == 0 ? pos : clean_until;
  for (; pos < len; ++pos) {
    const unsigned char c = static_cast<unsigned char>(d[pos]);
    if (c == '"' || c == '\\') break;
    high_bits |= c & 0x80;
  }
  if (high_bits != 0) *high_from = clean_until;
  return pos;
}

// The common short string: returns the offset of its closing quote when
// that lies among the 16 bytes at `pos` (just after the opening quote) with
// no backslash and no byte >= 0x80 before it; otherwise `len`, and the
// caller takes the general path. Such a string needs no decoding and is
// valid UTF-8, and is far below every limit.
inline size_t short_plain_string_end(const char* d, size_t pos, size_t len) {
#if defined(__SSE2__)
  if (len - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
    const unsigned quotes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), v)));  // the sign bit: >= 0x80
    // The lowest quote counts when nothing flagged lies below it.
    if (quotes != 0 && (others & (quotes ^ (quotes - 1))) == 0) {
      return pos + static_cast<size_t>(std::countr_zero(quotes));
    }
  }
#endif
  return len;
}

inline bool is_scalar_value(uint32_t cp) {
  return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// REQUIRES: is_scalar_value(cp). Returns the number of bytes written (1-4).
inline size_t encode_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The values waiting for their containers to close. A plain growable array
// whose push is inline (one push per token); growth moves the values, as a
// vector's would. Destroys what it still holds.
class ValueStack {
 public:
  ValueStack() { grow(256); }
  ~ValueStack() {
    truncate(0);
    JsonAllocator<JsonValue>().deallocate(begin_, static_cast<size_t>(capacity_ - begin_));
  }
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;

  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  JsonValue& operator[](size_t i) { return begin_[i]; }
  JsonValue& back() { return end_[-1]; }
  JsonValue* at(size_t i) { return begin_ + i; }
  JsonValue* end() { return end_; }

  void push(JsonValue&& value) {
    if (end_ == capacity_) grow(2 * size());
    new (end_) JsonValue(std::move(value));
    ++end_;
  }
  // Pushes a Null value and returns it, to be filled in place.
  JsonValue& push_null() {
    if (end_ == capacity_) grow(2 * size());
    return *new (end_++) JsonValue();
  }
  // Destroys the values from slot `n` up.
  void truncate(size_t n) {
    while (size() > n) (--end_)->~JsonValue();
  }
  // Drops the values from slot `n` up without destroying them.
  // REQUIRES: they are all Null (moved from), which hold nothing.
  void drop_null(size_t n) { end_ = begin_ + n; }

 private:
  void grow(size_t capacity) {
    JsonAllocator<JsonValue> allocator;
    JsonValue* fresh = allocator.allocate(capacity);
    JsonValue* out = fresh;
    for (JsonValue* v = begin_; v != end_; ++v, ++out) {
      new (out) JsonValue(std::move(*v));
      v->~JsonValue();
    }
    if (begin_ != nullptr) allocator.deallocate(begin_, static_cast<size_t>(capacity_ - begin_));
    end_ = out;
    begin_ = fresh;
    capacity_ = fresh + capacity;
  }

  JsonValue* begin_ = nullptr;
  JsonValue* end_ = nullptr;
  JsonValue* capacity_ = nullptr;
};

// Byte order of two keys. Keys are short and usually differ early: the
// first bytes are compared inline, the rest of a long common prefix by
// memcmp.
inline bool key_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t inline_bytes = std::min<size_t>(n, 16);
  for (size_t i = 0; i < inline_bytes; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  if (n > inline_bytes) {
    const int order =
        std::memcmp(a.data() + inline_bytes, b.data() + inline_bytes, n - inline_bytes);
    if (order != 0) return order < 0;
  }
  return a.size() < b.size();
}

inline bool key_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t inline_bytes = std::min<size_t>(a.size(), 16);
  for (size_t i = 0; i < inline_bytes; ++i) {
    if (a[i] != b[i]) return false;
  }
  return a.size() == inline_bytes || std::memcmp(a.data() + inline_bytes, b.data() + inline_bytes,
                                                 a.size() - inline_bytes) == 0;
}

// Orders pending keys (slots of the parser's key stack) by their bytes;
// transparent so that a new key can be looked up before it is registered.
// Slots, not pointers: the stack may move its entries as it grows.
struct KeySlotLess {
  using is_transparent = void;
  const std::vector<std::string_view>* keys;

  bool operator()(uint32_t a, uint32_t b) const { return key_less((*keys)[a], (*keys)[b]); }
  bool operator()(uint32_t a, std::string_view b) const { return key_less((*keys)[a], b); }
  bool operator()(std::string_view a, uint32_t b) const { return key_less(a, (*keys)[b]); }
};

using KeyIndex = std::set<uint32_t, KeySlotLess>;

// What an object being parsed knows about its pending members: member i has
// its key at keys_[key_base + i] and its value at values_[value_base + i].
struct PendingObject {
  size_t key_base;
  size_t value_base;
  bool sorted;  // pending keys are in strictly ascending byte order
  // Once past kLinearKeyScanLimit unsorted members; owned by the parser's
  // key_indexes_.
  KeyIndex* keys;
};

// Descent over the caller's bytes with an explicit stack of the open
// containers (`frames_`, at most the depth limit), so that the depth of a
// document costs no machine stack. Every value parsed pushes exactly one
// value onto `values_`; a container's elements wait there until it closes,
// and it is then built at its exact size from the top of the stack. An
// object's keys wait on `keys_` beside its values, as views into the input
// (or, for keys with escapes, into `decoded_keys_`), and are copied once
// into the finished object. On failure the pending values are destroyed
// with the parser.
class Parser {
 public:
  Parser(const char* data, size_t length) : data_(data), len_(length) { keys_.reserve(64); }

  JsonParseResult run();

 private:
  bool fail(std::string_view message, size_t position) {
    error_ = ParseError{message, position};
    return false;
  }

  void skip_whitespace() {
    while (pos_ < len_ && is_whitespace(data_[pos_])) ++pos_;
  }

  // An open array or object. Its depth is its place on frames_ (the
  // top-level value's container is 1), its children's one more.
  struct Frame {
    bool is_object;
    // The value being parsed stands where a key belongs: once it is
    // complete the document fails (errors inside it come first).
    bool value_is_key;
    PendingObject pending;  // value_base for both kinds; the rest for objects
  };
  enum class Next { Value, Closed, Failed };

  // Parses the whole tree of the value at pos_ (top level: depth 1).
  bool parse_tree();
  // After a '[' or '{' and its whitespace: opens the container, or pushes it
  // empty and answers Closed.
  Next open_array();
  Next open_object();
  // At the start of a member (after '{' and its whitespace, or just after a
  // ','): the key, the ':', up to the member's value.
  Next begin_member(Frame& frame);
  // After a child of the top frame: ',' (Value: the next child follows) or
  // the closing bracket (Closed: the container is the value just parsed).
  Next after_element(Frame& frame);
  Next after_member(Frame& frame);
  template <size_t N>
  bool parse_literal(const char (&word)[N]);
  bool parse_string();
  bool read_string(std::string* decoded, bool* escaped);
  bool parse_escape(size_t backslash, std::string* out);
  bool read_hex4(uint32_t* value);
  bool parse_number();
  bool convert_float(size_t start, size_t int_digits);
  size_t find_earlier_key(PendingObject* object, size_t key_slot);
  void close_object(const PendingObject& object);

  const char* const data_;
  const size_t len_;
  size_t pos_ = 0;
  ValueStack values_;
  std::vector<std::string_view> keys_;
  // Decoded keys that held escapes; the strings stay where they are while
  // views into them wait on keys_.
  std::vector<std::unique_ptr<std::string>> decoded_keys_;
  std::vector<uint32_t> order_;  // scratch for close_object
  // The open containers, innermost last: frames_[0, open_). A child value
  // starts only after its parent passed the depth check (open_ <=
  // JSON_MAX_DEPTH - 1), so opening one more never overflows.
  Frame frames_[JSON_MAX_DEPTH];
  size_t open_ = 0;
  // The objects' key indexes. They nest as their objects do, so the index of
  // an object that closes, if it has one, is the last.
  std::vector<std::unique_ptr<KeyIndex>> key_indexes_;
  ParseError error_{};
};

JsonParseResult Parser::run() {
  if (len_ == 0) return ParseError{kEmptyDocument, 0};
  if (len_ > JSON_MAX_DOCUMENT_BYTES) return ParseError{kDocumentTooLarge, 0};
  if (std::string_view(data_, len_).starts_with(UTF8_BYTE_ORDER_MARK)) {
    pos_ = UTF8_BYTE_ORDER_MARK.size();
  }
  skip_whitespace();
  if (pos_ == len_) return ParseError{kEmptyDocument, 0};
  if (!parse_tree()) return error_;
  skip_whitespace();
  if (pos_ < len_) return ParseError{kTrailingCharacters, pos_};
  return std::move(values_.back());
}

bool Parser::parse_tree() {
  for (;;) {
    // A value starts here, at depth open_ + 1.
    skip_whitespace();
    if (pos_ == len_) return fail(kUnexpectedEofInValue, len_);
    Next next = Next::Closed;
    switch (VALUE_STARTS[static_cast<unsigned char>(data_[pos_])]) {
      case ValueStart::String:
        if (!parse_string()) return false;
        break;
      case ValueStart::Number:
        if (!parse_number()) return false;
        break;
      case ValueStart::Array:
        next = open_array();
        break;
      case ValueStart::Object:
        next = open_object();
        break;
      case ValueStart::True:
        if (!parse_literal("true")) return false;
        InPlace::make_bool(values_.push_null(), true);
        break;
      case ValueStart::False:
        if (!parse_literal("false")) return false;
        InPlace::make_bool(values_.push_null(), false);
        break;
      case ValueStart::Null:
        if (!parse_literal("null")) return false;
        values_.push_null();
        break;
      case ValueStart::Invalid:
        return fail(kInvalidStartOfValue, pos_);
    }
    // A value is complete: close every container it completes, until one
    // wants another child.
    while (next == Next::Closed) {
      if (open_ == 0) return true;
      Frame& frame = frames_[open_ - 1];
      next = frame.is_object ? after_member(frame) : after_element(frame);
    }
    if (next == Next::Failed) return false;
  }
}

// pos_ is at the '['. The depth is checked before every element, where the
// cursor stands: after the '[' and its whitespace, or just after a ','.
Parser::Next Parser::open_array() {
  ++pos_;
  skip_whitespace();
  if (pos_ < len_ && data_[pos_] == ']') {
    ++pos_;
    values_.push(JsonValue::array());
    return Next::Closed;
  }
  frames_[open_++] = Frame{false, false, PendingObject{0, values_.size(), true, nullptr}};
  if (open_ > JSON_MAX_DEPTH - 1) {
    fail(kTooDeep, pos_);
    return Next::Failed;
  }
  return Next::Value;
}

Parser::Next Parser::after_element(Frame& frame) {
  const size_t base = frame.pending.value_base;
  if (values_.size() - base > JSON_MAX_ARRAY_ELEMENTS) {
    fail(kTooManyElements, pos_);
    return Next::Failed;
  }
  skip_whitespace();
  if (pos_ < len_) {
    const char c = data_[pos_];
    if (c == ',') {
      ++pos_;
      if (open_ > JSON_MAX_DEPTH - 1) {
        fail(kTooDeep, pos_);
        return Next::Failed;
      }
      return Next::Value;
    }
    if (c == ']') {
      ++pos_;
      InPlace::gather_array(values_.at(base), values_.size() - base);
      values_.drop_null(base + 1);
      --open_;
      return Next::Closed;
    }
  }
  fail(kBadArraySeparator, pos_);
  return Next::Failed;
}

// pos_ is at the '{'.
Parser::Next Parser::open_object() {
  ++pos_;
  skip_whitespace();
  if (pos_ < len_ && data_[pos_] == '}') {
    ++pos_;
    values_.push(JsonValue::object());
    return Next::Closed;
  }
  Frame& frame = frames_[open_++];
  frame = Frame{true, false, PendingObject{keys_.size(), values_.size(), true, nullptr}};
  return begin_member(frame);
}

// The member value that follows the key is checked at the key's depth,
// which the check here already passed. A key is parsed as any value of
// that depth and refused afterwards if it is not a string; a string key
// goes to keys_.
Parser::Next Parser::begin_member(Frame& frame) {
  if (open_ > JSON_MAX_DEPTH - 1) {
    fail(kTooDeep, pos_);
    return Next::Failed;
  }
  skip_whitespace();
  if (pos_ == len_ || data_[pos_] != '"') {
    frame.value_is_key = true;
    return Next::Value;
  }
  const size_t first = pos_ + 1;
  const size_t quote = short_plain_string_end(data_, first, len_);
  if (quote != len_) {
    keys_.emplace_back(data_ + first, quote - first);
    pos_ = quote + 1;
  } else {
    std::string decoded;
    bool escaped;
    if (!read_string(&decoded, &escaped)) return Next::Failed;
    if (escaped) {
      decoded_keys_.push_back(std::make_unique<std::string>(std::move(decoded)));
      keys_.push_back(*decoded_keys_.back());
    } else {
      keys_.emplace_back(data_ + first, pos_ - 1 - first);
    }
  }
  skip_whitespace();
  if (pos_ == len_) {
    fail(kUnexpectedEndOfInput, pos_);
    return Next::Failed;
  }
  if (data_[pos_] != ':') {
    fail(kUnexpectedCharacter, pos_);
    return Next::Failed;
  }
  ++pos_;
  return Next::Value;
}

Parser::Next Parser::after_member(Frame& frame) {
  if (frame.value_is_key) {
    fail(kKeyNotString, pos_);
    return Next::Failed;
  }
  PendingObject& object = frame.pending;
  // Pending members are distinct, so this counts the keys already held.
  const size_t held = keys_.size() - object.key_base - 1;
  if (held >= JSON_MAX_OBJECT_MEMBERS) {
    fail(kTooManyMembers, pos_);
    return Next::Failed;
  }
  const size_t key_slot = keys_.size() - 1;
  const size_t earlier = find_earlier_key(&object, key_slot);
  if (earlier != key_slot) {
    values_[object.value_base + (earlier - object.key_base)] = std::move(values_.back());
    values_.truncate(values_.size() - 1);
    keys_.pop_back();
  }
  skip_whitespace();
  if (pos_ < len_) {
    const char c = data_[pos_];
    if (c == ',') {
      ++pos_;
      return begin_member(frame);
    }
    if (c == '}') {
      ++pos_;
      close_object(object);
      if (object.keys != nullptr) key_indexes_.pop_back();
      --open_;
      return Next::Closed;
    }
  }
  fail(kBadObjectSeparator, pos_);
  return Next::Failed;
}

// Returns the slot of an earlier pending key equal to the one at `key_slot`,
// or `key_slot` itself (now registered) when the key is new. While the keys
// arrive in ascending order (as in every document this system writes) a new
// key is known to be distinct by one comparison.
size_t Parser::find_earlier_key(PendingObject* object, size_t key_slot) {
  const std::string_view key = keys_[key_slot];
  if (object->sorted) {
    if (key_slot == object->key_base || key_less(keys_[key_slot - 1], key)) return key_slot;
    object->sorted = false;
  }
  if (object->keys == nullptr) {
    for (size_t slot = object->key_base; slot < key_slot; ++slot) {
      if (key_equal(keys_[slot], key)) return slot;
    }
    if (key_slot - object->key_base < kLinearKeyScanLimit) return key_slot;
    key_indexes_.push_back(std::make_unique<KeyIndex>(KeySlotLess{&keys_}));
    object->keys = key_indexes_.back().get();
    for (size_t slot = object->key_base; slot <= key_slot; ++slot) {
      object->keys->insert(static_cast<uint32_t>(slot));
    }
    return key_slot;
  }
  auto found = object->keys->find(key);
  if (found != object->keys->end()) return *found;
  object->keys->insert(static_cast<uint32_t>(key_slot));
  return key_slot;
}

void Parser::close_object(const PendingObject& object) {
  const std::string_view* keys = keys_.data() + object.key_base;
  const size_t count = keys_.size() - object.key_base;
  // Keys are unique by now, so the byte order is one permutation; find it on
  // indices and move every member once.
  order_.resize(count);
  for (size_t i = 0; i < count; ++i) order_[i] = static_cast<uint32_t>(i);
  if (!object.sorted) {
    if (count <= kLinearKeyScanLimit) {
      for (size_t i = 1; i < count; ++i) {
        const uint32_t moving = order_[i];
        size_t j = i;
        for (; j > 0 && key_less(keys[moving], keys[order_[j - 1]]); --j) order_[j] = order_[j - 1];
        order_[j] = moving;
      }
    } else {
      std::sort(order_.begin(), order_.end(),
                [&](uint32_t a, uint32_t b) { return key_less(keys[a], keys[b]); });
    }
  }
  InPlace::gather_object(values_.at(object.value_base), count, keys, order_.data());
  values_.drop_null(object.value_base + 1);
  keys_.resize(object.key_base);
}

// Checks the word only; the caller pushes its value. Nothing after it is
// checked here: the caller sees whatever follows.
template <size_t N>
bool Parser::parse_literal(const char (&word)[N]) {
  constexpr size_t length = N - 1;  // without the terminating NUL
  if (len_ - pos_ < length) return fail(kTruncatedLiteral, pos_);
  if (std::memcmp(data_ + pos_, word, length) != 0) return fail(kInvalidLiteral, pos_);
  pos_ += length;
  return true;
}

bool Parser::parse_string() {
  const size_t first = pos_ + 1;
  const size_t quote = short_plain_string_end(data_, first, len_);
  if (quote != len_) {
    InPlace::make_string(values_.push_null()).assign(data_ + first, quote - first);
    pos_ = quote + 1;
    return true;
  }
  std::string decoded;
  bool escaped;
  if (!read_string(&decoded, &escaped)) return false;
  std::string& value = InPlace::make_string(values_.push_null());
  if (escaped) {
    value = std::move(decoded);
  } else {
    value.assign(data_ + first, pos_ - 1 - first);
  }
  return true;
}

// Raw bytes are taken in runs up to the next quote or backslash. A string
// without escapes is copied once, straight from the input. UTF-8 is checked
// per raw run: an escape always yields whole sequences that start with a
// non-continuation byte, so the decoded string is valid exactly when every
// run is. An invalid string is reported at its closing quote, after any
// other error inside it.
//
// pos_ is at the opening quote and is left after the closing one. A string
// without escapes is left in the input (between the quotes); otherwise its
// decoded bytes are collected in *decoded and *escaped is set.
inline bool Parser::read_string(std::string* decoded, bool* escaped) {
  const char* d = data_;
  size_t run_start = ++pos_;
  *escaped = false;
  bool invalid_utf8 = false;
  for (;;) {
    size_t high_from = len_;
    const size_t end = scan_string_run(d, run_start, len_, &high_from);
    const size_t raw = end - run_start;
    if (decoded->size() + raw > JSON_MAX_STRING_BYTES) {
      return fail(kStringTooLong, run_start + (JSON_MAX_STRING_BYTES - decoded->size()));
    }
    // The bytes before high_from are ASCII and end no sequence.
    if (high_from < end && !is_valid_utf8(std::string_view(d + high_from, end - high_from))) {
      invalid_utf8 = true;
    }
    if (end == len_) return fail(kUnterminatedString, len_);
    if (d[end] == '"') {
      pos_ = end + 1;
      if (invalid_utf8) return fail(kInvalidUtf8, end);
      if (*escaped) decoded->append(d + run_start, raw);
      return true;
    }
    if (!*escaped) {
      *escaped = true;
      decoded->reserve(raw + 64);
    }
    decoded->append(d + run_start, raw);
    pos_ = end + 1;
    if (pos_ == len_) return fail(kDanglingEscape, len_);
    if (!parse_escape(end, decoded)) return false;
    run_start = pos_;
  }
}

// pos_ is at the escape letter; leaves pos_ after the escape.
bool Parser::parse_escape(size_t backslash, std::string* out) {
  char bytes[4];
  size_t n = 1;
  switch (data_[pos_]) {
    case '"':
      bytes[0] = '"';
      break;
    case '\\':
      bytes[0] = '\\';
      break;
    case '/':
      bytes[0] = '/';
      break;
    case 'b':
      bytes[0] = '\b';
      break;
    case 'f':
      bytes[0] = '\f';
      break;
    case 'n':
      bytes[0] = '\n';
      break;
    case 'r':
      bytes[0] = '\r';
      break;
    case 't':
      bytes[0] = '\t';
      break;
    case 'u': {
      ++pos_;
      uint32_t v;
      if (!read_hex4(&v)) return false;
      if (v >= 0xDC00 && v <= 0xDFFF) return fail(kUnpairedLowSurrogate, backslash);
      uint32_t cp = v;
      if (v >= 0xD800 && v <= 0xDBFF) {
        if (pos_ == len_ || data_[pos_] != '\\') return fail(kHighSurrogateAlone, backslash);
        if (pos_ + 1 == len_ || data_[pos_ + 1] != 'u') return fail(kExpectedUAfterHigh, backslash);
        const size_t second_u = pos_ + 1;
        pos_ += 2;
        uint32_t w;
        if (!read_hex4(&w)) return false;
        if (w < 0xDC00 || w > 0xDFFF) return fail(kInvalidLowSurrogate, second_u);
        cp = (v - 0xD800) * 0x400 + (w - 0xDC00) + 0x10000;
        if (!is_scalar_value(cp)) return fail(kInvalidPairScalar, backslash);
      } else if (!is_scalar_value(cp)) {
        return fail(kInvalidScalar, backslash);
      }
      n = encode_utf8(cp, bytes);
      --pos_;  // the common step below moves past the last hex digit
      break;
    }
    default:
      return fail(kUnknownEscape, pos_);
  }
  ++pos_;
  if (out->size() + n > JSON_MAX_STRING_BYTES) return fail(kStringTooLong, backslash);
  out->append(bytes, n);
  return true;
}

bool Parser::read_hex4(uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ == len_) return fail(kTruncatedUnicodeEscape, len_);
    const int h = hex_value(data_[pos_]);
    if (h < 0) return fail(kInvalidHexDigit, pos_);
    v = v * 16 + static_cast<uint32_t>(h);
    ++pos_;
  }
  *value = v;
  return true;
}

// Digits are read eight bytes at a time while eight bytes remain. A byte is
// a digit when adding 0x46 leaves its top bit clear (it is below ':') and
// subtracting 0x30 does too (it is not below '0'). Carries and borrows only
// travel upwards from a byte that already failed, so the lowest flagged byte
// is the first that is not a digit.
inline uint64_t non_digit_bytes(uint64_t chunk) {
  return ((chunk + 0x4646464646464646u) | (chunk - 0x3030303030303030u)) & 0x8080808080808080u;
}

// The value of eight ASCII digits, the first in the lowest byte: pairs,
// then quadruples, then the whole, each step one multiplication.
inline uint64_t eight_digit_value(uint64_t chunk) {
  chunk -= 0x3030303030303030u;
  chunk = (chunk * 10) + (chunk >> 8);  // each even byte: two digits
  chunk = (((chunk & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
           (((chunk >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
          32;
  return chunk;
}

constexpr uint64_t POWERS_OF_TEN[] = {1,      10,      100,      1000,     10000,
                                      100000, 1000000, 10000000, 100000000};

// Reads the run of digits at `p` into *value (value * 10 + digit each, with
// wrap-around past 19 digits) and returns the position after the run.
inline size_t read_digits(const char* d, size_t p, size_t len, uint64_t* value) {
  uint64_t v = *value;
  if constexpr (std::endian::native == std::endian::little) {
    while (len - p >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, d + p, 8);
      const uint64_t stop = non_digit_bytes(chunk);
      if (stop == 0) {
        v = v * POWERS_OF_TEN[8] + eight_digit_value(chunk);
        p += 8;
        continue;
      }
      // The k digits before the stop, moved to the top and preceded by '0's.
      const unsigned k = static_cast<unsigned>(std::countr_zero(stop)) / 8;
      if (k > 0) {
        const uint64_t padded = (chunk << (8 * (8 - k))) | (0x3030303030303030u >> (8 * k));
        v = v * POWERS_OF_TEN[k] + eight_digit_value(padded);
      }
      *value = v;
      return p + k;
    }
  }
  while (p < len && is_digit(d[p])) {
    v = v * 10 + static_cast<uint64_t>(d[p] - '0');
    ++p;
  }
  *value = v;
  return p;
}

// The number's text is checked against the grammar and its bounds in place;
// no copy is made. Positions are those of a byte-by-byte reading: a digit
// that breaks a bound is reported just after itself.
bool Parser::parse_number() {
  // The cursor is kept in locals while digits are read.
  const char* d = data_;
  const size_t len = len_;
  size_t p = pos_;
  const size_t start = p;
  // The sign is taken without a branch (see VALUE_STARTS). Without a sign
  // the caller has seen a digit here, so the check only fires after one.
  const bool negative = d[p] == '-';
  p += negative ? 1 : 0;
  if (p == len || !is_digit(d[p])) return fail(kMissingDigitsAfterMinus, p);
  // The integer and fraction digits as one number, exact while there are at
  // most 19 significant ones (10^19 - 1 < 2^64).
  uint64_t digits = 0;
  const size_t int_start = p;
  if (d[p] == '0') {
    ++p;
    if (p < len && is_digit(d[p])) return fail(kLeadingZero, p);
  } else {
    p = read_digits(d, p, len, &digits);
    if (p - int_start > JSON_MAX_INTEGER_DIGITS) {
      return fail(kIntegerPartTooLong, int_start + JSON_MAX_INTEGER_DIGITS + 1);
    }
  }
  const size_t int_digits = p - int_start;
  size_t significant = digits == 0 ? 0 : int_digits;
  size_t frac_digits = 0;
  bool is_float = false;
  if (p < len && d[p] == '.') {
    is_float = true;
    const size_t point = p++;
    if (p == len || !is_digit(d[p])) return fail(kNoFractionDigits, point);
    const size_t frac_start = p;
    p = read_digits(d, p, len, &digits);
    frac_digits = p - frac_start;
    if (frac_digits > JSON_MAX_FRACTION_DIGITS) {
      return fail(kFractionTooLong, frac_start + JSON_MAX_FRACTION_DIGITS + 1);
    }
    if (significant == 0) {  // "0.": zeros after the point lead
      size_t first = frac_start;
      while (first < p && d[first] == '0') ++first;
      significant = p - first;
    } else {
      significant += frac_digits;
    }
  }
  int exponent = 0;
  if (p < len && (d[p] == 'e' || d[p] == 'E')) {
    is_float = true;
    size_t last = p++;
    bool exp_negative = false;
    if (p < len && (d[p] == '+' || d[p] == '-')) {
      exp_negative = d[p] == '-';
      last = p++;
    }
    if (p == len || !is_digit(d[p])) return fail(kNoExponentDigits, last);
    const size_t exp_start = p;
    while (p < len && is_digit(d[p])) {
      // Sign, 30 + 30 digits and the point fill at most 62 bytes, so only an
      // exponent digit can be the byte past the bound.
      if (p - start >= JSON_MAX_NUMBER_BYTES) return fail(kNumberBufferOverflow, p);
      exponent = exponent * 10 + (d[p] - '0');
      ++p;
      if (p - exp_start > JSON_MAX_EXPONENT_DIGITS) return fail(kExponentTooLong, p);
    }
    if (exp_negative) exponent = -exponent;
  }

  pos_ = p;
  if (!is_float) {
    // Without a leading zero, 20 digits are at least 10^19 > 2^63; up to 19
    // are exact in `digits`.
    constexpr uint64_t LARGEST = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (int_digits > 19 || digits > LARGEST + (negative ? 1 : 0)) {
      return fail(kIntegerOutOfRange, start);
    }
    // -2^63 has no positive counterpart: negate in unsigned arithmetic
    // (two's complement: flip every bit and add one, or neither).
    const uint64_t flip = 0 - static_cast<uint64_t>(negative);
    const int64_t v = static_cast<int64_t>((digits ^ flip) - flip);
    InPlace::make_integer(values_.push_null(), v);
    return true;
  }
  if (significant <= 19) {
    const std::optional<double> v =
        decimal_to_double(digits, exponent - static_cast<int>(frac_digits));
    if (v) {
      const uint64_t sign = static_cast<uint64_t>(negative) << 63;
      InPlace::make_float(values_.push_null(),
                          std::bit_cast<double>(std::bit_cast<uint64_t>(*v) | sign));
      return true;
    }
  }
  return convert_float(start, int_digits);
}

// Correctly rounded conversion. A magnitude beyond the double range becomes
// an infinity and one below the smallest subnormal a zero, keeping the sign.
bool Parser::convert_float(size_t start, size_t int_digits) {
  const char* first = data_ + start;
  const char* last = data_ + pos_;
  double v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec == std::errc() && end == last) {
    InPlace::make_float(values_.push_null(), v);
    return true;
  }
  if (ec != std::errc::result_out_of_range || end != last) return fail(kFloatOutOfRange, start);

  // Out of range either way: the decimal exponent of the leading significant
  // digit tells overflow (far above 0) from underflow (far below 0).
  const bool negative = *first == '-';
  const char* p = first + (negative ? 1 : 0);
  long magnitude;
  if (*p != '0') {
    magnitude = static_cast<long>(int_digits) - 1;
  } else {
    p += 2;  // "0."; a zero without fraction converts without error
    long leading_zeros = 0;
    while (p < last && *p == '0') ++p, ++leading_zeros;
    magnitude = -leading_zeros - 1;
  }
  while (p < last && *p != 'e' && *p != 'E') ++p;
  long exponent = 0;
  if (p < last) {
    ++p;
    const bool exp_negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p < last; ++p) exponent = exponent * 10 + (*p - '0');
    if (exp_negative) exponent = -exponent;
  }
  const double limit = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  InPlace::make_float(values_.push_null(), negative ? -limit : limit);
  return true;
}

}  // namespace

JsonParseResult parse(const char* bytes, size_t length) {
  return Parser(bytes, length).run();
}

}  // namespace larkspire::json_parser
