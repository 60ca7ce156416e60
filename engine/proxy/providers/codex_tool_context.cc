/*
 * Searches a request body for the compaction marker, testing the JSON kind at each level so that
 * an unexpected shape means false, not an error.
 */
#include "engine/proxy/providers/codex_tool_context.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::codex {

bool has_compaction_trigger(const boost::json::value& body) {
  const boost::json::object* object = body.if_object();
  if (object == nullptr) return false;
  const boost::json::value* input = object->if_contains("input");
  if (input == nullptr || !input->is_array()) return false;
  for (const boost::json::value& item : input->get_array()) {
    const boost::json::object* fields = item.if_object();
    if (fields == nullptr) continue;
    const boost::json::value* type = fields->if_contains("type");
    // get_string() requires a string value, so the kind is tested first; an item of another type
    // leaves the search going.
    if (type != nullptr && type->is_string() && type->get_string() == "compaction_trigger") return true;
  }
  return false;
}

}  // namespace vevodaz::proxy::providers::codex
