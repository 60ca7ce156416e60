/*
 * Turns tools and calls without a Chat form into Chat function objects. The tool builder gets its
 * description from responses_custom_tool_description, so the declaration travels as text, and the
 * search call conversion leaves the id to responses_call_item_id. No state is kept between calls.
 */
#include "engine/proxy/codex_chat/custom_tools.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "engine/proxy/codex_chat/content.h"
#include "engine/proxy/json_canonical.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

constexpr std::string_view kCustomInputDescription =
    "Raw string input for the original custom tool. Preserve formatting exactly and follow the original tool "
    "definition embedded in the description.";

}  // namespace

bj::object build_custom_chat_tool(const bj::value& declaration, std::string_view chat_name, bj::storage_ptr storage) {
  return bj::object(
      {{"type", "function"},
       {"function",
        {{"name", chat_name},
         {"description", responses_custom_tool_description(declaration)},
         {"parameters",
          {{"type", "object"},
           {"properties", {{"input", {{"type", "string"}, {"description", kCustomInputDescription}}}}},
           {"required", {"input"}}}}}}},
      std::move(storage));
}

std::string responses_custom_tool_description(const bj::value& declaration) {
  std::string out = "Original tool definition:\n```json\n";
  // Sorted keys make the text depend on the declaration's content and not on the order in which
  // its members arrived.
  json_canonical::CanonicalValue(declaration).append_to(out);
  out.append("\n```");
  return out;
}

bj::object responses_tool_search_call_to_chat_tool_call(const bj::value& item) {
  const bj::object* fields = item.if_object();
  // Stands when the item is not an object or has no "arguments"; a null that is present still
  // replaces it, with the text "null".
  std::string arguments = "{}";
  if (fields != nullptr) {
    if (const bj::value* given = fields->if_contains("arguments")) arguments = json_canonical::canonical_json_string(*given);
  }
  return chat_tool_call(responses_call_item_id(item), "tool_search", arguments);
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
