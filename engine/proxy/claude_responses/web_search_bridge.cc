/*
 * Reads the web-search tool a client declared and turns Responses search calls and citations into
 * Anthropic-shaped result entries or error content. The small member helpers answer null for a
 * missing key or a wrong type, so the public functions skip odd input and end in none or an empty
 * list. Both result builders shape entries through result_entry and drop repeated urls last;
 * merge_web_search_result_metadata can then fill gaps in an array built earlier. No state is kept
 * between calls.
 */
#include "engine/proxy/claude_responses/web_search_bridge.h"

#include <array>
#include <string_view>
#include <utility>

#include "engine/proxy/claude_responses/list_rules.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::providers::web_search_bridge {
namespace {

namespace json = boost::json;

// A value that is not an object simply has no members, so callers can probe array elements such as
// a bare 7 without a type check. The pointer leads into `v` and is good only while `v` stays alive
// and unchanged.
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

// Null covers both a missing and a non-string member; an empty string still comes back as a
// non-null pointer.
const json::string* string_member(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m == nullptr ? nullptr : m->if_string();
}

const json::string* non_empty_string_member(const json::value& v, std::string_view key) {
  const json::string* s = string_member(v, key);
  return s == nullptr || s->empty() ? nullptr : s;
}

json::object error_content(std::string_view code) {
  json::object out;
  out["type"] = "web_search_tool_result_error";
  out["error_code"] = code;
  return out;
}

// A null `title` makes the url stand in for it. merge_web_search_result_metadata relies on this:
// it treats a title equal to the url as one still to be filled.
json::object result_entry(const json::string& url, const json::string* title, json::value page_age) {
  json::object entry;
  entry["type"] = "web_search_result";
  entry["url"] = url;
  entry["title"] = title == nullptr ? url : *title;
  entry["encrypted_content"] = "";
  entry["page_age"] = std::move(page_age);
  return entry;
}

// The name of a "tool_choice" {"type":"tool","name": string}, when the request has one.
const json::string* named_tool_choice(const json::value& request) {
  const json::value* choice = member(request, "tool_choice");
  if (choice == nullptr) return nullptr;
  const json::string* type = string_member(*choice, "type");
  if (type == nullptr || *type != "tool") return nullptr;
  return string_member(*choice, "name");
}

// Only web-search tools are compared, so a tool choice that names a function tool gives false even
// though "tools" holds that name.
bool has_web_search_tool_named(const json::array& tools, std::string_view name) {
  for (const json::value& tool : tools) {
    if (!is_web_search_tool(tool)) continue;
    const json::string* tool_name = string_member(tool, "name");
    if (tool_name != nullptr && *tool_name == name) return true;
  }
  return false;
}

}  // namespace

bool is_web_search_tool(const json::value& tool) {
  const json::string* type = string_member(tool, "type");
  if (type == nullptr) return false;
  const std::string_view t = *type;
  // The underscore is part of the prefix: "web_search_x" matches, "web_searcher" does not.
  return t == "web_search" || t.starts_with("web_search_");
}

std::optional<std::string> anthropic_web_search_tool_name(const json::value& request) {
  const json::value* tools_value = member(request, "tools");
  if (tools_value == nullptr || !tools_value->is_array()) return std::nullopt;
  const json::array& tools = tools_value->get_array();
  if (const json::string* chosen = named_tool_choice(request); chosen != nullptr && has_web_search_tool_named(tools, *chosen)) {
    // An empty name can match a tool whose name is also empty; the answer is then none, without
    // falling back to the first tool.
    if (chosen->empty()) return std::nullopt;
    return std::string(*chosen);
  }
  for (const json::value& tool : tools) {
    if (!is_web_search_tool(tool)) continue;
    const json::string* name = string_member(tool, "name");
    // The first web-search tool decides alone: when it has no usable name, a named one further on
    // is not tried.
    if (name == nullptr || name->empty()) return std::nullopt;
    return std::string(*name);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> anthropic_web_search_max_uses(const json::value& request) {
  const json::value* tools_value = member(request, "tools");
  if (tools_value == nullptr || !tools_value->is_array()) return std::nullopt;
  const json::array& tools = tools_value->get_array();
  const json::string* chosen = named_tool_choice(request);
  // A choice that names no web-search tool is dropped here; kept, it would filter out every tool
  // below and lose their limits.
  if (chosen != nullptr && !has_web_search_tool_named(tools, *chosen)) chosen = nullptr;
  std::optional<std::uint64_t> smallest;
  for (const json::value& tool : tools) {
    if (!is_web_search_tool(tool)) continue;
    if (chosen != nullptr) {
      const json::string* name = string_member(tool, "name");
      if (name == nullptr || *name != *chosen) continue;
    }
    const json::value* max_uses = member(tool, "max_uses");
    std::optional<std::uint64_t> n;
    // Boost.JSON stores signed and unsigned integers as separate kinds, so both are tested, and
    // the sign is checked before the cast. A limit written 2.0 is a double and does not count.
    if (max_uses != nullptr && max_uses->is_int64() && max_uses->get_int64() > 0) {
      n = static_cast<std::uint64_t>(max_uses->get_int64());
    } else if (max_uses != nullptr && max_uses->is_uint64() && max_uses->get_uint64() > 0) {
      n = max_uses->get_uint64();
    }
    if (n && (!smallest || *n < *smallest)) smallest = n;
  }
  return smallest;
}

json::object web_search_action_input(const json::value& call) {
  json::object input;
  const json::value* action = member(call, "action");
  if (action == nullptr || !action->is_object()) return input;
  // This list fixes the key order of the result whatever order the action uses, and leaves out
  // members such as "type" and "sources". A key that is present with null is copied as null.
  for (std::string_view key : {"query", "queries", "url", "pattern"}) {
    if (const json::value* v = action->get_object().if_contains(key)) input[key] = *v;
  }
  return input;
}

json::array web_search_results_from_action(const json::value& call) {
  json::array results;
  const json::value* action = member(call, "action");
  const json::value* sources = action == nullptr ? nullptr : member(*action, "sources");
  if (sources == nullptr || !sources->is_array()) return results;
  for (const json::value& source : sources->get_array()) {
    const json::string* url = non_empty_string_member(source, "url");
    if (url == nullptr) continue;
    // Unlike the title, an empty page age is kept as "": only a missing or non-string one becomes
    // null.
    const json::string* page_age = string_member(source, "page_age");
    results.push_back(result_entry(*url, non_empty_string_member(source, "title"),
                                   page_age == nullptr ? json::value(nullptr) : json::value(*page_age)));
  }
  responses_list_rules::dedupe_web_search_results_by_url(results);
  return results;
}

void collect_web_search_results_from_content(const json::value& content, json::array& out) {
  const json::array* parts = content.if_array();
  if (parts == nullptr) return;
  for (const json::value& part : *parts) {
    // The part's own type is not checked, so citations on a "refusal" part are collected just like
    // those on "output_text".
    const json::value* annotations = member(part, "annotations");
    if (annotations == nullptr || !annotations->is_array()) continue;
    for (const json::value& annotation : annotations->get_array()) {
      const json::string* type = string_member(annotation, "type");
      if (type == nullptr || *type != "url_citation") continue;
      const json::string* url = non_empty_string_member(annotation, "url");
      if (url == nullptr) continue;
      out.push_back(result_entry(*url, non_empty_string_member(annotation, "title"), json::value(nullptr)));
    }
  }
}

json::array web_search_results_from_output_item(const json::value& item) {
  json::array results;
  const json::string* type = string_member(item, "type");
  if (type != nullptr && *type == "message") {
    if (const json::value* content = member(item, "content")) collect_web_search_results_from_content(*content, results);
  } else if (type != nullptr && *type == "output_text") {
    // The bare part is copied into a one-element array so that the same walk over content serves
    // both item shapes.
    collect_web_search_results_from_content(json::value(json::array{item}), results);
  }
  responses_list_rules::dedupe_web_search_results_by_url(results);
  return results;
}

void merge_web_search_result_metadata(json::array& targets, const json::array& sources) {
  for (const json::value& source : sources) {
    const json::string* url = non_empty_string_member(source, "url");
    if (url == nullptr) continue;
    json::value* target = nullptr;
    // The search stops at the first target with this url, so a later duplicate keeps its own title
    // and age. A source whose url is in no target is dropped, never appended.
    for (json::value& candidate : targets) {
      const json::string* candidate_url = string_member(candidate, "url");
      if (candidate_url != nullptr && *candidate_url == *url) {
        target = &candidate;
        break;
      }
    }
    if (target == nullptr || !target->is_object()) continue;
    json::object& t = target->get_object();
    const json::string* title = non_empty_string_member(source, "title");
    // A source title that merely repeats the url says nothing new. Once a real title has been
    // stored, the test below fails for later sources of the same url, so the earliest useful title
    // wins.
    if (title != nullptr && *title != *url) {
      const json::string* own = string_member(*target, "title");
      if (own == nullptr || own->empty() || *own == *url) t["title"] = *title;
    }
    if (const json::string* page_age = non_empty_string_member(source, "page_age")) {
      if (non_empty_string_member(*target, "page_age") == nullptr) t["page_age"] = *page_age;
    }
  }
}

std::optional<json::object> web_search_tool_result_error(const json::value& call) {
  const json::string* status = string_member(call, "status");
  const json::value* error = member(call, "error");
  const bool has_error = error != nullptr && !error->is_null();
  // An error that is not null outweighs the status, even "completed". Without one, a missing or
  // non-string status counts as success.
  if (!has_error && (status == nullptr || *status == "completed")) return std::nullopt;

  std::string joined;
  const auto add = [&joined](const json::string* text) {
    if (text == nullptr) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(*text);
  };
  if (has_error) {
    add(string_member(*error, "code"));
    add(string_member(*error, "type"));
    add(string_member(*error, "message"));
    // Applies when the error is itself a string; the three lookups above then find nothing, as it
    // has no members.
    add(error->if_string());
  }
  // The needles below are lower case, so "Rate limit reached" matches only after this step.
  joined = lower_ascii(joined);

  // Order matters, as the first needle found anywhere in the text wins. "invalid request: query
  // too long" contains two of them and must give "query_too_long", so the broad "invalid" stays
  // last.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCodes{{
      {"max_uses", "max_uses_exceeded"},
      {"too_many_requests", "too_many_requests"},
      {"rate_limit", "too_many_requests"},
      {"rate limit", "too_many_requests"},
      {"query_too_long", "query_too_long"},
      {"query too long", "query_too_long"},
      {"request_too_large", "request_too_large"},
      {"request too large", "request_too_large"},
      {"invalid", "invalid_tool_input"},
  }};
  for (const auto& [needle, code] : kCodes) {
    if (joined.find(needle) != std::string::npos) return error_content(code);
  }
  // Also reached with empty text, as for a failed status that comes without an error.
  return error_content("unavailable");
}

json::object web_search_max_uses_exceeded_error() { return error_content("max_uses_exceeded"); }

}  // namespace vevodaz::proxy::providers::web_search_bridge
