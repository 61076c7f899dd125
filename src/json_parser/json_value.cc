#include "json_parser/json_value.h"

#include <algorithm>
#include <new>
#include <utility>

namespace larkspire {
namespace {

// Position of `key` in sorted members, or of the first greater key.
JsonValue::ObjectStorage::const_iterator lower_bound_key(const JsonValue::ObjectStorage& members,
                                                         std::string_view key) {
  return std::lower_bound(
      members.begin(), members.end(), key,
      [](const JsonMember& m, std::string_view k) { return std::string_view(m.key) < k; });
}

}  // namespace

JsonValue& JsonValue::assign_replacing_heap(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value's subtree (a child assigned to its
    // parent): take it out before destroying what holds it.
    JsonValue taken(std::move(other));
    if (owns_heap()) destroy_heap();
    take(std::move(taken));
  }
  return *this;
}

std::optional<bool> JsonValue::as_bool() const {
  if (kind_ != JsonKind::Bool) return std::nullopt;
  return u_.b;
}

std::optional<std::string_view> JsonValue::as_string() const {
  if (kind_ != JsonKind::String) return std::nullopt;
  return std::string_view(u_.s);
}

std::optional<double> JsonValue::as_number() const {
  if (kind_ == JsonKind::Integer) return static_cast<double>(u_.i);
  if (kind_ == JsonKind::Float) return u_.d;
  return std::nullopt;
}

std::optional<int64_t> JsonValue::as_integer() const {
  if (kind_ != JsonKind::Integer) return std::nullopt;
  return u_.i;
}

std::span<const JsonValue> JsonValue::elements() const {
  if (kind_ != JsonKind::Array) return {};
  return std::span<const JsonValue>(u_.a);
}

std::span<JsonValue> JsonValue::elements() {
  if (kind_ != JsonKind::Array) return {};
  return std::span<JsonValue>(u_.a);
}

bool JsonValue::push_back(JsonValue element) {
  if (kind_ != JsonKind::Array) return false;
  u_.a.push_back(std::move(element));
  return true;
}

std::span<const JsonMember> JsonValue::members() const {
  if (kind_ != JsonKind::Object) return {};
  return std::span<const JsonMember>(u_.o);
}

const JsonValue* JsonValue::get(std::string_view key) const {
  if (kind_ != JsonKind::Object) return nullptr;
  auto it = lower_bound_key(u_.o, key);
  if (it == u_.o.end() || it->key != key) return nullptr;
  return &it->value;
}

JsonValue* JsonValue::get(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->get(key));
}

bool JsonValue::insert(std::string key, JsonValue value) {
  if (kind_ != JsonKind::Object) return false;
  auto pos = u_.o.begin() + (lower_bound_key(u_.o, key) - u_.o.cbegin());
  if (pos != u_.o.end() && pos->key == key) {
    pos->value = std::move(value);
  } else {
    u_.o.insert(pos, JsonMember{std::move(key), std::move(value)});
  }
  return true;
}

size_t JsonValue::size() const {
  if (kind_ == JsonKind::Array) return u_.a.size();
  if (kind_ == JsonKind::Object) return u_.o.size();
  return 0;
}

// Recursion follows the tree's depth, which the parser bounds.
JsonValue JsonValue::deep_copy() const {
  switch (kind_) {
    case JsonKind::Null:
      return JsonValue();
    case JsonKind::Bool:
      return boolean(u_.b);
    case JsonKind::Integer:
      return integer(u_.i);
    case JsonKind::Float:
      return floating(u_.d);
    case JsonKind::String:
      return string(u_.s);
    case JsonKind::Array: {
      ArrayStorage copy;
      copy.reserve(u_.a.size());
      for (const JsonValue& e : u_.a) copy.push_back(e.deep_copy());
      return array(std::move(copy));
    }
    case JsonKind::Object: {
      ObjectStorage copy;
      copy.reserve(u_.o.size());
      for (const JsonMember& m : u_.o) copy.push_back(JsonMember{m.key, m.value.deep_copy()});
      return object_from_sorted(std::move(copy));
    }
  }
  return JsonValue();
}

}  // namespace larkspire
