/*
 * Implements the out-of-line parts of JsonValue: the String, Array and Object factories, the
 * parser's in-place gathering of children, freeing of subtrees, growth of child blocks, accessors,
 * sorted insertion and deep copy. Child blocks come from JsonAllocator through allocate_block and
 * free_block, and capacity_code records whether a block is exact-size or a power of two. Object
 * members stay sorted by key, so get and insert both locate keys through lower_bound_key's binary
 * search.
 */
#include "json_parser/json_value.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace larkspire {
namespace {

// Position of `key` in sorted members, or of the first greater key.
const JsonMember* lower_bound_key(std::span<const JsonMember> members, std::string_view key) {
  // Relies on the members being sorted by key; returns the end pointer when every key is smaller
  // than `key`.
  return std::lower_bound(
      members.data(), members.data() + members.size(), key,
      [](const JsonMember& m, std::string_view k) { return std::string_view(m.key) < k; });
}

template <typename T>
T* allocate_block(size_t count) {
  // A zero count yields nullptr without touching the allocator, which keeps an empty container's
  // pointer null.
  return count == 0 ? nullptr : JsonAllocator<T>().allocate(count);
}

template <typename T>
void free_block(T* block, size_t count) {
  // Null blocks are skipped, so freeing an empty container's block is a no-op.
  if (block != nullptr) JsonAllocator<T>().deallocate(block, count);
}

// Moves `size` children into a fresh block of `capacity` and frees the old.
template <typename T>
T* move_to_block(T* old, size_t size, size_t old_capacity, size_t capacity) {
  // Each child is moved, then its old slot is destroyed before the old block is freed.
  T* fresh = allocate_block<T>(capacity);
  for (size_t i = 0; i < size; ++i) {
    new (fresh + i) T(std::move(old[i]));
    old[i].~T();
  }
  free_block(old, old_capacity);
  return fresh;
}

}  // namespace

void json_parser::InPlace::gather_array(JsonValue* first, size_t count) {
  JsonValue* elements = allocate_block<JsonValue>(count);
  // Moving first[0] out leaves it Null, so overwriting its state below drops nothing;
  // capacity_code 0 makes capacity equal count.
  for (size_t i = 0; i < count; ++i) new (elements + i) JsonValue(std::move(first[i]));
  first->state_.u.a = elements;
  first->state_.size = static_cast<uint32_t>(count);
  first->state_.capacity_code = 0;
  first->state_.kind = JsonKind::Array;
}

void json_parser::InPlace::gather_object(JsonValue* first, size_t count,
                                         const std::string_view* keys, const uint32_t* order) {
  JsonMember* members = allocate_block<JsonMember>(count);
  size_t built = 0;
  try {
    for (; built < count; ++built) {
      // Example: keys {"b","a"} with order {1,0} gives member 0 = "a" holding first[1], and member
      // 1 = "b" holding first[0].
      new (members + built) JsonMember(keys[order[built]], std::move(first[order[built]]));
    }
  } catch (...) {  // a key too long for the string's inline buffer found no memory
    // Values already moved into built members die with them; their source slots stay Null.
    for (size_t i = 0; i < built; ++i) members[i].~JsonMember();
    free_block(members, count);
    throw;
  }
  first->state_.u.o = members;
  first->state_.size = static_cast<uint32_t>(count);
  first->state_.capacity_code = 0;
  first->state_.kind = JsonKind::Object;
}

JsonValue JsonValue::string(std::string text) {
  JsonValue v;
  json_parser::InPlace::make_string(v) = std::move(text);
  return v;
}

JsonValue JsonValue::array(ArrayStorage elements) {
  if (elements.empty()) return array();
  // gather_array turns elements[0] into the Array, which is then moved out; the other entries are
  // left Null.
  json_parser::InPlace::gather_array(elements.data(), elements.size());
  return std::move(elements[0]);
}

JsonValue JsonValue::object_from_sorted(ObjectStorage members) {
  // The constructor leaves capacity_code 0, so the block's capacity is exactly members.size(); no
  // members gives a null block.
  JsonMember* block = allocate_block<JsonMember>(members.size());
  for (size_t i = 0; i < members.size(); ++i) new (block + i) JsonMember(std::move(members[i]));
  JsonValue v(JsonKind::Object);
  v.state_.u.o = block;
  v.state_.size = static_cast<uint32_t>(members.size());
  return v;
}

void JsonValue::destroy_heap() noexcept {
  release(state_);
  state_.kind = JsonKind::Null;
}

// A child that is a String is freed here rather than by a call: nearly
// every object holds one.
void JsonValue::release(const State& state) noexcept {
  // Kinds below String hold no heap, and kinds above it are Array or Object, which are released
  // recursively.
  auto release_child = [](const State& child) {
    if (child.kind == JsonKind::String) {
      release_string(child);
    } else if (child.kind > JsonKind::String) {
      release(child);
    }
  };
  switch (state.kind) {
    case JsonKind::String:
      release_string(state);
      break;
    case JsonKind::Array:
      for (size_t i = 0; i < state.size; ++i) release_child(state.u.a[i].state_);
      free_block(state.u.a, capacity_of(state));
      break;
    case JsonKind::Object:
      for (size_t i = 0; i < state.size; ++i) {
        JsonMember& m = state.u.o[i];
        // Blocks are raw memory freed without destructors, so each key is destroyed here and each
        // value through release_child.
        m.key.~basic_string();
        release_child(m.value.state_);
      }
      free_block(state.u.o, capacity_of(state));
      break;
    default:
      break;
  }
}

JsonValue& JsonValue::assign_replacing_heap(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value's subtree (a child assigned to its
    // parent): take it out before destroying what holds it.
    JsonValue taken(std::move(other));
    if (owns_heap()) destroy_heap();
    state_ = taken.state_;
    // Marking taken Null stops its destructor from freeing what this value now holds.
    taken.state_.kind = JsonKind::Null;
  }
  return *this;
}

void JsonValue::reserve_one_more() {
  const size_t size = state_.size;
  const size_t old_capacity = capacity();
  if (size < old_capacity) return;
  // The size field is 32 bits wide.
  if (size >= std::numeric_limits<uint32_t>::max()) throw std::length_error("JsonValue too large");
  // Example: size 0 grows to 4; a full block of 4 grows to 8; an exact parser block of 5 grows to
  // bit_ceil(6) = 8.
  const size_t grown = std::max<size_t>(4, std::bit_ceil(size + 1));
  if (is_array()) {
    state_.u.a = move_to_block(state_.u.a, size, old_capacity, grown);
  } else {
    state_.u.o = move_to_block(state_.u.o, size, old_capacity, grown);
  }
  // For 8, countr_zero is 3, so the code is 4 and capacity_of yields 1 << 3 = 8.
  state_.capacity_code = static_cast<uint8_t>(std::countr_zero(grown) + 1);
}

std::optional<bool> JsonValue::as_bool() const {
  if (!is_bool()) return std::nullopt;
  return state_.u.b;
}

std::optional<std::string_view> JsonValue::as_string() const {
  if (!is_string()) return std::nullopt;
  return std::string_view(*state_.u.s);
}

std::optional<double> JsonValue::as_number() const {
  // Integers beyond 2^53 in magnitude may round in the conversion.
  if (is_integer()) return static_cast<double>(state_.u.i);
  if (is_float()) return state_.u.d;
  return std::nullopt;
}

std::optional<int64_t> JsonValue::as_integer() const {
  if (!is_integer()) return std::nullopt;
  return state_.u.i;
}

std::span<const JsonValue> JsonValue::elements() const {
  if (!is_array()) return {};
  return std::span<const JsonValue>(state_.u.a, state_.size);
}

std::span<JsonValue> JsonValue::elements() {
  if (!is_array()) return {};
  return std::span<JsonValue>(state_.u.a, state_.size);
}

bool JsonValue::push_back(JsonValue element) {
  if (!is_array()) return false;
  reserve_one_more();
  new (state_.u.a + state_.size) JsonValue(std::move(element));
  ++state_.size;
  return true;
}

std::span<const JsonMember> JsonValue::members() const {
  if (!is_object()) return {};
  return std::span<const JsonMember>(state_.u.o, state_.size);
}

const JsonValue* JsonValue::get(std::string_view key) const {
  const std::span<const JsonMember> all = members();
  const JsonMember* it = lower_bound_key(all, key);
  if (it == all.data() + all.size() || it->key != key) return nullptr;
  return &it->value;
}

JsonValue* JsonValue::get(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->get(key));
}

bool JsonValue::insert(std::string key, JsonValue value) {
  if (!is_object()) return false;
  size_t pos = static_cast<size_t>(lower_bound_key(members(), key) - state_.u.o);
  // A repeated key keeps its position and replaces only its value.
  if (pos < state_.size && state_.u.o[pos].key == key) {
    state_.u.o[pos].value = std::move(value);
    return true;
  }
  reserve_one_more();
  JsonMember* m = state_.u.o;
  const size_t size = state_.size;
  if (pos == size) {
    new (m + size) JsonMember(std::move(key), std::move(value));
  } else {
    // The slot at `size` is raw memory, so the last member is constructed there; the rest shift by
    // move assignment. Example: keys a,c,d inserting b gives pos 1: d is built at slot 3, c moves
    // to slot 2, and b is assigned at slot 1.
    new (m + size) JsonMember(std::move(m[size - 1]));
    std::move_backward(m + pos, m + size - 1, m + size);
    m[pos] = JsonMember(std::move(key), std::move(value));
  }
  ++state_.size;
  return true;
}

// Recursion follows the tree's depth, which the parser bounds.
JsonValue JsonValue::deep_copy() const {
  switch (kind()) {
    case JsonKind::Null:
      return JsonValue();
    case JsonKind::Bool:
      return boolean(state_.u.b);
    case JsonKind::Integer:
      return integer(state_.u.i);
    case JsonKind::Float:
      return floating(state_.u.d);
    case JsonKind::String:
      return string(*state_.u.s);
    case JsonKind::Array: {
      ArrayStorage copy;
      copy.reserve(state_.size);
      for (const JsonValue& e : elements()) copy.push_back(e.deep_copy());
      return array(std::move(copy));
    }
    case JsonKind::Object: {
      ObjectStorage copy;
      copy.reserve(state_.size);
      // Copying in source order keeps keys sorted and unique, as object_from_sorted requires.
      for (const JsonMember& m : members()) copy.push_back(JsonMember{m.key, m.value.deep_copy()});
      return object_from_sorted(std::move(copy));
    }
  }
  // Reached only if kind holds none of the seven enumerators; yields Null.
  return JsonValue();
}

}  // namespace larkspire
