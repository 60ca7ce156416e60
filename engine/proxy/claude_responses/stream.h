// The Responses-to-Anthropic stream conversion: a Claude client's streamed answer from an OpenAI
// Responses upstream. This file begins with the helpers the converter's state and its whole-answer
// replay share; frames are written by streaming::sse_event_string.
//
//   web_search_results (json::array) grows without repeating a url:
//     append_unique_web_search_results(results, std::move(new_results));
//   when the stream must close its hosted-search blocks:
//     for (auto& frame : take_open_web_search_block_stop_events(open_blocks, web_search_blocks)) send(frame);
//   an "incomplete" terminal answer with zero usage is a rejection, not a truncation:
//     if (is_unprocessed_max_output_rejection(response, "incomplete")) send(api_error_frame);
//
// Pure functions; none fails: values of an unexpected shape are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::streaming_responses {

// Adds the `new_results` whose string "url" is not yet among `results` (first of each url wins,
// repeats within `new_results` too); results without a string url are dropped. Existing results
// first take a missing title or page age from a new result of the same url.
void append_unique_web_search_results(boost::json::array& results, boost::json::array new_results);

// True for an upstream rejection dressed as a truncation: `status` "incomplete", no reason or a
// token-limit reason ("/incomplete_details/reason"), and zero or missing input and output tokens
// ("/usage/input_tokens", "/usage/output_tokens"). A real truncation reports usage.
bool is_unprocessed_max_output_rejection(const boost::json::value& response, std::optional<std::string_view> status);

// Removes from `open_block_indices` those that are in `web_search_block_indices` and returns their
// "content_block_stop" frames in ascending index order. Other open blocks stay open.
std::vector<std::string> take_open_web_search_block_stop_events(std::set<std::uint32_t>& open_block_indices,
                                                                const std::set<std::uint32_t>& web_search_block_indices);

// The same with the converter's map of web-search blocks: only its keys are read.
template <class Map>
std::vector<std::string> take_open_web_search_block_stop_events(std::set<std::uint32_t>& open_block_indices,
                                                                const Map& web_search_blocks) {
  std::set<std::uint32_t> keys;
  for (const auto& entry : web_search_blocks) keys.insert(static_cast<std::uint32_t>(entry.first));
  return take_open_web_search_block_stop_events(open_block_indices, keys);
}

}  // namespace vevodaz::proxy::providers::streaming_responses
