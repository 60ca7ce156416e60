#include "engine/proxy/codex_chat/moonshot_schema.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_chat_moonshot_schema {
namespace {

boost::json::value moonshot_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

std::string moonshot_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

TEST(WrapRefSiblings, SchemaTable) {
  struct Case {
    const char* label;
    const char* schema;
    std::size_t count;
    const char* expected;
  };
  const Case cases[] = {
      {"ref beside a description", R"({"$ref":"#/$defs/P","description":"d"})", 1,
       R"({"description":"d","allOf":[{"$ref":"#/$defs/P"}]})"},
      {"the last member moves into the ref's place", R"({"a":1,"$ref":"#/R","b":2,"c":3})", 1,
       R"({"a":1,"c":3,"b":2,"allOf":[{"$ref":"#/R"}]})"},
      {"appended to an existing allOf", R"({"allOf":[{"type":"object"}],"$ref":"#/R","title":"t"})", 1,
       R"({"allOf":[{"type":"object"},{"$ref":"#/R"}],"title":"t"})"},
      {"a non-array allOf replaced where it stands", R"({"$ref":"#/R","allOf":{"x":1},"title":"t"})", 1,
       R"({"title":"t","allOf":[{"$ref":"#/R"}]})"},
      {"a ref alone stays", R"({"$ref":"#/R"})", 0, R"({"$ref":"#/R"})"},
      {"a ref that is not a string stays", R"({"$ref":1,"description":"d"})", 0, R"({"$ref":1,"description":"d"})"},
      {"not an object", R"(["$ref"])", 0, R"(["$ref"])"},
      {"nested under properties, $defs, items (both forms) and anyOf",
       R"({"type":"object","properties":{"p":{"$ref":"#/A","default":1}},"$defs":{"A":{"$ref":"#/B","title":"a"}},)"
       R"("items":{"$ref":"#/C","x":1},"prefixItems":[{"$ref":"#/D","x":1}],"additionalItems":[{"$ref":"#/E","x":1}],)"
       R"("anyOf":[{"$ref":"#/F","x":1}]})",
       6,
       R"({"type":"object","properties":{"p":{"default":1,"allOf":[{"$ref":"#/A"}]}},"$defs":{"A":{"title":"a","allOf":[{"$ref":"#/B"}]}},)"
       R"("items":{"x":1,"allOf":[{"$ref":"#/C"}]},"prefixItems":[{"x":1,"allOf":[{"$ref":"#/D"}]}],)"
       R"("additionalItems":[{"x":1,"allOf":[{"$ref":"#/E"}]}],"anyOf":[{"x":1,"allOf":[{"$ref":"#/F"}]}]})"},
      {"data keywords are not visited", R"({"default":{"$ref":"#/A","x":1},"examples":[{"$ref":"#/A","x":1}]})", 0,
       R"({"default":{"$ref":"#/A","x":1},"examples":[{"$ref":"#/A","x":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    boost::json::value schema = moonshot_json(c.schema);
    EXPECT_EQ(wrap_ref_siblings(schema), c.count);
    EXPECT_EQ(moonshot_text(schema), c.expected);
  }
}

TEST(WrapRefSiblings, CountsChangedToolsOfAChatBody) {
  boost::json::value body = moonshot_json(R"({"model":"kimi","tools":[
      {"type":"function","function":{"name":"a","parameters":{"properties":{"x":{"$ref":"#/X","description":"x"},
                                                                             "y":{"$ref":"#/Y","title":"y"}}}}},
      {"type":"function","function":{"name":"b","parameters":{"properties":{"x":{"$ref":"#/X"}}}}},
      {"type":"function","function":{"name":"c"}},
      {"type":"function","parameters":{"$ref":"#/X","title":"not under function"}},
      {"type":"function","function":{"name":"d","parameters":{"$ref":"#/X","title":"t"}}},
      {"type":"function","function":{"name":"e","parameters":{"anyOf":[{"$ref":"#/X","title":"t"}]}}}]})");
  EXPECT_EQ(wrap_ref_siblings_in_chat_tools(body), 3u);
  EXPECT_EQ(moonshot_text(body.at("tools").at(0)),
            R"({"type":"function","function":{"name":"a","parameters":{"properties":{"x":{"description":"x","allOf":[{"$ref":"#/X"}]},)"
            R"("y":{"title":"y","allOf":[{"$ref":"#/Y"}]}}}}})");
  EXPECT_EQ(moonshot_text(body.at("tools").at(3)),
            R"({"type":"function","parameters":{"$ref":"#/X","title":"not under function"}})");

  for (const char* unchanged : {R"({"model":"m"})", R"({"tools":{}})", R"({"tools":[]})", R"("text")"}) {
    SCOPED_TRACE(unchanged);
    boost::json::value other = moonshot_json(unchanged);
    EXPECT_EQ(wrap_ref_siblings_in_chat_tools(other), 0u);
    EXPECT_EQ(moonshot_text(other), moonshot_text(moonshot_json(unchanged)));
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat_moonshot_schema
