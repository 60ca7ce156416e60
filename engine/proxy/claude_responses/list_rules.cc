/*
 * Edits JSON lists by simple rules: image parts are rewritten from the Chat Completions form to
 * the Responses form, tools are narrowed to web searches, and search results are filtered by URL.
 * To filter across several lists, a caller keeps one URL set, drops the results already in it and
 * then collects the URLs of those left.
 */
#include "engine/proxy/claude_responses/list_rules.h"

#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::providers::responses_list_rules {
namespace {

namespace json = boost::json;

// Null for an entry that is not an object or has no string "url".
const json::string* url_of(const json::value& result) {
  const json::object* object = result.if_object();
  if (object == nullptr) return nullptr;
  const json::value* url = object->if_contains("url");
  return url == nullptr ? nullptr : url->if_string();
}

// Keeps the order and asks once per element, front to back, which the stateful duplicate check
// relies on.
template <typename Keep>
void retain(json::array& list, Keep keep) {
  json::array kept;
  kept.reserve(list.size());
  for (json::value& v : list) {
    if (keep(v)) kept.push_back(std::move(v));
  }
  list = std::move(kept);
}

}  // namespace

void append_responses_image_inputs(const json::array& image_parts, json::array& out) {
  for (const json::value& part : image_parts) {
    const json::object* object = part.if_object();
    const json::value* image_url = object == nullptr ? nullptr : object->if_contains("image_url");
    const json::object* inner = image_url == nullptr ? nullptr : image_url->if_object();
    if (inner == nullptr) continue;
    const json::value* url = inner->if_contains("url");
    // A blank URL is skipped, but trimming serves the test only: the URL is copied with its
    // spaces.
    if (url == nullptr || !url->is_string() || trim_unicode_whitespace(url->get_string()).empty()) continue;
    json::object input;
    input["type"] = "input_image";
    input["image_url"] = url->get_string();
    if (const json::value* detail = inner->if_contains("detail")) input["detail"] = *detail;
    out.push_back(std::move(input));
  }
}

void keep_only_hosted_web_search_tools(json::array& tools) {
  retain(tools, [](const json::value& tool) {
    const json::object* object = tool.if_object();
    const json::value* type = object == nullptr ? nullptr : object->if_contains("type");
    return type != nullptr && type->is_string() && type->get_string() == "web_search";
  });
}

// The first result for a URL wins, and entries without one go too: URLs a, b, a, none leave a, b.
void dedupe_web_search_results_by_url(json::array& results) {
  UrlSet seen;
  retain(results, [&seen](const json::value& result) {
    const json::string* url = url_of(result);
    return url != nullptr && seen.emplace(*url).second;
  });
}

// Only reads the set, so duplicates within this list stay.
void drop_web_search_results_in(json::array& results, const UrlSet& seen) {
  retain(results, [&seen](const json::value& result) {
    const json::string* url = url_of(result);
    return url != nullptr && !seen.contains(std::string_view(*url));
  });
}

void collect_web_search_result_urls(const json::array& results, UrlSet& urls) {
  for (const json::value& result : results) {
    if (const json::string* url = url_of(result)) urls.emplace(*url);
  }
}

}  // namespace vevodaz::proxy::providers::responses_list_rules
