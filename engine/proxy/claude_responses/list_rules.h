// Small list rules the Responses translations share: tool-result images as Responses inputs, the
// tool list xAI's hosted web search accepts, and web-search results kept once per address.
//
//   responses_list_rules::append_responses_image_inputs(moved_images, output);  // "input_image" parts
//   responses_list_rules::keep_only_hosted_web_search_tools(tools);
//   responses_list_rules::dedupe_web_search_results_by_url(results);            // first per url wins
//
// Each rule keeps the order of what it keeps and never fails. Addresses are compared exactly.
#pragma once

#include <set>
#include <string>

#include <boost/json/array.hpp>

namespace vevodaz::proxy::providers::responses_list_rules {

using UrlSet = std::set<std::string, std::less<>>;

// For each image part ({"type":"image_url","image_url":{"url":..,"detail":..}} as the tool-media
// walk gives them) whose "/image_url/url" is a string that is not blank once trimmed, appends
// {"type":"input_image","image_url": the url as it stands, "detail": a copy, only when present}.
// Parts without a usable url are dropped.
void append_responses_image_inputs(const boost::json::array& image_parts, boost::json::array& out);

// Removes every tool whose "type" is not exactly "web_search".
void keep_only_hosted_web_search_tools(boost::json::array& tools);

// Removes results without a string "url" and every result after the first for each url.
void dedupe_web_search_results_by_url(boost::json::array& results);

// Removes results without a string "url" and those whose url is in `seen` (left unchanged).
void drop_web_search_results_in(boost::json::array& results, const UrlSet& seen);

// Adds the string "url" of every result to `urls`.
void collect_web_search_result_urls(const boost::json::array& results, UrlSet& urls);

}  // namespace vevodaz::proxy::providers::responses_list_rules
