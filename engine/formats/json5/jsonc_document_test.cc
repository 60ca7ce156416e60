/*
 * Checks the exact bytes JsoncDocument writes for fixed inputs, and the exact messages it fails
 * with. Most inputs go through edit, which parses the text, applies a wanted value given as JSON5,
 * takes the validated output and reads it back with the separate reader before the bytes are
 * compared. Tests that need a refusal, a key count or several edits in a row drive the document
 * directly. A wanted value is always the complete target, so a member left out of it is a request
 * to remove that member.
 */
#include "engine/formats/json5/jsonc_document.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/formats/json5/reader.h"
#include "testing/golden.h"

namespace vevodaz::formats::json5 {
namespace {

namespace bj = boost::json;

// The JSON5 reader keeps 1 and 1.0 apart as integer and double, which the table below relies on.
// Unreadable text records a failure and yields null, which apply refuses as a root.
bj::value want(std::string_view json5_text) {
  auto v = parse(json5_text);
  EXPECT_TRUE(v) << json5_text;
  return v ? *v : bj::value();
}

std::string read_testdata(const std::string& name) {
  // Binary mode keeps CR LF intact on platforms that translate line ends, as the tests compare
  // bytes. The path is relative to the working directory; a file that cannot be opened records a
  // failure and yields an empty text.
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses, applies, checks the written text and that it reads back to the wanted value.
std::string edit(const std::string& input, const bj::value& wanted) {
  auto doc = JsoncDocument::parse(input);
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // document that parsed.
  EXPECT_TRUE(doc) << doc.error().to_string();
  if (!doc) return {};
  auto changed = doc->apply(wanted);
  EXPECT_TRUE(changed) << changed.error().to_string();
  auto out = doc->validated_source();
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return {};
  auto reread = parse(*out);
  // The && keeps reread from being dereferenced when the output could not be parsed.
  EXPECT_TRUE(reread && *reread == wanted) << *out;
  return *out;
}

// input and output are compared byte for byte, while wanted is JSON5 text passed through want, so
// its own layout has no effect.
struct EditCase {
  const char* name;
  std::string input;
  const char* wanted;
  std::string output;
};

// Removal depends on what stands before the entry. In "last entry removed with trailing comma"
// only a line break and two spaces precede b, so they go with it. In "middle entry removed" the
// text before b holds the comment "// one", so all of it stays: its two spaces meet the one before
// "// two", giving three.
TEST(JsoncDocument, ChangesOnlyWhatDiffers) {
  // New nested values indent two spaces a level from the member's own indentation. With four-space
  // members, c sits at 6 and its elements at 8. In the one-line {a: 1} the member indentation is
  // taken as two, so x sits at 4, true at 6 and the closing brace at 2. An entry added to a
  // one-line container follows the comma with no space.
  const EditCase cases[] = {
      {"value change keeps comments on its line",
       "{\n  // lead\n  \"a\": 1, // after\n\n  \"b\": true,\n}\n", "{a: 2, b: true}",
       "{\n  // lead\n  \"a\": 2, // after\n\n  \"b\": true,\n}\n"},
      {"quote style of keys stays", "{'name': 'old', other: 1}", "{name: 'new', other: 1}",
       "{'name': \"new\", other: 1}"},
      {"integer to double", "{a: 1 /* n */}", "{a: 1.0}", "{a: 1.0 /* n */}"},
      {"new member in a four-space object", "{\n    \"a\": 1\n}", "{a: 1, b: 2}", "{\n    \"a\": 1,\n    \"b\": 2\n}"},
      {"new member in a one-line object", "{\"a\": 1}", "{a: 1, b: 'x'}", "{\"a\": 1,\"b\": \"x\"}"},
      {"new member in an empty object without white space", "{}", "{a: 1}", "{\"a\": 1}"},
      {"new member in an empty object on two lines", "{\n}", "{a: 1}", "{\n  \"a\": 1\n}"},
      {"new member after a trailing comma", "{\n  \"a\": 1,\n}", "{a: 1, b: 2}", "{\n  \"a\": 1,\n  \"b\": 2,\n}"},
      {"nested new object takes the member indent", "{\n    \"a\": 1\n}", "{a: 1, b: {c: [1, 2]}}",
       "{\n    \"a\": 1,\n    \"b\": {\n      \"c\": [\n        1,\n        2\n      ]\n    }\n}"},
      {"member added inside a nested tab-indented object", "{\n\t\"p\": {\n\t\t\"x\": 1\n\t}\n}",
       "{p: {x: 1, y: 2}}", "{\n\t\"p\": {\n\t\t\"x\": 1,\n\t\t\"y\": 2\n\t}\n}"},
      {"new keys are double-quoted JSON strings", "{a: 1}", "{a: 1, 'b-c \"q\"': 2}", "{a: 1,\"b-c \\\"q\\\"\": 2}"},
      {"last entry removed without trailing comma", "{\n  \"a\": 1,\n  \"b\": 2\n}", "{a: 1}",
       "{\n  \"a\": 1\n}"},
      {"last entry removed with trailing comma", "{\n  \"a\": 1,\n  \"b\": 2,\n}", "{a: 1}",
       "{\n  \"a\": 1,\n}"},
      {"middle entry removed keeps the comments between", "{\n  \"a\": 1, // one\n  \"b\": 2, // two\n  \"c\": 3\n}",
       "{a: 1, c: 3}", "{\n  \"a\": 1, // one\n   // two\n  \"c\": 3\n}"},
      {"first entry removed", "{\"a\": 1, \"b\": 2}", "{b: 2}", "{ \"b\": 2}"},
      {"only entry removed keeps inner lines and comments", "{\n  // keep me\n  \"a\": 1 // and me\n}", "{}",
       "{\n  // keep me\n   // and me\n}"},
      {"scalar becomes an object", "{a: 1}", "{a: {x: [true]}}", "{a: {\n    \"x\": [\n      true\n    ]\n  }}"},
      {"array shrinks from the end", "{\"a\": [1, 2, 3]}", "{a: [1, 2]}", "{\"a\": [1, 2]}"},
      {"array grows on one line", "{\"a\": [1]}", "{a: [1, 2]}", "{\"a\": [1,2]}"},
      {"array grows on its own lines", "{\n  \"a\": [\n    1\n  ]\n}", "{a: [1, {b: 2}]}",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ]\n}"},
      {"array element changed in place", "{a: [1, /* two */ 2, 3]}", "{a: [1, 'two', 3]}",
       "{a: [1, /* two */ \"two\", 3]}"},
      {"CR LF before every new line", "{\r\n  \"a\": {\r\n    \"x\": 1\r\n  }\r\n}\r\n", "{a: {x: 1}, b: {y: [1]}}",
       "{\r\n  \"a\": {\r\n    \"x\": 1\r\n  },\r\n  \"b\": {\r\n    \"y\": [\r\n      1\r\n    ]\r\n  }\r\n}\r\n"},
      {"key written with an escape is the same key", "{\"\\u0061\": 1}", "{a: 2}", "{\"\\u0061\": 2}"},
      {"block comment at the end of the file survives", "{\"a\": 1}/* end */", "{a: 2}", "{\"a\": 2}/* end */"},
      {"line comment ending in a multi-byte character survives", "{\"a\": 1} // \xE6\xB3\xA8", "{a: 2}",
       "{\"a\": 2} // \xE6\xB3\xA8"},
      {"non-ASCII values written as UTF-8", "{a: ''}", "{a: '\xE5\xAF\x86\xE9\x92\xA5\\n'}",
       "{a: \"\xE5\xAF\x86\xE9\x92\xA5\\n\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit(c.input, want(c.wanted)), c.output) << c.name;
  }
}

TEST(JsoncDocument, UnchangedValueReturnsTheSourceBytes) {
  // The third input starts with a UTF-8 byte order mark, which must come back with the other
  // bytes.
  const std::string inputs[] = {
      read_testdata("opencode.jsonc"),
      read_testdata("plugin.json5"),
      "\xEF\xBB\xBF{a:1,}",
      "{\"a\": {\"b\": 1}, \"c\": 2}",
  };
  for (const std::string& input : inputs) {
    auto doc = JsoncDocument::parse(input);
    ASSERT_TRUE(doc) << doc.error().to_string();
    // Same value, members in another order: nothing to change.
    bj::object reordered;
    const auto& root = doc->value().get_object();
    // Walks backwards to build the reverse member order. The decrement comes first because end()
    // cannot be dereferenced, and an empty object skips the loop.
    for (auto it = root.end(); it != root.begin();) {
      --it;
      reordered[it->key()] = it->value();
    }
    // Object equality in Boost.JSON ignores member order, so the reversed copy equals the parsed
    // value.
    auto changed = doc->apply(reordered);
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_FALSE(*changed);
    auto out = doc->validated_source();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, input);
  }
}

TEST(JsoncDocument, EditsARealFileInPlace) {
  struct Golden {
    const char* input;
    const char* golden;
    const char* wanted;
  };
  // Input names go through read_testdata, which adds the directory; golden paths are given with
  // it. Each wanted value lists everything the edited file is to hold, including the members that
  // do not change.
  const Golden goldens[] = {
      {"opencode.jsonc", "testdata/opencode.edited.jsonc",
       R"({
         "$schema": "https://opencode.ai/config.json",
         model: "vantrel/claude-sonnet",
         provider: {
           anthropic: {options: {timeout: 600000}},
           vantrel: {
             npm: "@ai-sdk/openai-compatible",
             name: "vantrel",
             options: {baseURL: "https://api.vantrel.example/v1", apiKey: "{env:VANTREL_API_KEY}"},
             models: {"claude-sonnet": {name: "Claude Sonnet"}},
           },
         },
         mcp: {},
         plugin: ["opencode-helper", "vantrel-plugin"],
       })"},
      {"plugin.json5", "testdata/plugin.edited.json5",
       R"({
         enabled: true,
         port: 8080,
         name: 'vantrel',
         retries: [1, 2],
         limits: {max: 10},
         endpoint: 'http://127.0.0.1:15721',
       })"},
  };
  // edit has already compared the output with the wanted value; the golden file additionally fixes
  // its layout and comments.
  for (const auto& g : goldens) {
    const std::string out = edit(read_testdata(g.input), want(g.wanted));
    EXPECT_GOLDEN_TEXT(out, g.golden);
    // The written file is itself a stable document: editing it to its own value changes nothing.
    auto again = JsoncDocument::parse(out);
    ASSERT_TRUE(again) << again.error().to_string();
    auto changed = again->apply(want(g.wanted));
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
  }
}

TEST(JsoncDocument, RepeatedRootKey) {
  // Both provider entries hold the same value, so the parsed value is the same whichever of them
  // the reader keeps.
  const std::string input = "{\n  \"provider\": {\"a\": 1},\n  \"x\": 0,\n  provider: {\"a\": 1}\n}";
  auto doc = JsoncDocument::parse(input);
  ASSERT_TRUE(doc);
  auto count = doc->root_key_count("provider");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);

  // Leaving the repeated key as it is works; changing it does not.
  EXPECT_EQ(edit(input, want("{provider: {a: 1}, x: 1}")),
            "{\n  \"provider\": {\"a\": 1},\n  \"x\": 1,\n  provider: {\"a\": 1}\n}");
  // This needs provider to change from 1 to 2 inside, and with two entries of that name the edit
  // is refused. The document was not touched by the edit call above, which parses its own copy.
  auto changed = doc->apply(want("{provider: {a: 2}, x: 0}"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "Cannot edit duplicate JSONC key: provider");
}

TEST(JsoncDocument, RootKeyCountDecodesEveryKeyForm) {
  // Five spellings decode to the name a: bare, single-quoted, double-quoted, and escaped both bare
  // and quoted. The key ab shows that a shared prefix does not count.
  auto doc = JsoncDocument::parse("{a: 1, 'a': 2, \"a\": 3, \\u0061: 4, \"\\u0061\": 5, ab: 6}");
  ASSERT_TRUE(doc);
  auto count = doc->root_key_count("a");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5u);
  // A name that does not occur is a count of 0, not an error.
  EXPECT_EQ(*doc->root_key_count("missing"), 0u);
}

TEST(JsoncDocument, RefusesWhatItCannotEdit) {
  struct Case {
    const char* name;
    std::string input;
    const char* message;
  };
  // Lines and columns count from 1. In {a: } the closing brace, where a value was expected, is
  // column 5. For the signed Infinity, column 13 is the minus sign, not the word after it.
  const Case cases[] = {
      {"root array", "[1]", "JSONC config root must be a JSON object"},
      {"root string", "'x'", "JSONC config root must be a JSON object"},
      {"not JSON5", "{a: }", "Failed to parse JSONC config: expected a value at line 1 column 5"},
      {"not UTF-8", "{a: '\xFF'}", "Failed to parse JSONC config: invalid UTF-8 at line 1 column 6"},
      // NaN never equals itself and Infinity cannot be written as JSON: no edit of such a file
      // could pass the final check, so the file is refused up front.
      {"NaN", "{\n  \"a\": NaN\n}",
       "Failed to parse JSONC config: NaN and Infinity are not supported at line 2 column 8"},
      {"signed Infinity in a nested array", "{a: {b: [1, -Infinity]}}",
       "Failed to parse JSONC config: NaN and Infinity are not supported at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto doc = JsoncDocument::parse(c.input);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().to_string(), c.message) << c.name;
  }
  // The words themselves are fine as keys and strings.
  EXPECT_TRUE(JsoncDocument::parse("{Infinity: 'NaN', NaN: 1}"));
}

// Refusals come at different stages: a wrong root and a NaN fail in apply, while excessive nesting
// passes apply and fails in validated_source, when the whole text is read back.
TEST(JsoncDocument, RefusesWantedValuesItCannotWrite) {
  auto doc = JsoncDocument::parse("{a: 1}");
  ASSERT_TRUE(doc);
  // The refused array root does not end the use of the document: the next apply runs on the same
  // one.
  auto array_root = doc->apply(bj::array{1});
  ASSERT_FALSE(array_root);
  EXPECT_EQ(array_root.error().to_string(), "JSONC config root must be a JSON object");

  auto nan = doc->apply(bj::object{{"a", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().to_string(),
            "Failed to serialize JSONC value: cannot write a non-finite number as JSON");

  // A new value nested too deep for any reader to read back is refused before it is written.
  bj::value deep = bj::array{};
  // Starting from one empty array, 40 wraps give 41 nested arrays.
  for (int i = 0; i < 40; ++i) deep = bj::array{deep};
  // 100 arrays inside the root object still parse, so the input itself is within the reader's
  // limit.
  const std::string nested = "{a:" + std::string(100, '[') + "1" + std::string(100, ']') + "}";
  auto deep_doc = JsoncDocument::parse(nested);
  ASSERT_TRUE(deep_doc) << deep_doc.error().to_string();
  bj::value wanted = deep_doc->value();
  bj::value* slot = &wanted.as_object()["a"];
  // a is the first array, so 99 steps reach the hundredth, whose only element is the 1. Putting
  // the 41 arrays there makes 141 inside the root object.
  for (int i = 0; i < 99; ++i) slot = &slot->as_array()[0];
  slot->as_array()[0] = deep;
  auto applied = deep_doc->apply(wanted);
  ASSERT_TRUE(applied) << applied.error().to_string();
  auto out = deep_doc->validated_source();
  ASSERT_FALSE(out);
  // Only the start is compared, which leaves the reported line and column out of the check.
  EXPECT_TRUE(out.error().to_string().starts_with(
      "Refusing to write invalid JSONC config after round-trip serialization: 配置错误: Failed to parse "
      "round-trip JSONC config: recursion limit exceeded at line "))
      << out.error().to_string();
}

// The first apply appends b after a. The second removes a but keeps the text before it, because
// that holds the comment "// models"; the two spaces after the comment's line break therefore
// remain as a line of their own above b.
TEST(JsoncDocument, AppliesStackOnTheEditedTree) {
  const std::string input = "{\n  // models\n  \"a\": 1,\n}\n";
  auto doc = JsoncDocument::parse(input);
  ASSERT_TRUE(doc);
  // ASSERT_TRUE on the result checks that apply succeeded, not that the tree changed; the latter
  // is the bool inside.
  ASSERT_TRUE(doc->apply(want("{a: 1, b: 2}")));
  ASSERT_TRUE(doc->apply(want("{b: 3}")));
  auto out = doc->validated_source();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "{\n  // models\n  \n  \"b\": 3,\n}\n");
  // Back to the parsed value: the source itself is written, whatever the tree went through.
  ASSERT_TRUE(doc->apply(want("{a: 1}")));
  EXPECT_EQ(*doc->validated_source(), input);
}

}  // namespace
}  // namespace vevodaz::formats::json5
