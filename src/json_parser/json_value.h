// The JSON value tree: what the parser produces and what the writers read.
//
// A JsonValue owns its whole subtree; destroying it destroys every child.
// Values are moved, never copied implicitly: an independent copy of a
// subtree is made only by deep_copy(). The blocks of children and members,
// and each String's std::string, come from json_memory (json_allocator.h).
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
// The parser's way to build values inside slots it already holds, so that
// text is copied once and children are moved once.
struct InPlace {
  // REQUIRES: `slot` is Null. Makes it an empty String and returns its text.
  static std::string& make_string(JsonValue& slot);
  // REQUIRES: `slot` is Null. Makes it the scalar given.
  static void make_bool(JsonValue& slot, bool b);
  static void make_integer(JsonValue& slot, int64_t i);
  static void make_float(JsonValue& slot, double d);
  // Replaces the `count` (>= 1) values at `first` by one Array of them,
  // which takes the first slot; the others are left Null. Written in place
  // because the parser reads a value back soon after building it, and a
  // whole-value load of one just assembled elsewhere field by field waits for
  // each of those stores.
  static void gather_array(JsonValue* first, size_t count);
  // REQUIRES: keys[order[0]], keys[order[1]], ... ascend in byte order and
  // are unique. Replaces the `count` (>= 1) values at `first` by one Object,
  // which takes the first slot: its member k is keyed keys[order[k]] and
  // holds the value first[order[k]]. The other slots are left Null.
  static void gather_object(JsonValue* first, size_t count, const std::string_view* keys,
                            const uint32_t* order);
};
}  // namespace json_parser

// Sixteen bytes: the kind, a container's size and capacity, and one word of
// payload (a scalar, or a pointer to the String's std::string or to the
// container's block). All of it is plain data, so a move is a copy of those
// bytes that leaves the source Null, and a String's text stays where it is
// when its value moves. A container holds at most 2^32 - 1 children
// (push_back and insert throw std::length_error beyond).
class JsonValue {
 public:
  // For building arrays and objects outside the parser; a JsonValue holds
  // its children in a block of its own, not in these.
  using ArrayStorage = std::vector<JsonValue, JsonAllocator<JsonValue>>;
  // Sorted by key (byte order), keys unique.
  using ObjectStorage = std::vector<JsonMember, JsonAllocator<JsonMember>>;

  // A default-constructed or moved-from value is Null.
  JsonValue() noexcept = default;
  ~JsonValue() {
    if (owns_heap()) destroy_heap();
  }

  JsonValue(JsonValue&& other) noexcept : state_(other.state_) {
    other.state_.kind = JsonKind::Null;
  }
  JsonValue& operator=(JsonValue&& other) noexcept {
    // A value without children cannot contain `other`: take it directly.
    if (this == &other) return *this;
    if (!owns_heap()) {
      state_ = other.state_;
      other.state_.kind = JsonKind::Null;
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

  JsonKind kind() const { return state_.kind; }
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_integer() const { return kind() == JsonKind::Integer; }
  bool is_float() const { return kind() == JsonKind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

  // Accessors: absent when the value is of another kind.
  std::optional<bool> as_bool() const;
  std::optional<std::string_view> as_string() const;
  // Integer or Float, converted to double.
  std::optional<double> as_number() const;
  // Integer only.
  std::optional<int64_t> as_integer() const;

  // Elements of an Array in document order; empty for other kinds. The span
  // stays valid until the Array grows or is destroyed.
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
  size_t size() const { return is_array() || is_object() ? state_.size : 0; }

  JsonValue deep_copy() const;

  // Raw payload access for code that has already checked the kind.
  // REQUIRES: the matching kind.
  bool bool_payload() const { return state_.u.b; }
  int64_t integer_payload() const { return state_.u.i; }
  double float_payload() const { return state_.u.d; }
  const std::string& string_payload() const { return *state_.u.s; }
  std::string& string_payload() { return *state_.u.s; }

 private:
  friend struct json_parser::InPlace;

  struct State {
    JsonKind kind = JsonKind::Null;
    // Containers: 0 when the block holds exactly `size` children (as the
    // parser makes them), k > 0 when it holds 2^(k-1) (after growing).
    uint8_t capacity_code = 0;
    uint32_t size = 0;  // containers: children held
    // Value-initialised through its first member, which therefore spans
    // the whole word: an empty container's pointer must read as null.
    union {
      int64_t i;
      bool b;
      double d;
      std::string* s;  // a block of its own, from json_memory
      JsonValue* a;    // null while capacity is 0
      JsonMember* o;
    } u{};
  };

  explicit JsonValue(JsonKind kind) noexcept { state_.kind = kind; }
  bool owns_heap() const { return kind() >= JsonKind::String; }
  static size_t capacity_of(const State& state) {
    return state.capacity_code == 0 ? state.size : size_t{1} << (state.capacity_code - 1);
  }
  size_t capacity() const { return capacity_of(state_); }
  // Room for one more child; REQUIRES: an Array or Object.
  void reserve_one_more();
  JsonValue& assign_replacing_heap(JsonValue&& other) noexcept;
  // REQUIRES: owns_heap(). Frees the subtree; leaves the value Null.
  void destroy_heap() noexcept;
  // REQUIRES: `state` owns heap. Frees what it holds, leaving it as it is.
  static void release(const State& state) noexcept;
  static void release_string(const State& state) noexcept {
    state.u.s->~basic_string();
    json_memory::deallocate(state.u.s, sizeof(std::string));
  }

  State state_;
};

static_assert(sizeof(JsonValue) == 16);

struct JsonMember {
  JsonMember() = default;
  JsonMember(std::string k, JsonValue v) : key(std::move(k)), value(std::move(v)) {}
  // Copies the key's bytes straight into place (the parser's case).
  JsonMember(std::string_view k, JsonValue&& v) : key(k), value(std::move(v)) {}

  std::string key;
  JsonValue value;
};

// The factories are inline: the parser makes one value per token.
inline JsonValue JsonValue::boolean(bool b) {
  JsonValue v(JsonKind::Bool);
  v.state_.u.b = b;
  return v;
}

inline JsonValue JsonValue::integer(int64_t i) {
  JsonValue v(JsonKind::Integer);
  v.state_.u.i = i;
  return v;
}

inline JsonValue JsonValue::floating(double d) {
  JsonValue v(JsonKind::Float);
  v.state_.u.d = d;
  return v;
}

inline JsonValue JsonValue::array() {
  JsonValue v(JsonKind::Array);
  v.state_.u.a = nullptr;
  return v;
}

inline JsonValue JsonValue::object() {
  JsonValue v(JsonKind::Object);
  v.state_.u.o = nullptr;
  return v;
}

inline void json_parser::InPlace::make_bool(JsonValue& slot, bool b) {
  slot.state_.u.b = b;
  slot.state_.kind = JsonKind::Bool;
}

inline void json_parser::InPlace::make_integer(JsonValue& slot, int64_t i) {
  slot.state_.u.i = i;
  slot.state_.kind = JsonKind::Integer;
}

inline void json_parser::InPlace::make_float(JsonValue& slot, double d) {
  slot.state_.u.d = d;
  slot.state_.kind = JsonKind::Float;
}

inline std::string& json_parser::InPlace::make_string(JsonValue& slot) {
  std::string* text = new (json_memory::allocate(sizeof(std::string))) std::string();
  slot.state_.u.s = text;
  slot.state_.kind = JsonKind::String;
  return *text;
}

}  // namespace larkspire
