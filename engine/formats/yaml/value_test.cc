/*
 * Tests equality, hashing, lookup and editing of values, then conversion to and from JSON. Most
 * inputs are YAML text turned into values by one helper, so these tests also depend on the reader.
 */
#include "engine/formats/yaml/value.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "engine/formats/yaml/json_convert.h"
#include "engine/formats/yaml/reader.h"

namespace vevodaz::formats::yaml {
namespace {

// A parse error is recorded as a test failure, and a null value is returned so that the calling
// test can go on.
Value read(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
  return v ? *v : Value();
}

TEST(Value, EqualityIgnoresMappingOrderButNotTagsOrNumberKinds) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The first case reorders keys at two depths while the sequence around the inner mapping keeps
  // its order. The case 18446744073709551615 covers an integer held as uint64.
  for (const Case& c : {Case{"{a: 1, b: [x, {c: 2, d: 3}]}", "{b: [x, {d: 3, c: 2}], a: 1}", true},
                        Case{"[1, 2]", "[2, 1]", false}, Case{"1", "1.0", false}, Case{"1", "\"1\"", false},
                        Case{"!t 1", "1", false}, Case{"!t 1", "!u 1", false}, Case{"!t 1", "!t 1", true},
                        Case{"0.0", "-0.0", true}, Case{"{a: 1}", "{a: 1, b: 2}", false},
                        Case{"18446744073709551615", "18446744073709551615", true}, Case{"-1", "-1.0", false}}) {
    EXPECT_EQ(read(c.a) == read(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Value, LargeMappingsCompareRegardlessOfOrderAndHashAlike) {
  std::string forward = "{";
  std::string backward = "{";
  // Together with "end" this makes 41 entries, enough to take the hash-index path that starts at
  // 16. The second text lists the same keys from k39 down to k0.
  for (int i = 0; i < 40; ++i) {
    forward += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
    backward += "k" + std::to_string(39 - i) + ": " + std::to_string(39 - i) + ", ";
  }
  forward += "end: 1}";
  backward += "end: 1}";
  Value a = read(forward);
  Value b = read(backward);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash_value(a), hash_value(b));
  // Changes k7 from 7 to 8 and leaves the keys alone, so the inequality has to come from comparing
  // values.
  b.as_mapping()->set("k7", Value(8));
  EXPECT_FALSE(a == b);
}

TEST(Value, LookupsLookThroughTags) {
  // Tags sit on the outer mapping, on the key id and on the value of config, so each place a
  // lookup must see through is covered.
  Value doc = read("!outer {!k id: llm-pi-ai, config: !c {providers: {}}}");
  ASSERT_NE(doc.get("id"), nullptr);
  EXPECT_TRUE(doc.get("id")->is_string("llm-pi-ai"));
  ASSERT_NE(doc.get("config"), nullptr);
  EXPECT_NE(doc.get("config")->get("providers"), nullptr);
  EXPECT_TRUE(doc.get("config")->untagged().is_mapping());
}

TEST(Value, SetKeepsPlaceAndSwapRemoveMovesTheLastEntry) {
  Value doc = read("{a: 1, b: 2, c: 3, d: 4}");
  Mapping& m = *doc.as_mapping();
  m.set("b", Value("two"));
  m.set("e", Value(5));
  // Equality ignores order, so this checks only the contents; the key list below checks the
  // places.
  EXPECT_EQ(doc, read("{a: 1, b: two, c: 3, d: 4, e: 5}"));
  ASSERT_TRUE(m.swap_remove("b"));
  EXPECT_FALSE(m.swap_remove("b"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(*k.as_string());
  // "e" was last and fills the slot of "b", which shows that setting "b" had left it second.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "e", "c", "d"}));
}

TEST(Value, IntegerAccessorsRespectRange) {
  EXPECT_EQ(read("-3").as_i64(), -3);
  EXPECT_FALSE(read("-3").as_u64().has_value());
  EXPECT_EQ(read("18446744073709551615").as_u64(), 18446744073709551615ULL);
  EXPECT_FALSE(read("18446744073709551615").as_i64().has_value());
  EXPECT_FALSE(read("1.0").as_u64().has_value());
  // An unsigned 5 fits int64 and is held that way, so it equals the signed one.
  EXPECT_EQ(Value(5u), Value(5));
}

// ---- JSON conversion ----

TEST(JsonConvert, ConvertsBothWaysKeepingOrderAndNumberKinds) {
  // Covers an integer key, which becomes the text "3", and a tagged value, which becomes an object
  // with the tag as its single key.
  Value doc = read("b: 1\na: [1.0, \"x\", null, true, {c: -2}]\n3: three\nyes: !t v\n");
  auto json = to_json(doc);
  ASSERT_TRUE(json.has_value()) << json.error().to_string();
  EXPECT_EQ(*json, boost::json::parse(R"({"b":1,"a":[1.0,"x",null,true,{"c":-2}],"3":"three","yes":{"!t":"v"}})"));
  EXPECT_TRUE((*json).at("a").at(0).is_double());
  EXPECT_TRUE((*json).at("b").is_int64());
  // Boost.JSON compares objects regardless of member order, so the order is checked separately.
  std::vector<std::string> keys;
  for (const auto& kv : json->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "3", "yes"}));

  Value back = from_json(boost::json::parse(R"({"z": 1, "a": [2.0, {"k": null}], "u": 18446744073709551615})"));
  EXPECT_EQ(back, read("{z: 1, a: [2.0, {k: null}], u: 18446744073709551615}"));
  // Mapping equality ignores order too, so the first entry is looked at directly.
  EXPECT_TRUE(back.as_mapping()->entries()[0].first.is_string("z"));
}

TEST(JsonConvert, RefusesWhatJsonCannotHold) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // The keys 1 and "1" are distinct in YAML, being an integer and a string, but both would become
  // the JSON key "1".
  for (const Case& c : {Case{"? [a]\n: 1\n", "a mapping key of kind sequence has no JSON form"},
                        Case{"~: 1\n", "a mapping key of kind null has no JSON form"},
                        Case{"1.5: x\n", "a mapping key of kind float has no JSON form"},
                        Case{"? !t k\n: x\n", "a mapping key of kind tagged has no JSON form"},
                        Case{"1: a\n\"1\": b\n", "two mapping keys have the same JSON form \"1\""},
                        Case{"a: [.inf]\n", "a non-finite float has no JSON form"}}) {
    auto json = to_json(read(c.yaml));
    // Stops the test if the conversion succeeds, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(json.has_value()) << c.yaml;
    EXPECT_EQ(json.error().message, c.message) << c.yaml;
  }
}

}  // namespace
}  // namespace vevodaz::formats::yaml
