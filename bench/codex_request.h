// Codex-shaped OpenAI Responses requests the benches share: Codex's instructions, its tools
// (function tools, an MCP namespace of function tools, the custom "apply_patch" tool with its
// grammar, the tool search and the hosted web search) and a conversation history of user turns,
// reasoning, function calls with their outputs and custom tool calls; the same bytes on every call.
//
//   boost::json::object small = vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kSmall);  // ~1 KB
//   boost::json::object large = vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kLarge);  // ~400 KB
#pragma once

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "bench/anthropic_request.h"

namespace vevodaz::bench {

enum class CodexRequestSize {
  kSmall,  // about 1 KB: a short prompt, three tools, one call and its output
  kLarge,  // about 400 KB: Codex's full tool list and a long working session
};

// The "parameters" of one function tool with `properties` string, integer and array members.
inline boost::json::object codex_function_parameters(int seed, int properties) {
  namespace bj = boost::json;
  bj::object props;
  bj::array required;
  for (int p = 0; p < properties; ++p) {
    const std::string name = "arg_" + std::to_string(p);
    if (p % 3 == 2) {
      props[name] = bj::object{{"type", "array"}, {"items", bj::object{{"type", "string"}}},
                               {"description", paragraph(seed * 5 + p, 1)}};
    } else {
      props[name] = bj::object{{"type", p % 3 == 0 ? "string" : "integer"}, {"description", paragraph(seed * 5 + p, 1)}};
    }
    if (p < 2) required.push_back(bj::string(name));
  }
  return bj::object{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)},
                    {"additionalProperties", false}};
}

inline boost::json::object codex_function_tool(const std::string& name, int seed, int properties, bool full) {
  namespace bj = boost::json;
  return bj::object{{"type", "function"},
                    {"name", name},
                    {"description", full ? paragraph(seed, 3) : std::string("Runs ") + name + "."},
                    {"strict", false},
                    {"parameters", full ? codex_function_parameters(seed, properties)
                                        : bj::object{{"type", "object"},
                                                     {"properties", bj::object{{"command", bj::object{{"type", "string"}}}}},
                                                     {"required", bj::array{"command"}}}}};
}

inline boost::json::object codex_request(CodexRequestSize size) {
  namespace bj = boost::json;
  const bool large = size == CodexRequestSize::kLarge;
  bj::object req;
  req["model"] = "gpt-5-codex";
  req["instructions"] = large ? paragraph(3, 160) : std::string("You are Codex, a coding agent.");

  bj::array tools;
  tools.push_back(codex_function_tool("shell", 1, 4, large));
  if (large) {
    for (const char* name : {"update_plan", "view_image", "list_mcp_resources", "read_mcp_resource", "exec_command",
                             "write_stdin"}) {
      tools.push_back(codex_function_tool(name, static_cast<int>(tools.size()) * 3, 5, true));
    }
  }
  bj::array children;
  for (int c = 0; c < (large ? 8 : 1); ++c) {
    children.push_back(codex_function_tool("tool_" + std::to_string(c), 40 + c, 4, large));
  }
  tools.push_back(bj::object{{"type", "namespace"}, {"name", "mcp__github"}, {"description", "GitHub"},
                             {"tools", std::move(children)}});
  tools.push_back(bj::object{
      {"type", "custom"},
      {"name", "apply_patch"},
      {"description", large ? paragraph(9, 6) : std::string("Edit files.")},
      {"format", bj::object{{"type", "grammar"},
                            {"syntax", "lark"},
                            {"definition", large ? "start: begin_patch hunk+ end_patch\nbegin_patch: \"*** Begin Patch\" LF\n"
                                                   "end_patch: \"*** End Patch\" LF?\nhunk: add_hunk | delete_hunk | update_hunk\n"
                                                 : "start: patch"}}}});
  if (large) {
    tools.push_back(bj::object{{"type", "tool_search"}});
    tools.push_back(bj::object{{"type", "web_search"}});
  }
  req["tools"] = std::move(tools);
  req["tool_choice"] = "auto";
  req["parallel_tool_calls"] = false;
  req["reasoning"] = bj::object{{"effort", "medium"}, {"summary", "auto"}};
  req["store"] = false;
  req["stream"] = true;
  req["include"] = bj::array{"reasoning.encrypted_content"};
  req["prompt_cache_key"] = "0199a7c2-5f1e-7d30-9c1b-3e6f2a8d4b10";

  bj::array input;
  input.push_back(bj::object{
      {"type", "message"},
      {"role", "user"},
      {"content", bj::array{bj::object{{"type", "input_text"},
                                       {"text", large ? paragraph(5, 10) : std::string("Fix the failing test.")}}}}});
  const int turns = large ? 165 : 1;
  for (int t = 0; t < turns; ++t) {
    const std::string call_id = "call_" + std::to_string(700000 + t);
    if (large) {
      input.push_back(bj::object{
          {"type", "reasoning"},
          {"summary", bj::array{bj::object{{"type", "summary_text"}, {"text", paragraph(t, 2)}}}},
          {"encrypted_content", std::string(200, static_cast<char>('A' + t % 26))}});
    }
    if (t % 5 == 4) {
      input.push_back(bj::object{{"type", "custom_tool_call"},
                                 {"name", "apply_patch"},
                                 {"call_id", call_id},
                                 {"input", "*** Begin Patch\n*** Update File: src/m" + std::to_string(t) + ".cc\n" +
                                               paragraph(t, 4) + "\n*** End Patch\n"}});
      input.push_back(bj::object{{"type", "custom_tool_call_output"}, {"call_id", call_id}, {"output", "Done!"}});
      continue;
    }
    const bool namespaced = t % 3 == 1;
    bj::object call{{"type", "function_call"},
                    {"name", namespaced ? "tool_" + std::to_string(t % 8) : std::string("shell")},
                    {"arguments", "{\"command\":[\"bash\",\"-lc\",\"rg -n test src/module_" + std::to_string(t) +
                                      "\"],\"workdir\":\"/work/repo\",\"timeout_ms\":120000}"},
                    {"call_id", call_id}};
    if (namespaced) call["namespace"] = "mcp__github";
    input.push_back(std::move(call));
    input.push_back(bj::object{{"type", "function_call_output"},
                               {"call_id", call_id},
                               {"output", large ? paragraph(t * 3, 20) : std::string("1 passed")}});
    if (large && t % 10 == 9) {
      input.push_back(bj::object{
          {"type", "message"},
          {"role", "assistant"},
          {"content", bj::array{bj::object{{"type", "output_text"}, {"text", paragraph(t, 3)}}}}});
      input.push_back(bj::object{
          {"type", "message"},
          {"role", "user"},
          {"content", bj::array{bj::object{{"type", "input_text"}, {"text", paragraph(t + 1, 1)}}}}});
    }
  }
  req["input"] = std::move(input);
  return req;
}

}  // namespace vevodaz::bench
