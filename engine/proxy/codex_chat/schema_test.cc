/*
 * Checks the schema repairs by comparing compact JSON text, so member order counts as well as
 * content. A table of inputs and expected outputs runs through one helper, which sends each input
 * that is present through the copying, the taking-over and the caller's-resource forms of
 * `normalize_function_parameters` and requires the same text from them.
 */
#include "engine/proxy/codex_chat/schema.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

// Gives the normalized schema as compact text. An empty optional stands for a declaration with no
// parameters at all, which differs from the text "null": the first passes a null pointer, the
// second a pointer to a JSON null.
std::string normalized_parameters_text(std::optional<std::string_view> parameters) {
  // With no value to copy or take over, the comparisons between the forms below do not apply, so
  // this case returns early.
  if (!parameters) return formats::json::write_compact(boost::json::value(normalize_function_parameters(nullptr))).value();
  auto parsed = formats::json::parse(*parameters);
  // A non-fatal check: a mistyped table row is reported with its text, and the helper goes on with
  // a JSON null in place of the input.
  EXPECT_TRUE(parsed.has_value()) << *parameters;
  const boost::json::value given = parsed ? *parsed : boost::json::value();
  // `given` is const and is used again for the other forms, so each of them starts from the same
  // unrepaired input.
  const std::string copied = formats::json::write_compact(boost::json::value(normalize_function_parameters(&given))).value();
  // Taking the schema over gives the same result as copying it.
  const std::string taken =
      formats::json::write_compact(boost::json::value(normalize_function_parameters(boost::json::value(given)))).value();
  EXPECT_EQ(copied, taken);
  // Copying onto a resource of the caller's gives the same schema, on that resource.
  const boost::json::storage_ptr storage = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  // `placed` is declared after `storage`, and a Boost.JSON container also shares ownership of a
  // counted resource, so the memory outlives the object built on it.
  const boost::json::object placed = normalize_function_parameters(&given, storage);
  // Compares the addresses of the resources, since equal text alone would not show that the result
  // was built on the caller's resource instead of the default one.
  EXPECT_EQ(placed.storage().get(), storage.get());
  EXPECT_EQ(formats::json::write_compact(boost::json::value(placed)).value(), copied);
  return copied;
}

// Covers the root replacements, the "required" repairs at each depth, and the values that must
// come through untouched. Rows that expect their input back are as important as the repairs: they
// catch a walk that goes too far.
TEST(NormalizeFunctionParameters, RootAndRequiredRepairsOnly) {
  // `label` names the row in failure output. `parameters` is JSON text to parse, or nullopt for
  // the absent case, and `expected` is the exact compact output.
  struct Case {
    const char* label;
    std::optional<std::string_view> parameters;
    const char* expected;
  };
  // Position tells the two kinds of root repair apart. In {"items":...,"type":"array","x":1} the
  // type is replaced between its neighbours, while {"properties":...} without a type gets it as
  // the last member. Likewise, {"required":"a","type":"object"} keeps "required" first, but a
  // closed object lacking the list gains it at the end. In the row with several levels, the
  // "required":[] of "A" therefore comes after its "anyOf", whose own contents have been repaired
  // by then.
  const Case cases[] = {
      {"absent", std::nullopt, R"({"type":"object","properties":{}})"},
      {"null", "null", R"({"type":"object","properties":{}})"},
      {"JSON text in a string is not read", R"("{\"type\":\"object\",\"properties\":{\"a\":{}}}")",
       R"({"type":"object","properties":{}})"},
      {"array", R"([{"type":"object"}])", R"({"type":"object","properties":{}})"},
      {"number", "3", R"({"type":"object","properties":{}})"},
      {"missing root type appended", R"({"properties":{"a":{"type":"string"}}})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"other root type replaced where it stands", R"({"items":{"type":"string"},"type":"array","x":1})",
       R"({"items":{"type":"string"},"type":"object","x":1})"},
      {"type list replaced even with object in it", R"({"type":["object","null"]})", R"({"type":"object"})"},
      {"closed root gains required last", R"({"type":"object","additionalProperties":false,"properties":{}})",
       R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})"},
      {"non-array required emptied in place", R"({"required":"a","type":"object"})", R"({"required":[],"type":"object"})"},
      {"object required emptied", R"({"type":"object","required":{"a":1},"additionalProperties":false})",
       R"({"type":"object","required":[],"additionalProperties":false})"},
      {"array required kept beside a closed object", R"({"type":"object","required":["a"],"additionalProperties":false})",
       R"({"type":"object","required":["a"],"additionalProperties":false})"},
      {"open or schema additionalProperties adds nothing",
       R"({"type":"object","properties":{"a":{"additionalProperties":true},"b":{"additionalProperties":{"type":"string"}}}})",
       R"({"type":"object","properties":{"a":{"additionalProperties":true},"b":{"additionalProperties":{"type":"string"}}}})"},
      {"nested closed object repaired, nested type untouched",
       R"({"type":"object","properties":{"a":{"type":"string","required":1},"b":{"type":"array","additionalProperties":false}}})",
       R"({"type":"object","properties":{"a":{"type":"string","required":[]},"b":{"type":"array","additionalProperties":false,"required":[]}}})"},
      {"tuple items each repaired; nested arrays walked",
       R"({"type":"object","items":[{"additionalProperties":false},[{"required":"x"}],true]})",
       R"({"type":"object","items":[{"additionalProperties":false,"required":[]},[{"required":[]}],true]})"},
      {"non-array list keywords and non-object maps left alone",
       R"({"type":"object","allOf":{"required":"x"},"properties":[{"required":"x"}],"anyOf":[{"required":"y"}]})",
       R"({"type":"object","allOf":{"required":"x"},"properties":[{"required":"x"}],"anyOf":[{"required":[]}]})"},
      {"a map's own members are not keywords",
       R"({"type":"object","properties":{"required":{"type":"string"},"additionalProperties":false}})",
       R"({"type":"object","properties":{"required":{"type":"string"},"additionalProperties":false}})"},
      {"$defs, anyOf, items, properties: every level on the way",
       R"({"type":"object","$defs":{"A":{"additionalProperties":false,"anyOf":[{"items":{"required":"r",)"
       R"("properties":{"p":{"additionalProperties":false}}}}]}}})",
       R"({"type":"object","$defs":{"A":{"additionalProperties":false,"anyOf":[{"items":{"required":[],)"
       R"("properties":{"p":{"additionalProperties":false,"required":[]}}}}],"required":[]}}})"},
      {"every subschema keyword",
       R"({"type":"object","patternProperties":{"^x":{"required":0}},"definitions":{"D":{"required":0}},)"
       R"("dependentSchemas":{"a":{"required":0}},"dependencies":{"b":{"required":0},"c":["d"]},)"
       R"("additionalItems":{"required":0},"contains":{"required":0},"propertyNames":{"required":0},)"
       R"("unevaluatedItems":{"required":0},"unevaluatedProperties":{"required":0},"contentSchema":{"required":0},)"
       R"("not":{"required":0},"if":{"required":0},"then":{"required":0},"else":{"required":0},)"
       R"("prefixItems":[{"required":0}],"oneOf":[{"required":0}],"allOf":[{"required":0}]})",
       R"({"type":"object","patternProperties":{"^x":{"required":[]}},"definitions":{"D":{"required":[]}},)"
       R"("dependentSchemas":{"a":{"required":[]}},"dependencies":{"b":{"required":[]},"c":["d"]},)"
       R"("additionalItems":{"required":[]},"contains":{"required":[]},"propertyNames":{"required":[]},)"
       R"("unevaluatedItems":{"required":[]},"unevaluatedProperties":{"required":[]},"contentSchema":{"required":[]},)"
       R"("not":{"required":[]},"if":{"required":[]},"then":{"required":[]},"else":{"required":[]},)"
       R"("prefixItems":[{"required":[]}],"oneOf":[{"required":[]}],"allOf":[{"required":[]}]})"},
      {"data keywords are never repaired",
       R"({"type":"object","default":{"additionalProperties":false},"const":{"required":1},)"
       R"("examples":[{"additionalProperties":false}],"x-meta":{"required":"a"}})",
       R"({"type":"object","default":{"additionalProperties":false},"const":{"required":1},)"
       R"("examples":[{"additionalProperties":false}],"x-meta":{"required":"a"}})"},
  };
  // A keyword newly added to `keyword_holds` needs an entry in the row that lists the subschema
  // keywords; with a "required" of 0 inside, it shows [] once the walk reaches it.
  for (const Case& c : cases) {
    // The helper's own checks fail on lines shared by all rows, so the trace is what tells which
    // row was running.
    SCOPED_TRACE(c.label);
    // EXPECT lets the remaining rows run after a mismatch, so one run reports every row that
    // differs.
    EXPECT_EQ(normalized_parameters_text(c.parameters), c.expected);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
