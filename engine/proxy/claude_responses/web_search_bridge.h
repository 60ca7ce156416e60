// Anthropic's hosted web-search tool over an OpenAI Responses upstream: reading the client's
// web-search tool, and building the Anthropic pieces of a hosted search (the "server_tool_use"
// input, the "web_search_result" entries, the error content) from Responses "web_search_call"
// items and url citations.
//
//   auto name = web_search_bridge::anthropic_web_search_tool_name(request);   // "web_search"
//   auto limit = web_search_bridge::anthropic_web_search_max_uses(request);   // 5
//   json::object input = web_search_bridge::web_search_action_input(call);    // {"query":"rust"}
//   json::array results = web_search_bridge::web_search_results_from_action(call);
//   if (auto error = web_search_bridge::web_search_tool_result_error(call)) ... // failed search
//
// A web-search tool is a "tools" element whose "type" is "web_search" or begins with
// "web_search_"; which versions a request may use is the request translation's business, not
// these readers'. Objects are built with their keys in the order the Anthropic format shows them.
// Pure functions; none fails: unusable members give none, {} or an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::web_search_bridge {

// True for an object whose "type" is the string "web_search" or begins with "web_search_".
bool is_web_search_tool(const boost::json::value& tool);

// The name the client declared its web-search tool under: the one a "tool_choice" {"type":"tool"}
// names when some web-search tool bears that name, else the first web-search tool's string
// "name". None when "tools" is not an array, nothing matches, or the name is empty.
std::optional<std::string> anthropic_web_search_tool_name(const boost::json::value& request);

// The smallest positive integer "max_uses" of the web-search tools (only those named by a
// "tool_choice" {"type":"tool"} when one bears that name); none when no tool has one.
std::optional<std::uint64_t> anthropic_web_search_max_uses(const boost::json::value& request);

// {"query","queries","url","pattern"}: those the call's "action" object has, in that order, copied;
// {} when there is no "action" object.
boost::json::object web_search_action_input(const boost::json::value& call);

// One entry per "/action/sources" element with a non-empty string "url", first per url:
// {"type":"web_search_result","url","title" (else the url),"encrypted_content":"","page_age"
// (a string, else null)}.
boost::json::array web_search_results_from_action(const boost::json::value& call);

// The entries of the url citations of a "message" output item's content, or of a bare
// "output_text" part; first per url. Other items give [].
boost::json::array web_search_results_from_output_item(const boost::json::value& item);

// Appends an entry for every "url_citation" annotation with a non-empty string "url" of every
// element of `content` (an array; anything else adds nothing). Repeats are kept.
void collect_web_search_results_from_content(const boost::json::value& content, boost::json::array& out);

// Completes `targets` from `sources`: for each source url, the first target of the same url takes
// the source's title when its own is missing, empty or the url itself, and the source's
// "page_age" when its own is not a non-empty string.
void merge_web_search_result_metadata(boost::json::array& targets, const boost::json::array& sources);

// {"type":"web_search_tool_result_error","error_code": code} for a call that failed (a string
// "status" other than "completed", or an "error" that is present and not null); none otherwise.
// The code comes from the error's code, type and message texts ("unavailable" when they say
// nothing known).
std::optional<boost::json::object> web_search_tool_result_error(const boost::json::value& call);

// The error content with the code "max_uses_exceeded".
boost::json::object web_search_max_uses_exceeded_error();

}  // namespace vevodaz::proxy::providers::web_search_bridge
