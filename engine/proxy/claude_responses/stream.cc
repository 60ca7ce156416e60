#include "engine/proxy/claude_responses/stream.h"

#include <unordered_set>
#include <utility>

#include <boost/json/object.hpp>

#include "engine/proxy/claude_chat/stream_events.h"
#include "engine/proxy/claude_responses/web_search_bridge.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

const json::string* url_of(const json::value& result) {
  const json::object* o = result.if_object();
  if (o == nullptr) return nullptr;
  const json::value* url = o->if_contains("url");
  return url != nullptr && url->is_string() ? &url->get_string() : nullptr;
}

// Zero, or not a non-negative integer.
bool zero_or_absent(const json::value* v) {
  if (v == nullptr) return true;
  if (v->is_uint64()) return v->get_uint64() == 0;
  if (v->is_int64()) return v->get_int64() <= 0;
  return true;
}

}  // namespace

void append_unique_web_search_results(json::array& results, json::array new_results) {
  web_search_bridge::merge_web_search_result_metadata(results, new_results);
  std::unordered_set<std::string> seen;
  for (const json::value& r : results) {
    if (const json::string* url = url_of(r)) seen.emplace(url->data(), url->size());
  }
  for (json::value& r : new_results) {
    const json::string* url = url_of(r);
    if (url == nullptr || !seen.emplace(url->data(), url->size()).second) continue;
    results.push_back(std::move(r));
  }
}

bool is_unprocessed_max_output_rejection(const json::value& response, std::optional<std::string_view> status) {
  if (status != "incomplete") return false;
  boost::system::error_code ignored;
  const json::value* reason = response.find_pointer("/incomplete_details/reason", ignored);
  if (reason != nullptr && reason->is_string() && reason->get_string() != "max_tokens" &&
      reason->get_string() != "max_output_tokens") {
    return false;
  }
  return zero_or_absent(response.find_pointer("/usage/input_tokens", ignored)) &&
         zero_or_absent(response.find_pointer("/usage/output_tokens", ignored));
}

std::vector<std::string> take_open_web_search_block_stop_events(std::set<std::uint32_t>& open_block_indices,
                                                                const std::set<std::uint32_t>& web_search_block_indices) {
  std::vector<std::string> frames;
  for (std::uint32_t index : web_search_block_indices) {
    if (open_block_indices.erase(index) == 0) continue;
    frames.push_back(streaming::content_block_stop_event(index));
  }
  return frames;
}

}  // namespace vevodaz::proxy::providers::streaming_responses
