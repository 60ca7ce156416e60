/*
 * Gives the tools declared in a Codex request their Chat names and Chat definitions, and looks
 * names up in both directions. build_codex_tool_context_from_request first collects declarations
 * from "tools" and then from "input" into one pending list, with a set of seen keys that drops
 * repeats. register_pending_tools then names the whole list at once, because a namespace child's
 * name depends on what the other tools prefer. Pending entries may point into the request body, so
 * the body must stay alive and unchanged until registration is done.
 */
#include "engine/proxy/codex_chat/tool_context.h"

#include <algorithm>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "engine/core/unicode_text.h"
#include "engine/proxy/codex_chat/custom_tools.h"
#include "engine/proxy/codex_chat/schema.h"
#include "engine/proxy/codex_chat/tool_names.h"

namespace vevodaz::proxy::providers::codex {
namespace {

namespace bj = boost::json;
namespace tcc = transform_codex_chat;

constexpr std::string_view kToolSearch = "tool_search";

// The first block of a context's own memory resource: room for the Chat tools of a few dozen
// declarations before the resource asks for more (each block twice the last).
constexpr std::size_t kChatToolsFirstBlockBytes = 16 * 1024;

bool has_string(const bj::object& fields, std::string_view key, std::string_view text) {
  const bj::value* value = fields.if_contains(key);
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// The key is the pair of namespace and name, without the kind, and the first declaration wins: a
// custom "shell" after a function "shell" is dropped. A definition made here travels inside the
// entry; otherwise the entry points at the declaration in the body.
void collect_declared(const bj::value& declaration, std::optional<bj::value> made, std::string name,
                      std::optional<std::string> namespace_name, std::string preferred, CodexToolKind kind,
                      CodexToolKeySet& seen, std::vector<PendingCodexTool>& pending) {
  if (!seen.emplace(namespace_name, name).second) return;
  // Braces evaluate left to right, so the pointer is chosen before `made` is moved. It stays null
  // for a made definition, whose address would change when the vector grows.
  pending.push_back(PendingCodexTool{made ? nullptr : &declaration, std::move(made), std::move(name),
                                     std::move(preferred), std::move(namespace_name), kind});
}

// Without a usable namespace name the children are skipped as a whole. "children" is read when
// "tools" is absent, not when "tools" is there with a wrong type. A child of another type than
// "function" is passed over.
void collect_namespace(const bj::object& tool, CodexToolKeySet& seen, std::vector<PendingCodexTool>& pending) {
  const bj::value* given = tool.if_contains("name");
  std::optional<std::string> namespace_name = tcc::normalize_tool_namespace(
      given != nullptr && given->is_string() ? std::optional<std::string_view>(given->get_string()) : std::nullopt);
  if (!namespace_name) return;
  const bj::value* children = tool.if_contains("tools");
  if (children == nullptr) children = tool.if_contains("children");
  if (children == nullptr || !children->is_array()) return;
  for (const bj::value& child : children->get_array()) {
    const bj::object* child_fields = child.if_object();
    if (child_fields == nullptr || !has_string(*child_fields, "type", "function")) continue;
    std::optional<std::string> name = tcc::responses_tool_name(child);
    if (!name) continue;
    std::string flattened = tcc::flatten_namespace_tool_name(*namespace_name, *name);
    collect_declared(child, std::nullopt, std::move(*name), namespace_name, std::move(flattened),
                     CodexToolKind::NamespaceFunction, seen, pending);
  }
}

bj::object tool_search_chat_tool(std::string_view chat_name, const bj::storage_ptr& storage) {
  return bj::object(
      {{"type", "function"},
       {"function",
        {{"name", chat_name},
         {"description", "Search and load Codex tools, plugins, connectors, and MCP namespaces for the current task."},
         {"parameters",
          {{"type", "object"},
           {"properties",
            {{"query", {{"type", "string"}, {"description", "Search query for tools or connectors to load."}}},
             {"limit", {{"type", "integer"}, {"description", "Maximum number of tool groups to return."}}}}},
           {"required", {"query"}}}}}}},
      storage);
}

// The Chat tool of a function declaration (top-level or namespace child), on `storage` whatever
// resource the body uses: each value the tool sends is copied once, straight into its place.
bj::object function_chat_tool(const bj::object& declaration, std::string_view chat_name,
                              const bj::storage_ptr& storage) {
  // Sized for both members up front: on a resource that frees nothing, growing the object would
  // leave the old block behind.
  bj::object tool(2, storage);
  tool.emplace("type", "function");
  if (const bj::value* given = declaration.if_contains("function")) {
    // A Chat-style declaration: a copy of its "function" with the name and parameters we send.
    bj::value function(*given, storage);
    // A "function" that is not an object goes out as it came, without our name or parameters.
    if (bj::object* fields = function.if_object()) {
      bj::value* parameters = fields->if_contains("parameters");
      (*fields)["parameters"] = tcc::normalize_function_parameters(parameters ? std::move(*parameters) : bj::value(storage));
      (*fields)["name"] = chat_name;
      // The inner "strict" wins: with true outside and false inside, false is sent. The outer one
      // is copied when the inner is missing.
      if (const bj::value* strict = declaration.if_contains("strict"); strict != nullptr && !fields->contains("strict")) {
        fields->emplace("strict", *strict);
      }
    }
    tool.emplace("function", std::move(function));
    return tool;
  }
  bj::object function(4, storage);
  function.emplace("name", chat_name);
  // A null description counts as absent, whereas "strict" below is copied whatever its value.
  if (const bj::value* description = declaration.if_contains("description");
      description != nullptr && !description->is_null()) {
    function.emplace("description", *description);
  }
  function.emplace("parameters", tcc::normalize_function_parameters(declaration.if_contains("parameters"), storage));
  if (const bj::value* strict = declaration.if_contains("strict")) function.emplace("strict", *strict);
  tool.emplace("function", std::move(function));
  return tool;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

// Takes one entry of a tool list. A bare string is keyed by its trimmed name, so " x " and "x" are
// the same tool. Entries without a name, or of an unknown type, are skipped without an error.
void collect_response_tool(const bj::value& tool, CodexToolKeySet& seen, std::vector<PendingCodexTool>& pending) {
  if (tool.is_string()) {
    // A bare name is the custom tool of that name; the context keeps the declaration it makes.
    const std::string_view name = trim_unicode_whitespace(tool.get_string());
    if (name.empty()) return;
    bj::value made = bj::object{{"type", "custom"}, {"name", tool.get_string()}};
    collect_declared(tool, std::move(made), std::string(name), std::nullopt, std::string(name), CodexToolKind::Custom,
                     seen, pending);
    return;
  }
  const bj::object* fields = tool.if_object();
  if (fields == nullptr) return;
  const bj::value* type = fields->if_contains("type");
  if (type == nullptr || !type->is_string()) return;
  const std::string_view kind = type->get_string();
  if (kind == "function" || kind == "custom") {
    std::optional<std::string> name = tcc::responses_tool_name(tool);
    if (!name) return;
    std::string preferred = *name;
    collect_declared(tool, std::nullopt, std::move(*name), std::nullopt, std::move(preferred),
                     kind == "function" ? CodexToolKind::Function : CodexToolKind::Custom, seen, pending);
  } else if (kind == "namespace") {
    collect_namespace(*fields, seen, pending);
  } else if (kind == kToolSearch) {
    // The key has no namespace, so a function named "tool_search" declared earlier takes it and
    // the search tool is dropped. Nothing is read from the declaration, hence the null definition.
    if (!seen.emplace(std::nullopt, std::string(kToolSearch)).second) return;
    pending.push_back(PendingCodexTool{nullptr, std::nullopt, std::string(kToolSearch), std::string(kToolSearch),
                                       std::nullopt, CodexToolKind::ToolSearch});
  }
}

// Searches objects and arrays at whatever depth, since tool lists can sit inside nested input
// items. A list counts when its object has one of the two types below.
void collect_input_declared_tools(const bj::value& value, CodexToolKeySet& seen, std::vector<PendingCodexTool>& pending) {
  if (const bj::array* items = value.if_array()) {
    for (const bj::value& item : *items) collect_input_declared_tools(item, seen, pending);
    return;
  }
  const bj::object* fields = value.if_object();
  if (fields == nullptr) return;
  if (has_string(*fields, "type", "additional_tools") || has_string(*fields, "type", "tool_search_output")) {
    if (const bj::value* tools = fields->if_contains("tools"); tools != nullptr && tools->is_array()) {
      for (const bj::value& tool : tools->get_array()) collect_response_tool(tool, seen, pending);
    }
  }
  // This also walks into the "tools" just collected. Its entries are not collected again for that;
  // an object of the two types nested in them would be, and `seen` then drops repeats.
  for (const bj::key_value_pair& member : *fields) {
    const bj::value& inner = member.value();
    if (inner.is_object() || inner.is_array()) collect_input_declared_tools(inner, seen, pending);
  }
}

// Names are given in two passes, so preferred names are settled before substitutes are made. If
// two namespace children both prefer one name, its count is 2 and neither gets it, whatever their
// order. If a top-level tool and a child prefer the same name, the child steps aside.
void CodexToolContext::register_pending_tools(std::vector<PendingCodexTool> pending) {
  // The preferred names in order, to count how many tools prefer each one.
  std::vector<std::string_view> preferred_sorted;
  // The views point into the strings of `pending`, which must not grow, be reordered or lose those
  // strings while the names are chosen.
  preferred_sorted.reserve(pending.size());
  for (const PendingCodexTool& tool : pending) preferred_sorted.emplace_back(tool.preferred_chat_name);
  std::sort(preferred_sorted.begin(), preferred_sorted.end());
  const auto preferred_by_others = [&](std::string_view preferred) {
    // The tool itself is in the list, so a count of 1 means that no other tool prefers the name.
    const auto [first, last] = std::equal_range(preferred_sorted.begin(), preferred_sorted.end(), preferred);
    return last - first != 1;
  };

  // Each tool's Chat name, kept in `used_chat_names` (whose elements never move).
  std::vector<const std::string*> names(pending.size(), nullptr);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const PendingCodexTool& tool = pending[i];
    const std::string& preferred = tool.preferred_chat_name;
    // A null entry in `names` marks the tool for the second pass; a name already taken leaves it
    // null too.
    if (is_blank(preferred) || preferred.size() > tcc::kMaxChatToolNameBytes) continue;
    if (tool.namespace_name && preferred_by_others(preferred)) continue;
    if (const auto [name, inserted] = used_chat_names.emplace(preferred); inserted) names[i] = &*name;
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (names[i] != nullptr) continue;
    const PendingCodexTool& tool = pending[i];
    const std::optional<std::string_view> namespace_name =
        tool.namespace_name ? std::optional<std::string_view>(*tool.namespace_name) : std::nullopt;
    // Tries ordinal 0, then 1, 2 and so on until the set accepts a name that is not in use.
    for (std::uint64_t ordinal = 0;; ++ordinal) {
      const auto [name, inserted] =
          used_chat_names.emplace(tcc::disambiguated_chat_tool_name(namespace_name, tool.response_name, ordinal));
      if (inserted) {
        names[i] = &*name;
        break;
      }
    }
  }

  // Building on the array's own resource lets the finished tool be moved into it; with another
  // resource the move would become a deep copy.
  const bj::storage_ptr& storage = chat_tools.storage();
  chat_tools.reserve(chat_tools.size() + pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingCodexTool& tool = pending[i];
    const std::string& chat_name = *names[i];
    const bj::value* definition = tool.made_definition ? &*tool.made_definition : tool.definition;
    bj::object chat_tool(storage);
    switch (tool.kind) {
      case CodexToolKind::Function:
      case CodexToolKind::NamespaceFunction: {
        const bj::object* declaration = definition != nullptr ? definition->if_object() : nullptr;
        if (declaration == nullptr || !has_string(*declaration, "type", "function")) continue;
        chat_tool = function_chat_tool(*declaration, chat_name, storage);
        break;
      }
      case CodexToolKind::Custom:
        chat_tool = tcc::build_custom_chat_tool(definition != nullptr ? *definition : bj::value(), chat_name, storage);
        break;
      case CodexToolKind::ToolSearch:
        chat_tool = tool_search_chat_tool(chat_name, storage);
        break;
    }
    // The key must be built before the next statement, which moves both strings out of the entry.
    // `chat_name` is unaffected, as it refers to the set.
    chat_names_by_tool.insert_or_assign(CodexToolKey(tool.namespace_name, tool.response_name), chat_name);
    tools_by_chat_name.insert_or_assign(chat_name,
                                        CodexToolSpec{std::move(tool.response_name), std::move(tool.namespace_name), tool.kind});
    chat_tools.emplace_back(std::move(chat_tool));
  }
}

// A declared tool gives its registered name, found by trimmed name and namespace, so " shell "
// finds "shell". An undeclared one gets the name it would be given without a clash: the flattened
// one in a namespace, the one for ordinal 0 if too long, else the name as passed, spaces included.
std::string CodexToolContext::chat_name_for_response_function(std::string_view name,
                                                              std::optional<std::string_view> namespace_name) const {
  const std::optional<std::string> namespace_trimmed = tcc::normalize_tool_namespace(namespace_name);
  const std::string_view name_trimmed = trim_unicode_whitespace(name);
  if (name_trimmed.empty()) {
    if (!namespace_trimmed) return std::string(name);
    return tcc::flatten_namespace_tool_name(*namespace_trimmed, "");
  }
  const auto found = chat_names_by_tool.find(CodexToolKey(namespace_trimmed, std::string(name_trimmed)));
  if (found != chat_names_by_tool.end()) return found->second;
  if (namespace_trimmed) return tcc::flatten_namespace_tool_name(*namespace_trimmed, name_trimmed);
  if (name_trimmed.size() > tcc::kMaxChatToolNameBytes) {
    return tcc::disambiguated_chat_tool_name(std::nullopt, name_trimmed, 0);
  }
  return std::string(name);
}

bool CodexToolContext::is_custom_tool_chat_name(std::string_view chat_name) const {
  const auto found = tools_by_chat_name.find(chat_name);
  return found != tools_by_chat_name.end() && found->second.kind == CodexToolKind::Custom;
}

// The copied tools go to the default resource, because a monotonic resource keeps growing and must
// not be used by two threads at once. The members are listed by hand, so a new one has to be added
// here or copies will lack it.
CodexToolContext::CodexToolContext(const CodexToolContext& other)
    : chat_tools(other.chat_tools, bj::storage_ptr()),
      used_chat_names(other.used_chat_names),
      tools_by_chat_name(other.tools_by_chat_name),
      chat_names_by_tool(other.chat_names_by_tool),
      compaction_trigger(other.compaction_trigger) {}

// The full copy is made first, so an exception while making it leaves this context as it was.
CodexToolContext& CodexToolContext::operator=(const CodexToolContext& other) {
  if (this != &other) *this = CodexToolContext(other);
  return *this;
}

CodexToolContext build_codex_tool_context_from_request(const bj::value& body) {
  // The Chat tools are built where nothing is freed one by one: thousands of small values that
  // live and die with the context. Copies of the context do not share this resource.
  CodexToolContext context(bj::make_shared_resource<bj::monotonic_resource>(kChatToolsFirstBlockBytes));
  const bj::object* fields = body.if_object();
  if (fields == nullptr) return context;
  CodexToolKeySet seen;
  std::vector<PendingCodexTool> pending;
  if (const bj::value* tools = fields->if_contains("tools"); tools != nullptr && tools->is_array()) {
    pending.reserve(tools->get_array().size());
    for (const bj::value& tool : tools->get_array()) collect_response_tool(tool, seen, pending);
  }
  // Comes after "tools", so on a repeated key the top-level declaration wins over the one found in
  // the input.
  if (const bj::value* input = fields->if_contains("input")) collect_input_declared_tools(*input, seen, pending);
  // One call for both sources, since clashes between preferred names are counted within the list
  // passed in.
  context.register_pending_tools(std::move(pending));
  context.compaction_trigger = has_compaction_trigger(body);
  return context;
}

void register_known_tool_call_id(std::set<std::string, std::less<>>& known_call_ids, const bj::value& chat_tool_call) {
  const bj::object* fields = chat_tool_call.if_object();
  const bj::value* id = fields != nullptr ? fields->if_contains("id") : nullptr;
  if (id != nullptr && id->is_string() && !id->get_string().empty()) known_call_ids.emplace(id->get_string());
}

// Looks at the direct items of "input" and not deeper, unlike the search for declared tools. An
// "input" that is a plain string gives false.
bool has_compaction_trigger(const bj::value& body) {
  const bj::object* object = body.if_object();
  if (object == nullptr) return false;
  const bj::value* input = object->if_contains("input");
  if (input == nullptr || !input->is_array()) return false;
  for (const bj::value& item : input->get_array()) {
    const bj::object* item_fields = item.if_object();
    if (item_fields != nullptr && has_string(*item_fields, "type", "compaction_trigger")) return true;
  }
  return false;
}

}  // namespace vevodaz::proxy::providers::codex
