// One chunk of a Chat Completions event stream, read into the members the Anthropic stream
// converter uses.
//
//   auto read = read_stream_chunk(R"({"id":"c1","choices":[{"delta":{"content":"Hi"}}]})");
//   if (!read) return;                               // not one JSON object: the event is skipped
//   for (const auto& path : read->skipped) log("dropped {}", path);
//   const OpenAIStreamChunk& chunk = read->chunk;
//
// The reader is tolerant member by member, because upstreams disagree on small things and one odd
// member must not cost the chunk its text, usage and finish reason:
// - a JSON null reads as an absent member everywhere;
// - a member of the wrong JSON type (a "content" given as parts, a count written as a string, a
//   negative or fractional count, one above 2^32-1) is dropped alone and named in `skipped`;
// - "reasoning" and "reasoning_content" fill one member: the first of them, in the order they
//   come, that holds a non-empty string;
// - a choice without "delta" reads as an empty delta (its finish reason is kept); a choice that is
//   not an object reads as an empty choice, so the first choice stays the first;
// - a tool-call fragment without a usable "index" is dropped alone;
// - a key repeated in one object: the later value counts (the JSON reader's rule).
// Only a payload that is not exactly one JSON value, or whose value is not an object, gives none.
// Keys match exactly; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::proxy::providers::streaming {

struct PromptTokensDetails {
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  friend bool operator==(const PromptTokensDetails&, const PromptTokensDetails&) = default;
};

// The streamed "usage" object. A present but empty object reads as zero counts, which is not the
// same as no usage.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> prompt_cache_hit_tokens;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct DeltaFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  friend bool operator==(const DeltaFunction&, const DeltaFunction&) = default;
};

struct DeltaToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<DeltaFunction> function;
  friend bool operator==(const DeltaToolCall&, const DeltaToolCall&) = default;
};

struct Delta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;  // "reasoning" or "reasoning_content"
  std::optional<std::vector<DeltaToolCall>> tool_calls;
  friend bool operator==(const Delta&, const Delta&) = default;
};

struct StreamChoice {
  Delta delta;
  std::optional<std::string> finish_reason;
  friend bool operator==(const StreamChoice&, const StreamChoice&) = default;
};

struct OpenAIStreamChunk {
  std::string id;     // empty when absent
  std::string model;  // empty when absent
  std::vector<StreamChoice> choices;
  std::optional<Usage> usage;
  friend bool operator==(const OpenAIStreamChunk&, const OpenAIStreamChunk&) = default;
};

struct StreamChunkRead {
  OpenAIStreamChunk chunk;
  // JSON pointers of the members that were dropped for their type ("/choices/0/delta/content").
  std::vector<std::string> skipped;
};

// Reads the data payload of one event. None when it is not exactly one JSON value (white space
// around it allowed) or that value is not an object. An ordinary payload is read straight from its
// text; one with anything unusual (a member of an unexpected type, a known key repeated, text the
// JSON reader refuses) is read as `read_stream_chunk_from_tree` reads it, so the two always agree.
std::optional<StreamChunkRead> read_stream_chunk(std::string_view payload);
// The same reading over the payload parsed into a whole JSON value first: slower, and the
// reference that `read_stream_chunk` must match on every payload.
std::optional<StreamChunkRead> read_stream_chunk_from_tree(std::string_view payload);

}  // namespace vevodaz::proxy::providers::streaming
