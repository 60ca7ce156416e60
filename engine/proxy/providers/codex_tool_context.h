// What the answer side of one Codex or Grok Build Responses request needs to know about the
// request: its tool context and its namespace restore map. Both are built once from the request
// body before it is forwarded; stream converters take copies of them.
//
//   CodexToolContext tools = services.build_codex_tool_context_from_request(body);
//   const bool compaction_turn = !compact_route && tools.compaction_trigger;
//   NamespaceRestoreMap names = services.namespace_restore_map(body);
//
// Today the context carries only the compaction-trigger flag; the tools of the request and the
// Chat function names they are sent under join it with the Chat and Anthropic answer conversions.
#pragma once

#include <map>
#include <string>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy::providers::codex {

struct CodexToolContext {
  // The request's "input" array holds an item whose "type" is "compaction_trigger": Codex asks
  // the upstream to compact the conversation in this turn.
  bool compaction_trigger = false;
};

// A tool that the request declared inside a namespace and that is sent upstream under one
// flattened name.
struct NamespacedToolName {
  std::string namespace_name;
  std::string name;
};

// Flattened tool name -> the namespace and child name it stands for.
using NamespaceRestoreMap = std::map<std::string, NamespacedToolName, std::less<>>;

// True when `body` is an object whose "input" is an array holding an object whose "type" is the
// string "compaction_trigger". Anything else (no "input", a string "input", other items) is false.
bool has_compaction_trigger(const boost::json::value& body);

}  // namespace vevodaz::proxy::providers::codex
