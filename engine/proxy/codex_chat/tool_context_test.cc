/*
 * Checks the naming, the Chat tools, the lookups and the copies of a tool context against exact
 * text. A request is parsed from a JSON literal, built into a context, and the result is written
 * back as compact JSON, so a case is one string in and one string out. Naming cases go through a
 * row printer that follows each Chat tool through both maps, while tool-shape cases compare the
 * Chat tool itself. The expected strings fix member order, row order and the suffixes of
 * disambiguated names, so a change to any of these shows as a failed comparison.
 */
#include "engine/proxy/codex_chat/tool_context.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex {
namespace {

namespace bj = boost::json;

// Parses the JSON literal of a case. EXPECT is used because ASSERT needs a function that returns
// void; a text that does not parse is printed, fails the test and gives a null value, so the
// caller still has something to go on with.
bj::value tool_context_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : bj::value();
}

// Comparing text is stricter than comparing values: Boost.JSON treats two objects with the same
// members in different order as equal, while the written text differs.
std::string tool_context_text(const bj::value& value) { return formats::json::write_compact(value).value(); }

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The views returned are of string literals and stay valid.
std::string_view kind_word(CodexToolKind kind) {
  switch (kind) {
    case CodexToolKind::Function: return "function";
    case CodexToolKind::NamespaceFunction: return "namespace_function";
    case CodexToolKind::Custom: return "custom";
    case CodexToolKind::ToolSearch: return "tool_search";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// One line per Chat tool, in order: [chat name, Responses name, namespace or null, kind], read
// back through both maps so a tool missing from either shows.
std::string registered_tools(const CodexToolContext& context) {
  bj::array rows;
  for (const bj::value& tool : context.chat_tools) {
    // at() throws when a member is missing, so this helper suits only tools whose "function" is an
    // object with a "name". The case where "function" is the string "raw" is therefore compared as
    // a whole tool in ChatToolOfEachKind.
    const std::string chat_name(tool.at("function").at("name").as_string());
    const auto spec = context.tools_by_chat_name.find(chat_name);
    // A missing entry becomes a row of its own, which keeps the end iterator from being read and
    // lets the remaining tools still be printed.
    if (spec == context.tools_by_chat_name.end()) {
      rows.push_back(bj::array{bj::value(chat_name), "missing from tools_by_chat_name"});
      continue;
    }
    // The key is made from the spec just found, so the row tests a round trip: Chat name to
    // Responses tool and back to the same Chat name. The last column is false when the way back is
    // absent or leads to another name.
    const auto back = context.chat_names_by_tool.find(CodexToolKey(spec->second.namespace_name, spec->second.name));
    rows.push_back(bj::array{
        bj::value(chat_name), bj::value(spec->second.name),
        spec->second.namespace_name ? bj::value(*spec->second.namespace_name) : bj::value(),
        bj::value(kind_word(spec->second.kind)),
        back != context.chat_names_by_tool.end() && back->second == chat_name ? bj::value(true) : bj::value(false)});
  }
  // The loop starts from the Chat tools and cannot see a map entry that has no Chat tool. The
  // differing sizes reveal it, for instance if a dropped function tool had left its name behind.
  if (context.tools_by_chat_name.size() != context.chat_tools.size()) rows.push_back("extra map entries");
  return tool_context_text(rows);
}

// True when `value` and everything in it live on the default memory resource.
bool on_default_resource(const bj::value& value) {
  // A default-constructed storage_ptr refers to the default memory resource, so comparing the
  // resource addresses tells whether this value uses it. Scalars and strings are settled by this
  // line alone; arrays and objects are also walked below.
  if (value.storage().get() != bj::storage_ptr().get()) return false;
  if (const bj::array* items = value.if_array()) {
    for (const bj::value& item : *items) {
      if (!on_default_resource(item)) return false;
    }
  } else if (const bj::object* fields = value.if_object()) {
    for (const bj::key_value_pair& member : *fields) {
      if (!on_default_resource(member.value())) return false;
    }
  }
  return true;
}

// Tests the storage of the array itself before its elements, so an empty tool list on another
// resource also gives false.
bool on_default_resource(const bj::array& tools) {
  if (tools.storage().get() != bj::storage_ptr().get()) return false;
  for (const bj::value& tool : tools) {
    if (!on_default_resource(tool)) return false;
  }
  return true;
}

// The suffix of a disambiguated name depends on the namespace and child name, not just on the
// joined text: "a" with "b__c" and "a__b" with "c" both flatten to "a__b__c" but end in different
// digits. It does not depend on position either, as "a__b__5a4c05f2245e4567" comes out the same
// whether the child is declared before or after the top-level "a__b".
TEST(CodexToolContext, ChatNamesOfEachKindOfDeclaration) {
  struct Case {
    const char* label;
    const char* request;
    const char* expected;
  };
  // A name cut to fit comes to 64 bytes: 46 of readable text, two underscores and 16 hex digits.
  // "analytics_workspace_service" takes 27 and the separator 2, which leaves 17 for
  // "export_quarterly_". In the taken-candidate case the flattened name has 30 + 2 + 30 = 62 bytes
  // and would fit, but a top-level tool holds it. Another top-level tool holds the candidate of
  // ordinal 0, so ordinal 1 is used; its "_1" costs two bytes and the readable text shrinks from
  // 46 to 44, from 14 letters c to 12.
  const Case cases[] = {
      {"trimmed function name", R"({"tools":[{"type":"function","name":" get_weather "}]})",
       R"([["get_weather","get_weather",null,"function",true]])"},
      {"namespace children flattened",
       R"({"tools":[{"type":"namespace","name":" github ","tools":[{"type":"function","name":"search_issues"},
           {"type":"function","name":"create_issue"},{"type":"custom","name":"not_a_function"}]}]})",
       R"([["github__search_issues","search_issues","github","namespace_function",true],)"
       R"(["github__create_issue","create_issue","github","namespace_function",true]])"},
      {"children in \"children\" when there is no \"tools\"",
       R"({"tools":[{"type":"namespace","name":"gh","children":[{"type":"function","name":"x"}]}]})",
       R"([["gh__x","x","gh","namespace_function",true]])"},
      {"\"tools\" that is not an array hides \"children\"",
       R"({"tools":[{"type":"namespace","name":"gh","tools":{},"children":[{"type":"function","name":"x"}]}]})",
       "[]"},
      {"blank namespace", R"({"tools":[{"type":"namespace","name":" ","tools":[{"type":"function","name":"x"}]}]})",
       "[]"},
      {"long flattened name",
       R"({"tools":[{"type":"namespace","name":"analytics_workspace_service",
           "tools":[{"type":"function","name":"export_quarterly_revenue_report_csv_all_regions_x"}]}]})",
       R"([["analytics_workspace_service__export_quarterly___0f51714cdf873d90",)"
       R"("export_quarterly_revenue_report_csv_all_regions_x","analytics_workspace_service","namespace_function",true]])"},
      {"top-level name wins over a flattened child, child first",
       R"({"tools":[{"type":"namespace","name":"a","tools":[{"type":"function","name":"b"}]},{"type":"function","name":"a__b"}]})",
       R"([["a__b__5a4c05f2245e4567","b","a","namespace_function",true],["a__b","a__b",null,"function",true]])"},
      {"top-level name wins over a flattened child, child last",
       R"({"tools":[{"type":"function","name":"a__b"},{"type":"namespace","name":"a","tools":[{"type":"function","name":"b"}]}]})",
       R"([["a__b","a__b",null,"function",true],["a__b__5a4c05f2245e4567","b","a","namespace_function",true]])"},
      {"two children with one flattened name both disambiguated",
       R"({"tools":[{"type":"namespace","name":"a","tools":[{"type":"function","name":"b__c"}]},
           {"type":"namespace","name":"a__b","tools":[{"type":"function","name":"c"}]}]})",
       R"([["a__b__c__fb0e05168751068e","b__c","a","namespace_function",true],)"
       R"(["a__b__c__1a2cbe1a907d7db8","c","a__b","namespace_function",true]])"},
      {"taken candidate: the next ordinal, a shorter readable part",
       R"({"tools":[{"type":"namespace","name":"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn","tools":[{"type":"function","name":"cccccccccccccccccccccccccccccc"}]},
           {"type":"function","name":"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn__cccccccccccccccccccccccccccccc"},
           {"type":"function","name":"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn__cccccccccccccc__7a8ec1d3b3c08eec"}]})",
       R"([["nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn__cccccccccccc__7a8ec1d3b3c08eec_1","cccccccccccccccccccccccccccccc","nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn","namespace_function",true],)"
       R"(["nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn__cccccccccccccccccccccccccccccc","nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn__cccccccccccccccccccccccccccccc",null,"function",true],)"
       R"(["nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn__cccccccccccccc__7a8ec1d3b3c08eec","nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn__cccccccccccccc__7a8ec1d3b3c08eec",null,"function",true]])"},
      {"names up to 64 bytes sent as they are; 70 bytes shortened",
       R"({"tools":[{"type":"function","name":"read file.v2"},
           {"type":"function","name":"my.tool name-vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"}]})",
       R"([["read file.v2","read file.v2",null,"function",true],)"
       R"(["my_tool_name-vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv__c1025868abc36047",)"
       R"("my.tool name-vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv",null,"function",true]])"},
      {"duplicates: the first declaration wins",
       R"({"tools":[{"type":"function","name":"run"},{"type":"function","name":" run"},{"type":"custom","name":"run"},
           {"type":"custom","name":"edit"},{"type":"function","name":"edit"}]})",
       R"([["run","run",null,"function",true],["edit","edit",null,"custom",true]])"},
      {"a bare string is a custom tool", R"({"tools":["apply_patch"]})",
       R"([["apply_patch","apply_patch",null,"custom",true]])"},
      {"tool search once", R"({"tools":[{"type":"tool_search","x":1},{"type":"tool_search"}]})",
       R"([["tool_search","tool_search",null,"tool_search",true]])"},
      {"a function named tool_search takes its place",
       R"({"tools":[{"type":"function","name":"tool_search"},{"type":"tool_search"}]})",
       R"([["tool_search","tool_search",null,"function",true]])"},
      {"unsupported, nameless and malformed entries",
       R"({"tools":[{"type":"web_search"},{"type":"function"},{"type":"function","name":"  "},{"type":7,"name":"x"},
           {"name":"y"},3,null,{"type":"namespace","name":"n","tools":"x"}]})",
       "[]"},
      {"tools declared in the input come after \"tools\", each once",
       R"({"input":[{"type":"message","content":[{"type":"additional_tools","tools":[{"type":"function","name":"deep"}]}]},
           {"type":"additional_tools","tools":[{"type":"function","name":"late"},{"type":"function","name":"early"}]},
           {"type":"tool_search_output","tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"q"}]}]},
           {"type":"function","name":"not_declared_here"}],
          "tools":[{"type":"function","name":"early"}]})",
       R"([["early","early",null,"function",true],["deep","deep",null,"function",true],)"
       R"(["late","late",null,"function",true],["mcp__q","q","mcp","namespace_function",true]])"},
      {"additional_tools whose tools is not an array",
       R"({"input":{"type":"additional_tools","tools":{"type":"function","name":"x"}}})", "[]"},
  };
  // The kind column shows which of two declarations won, since a tool's key is its namespace and
  // name without the kind. A function "run" shuts out the later custom "run", and a custom "edit"
  // shuts out the later function "edit".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Row order is part of the check. In the case with tools in the input, "early" comes first
    // because "tools" is read before "input", although "input" is written first in the body;
    // "deep" then precedes "late" because the walk goes into the content of the first item before
    // it reaches the second.
    EXPECT_EQ(registered_tools(build_codex_tool_context_from_request(tool_context_json(c.request))), c.expected);
  }
}

// Covers the two ways a function tool can be declared: with its fields beside "type", or inside a
// nested "function" object.
TEST(CodexToolContext, ChatToolOfEachKind) {
  struct Case {
    const char* label;
    const char* tool;
    const char* expected;
  };
  // The member order tells the two styles apart. With flat fields the Chat function is written
  // afresh as name, description, parameters, strict, whatever the order in the declaration. With a
  // nested "function" the object keeps its own order: "parameters" and "name" are replaced where
  // they stand, and what was absent goes to the end. Parameters that are missing or not an object
  // become an empty object schema, and a schema without "type" gets "object" appended.
  const Case cases[] = {
      {"Responses style: description, normalized parameters, strict",
       R"({"type":"function","strict":false,"name":" get_weather ","parameters":{"properties":{"city":{"type":"string"}}},
           "description":"Weather","extra":1})",
       R"({"type":"function","function":{"name":"get_weather","description":"Weather",)"
       R"("parameters":{"properties":{"city":{"type":"string"}},"type":"object"},"strict":false}})"},
      {"Responses style: null description dropped, null strict kept, no parameters",
       R"({"type":"function","name":"f","description":null,"strict":null})",
       R"({"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}},"strict":null}})"},
      {"Chat style: name and parameters replaced in place, outer strict added",
       R"({"type":"function","strict":true,"function":{"description":"d","parameters":"x","name":"f"}})",
       R"({"type":"function","function":{"description":"d","parameters":{"type":"object","properties":{}},"name":"f","strict":true}})"},
      {"Chat style: its own strict stays; missing name and parameters appended",
       R"({"type":"function","name":"g","strict":true,"function":{"strict":false}})",
       R"({"type":"function","function":{"strict":false,"parameters":{"type":"object","properties":{}},"name":"g"}})"},
      {"Chat style function that is not an object is sent as it is",
       R"({"type":"function","name":"h","function":"raw"})", R"({"type":"function","function":"raw"})"},
      {"tool search", R"({"type":"tool_search","description":"ignored"})",
       R"({"type":"function","function":{"name":"tool_search","description":"Search and load Codex tools, plugins, )"
       R"(connectors, and MCP namespaces for the current task.","parameters":{"type":"object","properties":{)"
       R"("query":{"type":"string","description":"Search query for tools or connectors to load."},)"
       R"("limit":{"type":"integer","description":"Maximum number of tool groups to return."}},"required":["query"]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bj::object request{{"tools", bj::array{tool_context_json(c.tool)}}};
    // The object is converted to a temporary value that is gone after this statement, while the
    // context is read below. This works because declarations are borrowed only during building and
    // the Chat tools hold copies.
    const CodexToolContext context = build_codex_tool_context_from_request(request);
    // ASSERT ends the whole test here, so that element 0 is not read from an empty array.
    ASSERT_EQ(context.chat_tools.size(), 1u);
    EXPECT_EQ(tool_context_text(context.chat_tools[0]), c.expected);
  }
  // A custom tool's Chat function carries the declaration; the namespace child's own name is sent flattened.
  const CodexToolContext context = build_codex_tool_context_from_request(tool_context_json(
      R"({"tools":[{"type":"custom","name":"apply_patch","format":{"type":"grammar"}},
                   {"type":"namespace","name":"ns","tools":[{"type":"function","name":"x","parameters":{"type":"object","additionalProperties":false}}]}]})"));
  ASSERT_EQ(context.chat_tools.size(), 2u);
  // The declaration was written as type, name, format, but its copy in the description has the
  // members in alphabetical order. The description is itself a string written as JSON, hence the
  // outer quotes and the escaped quotes and newlines in the expected text.
  EXPECT_EQ(tool_context_text(context.chat_tools[0].at("function").at("description")),
            R"("Original tool definition:\n```json\n{\"format\":{\"type\":\"grammar\"},\"name\":\"apply_patch\",\"type\":\"custom\"}\n```")");
  // The sent schema has an empty "required" list that the declaration lacks. The weather schema
  // above, which does not set "additionalProperties" to false, gets no such list.
  EXPECT_EQ(tool_context_text(context.chat_tools[1]),
            R"({"type":"function","function":{"name":"ns__x","parameters":{"type":"object","additionalProperties":false,"required":[]}}})");
}

// One context serves all the cases. It declares both a top-level "a__b" and a child "b" of "a", so
// a lookup that ignored the namespace or simply joined the two names would return the wrong tool.
TEST(CodexToolContext, RequestSideLookup) {
  const CodexToolContext context = build_codex_tool_context_from_request(tool_context_json(
      R"({"tools":[{"type":"function","name":"get_weather"},{"type":"function","name":"a__b"},
                   {"type":"namespace","name":"a","tools":[{"type":"function","name":"b"}]},
                   {"type":"namespace","name":"github","tools":[{"type":"function","name":"search_issues"}]}]})"));
  // The names are owned strings because the 65-byte case is put together at run time and a pointer
  // into it would dangle. The namespaces are literals, so a view is enough.
  struct Case {
    std::string name;
    std::optional<std::string_view> namespace_name;
    std::string expected;
  };
  // A blank namespace counts as none: " get_weather " with " " finds the top-level tool. For the
  // last case, 65 bytes is one over the limit, and the result is 46 letters z, two underscores and
  // 16 digits, 64 bytes in all.
  const Case cases[] = {
      {"get_weather", std::nullopt, "get_weather"},
      {" get_weather ", " ", "get_weather"},
      {"b", "a", "a__b__5a4c05f2245e4567"},
      {" search_issues ", " github ", "github__search_issues"},
      {"a__b", std::nullopt, "a__b"},
      // Undeclared: the name as given without a namespace, flattened with one.
      {" x ", std::nullopt, " x "},
      {" x ", "ns", "ns__x"},
      {" ", std::nullopt, " "},
      {"", "ns", "ns__"},
      // Undeclared and too long: the name a declared tool would have got.
      {std::string(65, 'z'), std::nullopt, std::string(46, 'z') + "__1650cef8ae32cb5a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context.chat_name_for_response_function(c.name, c.namespace_name), c.expected);
  }
}

TEST(CodexToolContext, CustomNamesFlagsAndCopies) {
  // The bare string stands first in "tools", so its Chat tool is element 0 in the checks below.
  const bj::value request = tool_context_json(
      R"({"tools":["apply_patch",{"type":"function","name":"shell"}],
          "input":[{"type":"message","role":"user","content":"hi"},{"type":"compaction_trigger"}]})");
  CodexToolContext context = build_codex_tool_context_from_request(request);
  EXPECT_TRUE(context.is_custom_tool_chat_name("apply_patch"));
  // The bare string stands for the declaration {"type":"custom","name":...}.
  EXPECT_EQ(tool_context_text(context.chat_tools[0].at("function").at("description")),
            R"("Original tool definition:\n```json\n{\"name\":\"apply_patch\",\"type\":\"custom\"}\n```")");
  EXPECT_FALSE(context.is_custom_tool_chat_name(" apply_patch"));
  EXPECT_FALSE(context.is_custom_tool_chat_name("Apply_patch"));
  // "shell" is registered, but as a function, so being a known Chat name is not enough.
  EXPECT_FALSE(context.is_custom_tool_chat_name("shell"));
  EXPECT_FALSE(CodexToolContext().is_custom_tool_chat_name("apply_patch"));
  // The tools are collected even though the trigger is present, as the read of element 0 above
  // shows. A caller has to look at this flag as well as at the tool list before sending tools.
  EXPECT_TRUE(context.compaction_trigger);
  EXPECT_TRUE(has_compaction_trigger(request));

  // Only an object item of an "input" array counts.
  for (const char* body : {R"({"input":"compaction_trigger"})", R"({"input":{"type":"compaction_trigger"}})",
                           R"({"input":[{"type":"message"}]})", R"({"input":[{"content":{"type":"compaction_trigger"}}]})"}) {
    SCOPED_TRACE(body);
    // The last body has the trigger inside an item's "content" and does not count. The search for
    // declared tools differs here, as it does go down into nested content.
    EXPECT_FALSE(build_codex_tool_context_from_request(tool_context_json(body)).compaction_trigger);
  }

  // A copy shares nothing with the context it was made from.
  const std::string before = tool_context_text(context.chat_tools);
  CodexToolContext copy = context;
  // The edit is made two objects deep, so a copy that shared any level of the JSON with the
  // original would change the text compared below.
  copy.chat_tools[0].as_object()["function"].as_object()["name"] = "changed";
  copy.tools_by_chat_name.clear();
  copy.chat_names_by_tool.clear();
  copy.compaction_trigger = false;
  EXPECT_EQ(tool_context_text(context.chat_tools), before);
  EXPECT_TRUE(context.is_custom_tool_chat_name("apply_patch"));
  EXPECT_EQ(context.chat_name_for_response_function("apply_patch", std::nullopt), "apply_patch");
  EXPECT_TRUE(context.compaction_trigger);

  // Nor its memory: a copy, made or assigned, is on the default resource, so a copy handed to
  // another thread never allocates where the original does.
  EXPECT_TRUE(on_default_resource(CodexToolContext(context).chat_tools));
  CodexToolContext assigned;
  // Assigning to an existing context runs the copy assignment operator; an initializer on the
  // declaration would run the copy constructor, which is checked just above.
  assigned = context;
  EXPECT_TRUE(on_default_resource(assigned.chat_tools));
  EXPECT_EQ(tool_context_text(assigned.chat_tools), before);
}

// Of the five calls one leaves an id, kept with its spaces. An empty id, a number, a missing id
// and a call that is a bare JSON string add nothing.
TEST(CodexToolContext, KnownToolCallIds) {
  std::set<std::string, std::less<>> ids;
  for (const char* call : {R"({"id":" call_1 "})", R"({"id":""})", R"({"id":7})", R"({"type":"function"})", R"("call_2")"}) {
    register_known_tool_call_id(ids, tool_context_json(call));
  }
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // argument.
  EXPECT_EQ(ids, (std::set<std::string, std::less<>>{" call_1 "}));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex
