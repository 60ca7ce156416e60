// The tools of one Codex Responses request as a Chat Completions upstream sees them: flat
// function tools under names of at most 64 bytes, and the maps between those names and the
// Responses tools (function, namespace child, custom, tool search) in both directions. Also what
// the answer side needs of the request: the compaction-trigger flag and the namespace restore map.
//
//   CodexToolContext tools = build_codex_tool_context_from_request(body);
//   if (!tools.chat_tools.empty() && !tools.compaction_trigger) chat["tools"] = tools.chat_tools;
//   std::string name = tools.chat_name_for_response_function("search_issues", "github");
//   auto spec = tools.tools_by_chat_name.find(call_name);        // back to the Responses tool
//
// The context is a pure function of the request body: the same body gives the same names, the
// same Chat tools in the same order and the same maps (no randomness, no hash-map order), so the
// handler and the request translator, which build it separately from one body, agree. It is a
// value: a copy (a stream converter's own) is deep and shares nothing; its Chat tools are on the
// default memory resource. A built context keeps its Chat tools on a memory resource of its own that
// frees nothing until the context is gone; a move hands that resource over, so the moved-from
// context is only to be destroyed or assigned to. Building never fails and reports nothing:
// unsupported, blank-named and duplicate tools are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::codex {

// What a registered tool is on the Responses side.
enum class CodexToolKind : std::uint8_t {
  Function,           // a top-level function tool
  NamespaceFunction,  // a function child of a namespace
  Custom,             // a custom (freeform) tool
  ToolSearch,         // the tool search tool
};

// The Responses tool a Chat name stands for.
struct CodexToolSpec {
  // The tool's own name; a namespace child's own name (not the flattened one); "tool_search".
  std::string name;
  // The namespace of a namespace child; none otherwise.
  std::optional<std::string> namespace_name;
  CodexToolKind kind = CodexToolKind::Function;

  friend bool operator==(const CodexToolSpec&, const CodexToolSpec&) = default;
};

// One collected tool before names are given out.
struct PendingCodexTool {
  // The declaration (a namespace child's own), borrowed from the request body, which must outlive
  // `register_pending_tools`; none for the tool search and for a declaration the context made.
  const boost::json::value* definition = nullptr;
  // A declaration the context made itself: a bare string in "tools" is {"type":"custom","name":
  // that string}. Used instead of `definition` when set.
  std::optional<boost::json::value> made_definition;
  std::string response_name;
  // The tool's own name (function, custom), the flattened name (namespace child), "tool_search".
  std::string preferred_chat_name;
  std::optional<std::string> namespace_name;
  CodexToolKind kind = CodexToolKind::Function;
};

// (namespace, name) of a Responses tool; a top-level tool has no namespace.
using CodexToolKey = std::pair<std::optional<std::string>, std::string>;

// The keys already collected: a key met again is a duplicate and skipped.
using CodexToolKeySet = std::set<CodexToolKey>;

struct CodexToolContext {
  CodexToolContext() = default;
  // An empty context whose Chat tools will live on `storage`.
  explicit CodexToolContext(boost::json::storage_ptr storage) : chat_tools(std::move(storage)) {}
  CodexToolContext(const CodexToolContext& other);
  CodexToolContext& operator=(const CodexToolContext& other);
  CodexToolContext(CodexToolContext&&) noexcept = default;
  CodexToolContext& operator=(CodexToolContext&&) = default;

  // The Chat "tools" entries, one per registered tool, in collection order.
  boost::json::array chat_tools;
  // Every Chat name given out.
  std::set<std::string, std::less<>> used_chat_names;
  // Chat name -> the Responses tool it stands for.
  std::map<std::string, CodexToolSpec, std::less<>> tools_by_chat_name;
  // Responses tool -> its Chat name.
  std::map<CodexToolKey, std::string> chat_names_by_tool;
  // The request's "input" array holds an item whose "type" is "compaction_trigger": Codex asks
  // the upstream to compact the conversation in this turn (and no tools are sent).
  bool compaction_trigger = false;

  // Gives every pending tool its Chat name, in the list's order, then builds its Chat tool (copying
  // from each declaration what the tool sends, once) and fills the maps. A tool keeps its preferred name when that is not blank, fits in 64 bytes, is
  // not taken, and either no other pending tool prefers it or the tool is top-level (so a
  // top-level tool wins a flattened namespace name whatever the order, and two children with one
  // flattened name both give it up). Every other tool gets the first free
  // `disambiguated_chat_tool_name` by ordinal 0, 1, 2, ... after all preferred names are given.
  // A function tool whose declaration's "type" is not "function" is dropped without a Chat tool.
  void register_pending_tools(std::vector<PendingCodexTool> pending);

  // The Chat name for a Responses call of `name` (in `namespace_name`), both trimmed for the
  // lookup: a registered tool's name; for an unregistered one in a namespace, the flattened name;
  // without a namespace, the name as given (untrimmed), or, when the trimmed name is over 64
  // bytes, the name a declared tool of that name would have got on a collision. A blank name
  // gives itself without a namespace and the flattened "<namespace>__" with one.
  std::string chat_name_for_response_function(std::string_view name,
                                              std::optional<std::string_view> namespace_name) const;

  // True when `chat_name`, exactly (no trimming), is registered as a custom tool.
  bool is_custom_tool_chat_name(std::string_view chat_name) const;
};

// The context of one Responses request body: the tools of "tools" in order, then the tools
// declared anywhere inside "input" (in "additional_tools" and "tool_search_output" items), each
// (namespace, name) once, the first declaration winning; then names and Chat tools as
// `register_pending_tools` gives them, and the compaction-trigger flag.
CodexToolContext build_codex_tool_context_from_request(const boost::json::value& body);

// Adds one tool declaration (a namespace: its function children) to `pending` unless its key is
// in `seen`. A string is the custom tool of that name; objects of the types "function",
// "custom", "namespace" (children in "tools" when present, else "children") and "tool_search"
// count; anything else is skipped.
void collect_response_tool(const boost::json::value& tool, CodexToolKeySet& seen,
                           std::vector<PendingCodexTool>& pending);

// Walks `value` (all of it, member by member in order) and collects the "tools" of every object
// whose "type" is "additional_tools" or "tool_search_output".
void collect_input_declared_tools(const boost::json::value& value, CodexToolKeySet& seen,
                                  std::vector<PendingCodexTool>& pending);

// Adds the Chat tool call's "id" to `known_call_ids` when it is a non-empty string (untrimmed).
void register_known_tool_call_id(std::set<std::string, std::less<>>& known_call_ids,
                                 const boost::json::value& chat_tool_call);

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
