#include "engine/proxy/codex_native/namespace_tools.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/tool_names.h"

namespace vevodaz::proxy::providers::transform_codex_responses_namespace {
namespace {

namespace json = boost::json;

json::value js(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

TEST(FlattenRequestNamespaces, RewritesToolsCallsAndChoices) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;  // null: unchanged and false
  };
  const Case cases[] = {
      {"no namespace tools", R"({"tools":[{"type":"function","name":"a"}],"input":[]})", nullptr},
      {"no tools", R"({"input":[]})", nullptr},
      {"children in place, other children dropped",
       R"({"tools":[{"type":"function","name":"x"},{"type":"namespace","name":" mcp ","tools":[{"type":"function","name":"search","parameters":{}},{"type":"custom","name":"raw"},{"type":"function","name":"fetch"}]},{"type":"custom","name":"y"}]})",
       R"({"tools":[{"type":"function","name":"x"},{"type":"function","name":"mcp__search","parameters":{}},{"type":"function","name":"mcp__fetch"},{"type":"custom","name":"y"}]})"},
      {"children key, duplicate pair listed once",
       R"({"tools":[{"type":"namespace","name":"m","children":[{"type":"function","name":"a"}]},{"type":"namespace","name":"m","tools":[{"type":"function","name":"a"}]}]})",
       R"({"tools":[{"type":"function","name":"m__a"}]})"},
      // "namespace" leaves the way every removal does: the last member moves into its place.
      {"calls in input at any depth; undeclared namespace kept",
       R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}],"input":[{"type":"function_call","namespace":"mcp","name":"search","call_id":"c"},{"content":[{"type":"function_call","namespace":"gh","name":"search"}]}]})",
       R"({"tools":[{"type":"function","name":"mcp__search"}],"input":[{"type":"function_call","call_id":"c","name":"mcp__search"},{"content":[{"type":"function_call","namespace":"gh","name":"search"}]}]})"},
      {"namespace tool choice becomes auto",
       R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}],"tool_choice":{"type":"namespace","name":"mcp"}})",
       R"({"tools":[{"type":"function","name":"mcp__search"}],"tool_choice":"auto"})"},
      {"function tool choice flattened",
       R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}],"tool_choice":{"type":"function","namespace":"mcp","name":"search"}})",
       R"({"tools":[{"type":"function","name":"mcp__search"}],"tool_choice":{"type":"function","name":"mcp__search"}})"},
      {"blank namespace: children under \"__\", no collision check",
       R"({"tools":[{"type":"function","name":"__a"},{"type":"namespace","name":" ","tools":[{"type":"function","name":"a"}]}]})",
       R"({"tools":[{"type":"function","name":"__a"},{"type":"function","name":"__a"}]})"},
  };
  for (const Case& c : cases) {
    json::value body = js(c.body);
    auto changed = flatten_request_namespaces(body);
    ASSERT_TRUE(changed.has_value()) << c.name << ": " << changed.error().text();
    EXPECT_EQ(*changed, c.expected != nullptr) << c.name;
    EXPECT_EQ(compact(body), compact(js(c.expected ? c.expected : c.body))) << c.name;
  }
}

TEST(FlattenRequestNamespaces, CollisionsRefuseAndLeaveTheBodyAsItWas) {
  struct Case {
    const char* body;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"tools":[{"type":"function","name":"mcp__search"},{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}]})",
       R"(namespace tool "mcp"/"search" flattens to "mcp__search" which collides with a top-level tool of the same name; rename one of them)"},
      {R"({"tools":[{"type":"namespace","name":"a__b","tools":[{"type":"function","name":"c"}]},{"type":"namespace","name":"a","tools":[{"type":"function","name":"b__c"}]}]})",
       R"(namespace tools "a__b"/"c" and "a"/"b__c" both flatten to "a__b__c"; rename one of them)"},
  };
  for (const Case& c : cases) {
    json::value body = js(c.body);
    auto changed = flatten_request_namespaces(body);
    ASSERT_FALSE(changed.has_value()) << c.body;
    EXPECT_EQ(changed.error().kind(), ProxyError::Kind::TransformError);
    EXPECT_EQ(changed.error().text(), c.refusal);
    EXPECT_EQ(compact(body), compact(js(c.body)));
  }
}

TEST(FlattenRequestNamespaces, ALongNameIsShortenedAlikeInToolsCallsAndTheRestoreMap) {
  const std::string ns(40, 'n');
  const std::string child(40, 'c');
  const std::string text = R"({"tools":[{"type":"namespace","name":")" + ns + R"(","tools":[{"type":"function","name":")" +
                           child + R"("}]}],"input":[{"type":"function_call","namespace":")" + ns + R"(","name":")" +
                           child + R"("}]})";
  json::value body = js(text);
  const NamespaceRestoreMap map = namespace_restore_map(body);
  ASSERT_TRUE(flatten_request_namespaces(body).value());
  const std::string flat(body.at("tools").at(0).at("name").as_string());
  EXPECT_LE(flat.size(), 64u);
  EXPECT_EQ(flat, transform_codex_chat::flatten_namespace_tool_name(ns, child));
  EXPECT_EQ(body.at("input").at(0).at("name").as_string(), flat);
  ASSERT_EQ(map.count(flat), 1u);
  EXPECT_EQ(map.at(flat).namespace_name, ns);
  EXPECT_EQ(map.at(flat).name, child);
}

TEST(RestoreValue, PutsNamespacesBackAtAnyDepthOnlyForMappedNames) {
  const NamespaceRestoreMap map = namespace_restore_map(js(
      R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]},{"type":"namespace","name":" ","tools":[{"type":"function","name":"x"}]}]})"));
  EXPECT_EQ(map.size(), 1u) << "a blank namespace is not restored";
  json::value answer = js(
      R"({"output":[{"type":"function_call","name":"mcp__search","arguments":"{}"},{"type":"function_call","name":"other"},{"type":"function_call","name":"__x"}],"item":{"type":"function_call","name":"mcp__search","namespace":"old","id":"fc"}})");
  EXPECT_TRUE(restore_value(answer, map));
  EXPECT_EQ(compact(answer),
            R"({"output":[{"type":"function_call","name":"search","arguments":"{}","namespace":"mcp"},{"type":"function_call","name":"other"},{"type":"function_call","name":"__x"}],"item":{"type":"function_call","name":"search","namespace":"mcp","id":"fc"}})");
  json::value untouched = js(R"({"type":"function_call","name":" mcp__search"})");
  EXPECT_FALSE(restore_value(untouched, map)) << "names are matched as written";
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_responses_namespace
