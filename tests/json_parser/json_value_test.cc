#include "json_parser/json_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>

#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"

namespace larkspire {
namespace {

JsonValue parsed(const std::string& text) {
  JsonParseResult result = json_parser::parse(text);
  EXPECT_TRUE(result.is_ok()) << text;
  return std::move(result).value();
}

TEST(JsonValue, AccessorsAnswerOnlyForTheirKind) {
  const JsonValue doc = parsed(R"([null, true, -7, 2.5, "s", [1], {"k": 1}])");
  const auto e = doc.elements();
  ASSERT_EQ(e.size(), 7u);
  EXPECT_TRUE(e[0].is_null());
  EXPECT_EQ(e[1].as_bool(), true);
  EXPECT_EQ(e[2].as_integer(), -7);
  EXPECT_EQ(e[2].as_number(), -7.0);
  EXPECT_EQ(e[3].as_number(), 2.5);
  EXPECT_EQ(e[3].as_integer(), std::nullopt);  // a Float is not an Integer
  EXPECT_EQ(e[4].as_string(), "s");
  EXPECT_EQ(e[5].elements().size(), 1u);
  EXPECT_TRUE(e[6].contains("k"));

  for (const JsonValue& v : e) {
    EXPECT_EQ(v.as_bool().has_value(), v.is_bool());
    EXPECT_EQ(v.as_string().has_value(), v.is_string());
    EXPECT_EQ(v.as_number().has_value(), v.is_number());
    if (!v.is_array()) {
      EXPECT_TRUE(v.elements().empty());
    }
    if (!v.is_object()) {
      EXPECT_TRUE(v.members().empty());
      EXPECT_EQ(v.get("k"), nullptr);
      EXPECT_FALSE(v.contains("k"));
    }
  }
}

TEST(JsonValue, GetMatchesKeysByteForByte) {
  const JsonValue doc = parsed(R"({"a": 1, "A": 2, "a\u0000": 3, "": 4})");
  EXPECT_EQ(doc.get("a")->as_integer(), 1);
  EXPECT_EQ(doc.get("A")->as_integer(), 2);
  EXPECT_EQ(doc.get(std::string_view("a\0", 2))->as_integer(), 3);
  EXPECT_EQ(doc.get("")->as_integer(), 4);
  EXPECT_EQ(doc.get("b"), nullptr);
  EXPECT_EQ(doc.get("a "), nullptr);
}

TEST(JsonValue, InsertReplacesOrAddsInKeyOrder) {
  JsonValue doc = parsed(R"({"m": 1, "c": [1, 2]})");
  EXPECT_TRUE(doc.insert("c", JsonValue::string("new")));
  EXPECT_TRUE(doc.insert("a", JsonValue::integer(0)));
  EXPECT_TRUE(doc.insert("z", JsonValue::null()));
  EXPECT_EQ(to_json_text(doc), R"({"a": 0, "c": "new", "m": 1, "z": null})");

  JsonValue not_object = JsonValue::array();
  EXPECT_FALSE(not_object.insert("a", JsonValue::integer(1)));
  EXPECT_EQ(to_json_text(not_object), "[]");
}

TEST(JsonValue, EditingThroughGetAndElements) {
  JsonValue doc = parsed(R"({"messages": [{"role": "user", "content": "hi"}]})");
  JsonValue* messages = doc.get("messages");
  ASSERT_NE(messages, nullptr);
  *messages->elements()[0].get("content") = JsonValue::string("changed");
  EXPECT_TRUE(messages->push_back(JsonValue::boolean(false)));
  EXPECT_FALSE(doc.get("messages")->elements()[0].push_back(JsonValue()));
  EXPECT_EQ(to_json_text(doc), R"({"messages": [{"content": "changed", "role": "user"}, false]})");
}

// Parsed containers hold exactly their children; built ones grow in powers
// of two. Appending must carry every earlier child across each regrowth.
TEST(JsonValue, ArraysGrowFromEveryStartingSize) {
  const struct {
    const char* start;  // what is parsed before appending
    int first;          // the first number it does not hold
  } rows[] = {
      {"[]", 0},            // empty: no block at all
      {"[0]", 1},           // one held exactly
      {"[0, 1, 2]", 3},     // full at 3, not at a power of two
      {"[0, 1, 2, 3]", 4},  // full at a power of two
      {"[0, 1, 2, 3, 4, 5, 6, 7, 8]", 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.start);
    for (const bool copied : {false, true}) {
      // A deep copy is built, not parsed: its block is exact as well.
      JsonValue doc = copied ? parsed(row.start).deep_copy() : parsed(row.start);
      std::string expected = row.start;
      expected.pop_back();
      for (int i = row.first; i < 40; ++i) {
        ASSERT_TRUE(doc.push_back(JsonValue::integer(i)));
        expected += (i == 0 ? "" : ", ") + std::to_string(i);
        ASSERT_EQ(to_json_text(doc), expected + "]");
      }
      EXPECT_EQ(doc.size(), 40u);
    }
  }
  JsonValue built = JsonValue::array();
  for (int i = 0; i < 17; ++i) built.push_back(JsonValue::string(std::string(i, 'x')));
  EXPECT_EQ(built.elements()[16].as_string(), std::string(16, 'x'));
}

TEST(JsonValue, ObjectsGrowByInsertingAnywhere) {
  // Keys are inserted before, between and after the parsed ones, so members
  // shift at every position while the block regrows underneath them.
  for (const char* start : {R"({})", R"({"m": 0})", R"({"d": 0, "m": 0, "w": 0})"}) {
    SCOPED_TRACE(start);
    JsonValue doc = parsed(start);
    std::set<std::string> keys;
    for (const JsonMember& m : doc.members()) keys.insert(m.key);
    const std::string order = "zaqmbyc0w~nd";  // 'm', 'd', 'w' repeat parsed keys
    for (const char k : order) {
      const std::string key(1, k);
      ASSERT_TRUE(doc.insert(key, JsonValue::string("value of " + key)));
      keys.insert(key);
      ASSERT_EQ(doc.size(), keys.size());
      std::string expected = "{";
      for (const std::string& held : keys) {
        if (expected.size() > 1) expected += ", ";
        expected += "\"" + held + "\": " + to_json_text(*doc.get(held));
      }
      ASSERT_EQ(to_json_text(doc), expected + "}");
    }
    for (const char k : order)
      EXPECT_EQ(doc.get(std::string(1, k))->as_string(), "value of " + std::string(1, k));
  }
}

// An empty container has no block. Made in storage full of stale bytes, it
// must not take any of them for one: growing it and destroying it free only
// what it allocated itself.
TEST(JsonValue, EmptyContainersMadeOverStaleBytes) {
  const std::function<JsonValue()> makers[] = {
      [] { return JsonValue::array(); },
      [] { return JsonValue::object(); },
      [] { return JsonValue::array(JsonValue::ArrayStorage()); },
      [] { return JsonValue::object_from_sorted(JsonValue::ObjectStorage()); },
  };
  for (const auto& make : makers) {
    alignas(JsonValue) unsigned char storage[sizeof(JsonValue)];
    std::memset(storage, 0xA5, sizeof storage);
    JsonValue* v = new (storage) JsonValue(make());
    EXPECT_EQ(v->size(), 0u);
    EXPECT_TRUE(v->elements().empty());
    EXPECT_TRUE(v->members().empty());
    if (v->is_array()) {
      EXPECT_TRUE(v->push_back(JsonValue::integer(1)));
      EXPECT_EQ(to_json_text(*v), "[1]");
    } else {
      EXPECT_TRUE(v->insert("k", JsonValue::integer(1)));
      EXPECT_EQ(to_json_text(*v), R"({"k": 1})");
    }
    v->~JsonValue();
  }
}

TEST(JsonValue, AssigningAChildToItsParent) {
  // The child lives inside the value being overwritten.
  JsonValue doc = parsed(R"({"inner": {"deeper": [1, "two"]}})");
  doc = std::move(*doc.get("inner"));
  EXPECT_EQ(to_json_text(doc), R"({"deeper": [1, "two"]})");
  doc = std::move(doc.get("deeper")->elements()[1]);
  EXPECT_EQ(doc.as_string(), "two");
}

TEST(JsonValue, DeepCopyIsIndependent) {
  JsonValue original = parsed(R"({"list": [{"s": "text"}, 1.5], "b": true})");
  JsonValue copy = original.deep_copy();
  EXPECT_EQ(to_json_text(copy), to_json_text(original));

  *copy.get("list")->elements()[0].get("s") = JsonValue::string("edited");
  copy.insert("b", JsonValue::boolean(false));
  copy.get("list")->push_back(JsonValue::null());
  EXPECT_EQ(to_json_text(original), R"({"b": true, "list": [{"s": "text"}, 1.5]})");
  EXPECT_EQ(to_json_text(copy), R"({"b": false, "list": [{"s": "edited"}, 1.5, null]})");
}

TEST(JsonValue, MovedFromValueIsNull) {
  JsonValue a = JsonValue::string("payload");
  JsonValue b = std::move(a);
  EXPECT_TRUE(a.is_null());  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(b.as_string(), "payload");
}

}  // namespace
}  // namespace larkspire
