// The JSON value tree: what the parser produces and what the writers read.
//
// A JsonValue owns its whole subtree; destroying it destroys every child.
// Values are moved, never copied implicitly: an independent copy of a
// subtree is made only by deep_copy().
//
// An Object keeps exactly one member per key (a later insert replaces the
// earlier value). Its members are held in ascending byte order of their keys:
// lookups are binary searches and the writer emits members in that order
// without sorting. Callers must not rely on any other member order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_parser/json_allocator.h"

namespace larkspire {

enum class JsonKind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct JsonMember;
class JsonValue;

namespace json_parser {
// The parser's way to build a String inside a slot it already holds, so
// that the text is copied once instead of moved through temporaries.
struct InPlace {
  // REQUIRES: `slot` is Null. Makes it an empty String and returns its text.
  static std::string& make_string(JsonValue& slot);
};
}  // namespace json_parser

class JsonValue {
 public:
  using ArrayStorage = std::vector<JsonValue, JsonAllocator<JsonValue>>;
  // Sorted by key (byte order), keys unique.
  using ObjectStorage = std::vector<JsonMember, JsonAllocator<JsonMember>>;

  // A default-constructed or moved-from value is Null.
  JsonValue() noexcept : kind_(JsonKind::Null) {}
  ~JsonValue() {
    if (owns_heap()) destroy_heap();
  }

  // Parsing and building trees move values a great deal: scalars move
  // inline, only strings and containers take the out-of-line path.
  JsonValue(JsonValue&& other) noexcept : kind_(JsonKind::Null) { take(std::move(other)); }
  JsonValue& operator=(JsonValue&& other) noexcept {
    // A value without children cannot contain `other`: take it directly.
    if (this == &other) return *this;
    if (!owns_heap()) {
      take(std::move(other));
      return *this;
    }
    return assign_replacing_heap(std::move(other));
  }
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue integer(int64_t i);
  static JsonValue floating(double d);
  // `text` must be valid UTF-8 (decode_utf8_lossy makes it so); the parser
  // only ever produces valid strings, and the writer copies bytes as they are.
  static JsonValue string(std::string text);
  static JsonValue array();
  static JsonValue array(ArrayStorage elements);
  static JsonValue object();
  // REQUIRES: `members` sorted by key in byte order, keys unique.
  static JsonValue object_from_sorted(ObjectStorage members);

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::Null; }
  bool is_bool() const { return kind_ == JsonKind::Bool; }
  bool is_integer() const { return kind_ == JsonKind::Integer; }
  bool is_float() const { return kind_ == JsonKind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind_ == JsonKind::String; }
  bool is_array() const { return kind_ == JsonKind::Array; }
  bool is_object() const { return kind_ == JsonKind::Object; }

  // Accessors: absent when the value is of another kind.
  std::optional<bool> as_bool() const;
  std::optional<std::string_view> as_string() const;
  // Integer or Float, converted to double.
  std::optional<double> as_number() const;
  // Integer only.
  std::optional<int64_t> as_integer() const;

  // Elements of an Array in document order; empty for other kinds.
  std::span<const JsonValue> elements() const;
  std::span<JsonValue> elements();
  // Appends to an Array; false (and no effect) for other kinds.
  bool push_back(JsonValue element);

  // Members of an Object in ascending byte order of keys; empty for other kinds.
  std::span<const JsonMember> members() const;

  // The member of an Object whose key equals `key` byte for byte; nullptr
  // when there is none or the value is not an Object.
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Sets a member of an Object, destroying any earlier value under `key`.
  // `key` must be valid UTF-8, like every String.
  // False (and no effect) when the value is not an Object.
  bool insert(std::string key, JsonValue value);

  // Number of elements or members; 0 for scalars.
  size_t size() const;

  JsonValue deep_copy() const;

  // Raw payload access for code that has already checked the kind.
  // REQUIRES: the matching kind.
  bool bool_payload() const { return u_.b; }
  int64_t integer_payload() const { return u_.i; }
  double float_payload() const { return u_.d; }
  const std::string& string_payload() const { return u_.s; }
  std::string& string_payload() { return u_.s; }

 private:
  friend struct json_parser::InPlace;
  explicit JsonValue(JsonKind kind) noexcept : kind_(kind) {}
  bool owns_heap() const { return kind_ >= JsonKind::String; }
  JsonValue& assign_replacing_heap(JsonValue&& other) noexcept;
  // REQUIRES: owns_heap(). Leaves the value Null.
  inline void destroy_heap() noexcept;
  // REQUIRES: this value owns no heap payload. Leaves `other` Null.
  void take(JsonValue&& other) noexcept {
    kind_ = other.kind_;
    switch (kind_) {
      case JsonKind::Null:
        return;
      case JsonKind::Bool:
        u_.b = other.u_.b;
        break;
      case JsonKind::Integer:
        u_.i = other.u_.i;
        break;
      case JsonKind::Float:
        u_.d = other.u_.d;
        break;
      default:
        move_heap_from(std::move(other));
        return;
    }
    other.kind_ = JsonKind::Null;
  }
  // REQUIRES: kind_ == other.kind_, other.owns_heap(), this holds no payload.
  inline void move_heap_from(JsonValue&& other) noexcept;

  JsonKind kind_;
  union Payload {
    Payload() {}
    ~Payload() {}
    bool b;
    int64_t i;
    double d;
    std::string s;
    ArrayStorage a;
    ObjectStorage o;
  } u_;
};

struct JsonMember {
  JsonMember() = default;
  JsonMember(std::string k, JsonValue v) : key(std::move(k)), value(std::move(v)) {}
  // Copies the key's bytes straight into place (the parser's case).
  JsonMember(std::string_view k, JsonValue&& v) : key(k), value(std::move(v)) {}

  std::string key;
  JsonValue value;
};

// Defined here, where JsonMember is complete; inline because every move of a
// string or container passes through them.
inline void JsonValue::move_heap_from(JsonValue&& other) noexcept {
  switch (kind_) {
    case JsonKind::String:
      new (&u_.s) std::string(std::move(other.u_.s));
      break;
    case JsonKind::Array:
      new (&u_.a) ArrayStorage(std::move(other.u_.a));
      break;
    case JsonKind::Object:
      new (&u_.o) ObjectStorage(std::move(other.u_.o));
      break;
    default:
      break;
  }
  other.destroy_heap();
}

inline std::string& json_parser::InPlace::make_string(JsonValue& slot) {
  new (&slot.u_.s) std::string();
  slot.kind_ = JsonKind::String;
  return slot.u_.s;
}

// The factories are inline: the parser makes one value per token.
inline JsonValue JsonValue::boolean(bool b) {
  JsonValue v(JsonKind::Bool);
  v.u_.b = b;
  return v;
}

inline JsonValue JsonValue::integer(int64_t i) {
  JsonValue v(JsonKind::Integer);
  v.u_.i = i;
  return v;
}

inline JsonValue JsonValue::floating(double d) {
  JsonValue v(JsonKind::Float);
  v.u_.d = d;
  return v;
}

inline JsonValue JsonValue::string(std::string text) {
  JsonValue v(JsonKind::String);
  new (&v.u_.s) std::string(std::move(text));
  return v;
}

inline JsonValue JsonValue::array() {
  return array(ArrayStorage());
}

inline JsonValue JsonValue::array(ArrayStorage elements) {
  JsonValue v(JsonKind::Array);
  new (&v.u_.a) ArrayStorage(std::move(elements));
  return v;
}

inline JsonValue JsonValue::object() {
  return object_from_sorted(ObjectStorage());
}

inline JsonValue JsonValue::object_from_sorted(ObjectStorage members) {
  JsonValue v(JsonKind::Object);
  new (&v.u_.o) ObjectStorage(std::move(members));
  return v;
}

inline void JsonValue::destroy_heap() noexcept {
  switch (kind_) {
    case JsonKind::String:
      u_.s.~basic_string();
      break;
    case JsonKind::Array:
      u_.a.~ArrayStorage();
      break;
    case JsonKind::Object:
      u_.o.~ObjectStorage();
      break;
    default:
      break;
  }
  kind_ = JsonKind::Null;
}

}  // namespace larkspire
