// The privacy filter's walk over a request body: which members of Anthropic Messages, OpenAI
// Chat Completions, OpenAI Responses and Gemini bodies hold text the user and the tools wrote, and
// which stay as they are (the model's own turns, reasoning, opaque state, thought parts, tool
// calls, media).
//
//   RedactContext context{shared_filter(), RedactionLabels::for_language("en"), false, &codec};
//   std::size_t count = redact_body(context, body);   // strings replaced in place
//
// Only string values change: no member is added, removed or reordered and no key is touched. A
// value of unexpected shape is left alone; a body that is not an object counts 0.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/proxy/privacy_filter/filter.h"

namespace vevodaz::proxy::privacy_filter {

// The proxy's own compaction summary carrier (Codex compaction items it wrote itself): how to read
// one out of an "encrypted_content" text and how to write it back.
struct CompactionSummaryCodec {
  std::optional<std::string> (*decode)(std::string_view carrier) = nullptr;
  std::string (*encode)(std::string_view summary) = nullptr;
};

struct RedactContext {
  const Filter& filter;
  const RedactionLabels& labels;
  bool filter_tool_results = false;
  // Null: compaction items are left as they are.
  const CompactionSummaryCodec* compaction = nullptr;
};

// Each returns the number of replacements made in place.
std::size_t redact_body(const RedactContext& context, boost::json::value& body);
// A message content: a string, or an array of content blocks.
std::size_t redact_content(const RedactContext& context, boost::json::value& value);
// One Gemini content object.
std::size_t redact_gemini_content(const RedactContext& context, boost::json::value& value);
// Every string inside the value (keys untouched).
std::size_t redact_json_strings(const RedactContext& context, boost::json::value& value);

}  // namespace vevodaz::proxy::privacy_filter
