/*
 * Checks which of the two parameter forms a tool schema gets and what its declaration looks like,
 * down to member order, by comparing compact JSON text. Schemas are parsed from literals, passed
 * through the builder and written back out, so one string covers normalising, filled-in members
 * and the chosen key together. The last test calls the restricted conversion and the fit check
 * directly, for inputs where they drop or refuse something.
 */
#include "engine/proxy/claude_gemini/schema.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::gemini_schema {
namespace {

namespace json = boost::json;

// On a bad literal the test is marked failed and JSON null is returned, so a typo in a row shows
// up with its text as well as in the comparison after it.
json::value schema_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

std::string declaration_text(const char* schema, std::optional<std::string_view> description = std::nullopt) {
  // A null pointer becomes an empty object, which the builder fills in with "type" and
  // "properties". The text "null" is a different case: it parses to JSON null and ends up as
  // "parameters":null.
  json::value input = schema == nullptr ? json::value(json::object()) : schema_json(schema);
  return formats::json::write_compact(build_gemini_function_declaration("t", description, std::move(input))).value();
}

// Both forms: the restricted one whenever nothing would be lost, the full one otherwise, each
// compared as the exact declaration text.
TEST(GeminiFunctionDeclaration, ChoosesTheFormThatKeepsTheWholeSchema) {
  struct Case {
    const char* name;
    const char* schema;  // null: the tool has no input_schema
    const char* expected;
  };
  // Some expected texts depend on how members are added and removed. Taking out a leading
  // "$schema" moves the last member, "additionalProperties", to the front. A missing "type" is
  // added at the end, so it follows "properties" or "anyOf", and the "anyOf" row then gains an
  // empty "properties" too because its new type is "object". The "$schema" inside "$defs" stays
  // because normalising doesn't enter that key, whereas the "$id" inside "oneOf" goes.
  const Case cases[] = {
      {"no schema", nullptr,
       R"({"name":"t","description":"","parameters":{"type":"object","properties":{}}})"},
      {"plain object schema", R"({"type":"object","properties":{"path":{"type":"string","description":"file"}},"required":["path"]})",
       R"({"name":"t","description":"","parameters":{"type":"object","properties":{"path":{"type":"string","description":"file"}},"required":["path"]}})"},
      {"$schema removed, additionalProperties kept",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"path":{"type":"string"}},"additionalProperties":false})",
       R"({"name":"t","description":"","parametersJsonSchema":{"additionalProperties":false,"type":"object","properties":{"path":{"type":"string"}}}})"},
      {"type array at the top", R"({"type":["string","null"]})",
       R"({"name":"t","description":"","parametersJsonSchema":{"type":["string","null"]}})"},
      {"type array under properties", R"({"type":"object","properties":{"a":{"type":["string","null"]}}})",
       R"({"name":"t","description":"","parametersJsonSchema":{"type":"object","properties":{"a":{"type":["string","null"]}}}})"},
      {"type array under items", R"({"type":"array","items":{"type":["string","null"]}})",
       R"({"name":"t","description":"","parametersJsonSchema":{"type":"array","items":{"type":["string","null"]}}})"},
      {"type array inside anyOf", R"({"anyOf":[{"type":"string"},{"type":["integer","null"]}]})",
       R"({"name":"t","description":"","parametersJsonSchema":{"anyOf":[{"type":"string"},{"type":["integer","null"]}],"type":"object","properties":{}}})"},
      {"nullable stays restricted", R"({"type":"string","nullable":true})",
       R"({"name":"t","description":"","parameters":{"type":"string","nullable":true}})"},
      {"$ref and $defs kept, nested $schema inside $defs kept",
       R"({"type":"object","properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"$schema":"x","type":"string"}}})",
       R"({"name":"t","description":"","parametersJsonSchema":{"type":"object","properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"$schema":"x","type":"string"}}}})"},
      {"oneOf", R"({"type":"object","properties":{"a":{"oneOf":[{"$id":"x","type":"string"},{"type":"integer"}]}}})",
       R"({"name":"t","description":"","parametersJsonSchema":{"type":"object","properties":{"a":{"oneOf":[{"type":"string"},{"type":"integer"}]}}}})"},
      {"const", R"({"type":"object","properties":{"a":{"const":"x"}}})",
       R"({"name":"t","description":"","parametersJsonSchema":{"type":"object","properties":{"a":{"const":"x"}}}})"},
      {"tuple items", R"({"type":"array","items":[{"type":"string"}]})",
       R"({"name":"t","description":"","parametersJsonSchema":{"type":"array","items":[{"type":"string"}]}})"},
      {"array schema gets no properties", R"({"type":"array","items":{"type":"string"}})",
       R"({"name":"t","description":"","parameters":{"type":"array","items":{"type":"string"}}})"},
      {"null schema", "null", R"({"name":"t","description":"","parameters":null})"},
      {"untyped object gets object type", R"({"properties":{"a":{"type":"string"}}})",
       R"({"name":"t","description":"","parameters":{"properties":{"a":{"type":"string"}},"type":"object"}})"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declaration_text(c.schema), c.expected);
  }
  // The rows above leave the description out and get ""; this one gives it. The empty "properties"
  // is already there, so nothing is added to the schema.
  EXPECT_EQ(declaration_text(R"({"type":"object","properties":{}})", "Reads a file"),
            R"({"name":"t","description":"Reads a file","parameters":{"type":"object","properties":{}}})");
}

TEST(GeminiFunctionDeclaration, RestrictedCopyDropsWhatTheDialectCannotSay) {
  // "x-extra" isn't a listed key, "items" is dropped for being an array and "anyOf" for being an
  // object. Inside "a" the conversion goes one level down and removes "const", while "enum" is
  // kept without a look at its value.
  EXPECT_EQ(formats::json::write_compact(to_gemini_schema(schema_json(
                R"({"type":"object","x-extra":1,"items":[1],"anyOf":{},"properties":{"a":{"const":1,"type":"string"}},"enum":[1]})")))
                .value(),
            R"({"type":"object","properties":{"a":{"type":"string"}},"enum":[1]})");
  EXPECT_FALSE(requires_parameters_json_schema(json::object()));
  // The first element fits, but "not" in the second is outside the dialect, and one such element
  // decides for the whole array.
  EXPECT_TRUE(requires_parameters_json_schema(schema_json(R"([{"type":"string"},{"not":{}}])")));
  // "properties" is a listed key, yet its value has to be an object, so even an empty array calls
  // for the full form.
  EXPECT_TRUE(requires_parameters_json_schema(schema_json(R"({"properties":[]})")));
  // A bare number has no keys to object to, so it counts as fitting, just as the JSON null in the
  // table does.
  EXPECT_FALSE(requires_parameters_json_schema(schema_json("7")));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::gemini_schema
